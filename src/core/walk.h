// The confined walk: reaches the directory that a path entry stands for,
// beneath the starting directory, never through a symbolic link.
//
// Every object of the extracted tree is made relative to a descriptor that
// this walk hands out, so nothing is created or written outside the starting
// directory or through a symbolic link, whoever made the link and whenever.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdint>
#include <sys/types.h>

#include "core/paths.h"

// The last few dozen directories used; fewer under a low descriptor limit.
constexpr int WALK_CACHE_MAX = 32;

struct walk_cache_slot {
    path_entry *entry = nullptr; // nullptr: free
    int fd = -1;
    int error = 0;           // with fd -1: why the path could not be reached
    uint64_t generation = 0; // with fd -1: when
    uint64_t last_use = 0;
};

// What openat2 with RESOLVE_BENEATH came to on this system.
enum class beneath_support : uint8_t { unknown, works, unavailable };

// The walk of one run: the starting directory, the directories it holds and
// what it knows of those it could not reach. A path entry names its slot in
// the one walk that holds it (walk_slot), so an entry is in one walk's cache
// at a time.
struct walk_state {
    walk_cache_slot cache[WALK_CACHE_MAX];
    int cache_size = 0; // slots in use from the run's limit; 0 until first use
    uint64_t use_clock = 0;
    uint64_t generation = 0; // of names made
    int start_fd = -1;
    beneath_support beneath = beneath_support::unknown;
    // The entries below the nearest reachable ancestor, topmost first, and
    // the text handed to one openat2 call.
    path_entry **chain = nullptr;
    size_t chain_capacity = 0;
    char piece[PATH_MAX];

    walk_state() = default;
    walk_state(const walk_state &) = delete;
    walk_state &operator=(const walk_state &) = delete;
    ~walk_state();
};

// The directory that dir stands for, as a descriptor reached from the
// starting directory without following a symbolic link (an entry
// start_depth names deep or less stands for the starting directory itself,
// see starting_entry), or -1 (errno set)
// when it cannot be reached that way: ELOOP where a symbolic link stands on
// the way, ENOTDIR where something else that is not a directory does, ENOENT
// where a name is missing. The descriptor belongs to the walk: it stays
// valid until the next call and is never closed by the caller.
int reach_directory(walk_state &walk, uint32_t start_depth, path_entry *dir);

// A name was made in the tree: a path that could not be reached for a
// missing name may be reached now, or fail for another reason.
void name_made(walk_state &walk);

// Something that this run did not make was removed to make room for an
// object: a path that failed at it may lead elsewhere now.
void name_replaced(walk_state &walk);

// Gives up the descriptors the walk holds, but keep (a descriptor it handed
// out, or -1), and holds fewer from now on: the process has run out of
// descriptors.
void shed_descriptors(walk_state &walk, int keep);

// The object at entry's path opened with flags (and mode, with O_CREAT)
// through the starting directory alone, the whole path resolved beneath it
// without following a symbolic link or leaving it: for a process that has
// no descriptor left to hold the parent directory with the object. -1
// (errno set) where that cannot be had: no openat2, or a path too long.
int open_from_start(walk_state &walk, uint32_t start_depth, const path_entry *entry, int flags, mode_t mode);

// The directory the walk starts from: fd (taken over), or "." when never set.
void set_start_directory(walk_state &walk, int fd);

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
void reset_walk(walk_state &walk);
