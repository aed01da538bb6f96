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

#include "core/make_at.h"
#include "make/metadata.h"
#include "run/run.h"

struct pending_directory {
    path_entry *entry; // held until the end
    mode_t mode;       // the bits to set, less the creation mask
    bool mode_set;     // the header holds a mode (not all ones)
    object_meta meta;
};

struct restoring {
    // The run whose objects are given their figures: its walk, for an object
    // reached from the destination, and the names stripped from its paths.
    core_run *core = nullptr;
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
    uint64_t xattrs_damaged = 0;   // objects whose attribute list is damaged
};

restoring start_restoring(const options &opts);

// What restoring one object found wrong: its messages, each as say takes
// it, and what they count. A run that makes objects on several threads
// keeps them to tell in image order.
struct restore_notes {
    std::vector<std::string> messages;
    bool not_restored = false;
    uint64_t xattrs_need_root = 0; // attributes left for want of privilege
    bool xattrs_damaged = false;   // its attribute list is damaged: those before the damage were set
};

// Tells the notes and counts them.
void tell_notes(run_state &run, restoring &r, const restore_notes &notes);

// Whether giving the header's owner and group changes anything: a header
// whose owner and group are both unused (all ones) leaves the object the
// owner the system gave it, and a change of owner that names no owner still
// clears set-id bits that would only be given back.
bool owner_to_give(const restoring &r, const object_meta &m);
// Without the run's state, for any thread: a symbolic link, FIFO or device
// node just made at entry's name in the directory dir, or reached from the
// destination where dir is -1 (given its figures
// through a descriptor of it, and left alone where the name holds anything
// else by then), or a made file's descriptor, given the header's figures m; record is the header's record
// data area of chunk bytes, xattrs the attribute records after the header (size 0: none). restore_named_in
// returns false, with nothing done or noted, where the process is out of descriptors, unless it is the last
// try.
bool restore_named_in(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      int dir, const path_entry *entry, bool last_try, restore_notes &notes);
// The same, given through the descriptor the making handed back with the
// object (made.fd, which stays the caller's), asked for where
// named_wants_figures says.
bool named_wants_figures(const restoring &r, const object_meta &m);
bool restore_named_on(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      const made_at &made, const path_entry *entry, bool last_try, restore_notes &notes);
void restore_file_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                     const path_entry *entry, int fd, restore_notes &notes);
// Without the run's state, for any thread: a directory just made, on its
// descriptor fd, given its owner and attributes (xattrs: the records after
// its header, size bytes); its mode and times wait for keep_directory. fd -1
// (errno set): it could not be opened, which is noted, and false.
bool restore_directory_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                          const path_entry *entry, int fd, restore_notes &notes);
// Whether a directory just made needs a descriptor of its own to be given
// what restore_directory_in gives it; where not, restore_directory_at gives
// its owner through a descriptor opened as a path from its parent's: false,
// with nothing noted, where the process is out of descriptors, unless it is
// the last try.
bool directory_needs_descriptor(const restoring &r);
bool restore_directory_at(const restoring &r, const object_meta &m, int parent, const path_entry *entry,
                          bool last_try, restore_notes &notes);
// The same through the descriptor the making handed back (made.fd, which
// stays the caller's).
bool restore_directory_on(const restoring &r, const object_meta &m, const made_at &made,
                          const path_entry *entry, bool last_try, restore_notes &notes);
// Keeps a directory made, with its header's mode and figures, for
// restore_directories (entry held until then).
void keep_directory(restoring &r, path_entry *entry, uint32_t mode, const object_meta &m);

// After header_done's report of an object made: a regular file's figures
// are kept for restore_file; a directory's mode and times wait for
// restore_directories; everything else is given them now.
void restore_made(run_state &run, restoring &r, const header_report &report);

// Once a made file's content is written, before its descriptor is closed.
void restore_file(run_state &run, restoring &r, path_entry *entry, int fd);

// At the end of the run: each directory made gets its mode and times, once
// everything beneath it has had its own, so that no mode can bar the way to
// them. The tree is gone down depth first, each directory opened from its
// parent's descriptor (a path that leads through anything but a directory
// left alone), siblings in the order of their names; a path kept twice gets
// the later header's figures last. What fails is told per directory in
// that order.
void restore_directories(run_state &run, restoring &r);
