// What became of each header and of each file's content, for a program that
// tells its user; and whether objects are made at all. The fixed programs
// leave every hook empty and stay silent.
#pragma once

#include <cstdint>

#include "image.h"
#include "paths.h"

enum class outcome : uint8_t {
    made,          // created; with creation off, would be in an empty directory
    unusable_name, // not exactly one path component, or no NUL in its field
    no_parent,     // the parent id has no path
    no_memory,     // no memory for the entry
    unreachable,   // the parent directory cannot be reached (error says why)
    failed,        // the system refused the creation (error says why)
    no_target,     // a hard link whose target id has no path
    bad_target,    // a symbolic link whose target has no NUL in its field
    no_object,     // a type that makes nothing
};

struct header_report {
    uint32_t object_id;
    const object_header *header;
    path_entry *parent; // nullptr when the parent id has no path
    path_entry *entry;  // nullptr when nothing was recorded
    outcome result;
    int error; // errno for unreachable and failed
};

struct content_report {
    path_entry *entry;
    int32_t size;    // the header's file_size
    int64_t written; // bytes that reached the file
    int error;       // errno of a failed write; 0 when the image ran out
};

// Called once for every header, after its creation was tried; nullptr: none.
extern void (*report_header)(const header_report &report);
// Called when a file's content ends before its size; nullptr: none.
extern void (*report_content)(const content_report &report);

// With creation off nothing is made: headers are followed through, each file
// consumes its content, and report_header tells what an extraction into an
// empty directory would have done, as far as the image alone tells.
extern bool creating;
// With creation off, where a file's content goes: a descriptor, or -1 to
// drop it. nullptr: dropped.
extern int (*content_output)(path_entry *entry);
