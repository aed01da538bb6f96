#include "run/run.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/objects.h"
#include "formats/dump_source.h"
#include "out/message.h"
#include "out/quote.h"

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
    const std::string path = escaped(path_of(c.entry, run.core.start_depth));
    switch (c.issue) {
    case content_issue::cut_short: {
        // A write the destination refused is its failure, not the image's
        // damage, and leaves a file that is not what the image holds.
        if (c.error != 0) {
            if (run.counts.made > 0)
                run.counts.made--;
            run.counts.not_written++;
            say(run, path + ": cannot write: " + strerror(c.error) + " (" + std::to_string(c.written) +
                         " of " + counted(static_cast<uint64_t>(c.size), "byte", "bytes") + " written)");
            break;
        }
        run.counts.cut_short++;
        std::string text = path + ": content cut short: " + std::to_string(c.written) + " of " +
                           counted(static_cast<uint64_t>(c.size), "byte", "bytes");
        if (run.core.reader.end == image_end::read_error)
            text += ": the image cannot be read there";
        say(run, text);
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

std::string path_of(const path_entry *entry, uint32_t start_depth)
{
    std::string path(entry->length + 1, '\0');
    write_path(entry, path.data());
    path.pop_back();
    // The names stripped give way to the "." of the starting directory.
    path.erase(1, starting_entry(entry, start_depth)->length - 1);
    return path;
}

std::string asked_path(const header_report &report, uint32_t start_depth)
{
    if (report.entry != nullptr)
        return escaped(path_of(report.entry, start_depth));
    const char *name = reinterpret_cast<const char *>(report.header->bytes + HDR_NAME);
    std::string path = report.parent != nullptr
                           ? escaped(path_of(report.parent, start_depth))
                           : "(parent id " + std::to_string(header_u32(*report.header, HDR_PARENT_ID)) + ")";
    path += '/';
    append_escaped(path, std::string_view(name, strnlen(name, HDR_NAME_SIZE)));
    return path;
}

bool usable_header(const header_report &report)
{
    const uint32_t type = header_u32(*report.header, HDR_TYPE);
    return report.result != outcome::unusable_name && type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_SPECIAL;
}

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

namespace
{

// An image cut short by someone else while the run read it: what lay past
// its new end was never made, whichever pass met it.
bool image_kept_its_size(run_state &run)
{
    struct stat st {
    };
    if (run.image_size == 0 || fstat(run.image_fd, &st) != 0 ||
        static_cast<uint64_t>(st.st_size) >= run.image_size)
        return true;
    const auto now = static_cast<uint64_t>(st.st_size);
    say(run, "the image shrank while it was read, from " + std::to_string(run.image_size) + " to " +
                 counted(now, "byte", "bytes") + ": what lay in its last " +
                 counted(run.image_size - now, "byte", "bytes") + " is lost");
    return false;
}

} // namespace

bool image_ended_cleanly(run_state &run)
{
    bool clean = true;
    switch (run.core.reader.end) {
    case image_end::cut:
        say(run, "the image ends in a cut record");
        clean = false;
        break;
    case image_end::read_error:
        say(run, std::string("reading the image failed: ") + strerror(run.core.reader.error));
        clean = false;
        break;
    default:
        break;
    }
    return image_kept_its_size(run) && clean;
}

hooks inspecting(void *context)
{
    hooks h;
    h.context = context;
    h.creating = false;
    h.replace_linked = true;
    h.large_sizes = true;
    h.special_files = true;
    return h;
}

namespace
{

void take_hooks(run_state &run, const hooks &h)
{
    hooks &run_hooks = run.core.run_hooks;
    run_hooks = h;
    if (selects(run.selected)) {
        // A mode that chooses through the selection itself keeps its own.
        if (run_hooks.choose == nullptr) {
            run_hooks.choose = choose_object;
            run_hooks.choose_context = &run.selected;
        }
        run.core.start_depth = run.selected.strip;
        // A passed file is read again for a link to it that is taken, where
        // the image is a file whose records can be read again where they lie.
        split_links &links = run.selected.links;
        links.image_fd =
            run.input->rereads_at_offsets && lseek(run.image_fd, 0, SEEK_CUR) >= 0 ? run.image_fd : -1;
        links.image_start = static_cast<uint64_t>(run.image_start);
        links.geo = run.geo;
        links.core = &run.core;
        // A mode that follows such links itself keeps its own hook.
        if (run_hooks.link_target == nullptr) {
            run_hooks.link_target = selected_link_target;
            run_hooks.link_context = &run.selected;
        }
    }
    run.selected.applied = true;
}

// What a stretch of the image that cannot be read cost: the records in it,
// and whatever they held. The objects it touches are told beside it: a file
// whose content it cuts short just before it, an object whose header it
// held by what lies beneath it, which finds no parent.
void tell_unreadable(run_state &run, const unreadable_range &range)
{
    run.counts.unreadable_ranges++;
    run.counts.unreadable_bytes += range.to - range.from;
    // --info counts it among its figures; the plan's pass leaves it to the
    // pass that makes the tree.
    if (run.opts.mode == run_mode::info || run.first_pass)
        return;
    say(run, "bytes " + std::to_string(range.from) + " to " + std::to_string(range.to - 1) +
                 " of the image cannot be read (" + strerror(range.error) + "): " +
                 (run.dump != nullptr ? counted(range.records, "page", "pages")
                                      : counted(range.records, "record", "records")) +
                 " passed over");
}

// What a dump's content lost to pages that could not be read: pages the
// index read but the content's read did not, and holes that the pages the
// index could not read may account for.
void tell_dump_content(run_state &run)
{
    const bool telling = !run.first_pass && run.opts.mode != run_mode::info;
    for (const dump_state::unread_content &u : run.dump->unread) {
        run.counts.unreadable_ranges++;
        run.counts.unreadable_bytes += u.range.to - u.range.from;
        const path_entry *entry = lookup_path(run.core.objects, u.file);
        if (telling && entry != nullptr)
            say(run, escaped(path_of(entry, run.core.start_depth)) + ": bytes " +
                         std::to_string(u.range.from) + " to " + std::to_string(u.range.to - 1) +
                         " of the image cannot be read (" + strerror(u.range.error) +
                         "): its content there given as zeros");
    }
    for (const uint32_t id : run.dump->holed) {
        const path_entry *entry = lookup_path(run.core.objects, id);
        if (telling && entry != nullptr)
            say(run, escaped(path_of(entry, run.core.start_depth)) +
                         ": a hole in its content may be what the unreadable pages held");
    }
}

// The image through to its end, past every stretch that cannot be read.
void process_records(run_state &run)
{
    // A dump's index read it through before its first record.
    if (run.dump != nullptr) {
        for (const unreadable_range &range : run.dump->index.unreadable)
            tell_unreadable(run, range);
    }
    process_image(run.core);
    unreadable_range range;
    while (pass_unreadable(run.core.reader, range)) {
        if (range.to > range.from)
            tell_unreadable(run, range);
        process_image(run.core);
    }
    if (run.dump != nullptr)
        tell_dump_content(run);
}

} // namespace

void start_image(run_state &run, const hooks &h)
{
    take_hooks(run, h);
    start_records(run);
    record_root(run.core);
}

void read_image(run_state &run, const hooks &h)
{
    start_image(run, h);
    process_records(run);
}

void read_image_from_source(run_state &run, const hooks &h)
{
    take_hooks(run, h);
    record_root(run.core);
    process_records(run);
}

void start_records(run_state &run)
{
    run.input->start(run);
}

bool rewind_image(run_state &run)
{
    return run.input->rewind(run);
}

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
    if (c.unreadable_ranges > 0)
        notes += ", " + counted(c.unreadable_bytes, "byte", "bytes") + " of the image unreadable";
    return notes;
}
