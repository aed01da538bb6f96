// The simulated tree: what extraction into an empty directory would make,
// for the runs that make nothing (listing, describing, one file's content);
// and in a run that makes the tree and replaces what it finds, the record
// of what this run made, so that it is told from what stood there before.
//
// It is kept as the kernel keeps a tree: each directory is a node, and each
// name in it is bound to a node (a directory, a regular file or a symbolic
// link). Two headers at one path meet at one binding, a hard link binds a
// second name to the node of the first, and a path is followed through the
// bindings, so a path that extraction reaches, refuses or finds taken is
// reached, refused or found taken here for the same reason (the same errno).
// Memory grows with the number of names bound, never with their depth.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "core/paths.h"

// special: a FIFO or a device node.
enum class sim_kind : uint8_t { directory, file, symlink, special };

struct sim_node_info {
    sim_kind kind;
    bool linked;            // a regular file that was given a second name
    mode_t mode;            // a regular file's permission bits as made; a special's file type
    uint64_t header_record; // a regular file's: the header its content follows
    uint64_t inode;         // a regular file's as made on disk, where the run records it; else 0
};

struct sim_binding {
    int32_t dir;       // -1: free slot
    int32_t node;      // what the name stands for
    path_entry *namer; // the entry whose name this is
    // The key's hash of (dir, name): the table grows without reading the
    // names again, and a probe passes other names without reading theirs.
    uint64_t hash;
};

// The simulated tree of one run. A path entry keeps what this tree knows of
// it (sim_node, sim_error, sim_since), so an entry belongs to one tree.
struct sim_tree {
    sim_node_info *nodes = nullptr;
    size_t node_count = 0;
    size_t node_capacity = 0;
    sim_binding *bindings = nullptr;
    size_t binding_capacity = 0; // a power of two, or 0
    size_t binding_count = 0;
    uint64_t binding_key = 0;
    uint64_t generation = 0; // of names bound
    mode_t creation_mask = 0;
    bool privileged = false;
    path_entry **chain = nullptr; // the entries below the nearest known one
    size_t chain_capacity = 0;

    sim_tree() = default;
    sim_tree(const sim_tree &) = delete;
    sim_tree &operator=(const sim_tree &) = delete;
    ~sim_tree();
};

// Forgets every node but the starting directory (node 0), which is empty.
void sim_reset(sim_tree &sim);

// The node of the directory that dir names, or -1 with errno set as the
// confined walk sets it: ELOOP, ENOTDIR, ENOENT (or ENOMEM).
int sim_reach(sim_tree &sim, uint32_t start_depth, path_entry *dir);

// The simulated counterparts of mkdirat, symlinkat, linkat and a file's
// open for writing, in the directory node dir: 0, or -1 with errno set as
// those calls set it for what the simulated tree holds. A directory that
// stands at the path counts as made, as extraction keeps and fills it.
int sim_make_directory(sim_tree &sim, int dir, path_entry *entry);
int sim_make_symlink(sim_tree &sim, int dir, path_entry *entry, const char *target);
int sim_make_link(sim_tree &sim, int existing_dir, const path_entry *existing, int dir, path_entry *entry);
// mknodat's counterpart, for a FIFO or a device node of the file type
// type (S_IFIFO, S_IFCHR or S_IFBLK).
int sim_make_special(sim_tree &sim, int dir, path_entry *entry, mode_t type);
// A regular file opened, made or truncated, at the record whose content it
// then takes: a file holds the content of the last header that opened it,
// through whichever of its names. A FIFO or device node at the name is
// replaced by the file, as extraction replaces one that it made.
int sim_open_file(sim_tree &sim, int dir, path_entry *entry, mode_t mode, uint64_t header_record);

// Whether entry's name in dir is bound: whether this run made something
// there.
bool sim_bound(const sim_tree &sim, int dir, const path_entry *entry);
// Whether that name is bound to a FIFO or device node.
bool sim_bound_special(const sim_tree &sim, int dir, const path_entry *entry);
// Whether that name is bound to a regular file that another name was
// linked to.
bool sim_bound_linked(const sim_tree &sim, int dir, const path_entry *entry);
// The name, bound, bound instead to a new regular file opened at
// header_record, as a name removed and made anew: its other names keep
// the file they name.
int sim_replace_file(sim_tree &sim, int dir, path_entry *entry, mode_t mode, uint64_t header_record);

// The inode number of the regular file that name is bound to, as the run
// recorded it on disk when it made the file, or 0 where none is recorded:
// what tells the file this run made from another that another process put
// at the name since.
uint64_t sim_inode(const sim_tree &sim, int dir, const path_entry *entry);
void sim_set_inode(sim_tree &sim, int dir, const path_entry *entry, uint64_t inode);

// How many names are bound: a creation that binds none wrote a name that
// was bound already.
size_t sim_bound_count(const sim_tree &sim);

struct sim_found {
    sim_kind kind;
    uint64_t header_record; // a regular file's: see sim_open_file
    mode_t type;            // a FIFO's or device node's file type
};

// What stands at path (names separated by single "/", relative to the
// starting directory; "." and ".." are names no object has), followed
// through directories only: 0 with found set, or -1 with errno (ENOENT,
// ENOTDIR, ELOOP).
int sim_find(const sim_tree &sim, const char *path, size_t length, sim_found &found);
