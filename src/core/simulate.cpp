#include "core/simulate.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// Who owns what:
// - sim.nodes[0] is the starting directory; a node is never removed, as
//   extraction never removes what it made.
// - Each sim_binding holds one reference to the entry whose name it carries.
// - An entry's sim_node, once set, stays: a directory bound to a name stays
//   bound (nothing can take its place). A failure that a missing name gave
//   (ENOENT) holds only until the next name is bound, and is known by its
//   sim.generation; a failure at a file or link stays, as the walk's do.

static void free_bindings(sim_tree &sim)
{
    for (size_t i = 0; i < sim.binding_capacity; i++) {
        if (sim.bindings[i].dir >= 0)
            release_entry(sim.bindings[i].namer);
    }
    free(sim.bindings);
    sim.bindings = nullptr;
    sim.binding_capacity = sim.binding_count = 0;
}

void sim_reset(sim_tree &sim)
{
    free_bindings(sim);
    free(sim.nodes);
    sim.nodes = nullptr;
    sim.node_count = sim.node_capacity = 0;
    free(sim.chain);
    sim.chain = nullptr;
    sim.chain_capacity = 0;
    sim.generation = 0;
}

static int add_node(sim_tree &sim, sim_kind kind, mode_t mode)
{
    // The starting directory is node 0, made with the first node after it.
    const size_t needed = sim.node_count == 0 ? 2 : 1;
    if (sim.node_count + needed > INT32_MAX) {
        errno = ENOMEM;
        return -1;
    }
    if (sim.node_count + needed > sim.node_capacity) {
        size_t capacity = sim.node_capacity == 0 ? 64 : sim.node_capacity * 2;
        auto *grown = static_cast<sim_node_info *>(realloc(sim.nodes, capacity * sizeof(sim_node_info)));
        if (grown == nullptr)
            return -1;
        sim.nodes = grown;
        sim.node_capacity = capacity;
    }
    if (sim.node_count == 0) {
        // What the files would be made with, read when the first is; the
        // mask can only be read by setting it.
        sim.creation_mask = umask(0);
        umask(sim.creation_mask);
        sim.privileged = geteuid() == 0;
        sim.nodes[sim.node_count++] = {sim_kind::directory, false, 0777, 0, 0};
    }
    sim.nodes[sim.node_count] = {kind, false, mode & 07777 & ~sim.creation_mask, 0, 0};
    return static_cast<int>(sim.node_count++);
}

// A keyed mix of the directory and every byte of the name: names are the
// image's choice.
static uint64_t binding_hash(uint64_t key, int32_t dir, const char *name, size_t length)
{
    uint64_t h = (key ^ static_cast<uint64_t>(static_cast<uint32_t>(dir))) * 0xFF51AFD7ED558CCDU;
    for (size_t i = 0; i < length; i += 8) {
        uint64_t word = 0;
        memcpy(&word, name + i, length - i < 8 ? length - i : 8);
        h = (h ^ word) * 0xC4CEB9FE1A85EC53U;
        h ^= h >> 29;
    }
    h ^= length;
    h *= 0xFF51AFD7ED558CCDU;
    h ^= h >> 33;
    return h;
}

// The slot of (dir, name), or the free slot where it would go. The table is
// never more than half full, so a probe always meets a free slot.
static sim_binding *find_slot(uint64_t key, sim_binding *table, size_t capacity, int32_t dir,
                              const char *name, size_t length)
{
    size_t mask = capacity - 1;
    const uint64_t hash = binding_hash(key, dir, name, length);
    size_t i = hash & mask;
    while (table[i].dir >= 0 &&
           (table[i].hash != hash || table[i].dir != dir || table[i].namer->name_length != length ||
            memcmp(table[i].namer->name, name, length) != 0))
        i = (i + 1) & mask;
    return &table[i];
}

static const sim_binding *lookup(const sim_tree &sim, int32_t dir, const char *name, size_t length)
{
    if (sim.binding_capacity == 0)
        return nullptr;
    const sim_binding *slot =
        find_slot(sim.binding_key, sim.bindings, sim.binding_capacity, dir, name, length);
    return slot->dir >= 0 ? slot : nullptr;
}

static int grow_bindings(sim_tree &sim)
{
    if (sim.binding_capacity == 0)
        sim.binding_key = fresh_hash_key();
    size_t capacity = sim.binding_capacity == 0 ? 256 : sim.binding_capacity * 2;
    auto *table = static_cast<sim_binding *>(malloc(capacity * sizeof(sim_binding)));
    if (table == nullptr)
        return -1;
    for (size_t i = 0; i < capacity; i++)
        table[i].dir = -1;
    for (size_t i = 0; i < sim.binding_capacity; i++) {
        const sim_binding &b = sim.bindings[i];
        if (b.dir < 0)
            continue;
        // Every name bound is another: the first free slot from its hash.
        size_t at = b.hash & (capacity - 1);
        while (table[at].dir >= 0)
            at = (at + 1) & (capacity - 1);
        table[at] = b;
    }
    free(sim.bindings);
    sim.bindings = table;
    sim.binding_capacity = capacity;
    return 0;
}

// Binds entry's name in dir to node; the name is known to be free.
static int bind(sim_tree &sim, int32_t dir, path_entry *entry, int node)
{
    if ((sim.binding_count + 1) * 2 > sim.binding_capacity && grow_bindings(sim) < 0)
        return -1;
    sim_binding *slot =
        find_slot(sim.binding_key, sim.bindings, sim.binding_capacity, dir, entry->name, entry->name_length);
    hold_entry(entry);
    *slot = {dir, node, entry, binding_hash(sim.binding_key, dir, entry->name, entry->name_length)};
    sim.binding_count++;
    sim.generation++;
    return 0;
}

// Binds a new node of kind at entry's name; -1 (errno set) when there is no
// memory for it.
static int bind_new(sim_tree &sim, int32_t dir, path_entry *entry, sim_kind kind, mode_t mode)
{
    int node = add_node(sim, kind, mode);
    if (node < 0 || bind(sim, dir, entry, node) < 0) {
        // A node that nothing names is never reached; its slot is reused.
        if (node >= 0)
            sim.node_count--;
        errno = ENOMEM;
        return -1;
    }
    return node;
}

// The slot of (dir, entry's name), room made first for a binding there, so
// that a name looked up and then bound is hashed once; nullptr where there is
// no memory for that room.
static sim_binding *slot_with_room(sim_tree &sim, int32_t dir, const path_entry *entry)
{
    if ((sim.binding_count + 1) * 2 > sim.binding_capacity && grow_bindings(sim) < 0)
        return nullptr;
    return find_slot(sim.binding_key, sim.bindings, sim.binding_capacity, dir, entry->name,
                     entry->name_length);
}

// What slot_with_room found bound there, or where it had no room, what a
// lookup finds.
static const sim_binding *bound_at(const sim_tree &sim, const sim_binding *slot, int32_t dir,
                                   const path_entry *entry)
{
    if (slot == nullptr)
        return lookup(sim, dir, entry->name, entry->name_length);
    return slot->dir >= 0 ? slot : nullptr;
}

// Binds a new node of kind at entry's name in the free slot slot_with_room
// gave, or where it had none, as bind_new does.
static int bind_new_in(sim_tree &sim, sim_binding *slot, int32_t dir, path_entry *entry, sim_kind kind,
                       mode_t mode)
{
    if (slot == nullptr)
        return bind_new(sim, dir, entry, kind, mode);
    const int node = add_node(sim, kind, mode);
    if (node < 0) {
        errno = ENOMEM;
        return -1;
    }
    hold_entry(entry);
    *slot = {dir, node, entry, binding_hash(sim.binding_key, dir, entry->name, entry->name_length)};
    sim.binding_count++;
    sim.generation++;
    return node;
}

static int fail(int error)
{
    errno = error;
    return -1;
}

// What a walk finds at a name it must pass through.
static int step(const sim_tree &sim, const sim_binding *b)
{
    if (b == nullptr)
        return fail(ENOENT);
    switch (sim.nodes[b->node].kind) {
    case sim_kind::directory:
        return b->node;
    case sim_kind::symlink:
        return fail(ELOOP);
    case sim_kind::file:
    case sim_kind::special:
        break;
    }
    return fail(ENOTDIR);
}

// What is known of entry as a directory: 1 a node (*node set), 0 a failure
// (errno set), -1 nothing yet.
static int known(const sim_tree &sim, const path_entry *entry, int *node)
{
    if (entry->sim_node >= 0) {
        *node = entry->sim_node;
        return 1;
    }
    const int error = entry->sim_error;
    if (error == ELOOP || error == ENOTDIR || (error != 0 && entry->sim_since == sim.generation)) {
        errno = error;
        return 0;
    }
    return -1;
}

static void remember(const sim_tree &sim, path_entry *entry, int node, int error)
{
    entry->sim_node = node;
    entry->sim_error = error;
    entry->sim_since = sim.generation;
}

int sim_reach(sim_tree &sim, uint32_t start_depth, path_entry *dir)
{
    // As in the walk, an entry no deeper than the names stripped is the
    // starting directory.
    if (dir->depth <= start_depth)
        return 0;
    int node = -1;
    int state = known(sim, dir, &node);
    if (state >= 0)
        return state == 1 ? node : -1;

    size_t count = 0;
    path_entry *base = dir;
    for (; base->depth > start_depth && (state = known(sim, base, &node)) < 0; base = base->parent) {
        if (count == sim.chain_capacity) {
            size_t capacity = sim.chain_capacity == 0 ? 64 : sim.chain_capacity * 2;
            // The sim.chain holds pointers to entries, not entries.
            // NOLINTNEXTLINE(bugprone-sizeof-expression)
            auto *grown = static_cast<path_entry **>(realloc(sim.chain, capacity * sizeof(path_entry *)));
            if (grown == nullptr)
                return fail(ENOMEM);
            sim.chain = grown;
            sim.chain_capacity = capacity;
        }
        sim.chain[count++] = base;
    }
    int error = 0;
    if (base->depth <= start_depth)
        node = 0;
    else if (state == 0)
        error = errno;
    // Down from the nearest known entry: below a failure everything fails
    // for the same reason.
    while (count > 0) {
        path_entry *e = sim.chain[--count];
        if (error == 0) {
            node = step(sim, lookup(sim, node, e->name, e->name_length));
            if (node < 0)
                error = errno;
        }
        remember(sim, e, error == 0 ? node : -1, error);
    }
    return error == 0 ? node : fail(error);
}

int sim_make_directory(sim_tree &sim, int dir, path_entry *entry)
{
    sim_binding *slot = slot_with_room(sim, dir, entry);
    const sim_binding *b = bound_at(sim, slot, dir, entry);
    int node = -1;
    if (b != nullptr) {
        if (sim.nodes[b->node].kind != sim_kind::directory)
            return fail(EEXIST);
        node = b->node;
    } else {
        node = bind_new_in(sim, slot, dir, entry, sim_kind::directory, 0777);
        if (node < 0)
            return -1;
    }
    remember(sim, entry, node, 0);
    return 0;
}

int sim_make_symlink(sim_tree &sim, int dir, path_entry *entry, const char *target)
{
    if (target[0] == '\0')
        return fail(ENOENT);
    sim_binding *slot = slot_with_room(sim, dir, entry);
    if (bound_at(sim, slot, dir, entry) != nullptr)
        return fail(EEXIST);
    return bind_new_in(sim, slot, dir, entry, sim_kind::symlink, 0777) < 0 ? -1 : 0;
}

int sim_make_link(sim_tree &sim, int existing_dir, const path_entry *existing, int dir, path_entry *entry)
{
    const sim_binding *old = lookup(sim, existing_dir, existing->name, existing->name_length);
    if (old == nullptr)
        return fail(ENOENT);
    if (lookup(sim, dir, entry->name, entry->name_length) != nullptr)
        return fail(EEXIST);
    // Binding may move the table that old points into.
    const int node = old->node;
    if (sim.nodes[node].kind == sim_kind::directory)
        return fail(EPERM);
    if (bind(sim, dir, entry, node) < 0)
        return fail(ENOMEM);
    sim.nodes[node].linked = true;
    return 0;
}

int sim_open_file(sim_tree &sim, int dir, path_entry *entry, mode_t mode, uint64_t header_record)
{
    sim_binding *slot = slot_with_room(sim, dir, entry);
    const sim_binding *b = bound_at(sim, slot, dir, entry);
    int node = -1;
    if (b == nullptr) {
        node = bind_new_in(sim, slot, dir, entry, sim_kind::file, mode);
        if (node < 0)
            return -1;
    } else {
        node = b->node;
        switch (sim.nodes[node].kind) {
        case sim_kind::directory:
            return fail(EISDIR);
        case sim_kind::symlink:
            return fail(ELOOP);
        case sim_kind::special: {
            const int file = add_node(sim, sim_kind::file, mode);
            if (file < 0)
                return fail(ENOMEM);
            const_cast<sim_binding *>(b)->node = file;
            sim.nodes[file].header_record = header_record;
            return 0;
        }
        case sim_kind::file:
            break;
        }
        // The owner may write only where the file's bits let it.
        if (!sim.privileged && (sim.nodes[node].mode & S_IWUSR) == 0)
            return fail(EACCES);
    }
    sim.nodes[node].header_record = header_record;
    return 0;
}

bool sim_bound(const sim_tree &sim, int dir, const path_entry *entry)
{
    return lookup(sim, dir, entry->name, entry->name_length) != nullptr;
}

uint64_t sim_inode(const sim_tree &sim, int dir, const path_entry *entry)
{
    const sim_binding *b = lookup(sim, dir, entry->name, entry->name_length);
    return b != nullptr && sim.nodes[b->node].kind == sim_kind::file ? sim.nodes[b->node].inode : 0;
}

void sim_set_inode(sim_tree &sim, int dir, const path_entry *entry, uint64_t inode)
{
    const sim_binding *b = lookup(sim, dir, entry->name, entry->name_length);
    if (b != nullptr && sim.nodes[b->node].kind == sim_kind::file)
        sim.nodes[b->node].inode = inode;
}

bool sim_bound_special(const sim_tree &sim, int dir, const path_entry *entry)
{
    const sim_binding *b = lookup(sim, dir, entry->name, entry->name_length);
    return b != nullptr && sim.nodes[b->node].kind == sim_kind::special;
}

bool sim_bound_linked(const sim_tree &sim, int dir, const path_entry *entry)
{
    const sim_binding *b = lookup(sim, dir, entry->name, entry->name_length);
    return b != nullptr && sim.nodes[b->node].kind == sim_kind::file && sim.nodes[b->node].linked;
}

int sim_replace_file(sim_tree &sim, int dir, path_entry *entry, mode_t mode, uint64_t header_record)
{
    const sim_binding *b = lookup(sim, dir, entry->name, entry->name_length);
    if (b == nullptr)
        return sim_open_file(sim, dir, entry, mode, header_record);
    const int file = add_node(sim, sim_kind::file, mode);
    if (file < 0)
        return fail(ENOMEM);
    const_cast<sim_binding *>(b)->node = file;
    sim.nodes[file].header_record = header_record;
    return 0;
}

size_t sim_bound_count(const sim_tree &sim)
{
    return sim.binding_count;
}

int sim_make_special(sim_tree &sim, int dir, path_entry *entry, mode_t type)
{
    sim_binding *slot = slot_with_room(sim, dir, entry);
    if (bound_at(sim, slot, dir, entry) != nullptr)
        return fail(EEXIST);
    const int node = bind_new_in(sim, slot, dir, entry, sim_kind::special, 0);
    if (node < 0)
        return -1;
    sim.nodes[node].mode = type & S_IFMT;
    return 0;
}

int sim_find(const sim_tree &sim, const char *path, size_t length, sim_found &found)
{
    found = {sim_kind::directory, 0, 0};
    int node = 0;
    for (size_t at = 0; at < length;) {
        size_t end = at;
        while (end < length && path[end] != '/')
            end++;
        if (node < 0)
            return -1;
        const sim_binding *b = lookup(sim, node, path + at, end - at);
        if (b == nullptr)
            return fail(ENOENT);
        const sim_node_info &n = sim.nodes[b->node];
        found = {n.kind, n.header_record, n.kind == sim_kind::special ? n.mode : 0};
        // A name that is not the last must be a directory to go on.
        node = step(sim, b);
        at = end + 1;
    }
    return 0;
}

sim_tree::~sim_tree()
{
    sim_reset(*this);
}
