// The object table: what path each object id stands for.
//
// A path is a chain of entries: each holds its own name and refers to its
// parent's entry, so an entry costs its own name whatever its depth. Entries
// never change once made; a header that replaces an id's entry leaves every
// entry made earlier beneath the old one as it was. An entry is shared by the
// table, by the entries of its children and by the walk's cache, each holding
// one reference, and is freed when the last goes.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t OBJ_LIST_SIZE = 10000;
constexpr uint32_t ROOT_OBJECT_ID = 1;

struct path_entry {
    path_entry *parent; // nullptr only for the root, "."
    const char *name;   // NUL-terminated, stored right after the entry
    size_t refs;
    size_t length;  // of the whole path, "./a/b", without its terminator
    uint32_t depth; // names below the root
    uint32_t name_length;
    int walk_slot; // the walk's cache slot for this directory, or -1
    // What the simulated tree knows of the directory this entry names (see
    // simulate.h): its node, or why it cannot be reached and since when.
    int32_t sim_node;   // -1: not known to be a directory
    int32_t sim_error;  // with sim_node -1: why it could not be reached; 0: not tried
    uint64_t sim_since; // with sim_error ENOENT: the generation of that answer
    uint64_t mark;      // a program's own note on the entry; 0 when made
};

struct large_id_slot {
    uint32_t id;
    path_entry *entry; // nullptr: free slot
};

// What path each object id stands for in one run. Ids below OBJ_LIST_SIZE
// sit in a plain array; larger ones in a table keyed afresh for every run.
// Entries point at its root, so the table stays where it was made.
struct object_table {
    // The starting directory; its one reference is never given up.
    path_entry root = {nullptr, ".", 1, 1, 0, 1, -1, 0, 0, 0, 0};
    path_entry *small_ids[OBJ_LIST_SIZE] = {};
    large_id_slot *large_ids = nullptr;
    size_t large_capacity = 0; // a power of two, or 0
    size_t large_count = 0;
    uint64_t large_key = 0;

    object_table() = default;
    object_table(const object_table &) = delete;
    object_table &operator=(const object_table &) = delete;
    ~object_table();
};

// The entry recorded for id, or nullptr.
path_entry *lookup_path(const object_table &table, uint32_t id);

// A new entry for name beneath parent, holding one reference (the caller's),
// or nullptr when there is no memory for it.
path_entry *make_entry(path_entry *parent, const char *name, size_t name_length);

// Records entry under id, taking over the caller's reference and giving up
// the one held for the entry it replaces. Returns -1 when the table for large
// ids cannot grow; the caller still holds its reference then.
int record_path(object_table &table, uint32_t id, path_entry *entry);

void hold_entry(path_entry *entry);
// Gives up one reference; entries that nothing refers to any more are freed,
// and so, in turn, are the parents only they referred to. The root is never
// freed.
void release_entry(path_entry *entry);

// The whole path, "./a/b", into out, which holds entry->length + 1 bytes.
void write_path(const path_entry *entry, char *out);

// The entry that stands for the starting directory on entry's path, where a
// run strips start_depth names from the front of every path (an entry that
// many names deep, or less, stands for the starting directory, where what
// lies beneath it is made): its ancestor start_depth names deep, or entry
// itself where it is no deeper.
const path_entry *starting_entry(const path_entry *entry, uint32_t start_depth);

// Forgets every entry but the root, so that another image can be read with
// the same table.
void reset_paths(object_table &table);

// A key for a hash table whose keys an image chooses: drawn afresh for every
// run, so that no set of ids or names can be made to crowd one stretch of it.
uint64_t fresh_hash_key();
