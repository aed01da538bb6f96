// The confined walk: reaches the directory that a path entry stands for,
// beneath the starting directory, never through a symbolic link.
//
// Every object of the extracted tree is made relative to a descriptor that
// this walk hands out, so nothing is created or written outside the starting
// directory or through a symbolic link, whoever made the link and whenever.
#pragma once

#include <cerrno>
#include <sys/types.h>

#include "core/paths.h"

// The directory that dir stands for, as a descriptor reached from the
// starting directory without following a symbolic link, or -1 (errno set)
// when it cannot be reached that way: ELOOP where a symbolic link stands on
// the way, ENOTDIR where something else that is not a directory does, ENOENT
// where a name is missing. The descriptor belongs to the walk: it stays
// valid until the next call and is never closed by the caller.
int reach_directory(path_entry *dir);

// A name was made in the tree: a path that could not be reached for a
// missing name may be reached now, or fail for another reason.
void name_made();

// Something that this run did not make was removed to make room for an
// object: a path that failed at it may lead elsewhere now.
void name_replaced();

// Gives up the descriptors the walk holds, but keep (a descriptor it handed
// out, or -1), and holds fewer from now on: the process has run out of
// descriptors.
void shed_descriptors(int keep);

// The object at entry's path opened with flags (and mode, with O_CREAT)
// through the starting directory alone, the whole path resolved beneath it
// without following a symbolic link or leaving it: for a process that has
// no descriptor left to hold the parent directory with the object. -1
// (errno set) where that cannot be had: no openat2, or a path too long.
int open_from_start(const path_entry *entry, int flags, mode_t mode);

// The directory the walk starts from: fd (taken over), or "." when never set.
void set_start_directory(int fd);

// Opens path (several components) beneath dir in one openat2 call that
// resolves no symbolic link, magic links included, and nothing outside
// dir: a descriptor, or -1 with errno (ENOSYS, EPERM or EINVAL where the
// kernel or a filter in front of it refuses the call).
long open_beneath(int dir, const char *path, int flags);

// The process has no descriptor left to give, or the system none.
inline bool out_of_descriptors(int error)
{
    return error == EMFILE || error == ENFILE;
}

// Closes every descriptor and forgets every path the walk held.
void reset_walk();
