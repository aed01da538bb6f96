// Where objects are made: the real tree, through the confined walk and the
// *at calls, or with creation off the simulated tree. Both answer every
// request with the same errno for the same path, so a run that makes nothing
// tells what one that makes everything does.
#pragma once

#include <sys/types.h>

#include "core/core_run.h"
#include "core/make_at.h"

// The directory that entry's object is made in (a descriptor of the walk's,
// or a simulated node), or -1 with report saying why.
int parent_directory(core_run &core, path_entry *entry, header_report &report);

// Each call below returns 0, -1 with errno, or KEPT_EXISTING where the run
// keeps what stands in the destination and something this run did not make
// stands at the name. Where handed is given and the run asks for
// made_descriptors, the object made is handed back there with a descriptor
// of it, the caller's to close.

// A directory at entry's name in dir; one that stands there already is kept
// and counts as made.
int make_directory_at(core_run &core, int dir, path_entry *entry, made_at *handed = nullptr);

// A symbolic link to target at entry's name in dir.
int make_symlink_at(core_run &core, int dir, path_entry *entry, const char *target,
                    made_at *handed = nullptr);

// A FIFO or device node (mode holds its file type) at entry's name in dir,
// as mknodat makes it. With creation off, a device node is refused (EPERM)
// unless the user is privileged.
int make_special_at(core_run &core, int dir, path_entry *entry, mode_t mode, dev_t device,
                    made_at *handed = nullptr);

// A second name for what existing's path holds, at entry's name; report
// tells how it went.
void make_link_to(core_run &core, const path_entry *existing, path_entry *entry, header_report &report);

// A regular file at entry's name in dir, opened for writing, to take the
// content that follows the header at header_record, with *out set on
// success. *out is the file's descriptor, which the caller closes, and
// *opened_bits its permission bits at the open. With creation off, *out is
// where content_output sends the content (not the caller's to close), or -1
// to drop it.
int open_file_at(core_run &core, int dir, path_entry *entry, mode_t mode, uint64_t header_record, int *out,
                 mode_t *opened_bits);
