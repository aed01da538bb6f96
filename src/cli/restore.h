// What extraction gives each object it made beyond its content and the bits
// it was made with: the header's owner and group, its times, its extended
// attributes, and a directory's own mode and times once everything beneath
// it is made (as tar does, so that filling it neither is refused by its mode
// nor moves its time).
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

#include "cli/metadata.h"
#include "cli/run.h"

struct pending_directory {
    path_entry *entry; // held until the end
    mode_t mode;       // the bits to set, less the creation mask
    bool mode_set;     // the header holds a mode (not all ones)
    object_meta meta;
};

struct restoring {
    bool owners = false; // the header's owner and group are given
    bool times = true;   // the header's times are given
    bool xattrs = false; // extended attributes are set
    bool privileged = false;
    mode_t creation_mask = 022;
    // The regular file whose content is on its way: what its header said.
    path_entry *file = nullptr;
    object_meta file_meta{};
    std::string file_xattrs; // the attribute records after its header
    std::vector<pending_directory> directories;
    uint64_t not_restored = 0;     // objects of which something could not be given
    uint64_t xattrs_need_root = 0; // attributes outside user. left, without privilege
};

restoring start_restoring(const options &opts);

// After header_done's report of an object made: a regular file's figures
// are kept for restore_file; a directory's mode and times wait for
// restore_directories; everything else is given them now.
void restore_made(run_state &run, restoring &r, const header_report &report);

// Once a made file's content is written, before its descriptor is closed.
void restore_file(run_state &run, restoring &r, path_entry *entry, int fd);

// At the end of the run: each directory made gets its mode and times,
// those deeper in the tree first, so that no mode can bar the way to them.
void restore_directories(run_state &run, restoring &r);
