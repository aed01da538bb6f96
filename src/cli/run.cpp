/*
 * Gathers what a run prints and counts, starts the reading of its image and settles its exit
 * status. Output lines collect in run.out and leave in large pieces through flush_out, while
 * messages go through say, which first tells any group still held back. Reading needs the hooks,
 * then a source of records, then the root entry, before process_image runs. finish comes last,
 * turning the counts and any output error into the status.
 */
#include "cli/run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <pthread.h>
#include <unistd.h>

#include "cli/dump_source.h"
#include "cli/message.h"
#include "cli/quote.h"
#include "objects.h"

// Ends the process by SIGPIPE itself, so that the parent sees a death by signal. The signal must
// be at its default action and unblocked before the raise: ignored or blocked, it would not end
// the process there.
void end_for_closed_pipe(run_state &run)
{
    status_end(run.status);
    (void)signal(SIGPIPE, SIG_DFL);
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    (void)pthread_sigmask(SIG_UNBLOCK, &pipe_signal, nullptr);
    (void)raise(SIGPIPE);
    // Only a handler that a caller put back could have let it return.
    _exit(128 + SIGPIPE);
}

// The first error stays in out_error. From then on text is dropped unwritten, but still cleared,
// so that the buffer cannot grow for the rest of the run.
void flush_out(run_state &run)
{
    if (!run.out.empty() && run.out_error == 0) {
        // Standard output may be the progress line's terminal.
        status_before_output(run.status, STDOUT_FILENO);
        const std::string_view part = run.out;
        if (!write_parts(STDOUT_FILENO, &part, 1))
            run.out_error = errno != 0 ? errno : EIO;
        if (run.out_error == EPIPE)
            end_for_closed_pipe(run);
    }
    run.out.clear();
}

int finish(run_state &run, int status)
{
    // Comes before the status is settled, because this last write can itself set out_error, which
    // is tested below.
    flush_out(run);
    // Memory that ran out is the system's failure, not the image's.
    if (uint64_t n = run.counts.passed_by_outcome[static_cast<int>(outcome::no_memory)]; n > 0) {
        say(run, "out of memory: " + counted(n, "object", "objects") + " passed over for it");
        status = EXIT_FATAL;
    }
    if (run.counts.not_written > 0)
        status = EXIT_FATAL;
    if (run.out_error == 0)
        return status;
    say(run, std::string("standard output: ") + strerror(run.out_error));
    return EXIT_FATAL;
}

std::string counted(uint64_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

void tell_content(run_state &run, const content_report &c)
{
    const std::string path = escaped(path_of(c.entry));
    switch (c.issue) {
    case content_issue::cut_short: {
        // A write the destination refused is its failure, not the image's
        // damage, and leaves a file that is not what the image holds.
        if (c.error != 0) {
            // Takes back the count the object got when its header was handled; the test keeps the
            // unsigned count from wrapping below zero.
            if (run.counts.made > 0)
                run.counts.made--;
            run.counts.not_written++;
            say(run, path + ": cannot write: " + strerror(c.error) + " (" + std::to_string(c.written) +
                         " of " + counted(static_cast<uint64_t>(c.size), "byte", "bytes") + " written)");
            break;
        }
        run.counts.cut_short++;
        say(run, path + ": content cut short: " + std::to_string(c.written) + " of " +
                     counted(static_cast<uint64_t>(c.size), "byte", "bytes"));
        break;
    }
    case content_issue::negative_size:
        run.counts.negative_size++;
        say(run, path + ": size " + std::to_string(c.size) + " is negative: made empty");
        break;
    case content_issue::over_header:
        run.counts.over_header++;
        say(run, path + ": content runs over an object header (id " + std::to_string(c.header_id) + ")");
        break;
    }
}

void out_line(run_state &run, std::string_view line)
{
    run.out.append(line);
    run.out.push_back(run.opts.null_terminated ? '\0' : '\n');
    // Tested once the whole line is in, so a piece may pass 65536 bytes but ends where a line
    // does.
    if (run.out.size() >= 64U << 10)
        flush_out(run);
}

void out_path(run_state &run, std::string_view path)
{
    // With -0 no name needs escaping: a NUL, which no name holds, ends it.
    if (run.opts.null_terminated)
        out_line(run, path);
    else
        out_line(run, escaped(path));
}

// A stamp of 0 means that no group is held. The line goes straight to status_message, since say
// calls this function, and the reset keeps a later call from telling the group twice.
void close_group(run_state &run)
{
    passed_group &g = run.group;
    if (g.stamp == 0)
        return;
    if (g.beneath > 0)
        g.line += " (and " + counted(g.beneath, "object", "objects") + " beneath it)";
    status_message(run.status, g.line);
    g = passed_group{};
}

void say(run_state &run, const std::string &text)
{
    close_group(run);
    status_message(run.status, text);
}

// Keeps the leading "." and erases the rest of the starting entry's path. With a start at "./a",
// length 3, two characters go and "./a/b" becomes "./b"; a start at ".", length 1, erases nothing.
std::string path_of(const path_entry *entry)
{
    std::string path(entry->length + 1, '\0');
    write_path(entry, path.data());
    path.pop_back();
    // The names stripped give way to the "." of the starting directory.
    path.erase(1, starting_entry(entry)->length - 1);
    return path;
}

std::string asked_path(const header_report &report)
{
    if (report.entry != nullptr)
        return escaped(path_of(report.entry));
    const char *name = reinterpret_cast<const char *>(report.header->bytes + HDR_NAME);
    std::string path = report.parent != nullptr
                           ? escaped(path_of(report.parent))
                           : "(parent id " + std::to_string(header_u32(*report.header, HDR_PARENT_ID)) + ")";
    path += '/';
    // The name may fill its field without a NUL, so strnlen bounds it. Only the name is escaped
    // here, as the parent's path already is.
    append_escaped(path, std::string_view(name, strnlen(name, HDR_NAME_SIZE)));
    return path;
}

bool usable_header(const header_report &report)
{
    const uint32_t type = header_u32(*report.header, HDR_TYPE);
    return report.result != outcome::unusable_name && type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_SPECIAL;
}

// A header can be usable and its object still passed over, so the two are counted apart.
// passed_by_outcome splits up passed_over; made objects do not enter it.
void count_outcome(run_counts &counts, bool usable, outcome result)
{
    if (usable)
        counts.usable_headers++;
    if (result == outcome::made) {
        counts.made++;
        return;
    }
    counts.passed_over++;
    counts.passed_by_outcome[static_cast<int>(result)]++;
}

void count_header(run_counts &counts, const header_report &report)
{
    count_outcome(counts, usable_header(report), report.result);
}

// Reads what the block reader left in block_end, so it has meaning only after reading has stopped.
bool image_ended_cleanly(run_state &run)
{
    switch (block_end) {
    case image_end::cut:
        say(run, "the image ends in a cut record");
        return false;
    case image_end::read_error:
        say(run, std::string("reading the image failed: ") + strerror(block_error));
        return false;
    default:
        return true;
    }
}

hooks inspecting(void *context)
{
    hooks h;
    h.context = context;
    h.creating = false;
    h.large_sizes = true;
    h.special_files = true;
    return h;
}

namespace
{

void take_hooks(run_state &run, const hooks &h)
{
    run_hooks = h;
    if (selects(run.selected)) {
        run_hooks.choose = choose_object;
        // Points into run, which must therefore stay in place while the image is read.
        run_hooks.choose_context = &run.selected;
        start_depth = run.selected.strip;
    }
    run.selected.applied = true;
}

} // namespace

void start_image(run_state &run, const hooks &h)
{
    take_hooks(run, h);
    start_records(run);
    record_root();
}

void read_image(run_state &run, const hooks &h)
{
    start_image(run, h);
    process_image();
}

// Unlike read_image, starts no records: the caller must have its source ready beforehand.
void read_image_from_source(run_state &run, const hooks &h)
{
    take_hooks(run, h);
    record_root();
    process_image();
}

void start_records(run_state &run)
{
    if (run.dump != nullptr)
        start_dump_records(*run.dump);
    else
        start_blocks(run.geo);
}

// Each note brings its own leading comma, so the result can be appended to a summary as it is, and
// is empty when there is nothing to tell.
std::string content_notes(const run_counts &c)
{
    std::string notes;
    if (c.not_written > 0)
        notes += ", " + counted(c.not_written, "file", "files") + " not written";
    if (c.cut_short > 0)
        notes += ", " + counted(c.cut_short, "file", "files") + " cut short";
    if (c.over_header > 0)
        notes += ", " + counted(c.over_header, "object header", "object headers") + " in file content";
    if (c.negative_size > 0)
        notes += ", " + counted(c.negative_size, "file", "files") + " of negative size";
    return notes;
}
