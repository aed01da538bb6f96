// The seams between the core and a program around it: what became of each
// header and of each file's content, where content goes when nothing is
// made, and whether objects are made at all. One value, hooks, holds them
// for the whole run (core_run.run_hooks); its default is what the fixed
// programs do.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/image.h"
#include "core/paths.h"

struct made_at;

enum class outcome : uint8_t {
    made,           // created; with creation off, would be in an empty directory
    unusable_name,  // not exactly one path component, or no NUL in its field
    no_parent,      // the parent id has no path
    no_memory,      // no memory for the entry
    unreachable,    // the parent directory cannot be reached (error says why)
    failed,         // the system refused the creation (error says why)
    no_target,      // a hard link whose target id has no path
    bad_target,     // a symbolic link whose target has no NUL in its field
    no_object,      // a type that makes nothing
    kept,           // something this run did not make stands at the path, and is left alone
    foreign_target, // a hard link whose target path holds what this run did not make
    needs_root,     // a device node, which only a privileged user can make
    socket,         // a socket, which only a running program can make
    // A hard link whose target lies within the names stripped from every path.
    stripped_target,
};
constexpr int OUTCOME_COUNT = static_cast<int>(outcome::stripped_target) + 1;

// What a run takes of an object (see hooks.choose).
enum class choice : uint8_t {
    taken,   // made, and told to header_done
    leading, // made but not told: it leads to objects that are taken
    passed,  // neither made nor told; a file's content is consumed unwritten
};

struct header_report {
    uint32_t object_id;
    const object_header *header;
    // The header's whole record data area, extended attributes after the
    // header included; in hand only until header_done returns.
    const unsigned char *record;
    path_entry *parent; // nullptr when the parent id has no path
    path_entry *entry;  // nullptr when nothing was recorded
    outcome result;
    // errno for unreachable, failed and no_memory; ELOOP where a symbolic
    // link stands on the way, ENOTDIR where anything else that is not a
    // directory does.
    int error;
    choice chosen = choice::taken;
    // A directory, symbolic link or special file made, with made_descriptors:
    // what the making handed back of it, its descriptor in hand only until
    // header_done returns. nullptr: nothing.
    const made_at *made = nullptr;
};

enum class content_issue : uint8_t {
    cut_short,     // the content ended before the file's size
    negative_size, // the size is negative: the file is made empty
    over_header,   // a record taken in as content is marked as an object header
};

struct content_report {
    path_entry *entry;
    content_issue issue;
    int64_t size;       // the header's file size
    int64_t written;    // bytes that reached the file
    int error;          // cut_short: errno of a failed write; 0 when the image ran out
    uint32_t header_id; // over_header: the object id in that record's tags
};

// What the fixed programs tell: an allocation that failed, as the system
// describes it, on standard error.
void report_as_fixed_program(void *context, const header_report &report);

struct hooks {
    void *context = nullptr; // handed to every hook
    // Once for every header, after its creation was tried.
    void (*header_done)(void *context, const header_report &report) = report_as_fixed_program;
    // When a file's content is not what its header says (see content_issue).
    void (*content_problem)(void *context, const content_report &report) = nullptr;
    // Each record taken from the image, header or content.
    void (*record_taken)(void *context) = nullptr;
    // With creation off, where a file's content goes: a descriptor (never
    // closed here), or -1 to drop it. nullptr: dropped.
    int (*content_output)(void *context, path_entry *entry) = nullptr;
    // With creation off, where content_output gives no descriptor: each
    // piece of a file's content as it is taken; false for a failed write,
    // errno set, which ends the file's content as a failed write does.
    bool (*content_piece)(void *context, const unsigned char *bytes, size_t count) = nullptr;
    // With content_piece, a record that stands for a run of zeros (see
    // record_source_ops) as one call for all count bytes of it, rather than
    // one piece per record it stands for. nullptr: handed to content_piece.
    bool (*content_zeros)(void *context, uint64_t count) = nullptr;
    // With creation on, once a file's content is written (or ended), before
    // its descriptor is closed.
    void (*file_done)(void *context, path_entry *entry, int fd) = nullptr;
    // Which objects the run takes, asked with choose_context of each header
    // whose entry is recorded, and of one whose name is unusable but whose
    // parent has a path (entry nullptr: an object beneath parent that no
    // name of its own can choose). An object passed is still recorded, so
    // that what lies beneath it finds its path. nullptr: every one taken.
    choice (*choose)(void *choose_context, const header_report &report) = nullptr;
    void *choose_context = nullptr;
    // With choose, for each hard link taken, before it is made: what it is
    // linked to, given target, the entry its target id has. Where the run
    // passed that target by, the first name taken of it may be made by the
    // hook itself, as the object the target was, and told (nullptr then);
    // the names after it are linked to that one. nullptr: target itself.
    // Its context is its own: a mode may choose through a context of its own.
    path_entry *(*link_target)(void *link_context, header_report &report, path_entry *target) = nullptr;
    void *link_context = nullptr;
    // With creation off nothing is made: headers are followed through, each
    // file consumes its content, and header_done tells what extraction into
    // an empty directory would have done (see simulate.h).
    bool creating = true;
    // What stands in the destination and was not made by this run. false:
    // written through, as the fixed programs do (a file truncated and
    // rewritten, keeping its bits; anything else refused). true: a
    // non-directory is replaced (unlinked, then made anew), so another name
    // of it keeps its content, and a hard link to it is refused; what this
    // run made and the image writes again is rewritten in place either way.
    bool replace_existing = false;
    // With replace_existing: such a non-directory is left alone instead.
    bool keep_existing = false;
    // A regular file this run made with more than one name, that the image
    // writes again at one of them, is made anew there (the name removed
    // first) rather than rewritten in place, so that each name keeps the
    // content it was given, as tar replaces a name written again.
    bool replace_linked = false;
    // A directory, symbolic link or special file made is opened at once and
    // handed to header_done (header_report.made), for its figures to be
    // given through that descriptor rather than by its name.
    bool made_descriptors = false;
    // When the process runs out of descriptors, the walk gives up those it
    // holds and the call is tried again, rather than the object passed over.
    bool retry_descriptors = false;
    // In gathered writes of the files made, records of zeros become holes
    // (a sparse file), where no file-size limit could make a hole succeed
    // where a write fails.
    bool sparse_files = false;
    // A file's size takes the high word the header keeps at byte 496 (where
    // it is not all ones), for files of 2 GiB or more.
    bool large_sizes = false;
    // Special objects are made: FIFOs, and device nodes where the user may
    // make them. Otherwise they make nothing (no_object).
    bool special_files = false;
    // With creation off, a device node counts as made whoever runs the
    // program: an archive stores it, which needs no privilege.
    bool devices_for_anyone = false;
};
