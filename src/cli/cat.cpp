// --cat: one regular file's content on standard output, as extraction into
// an empty directory would leave it at the path. The first pass follows the
// image with creation off and finds which header's content the path ends
// with; the second sends that content out and stops.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/dump_run.h"
#include "core/objects.h"
#include "core/simulate.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

struct cat_state {
    run_state *run;
    uint64_t header_record;        // the header whose content goes out
    path_entry *sending = nullptr; // while it goes out: the file's entry
    bool sent = false;
};

int cat_output(void *context, path_entry *entry)
{
    auto &c = *static_cast<cat_state *>(context);
    c.sending = c.run->core.reader.records_read == c.header_record ? entry : nullptr;
    if (c.sending == nullptr)
        return -1;
    c.sent = true;
    return STDOUT_FILENO;
}

// Content that ends before its size is told, as in extraction, so that a
// short output is never taken for the whole file; a write that failed is
// standard output's failure.
void cat_content(void *context, const content_report &report)
{
    auto &c = *static_cast<cat_state *>(context);
    if (report.entry != c.sending)
        return;
    if (report.issue == content_issue::cut_short && report.error != 0) {
        if (report.error == EPIPE)
            end_for_closed_pipe(*c.run);
        if (c.run->out_error == 0)
            c.run->out_error = report.error;
        return;
    }
    tell_content(*c.run, report);
}

// What stands at a path in place of a regular file.
const char *what_stands(const sim_found &found)
{
    switch (found.kind) {
    case sim_kind::directory:
        return "a directory";
    case sim_kind::symlink:
        return "a symbolic link";
    default:
        break;
    }
    switch (found.type) {
    case S_IFIFO:
        return "a FIFO";
    case S_IFCHR:
        return "a character device";
    case S_IFBLK:
        return "a block device";
    default:
        return "a special file";
    }
}

void count_only(void *context, const header_report &r)
{
    count_header(static_cast<run_state *>(context)->counts, r);
}

} // namespace

int cat_file(run_state &run)
{
    std::string path;
    if (!normal_path(run.opts.cat_path, path)) {
        say(run, "--cat " + escaped(run.opts.cat_path) +
                     ": a path with '..' names nothing in the image; give it from the image's root");
        return EXIT_USAGE;
    }
    const std::string shown = path.empty() ? "." : "./" + path;
    if (lseek(run.image_fd, 0, SEEK_CUR) < 0) {
        say(run, "--cat reads the image twice, which a pipe cannot be; save it to a file first");
        return EXIT_USAGE;
    }
    hooks h = inspecting(&run);
    h.header_done = count_only;
    read_image(run, h);
    const bool clean = image_ended_cleanly(run);
    sim_found found{};
    if (sim_find(run.core.sim, path.data(), path.size(), found) != 0) {
        say(run, escaped(shown) + ": no regular file at this path in the image");
        return EXIT_PASSED_OVER;
    }
    if (found.kind != sim_kind::file) {
        say(run, escaped(shown) + ": is " + what_stands(found) + " in the image");
        return EXIT_PASSED_OVER;
    }

    // The second pass sends that one file's content out, from where the
    // image starts.
    reset_objects(run.core);
    if (!rewind_image(run)) {
        say(run, std::string("cannot read the image again: ") + strerror(errno));
        return EXIT_USAGE;
    }
    cat_state c{&run, found.header_record};
    h.context = &c;
    h.header_done = [](void *, const header_report &) {};
    h.content_problem = cat_content;
    h.content_output = cat_output;
    // Taking what the first pass took, so that the file is where it found it.
    start_image(run, h);
    // Once the file is out, the rest of the image has nothing for it.
    // Past what cannot be read, which the first pass told.
    for (unreadable_range passed; !c.sent;) {
        while (!c.sent && take_record(run.core) == 0)
            process_chunk(run.core);
        if (!pass_unreadable(run.core.reader, passed))
            break;
    }
    const run_counts &counts = run.counts;
    const bool whole = clean && counts.cut_short == 0 && counts.over_header == 0 &&
                       counts.negative_size == 0 && read_through(counts) && dump_undamaged(run);
    return finish(run, whole ? 0 : EXIT_PASSED_OVER);
}
