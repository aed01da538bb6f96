// An object this run has just made at a name, given its owner, mode, times
// and attributes through a descriptor of it rather than by its name: another
// process may put something else at the name between the creation and the
// figures (a hard link to a file outside the destination, a symbolic link),
// and whatever it puts there is left alone.
#pragma once

#include <cstddef>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include "core/make_at.h"

struct path_entry;
struct core_run;

// The object at name in dir as open_as_made opens it.
int open_made(int dir, const char *name, mode_t type, dev_t device, struct stat &st);
// The same for the object at entry, reached from the destination in one call
// that follows no symbolic link: for a process left without a descriptor to
// spare for the object's directory.
int open_made_from_start(core_run &core, const path_entry *entry, mode_t type, dev_t device, struct stat &st);

// Each on a descriptor of any kind, one opened as a path included, and each
// 0 or -1 with errno. Where the kernel (or a filter in front of it) refuses
// to take the descriptor itself as the object, the call names the object
// through /proc/self/fd, which resolves to the inode the descriptor holds
// and never to a name in the tree.
int give_owner(int fd, uid_t uid, gid_t gid);
int give_mode(int fd, mode_t mode);
int give_times(int fd, const timespec (&times)[2]);
int give_xattr(int fd, const char *name, const void *value, size_t size);
