// The progress line of the nandpeel program, after Ninja's line printer: on a
// terminal that can redraw a line in place, one status line on stderr ("42% of
// 1220.3 MB read, 1234 objects, 85.3 MB/s"), drawn as "\r", the text cut to
// the terminal's width, and "ESC [ K"; first drawn after FIRST_DRAW_NS, then
// at most once per REDRAW_NS, and cleared at the end. A message printed
// through the line clears the text first, so that the two are never glued
// together, and so does output to the same terminal on another descriptor
// (the paths of -v on standard output). A signal that ends the run clears
// the text too. On anything else (a pipe, a file, TERM=dumb, --no-progress)
// no status text and no carriage return ever appear; messages are plain
// lines.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// CLOCK_MONOTONIC in nanoseconds.
uint64_t monotonic_ns();

// A terminal (isatty), with TERM set (term is its value, null when unset) and
// neither empty nor "dumb".
bool is_smart_terminal(int fd, const char *term);

// The terminal's width in columns (TIOCGWINSZ), 80 when it does not say.
size_t terminal_width(int fd);

// Both descriptors are terminals, and the same one (the same device).
bool same_terminal(int a, int b);

constexpr uint64_t FIRST_DRAW_NS = 1'000'000'000; // a run shorter than that shows nothing
constexpr uint64_t REDRAW_NS = 100'000'000;       // at most ten drawings a second
// The clock is looked at once per this many updates, or sooner when this many
// bytes were read since: cheap per record, yet timely when each update stands
// for a large or slow read.
constexpr unsigned CLOCK_EVERY_UPDATES = 16;
constexpr uint64_t CLOCK_EVERY_BYTES = uint64_t{256} * 1024;

struct status_line {
    int fd = -1;
    bool drawing = false;               // smart terminal, progress allowed, no write failed
    bool showing = false;               // status text may be on the line now
    uint64_t (*clock)() = monotonic_ns; // tests put a clock of their own here before status_start
    uint64_t image_size = 0;            // 0 when not known (a pipe)
    uint64_t start_ns = 0;
    uint64_t next_draw_ns = 0;
    uint64_t bytes_read = 0;
    uint64_t objects = 0;
    unsigned updates_since_clock = 0;
    uint64_t bytes_at_clock = 0;
};

// Starts the line on fd; it draws only when allowed and fd is a smart
// terminal for term (the value of TERM, null when unset).
void status_start(status_line &line, int fd, bool allowed, const char *term, uint64_t image_size);

// Tells how far the run has come; cheap enough to call for every record.
void status_update(status_line &line, uint64_t bytes_read, uint64_t objects);

// Draws the line if a drawing is due at now_ns (status_update calls it when it
// looks at the clock).
void status_draw_if_due(status_line &line, uint64_t now_ns);

// Clears the status text, if any, and draws no more.
void status_end(status_line &line);

// Before output to out_fd: clears the status text, if any, when out_fd is
// the line's terminal, so that the output starts at the line's beginning.
// The line is drawn again when the next drawing is due. Cheap where no text
// shows, so that it may come before every write.
void status_before_output(status_line &line, int out_fd);

// "nandpeel: TEXT" on the line's descriptor, on a line of its own; a failed
// write is ignored, as for every message.
void status_message(status_line &line, std::string_view text);

// The status text for a run that read bytes_read of image_size bytes (0: not
// known) and made objects objects in elapsed_ns, at most max_columns long.
std::string status_text(uint64_t bytes_read, uint64_t image_size, uint64_t objects, uint64_t elapsed_ns,
                        size_t max_columns);

// SIGINT and SIGTERM while a status line may show. The handler clears the
// status text when it shows, then the signal's default action ends the
// process, so that its status still tells which signal ended it. A signal
// ignored when the run starts stays ignored, as a shell without job control
// leaves SIGINT for a command it starts in the background. The handler can
// reach no run's state: it learns the line's descriptor from one
// process-wide value that the functions above keep, set while status text
// shows and -1 otherwise.
constexpr int ENDING_SIGNALS[] = {SIGINT, SIGTERM};
constexpr int ENDING_SIGNAL_COUNT = 2;

struct ending_signals {
    struct sigaction previous[ENDING_SIGNAL_COUNT] = {};
    bool caught[ENDING_SIGNAL_COUNT] = {};
};

// Installs the handler, keeping what was there in saved.
void catch_ending_signals(ending_signals &saved);
// Puts back what catch_ending_signals found, so that a process that runs
// the program again, or goes on after it, has its own handlers back.
void release_ending_signals(const ending_signals &saved);
