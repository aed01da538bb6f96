// The state of one run of the nandpeel program, a value that the entry
// makes and every mode takes: what was asked, the image's geometry, the
// counts, and the output on its way out. Nothing of a run outlives it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cli/options.h"
#include "cli/progress.h"
#include "cli/quote.h"
#include "image.h"
#include "report.h"

constexpr int EXIT_PASSED_OVER = 1;

struct run_counts {
    uint64_t made = 0;
    uint64_t passed_over = 0;
    uint64_t cut_short = 0; // files whose content ended before their size
    uint64_t passed_by_outcome[OUTCOME_COUNT] = {};
};

struct run_state {
    options opts;
    status_line status;
    int image_fd = -1;    // the image, as the block reader reads it
    geometry geo{};       // the image's
    const char *how = ""; // how the geometry was learnt
    std::string out;      // listing and -v lines, written in large pieces
    run_counts counts;
};

// Writes what out holds to standard output, the progress line cleared
// first where it shows on the same terminal.
void flush_out(run_state &run);
// One line of output: ended by a line feed, or with -0 by a NUL.
void out_line(run_state &run, std::string_view line);
// How the output prints names: escaped, or with -0 as they are.
name_style output_names(const run_state &run);
// One path on a line of output, printed as output_names says.
void out_path(run_state &run, std::string_view path);
// "nandpeel: TEXT" on standard error, through the progress line.
void say(run_state &run, const std::string &text);

// The whole path, "./a/b".
std::string path_of(const path_entry *entry);
// The path a header asked for, escaped (or as style says), also when
// nothing was recorded for it.
std::string asked_path(const header_report &report, name_style style = name_style::escaped);

// Counts the header's outcome.
void count_header(run_counts &counts, const header_report &report);

// Tells a damaged end of the image; false when there was one.
bool image_ended_cleanly(run_state &run);

// Reads the image at the run's geometry from its first record, with "." as
// the root's path, every header handled with the hooks h.
void read_image(run_state &run, const hooks &h);

// Modes: each returns the exit status.
int extract_image(run_state &run);
int list_image(run_state &run);
int describe_image(run_state &run);
int cat_file(run_state &run);
