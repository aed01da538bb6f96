// The confined walk: reaches the directory that a path entry stands for,
// beneath the starting directory, never through a symbolic link.
//
// Every object of the extracted tree is made relative to a descriptor that
// this walk hands out, so nothing is created or written outside the starting
// directory or through a symbolic link, whoever made the link and whenever.
#pragma once

#include "paths.h"
#include "report.h"

// The directory that dir stands for, as a descriptor reached from the
// starting directory without following a symbolic link, or -1 (errno set)
// when it cannot be reached that way. The descriptor belongs to the walk: it
// stays valid until the next call and is never closed by the caller.
int reach_directory(path_entry *dir);

// The directory that entry's object is made in, or -1 with report saying
// why. With creation off, what an empty directory would give: a stand-in
// that is never used as a descriptor, or -1.
int parent_directory(path_entry *entry, header_report &report);

// A directory was made: paths that could not be reached before may be now.
void directory_made();

// The directory the walk starts from: fd (taken over), or "." when never set.
void set_start_directory(int fd);

// Closes every descriptor and forgets every path the walk held.
void reset_walk();
