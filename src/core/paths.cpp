#include "core/paths.h"

#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

path_entry *make_entry(path_entry *parent, const char *name, size_t name_length)
{
    auto *entry = static_cast<path_entry *>(malloc(sizeof(path_entry) + name_length + 1));
    if (entry == nullptr)
        return nullptr;
    char *own_name = reinterpret_cast<char *>(entry + 1);
    memcpy(own_name, name, name_length);
    own_name[name_length] = '\0';
    hold_entry(parent);
    *entry = {parent,
              own_name,
              1,
              parent->length + 1 + name_length,
              parent->depth + 1,
              static_cast<uint32_t>(name_length),
              -1,
              -1,
              0,
              0,
              0};
    return entry;
}

void hold_entry(path_entry *entry)
{
    entry->refs++;
}

void release_entry(path_entry *entry)
{
    // A loop, not a recursion: a chain may be thousands of entries deep. The
    // root alone has no parent.
    while (entry != nullptr && entry->parent != nullptr && --entry->refs == 0) {
        path_entry *parent = entry->parent;
        free(entry);
        entry = parent;
    }
    if (entry != nullptr && entry->parent == nullptr)
        entry->refs--;
}

void write_path(const path_entry *entry, char *out)
{
    out[entry->length] = '\0';
    for (; entry->parent != nullptr; entry = entry->parent) {
        size_t at = entry->length - entry->name_length;
        memcpy(out + at, entry->name, entry->name_length);
        out[at - 1] = '/';
    }
    out[0] = '.';
}

const path_entry *starting_entry(const path_entry *entry, uint32_t start_depth)
{
    while (entry->depth > start_depth)
        entry = entry->parent;
    return entry;
}

// ---- ids of OBJ_LIST_SIZE and above ----------------------------------------
// Large trees carry such ids. They live in an open-addressing table that
// grows with the number of such objects. The image chooses the ids, so the
// hash is keyed afresh for every run: no set of ids can be made to crowd one
// stretch of the table.

uint64_t fresh_hash_key()
{
    uint64_t key = 0;
    if (getrandom(&key, sizeof key, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof key)) {
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        key = static_cast<uint64_t>(now.tv_nsec) * 0x9E3779B97F4A7C15U ^
              static_cast<uint64_t>(getpid()) << 32 ^ reinterpret_cast<uintptr_t>(&key);
    }
    return key | 1;
}

// A full 64-bit mix of the keyed id, so every bit of the id reaches the slot.
static size_t large_id_hash(uint64_t key, uint32_t id)
{
    uint64_t h = (static_cast<uint64_t>(id) ^ key) * 0xFF51AFD7ED558CCDU;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53U;
    h ^= h >> 29;
    return static_cast<size_t>(h);
}

// The table is never more than half full, so a probe always meets a free slot.
static large_id_slot *large_id_find(uint64_t key, large_id_slot *table, size_t capacity, uint32_t id)
{
    size_t mask = capacity - 1;
    size_t i = large_id_hash(key, id) & mask;
    while (table[i].entry != nullptr && table[i].id != id)
        i = (i + 1) & mask;
    return &table[i];
}

static int large_id_grow(object_table &t)
{
    if (t.large_capacity == 0)
        t.large_key = fresh_hash_key();
    size_t capacity = t.large_capacity == 0 ? 64 : t.large_capacity * 2;
    auto *table = static_cast<large_id_slot *>(malloc(capacity * sizeof(large_id_slot)));
    if (table == nullptr)
        return -1;
    // Written at once rather than left to read as zeros: a page first read
    // and then written faults twice, and the second fault of a process with
    // threads stops every processor that runs one.
    memset(table, 0, capacity * sizeof(large_id_slot));
    for (size_t i = 0; i < t.large_capacity; i++)
        if (t.large_ids[i].entry != nullptr)
            *large_id_find(t.large_key, table, capacity, t.large_ids[i].id) = t.large_ids[i];
    free(t.large_ids);
    t.large_ids = table;
    t.large_capacity = capacity;
    return 0;
}

path_entry *lookup_path(const object_table &t, uint32_t id)
{
    if (id < OBJ_LIST_SIZE)
        return t.small_ids[id];
    if (t.large_capacity == 0)
        return nullptr;
    return large_id_find(t.large_key, t.large_ids, t.large_capacity, id)->entry;
}

int record_path(object_table &t, uint32_t id, path_entry *entry)
{
    path_entry **slot = nullptr;
    if (id < OBJ_LIST_SIZE) {
        slot = &t.small_ids[id];
    } else {
        if ((t.large_count + 1) * 2 > t.large_capacity && large_id_grow(t) < 0)
            return -1;
        large_id_slot *slot_of_id = large_id_find(t.large_key, t.large_ids, t.large_capacity, id);
        if (slot_of_id->entry == nullptr)
            t.large_count++;
        slot_of_id->id = id;
        slot = &slot_of_id->entry;
    }
    path_entry *replaced = *slot;
    *slot = entry;
    release_entry(replaced);
    return 0;
}

void reset_paths(object_table &t)
{
    for (auto &entry : t.small_ids) {
        release_entry(entry);
        entry = nullptr;
    }
    for (size_t i = 0; i < t.large_capacity; i++)
        release_entry(t.large_ids[i].entry);
    free(t.large_ids);
    t.large_ids = nullptr;
    t.large_capacity = 0;
    t.large_count = 0;
}

object_table::~object_table()
{
    reset_paths(*this);
}
