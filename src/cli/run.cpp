#include "cli/run.h"

#include <cstring>
#include <unistd.h>

#include "cli/message.h"
#include "cli/quote.h"
#include "objects.h"

void flush_out(run_state &run)
{
    if (!run.out.empty()) {
        // Standard output may be the progress line's terminal.
        status_before_output(run.status, STDOUT_FILENO);
        const std::string_view part = run.out;
        // Output nobody reads has nowhere else to go.
        (void)write_parts(STDOUT_FILENO, &part, 1);
        run.out.clear();
    }
}

void out_line(run_state &run, std::string_view line)
{
    run.out.append(line);
    run.out.push_back(run.opts.null_terminated ? '\0' : '\n');
    if (run.out.size() >= 64U << 10)
        flush_out(run);
}

name_style output_names(const run_state &run)
{
    return run.opts.null_terminated ? name_style::raw : name_style::escaped;
}

void out_path(run_state &run, std::string_view path)
{
    std::string line;
    append_name(line, path, output_names(run));
    out_line(run, line);
}

void say(run_state &run, const std::string &text)
{
    status_message(run.status, text);
}

std::string path_of(const path_entry *entry)
{
    std::string path(entry->length + 1, '\0');
    write_path(entry, path.data());
    path.pop_back();
    return path;
}

std::string asked_path(const header_report &report, name_style style)
{
    std::string path;
    if (report.entry != nullptr) {
        append_name(path, path_of(report.entry), style);
        return path;
    }
    const char *name = reinterpret_cast<const char *>(report.header->bytes + HDR_NAME);
    if (report.parent != nullptr)
        append_name(path, path_of(report.parent), style);
    else
        path = "(parent id " + std::to_string(header_u32(*report.header, HDR_PARENT_ID)) + ")";
    path += '/';
    append_name(path, std::string_view(name, strnlen(name, HDR_NAME_SIZE)), style);
    return path;
}

void count_header(run_counts &counts, const header_report &report)
{
    if (report.result == outcome::made) {
        counts.made++;
        return;
    }
    counts.passed_over++;
    counts.passed_by_outcome[static_cast<int>(report.result)]++;
}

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

void read_image(run_state &run, const hooks &h)
{
    run_hooks = h;
    start_blocks(run.geo);
    record_root();
    process_image();
}
