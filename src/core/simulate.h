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

// Forgets every node but the starting directory (node 0), which is empty.
void sim_reset();

// The node of the directory that dir names, or -1 with errno set as the
// confined walk sets it: ELOOP, ENOTDIR, ENOENT (or ENOMEM).
int sim_reach(path_entry *dir);

// The simulated counterparts of mkdirat, symlinkat, linkat and a file's
// open for writing, in the directory node dir: 0, or -1 with errno set as
// those calls set it for what the simulated tree holds. A directory that
// stands at the path counts as made, as extraction keeps and fills it.
int sim_make_directory(int dir, path_entry *entry);
int sim_make_symlink(int dir, path_entry *entry, const char *target);
int sim_make_link(int existing_dir, const path_entry *existing, int dir, path_entry *entry);
// mknodat's counterpart, for a FIFO or a device node of the file type
// type (S_IFIFO, S_IFCHR or S_IFBLK).
int sim_make_special(int dir, path_entry *entry, mode_t type);
// A regular file opened, made or truncated, at the record whose content it
// then takes: a file holds the content of the last header that opened it,
// through whichever of its names. A FIFO or device node at the name is
// replaced by the file, as extraction replaces one that it made.
int sim_open_file(int dir, path_entry *entry, mode_t mode, uint64_t header_record);

// Whether entry's name in dir is bound: whether this run made something
// there.
bool sim_bound(int dir, const path_entry *entry);
// Whether that name is bound to a FIFO or device node.
bool sim_bound_special(int dir, const path_entry *entry);
// Whether that name is bound to a regular file that another name was
// linked to.
bool sim_bound_linked(int dir, const path_entry *entry);
// The name, bound, bound instead to a new regular file opened at
// header_record, as a name removed and made anew: its other names keep
// the file they name.
int sim_replace_file(int dir, path_entry *entry, mode_t mode, uint64_t header_record);

// The inode number of the regular file that name is bound to, as the run
// recorded it on disk when it made the file, or 0 where none is recorded:
// what tells the file this run made from another that another process put
// at the name since.
uint64_t sim_inode(int dir, const path_entry *entry);
void sim_set_inode(int dir, const path_entry *entry, uint64_t inode);

// How many names are bound: a creation that binds none wrote a name that
// was bound already.
size_t sim_bound_count();

struct sim_found {
    sim_kind kind;
    uint64_t header_record; // a regular file's: see sim_open_file
    mode_t type;            // a FIFO's or device node's file type
};

// What stands at path (names separated by single "/", relative to the
// starting directory; "." and ".." are names no object has), followed
// through directories only: 0 with found set, or -1 with errno (ENOENT,
// ENOTDIR, ELOOP).
int sim_find(const char *path, size_t length, sim_found &found);
