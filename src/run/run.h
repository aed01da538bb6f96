// The state of one run of the nandpeel program, a value that the entry
// makes and every mode takes: what was asked, the image's geometry, the
// counts, and the output on its way out. Nothing of a run outlives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/core_run.h"
#include "out/progress.h"
#include "run/input.h"
#include "run/options.h"
#include "run/select.h"

constexpr int EXIT_PASSED_OVER = 1;

constexpr int EXIT_FATAL = 2;

struct run_counts {
    uint64_t made = 0;
    uint64_t passed_over = 0;
    uint64_t cut_short = 0;         // files whose content ended before their size
    uint64_t not_written = 0;       // files whose content the destination refused, not counted as made
    uint64_t over_header = 0;       // header records taken in as a file's content
    uint64_t negative_size = 0;     // files whose size is negative, made empty
    uint64_t usable_headers = 0;    // headers of a known type with a usable name
    uint64_t unreadable_ranges = 0; // stretches of the image passed over for a read error
    uint64_t unreadable_bytes = 0;
    uint64_t passed_by_outcome[OUTCOME_COUNT] = {};
};

// Objects passed over beneath one that was, for whatever reason: told once, as a count on that
// one's line, so that messages grow with the image and not with its depth.
struct passed_group {
    std::string line;   // the first one's message, not yet written
    uint64_t stamp = 0; // the mark of the entries in the group; 0: none open
    uint64_t beneath = 0;
};

struct dump_state;

struct run_state {
    options opts;
    // The core's run over the image: its records, objects, walk, simulated
    // tree and hooks. A pass that reads the image again into a new object
    // table starts it afresh with reset_objects.
    core_run core;
    status_line status;
    int image_fd = -1;     // the image, as the block reader reads it
    geometry geo{};        // the image's
    const char *how = "";  // how the geometry was learnt
    off_t image_start = 0; // where the image starts in image_fd
    std::string out;       // listing and -v lines, written in large pieces
    int out_error = 0;     // errno of the first write to standard output that failed
    run_counts counts;
    selection selected; // which objects the run takes
    passed_group group;
    uint64_t stamps = 0; // marks handed out to groups
    // The kind of input the run reads, chosen once by the highest bid: what
    // starts its records for each pass and reads it again.
    const input_kind *input = nullptr;
    dump_state *dump = nullptr; // a device dump's records, where the image is one
    // The image file's size when the run began, for a run that reads it more
    // than once; 0: not looked at.
    uint64_t image_size = 0;
    bool first_pass = false; // the plan's pass of -j, which tells nothing
};

// Standard output's reader has gone: the run ends there, without a word, as
// the default action of SIGPIPE ends tar (the shell sees status 141).
[[noreturn]] void end_for_closed_pipe(run_state &run);
// Writes what out holds to standard output, the progress line cleared
// first where it shows on the same terminal; after a failed write nothing
// more is written there, and the failure is told at the end of the run.
void flush_out(run_state &run);
// One line of output: ended by a line feed, or with -0 by a NUL.
void out_line(run_state &run, std::string_view line);
// One path on a line of output: escaped, or with -0 as it is.
void out_path(run_state &run, std::string_view path);
// "nandpeel: TEXT" on standard error, through the progress line, after the
// line of an open group of objects passed over.
void say(run_state &run, const std::string &text);
// Writes the line of the open group of objects passed over, if any.
void close_group(run_state &run);
// Tells an object passed over: its path and why (sentence, or the outcome's
// own words), or counted on the line of the open group that holds its parent.
void tell_passed_over(run_state &run, const header_report &r, const char *sentence = nullptr);

// The path as the run makes it, "./a/b", less the start_depth names
// stripped from its front.
std::string path_of(const path_entry *entry, uint32_t start_depth);
// The path a header asked for, escaped, also when nothing was recorded for
// it.
std::string asked_path(const header_report &report, uint32_t start_depth);

// Counts the header's outcome.
void count_header(run_counts &counts, const header_report &report);
// The same for a header of a known type with a usable name (usable) or not.
void count_outcome(run_counts &counts, bool usable, outcome result);
// Whether count_header counts the header as usable.
bool usable_header(const header_report &report);

// Tells what a file's content was, and counts it; false for a failed write
// to standard output, which is not the image's doing.
void tell_content(run_state &run, const content_report &c);

// The outcome of the run: EXIT_FATAL where memory ran out, a file could not
// be written or a write to standard output failed (told here), otherwise
// status.
int finish(run_state &run, int status);

// "1 object" or "2 objects".
std::string counted(uint64_t n, const char *one, const char *many);

// Tells a damaged end of the image, and an image file that shrank since the
// run began (where image_size was set); false when there was one.
bool image_ended_cleanly(run_state &run);

// The hooks of a mode that makes nothing and tells of the image alone, as
// extraction into an empty directory would go, with context for each hook.
hooks inspecting(void *context);

// Readies the image at the run's geometry for its first record, with "." as
// the root's path, every header to be handled with the hooks h and the
// objects taken that the run selects.
void start_image(run_state &run, const hooks &h);
// Reads the image so, through to its end.
void read_image(run_state &run, const hooks &h);
// Reads it so from the record source already started instead.
void read_image_from_source(run_state &run, const hooks &h);
// Makes the image's records the record source from the first, as the
// run's kind of input starts them.
void start_records(run_state &run);
// Readies the run's input to be read once more from where its image
// starts, for start_image (see input_kind.rewind); false (errno set) where
// the input cannot go back, as a pipe.
bool rewind_image(run_state &run);

// No stretch of the image was passed over for a read error.
inline bool read_through(const run_counts &c)
{
    return c.unreadable_ranges == 0;
}

// The summary's notes on content that is not what its header says, and on
// what of the image could not be read: ", 1 file cut short" and the like,
// or nothing.
std::string content_notes(const run_counts &c);

// Modes: each returns the exit status.
int extract_image(run_state &run);
int list_image(run_state &run);
int describe_image(run_state &run);
int cat_file(run_state &run);
int write_archive(run_state &run);
int write_bodyfile(run_state &run);
