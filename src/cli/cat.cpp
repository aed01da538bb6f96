// --cat: one regular file's content on standard output, as extraction into
// an empty directory would leave it at the path. The first pass follows the
// image with creation off and finds which header's content the path ends
// with; the second sends that content out.
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "cli/quote.h"
#include "cli/run.h"
#include "objects.h"
#include "simulate.h"

namespace
{

struct cat_state {
    run_state *run;
    uint64_t header_record;        // the header whose content goes out
    path_entry *sending = nullptr; // while it goes out: the file's entry
};

int cat_output(void *context, path_entry *entry)
{
    auto &c = *static_cast<cat_state *>(context);
    c.sending = records_read == c.header_record ? entry : nullptr;
    return c.sending != nullptr ? STDOUT_FILENO : -1;
}

// Content that ends before its size is told, as in extraction, so that a
// short output is never taken for the whole file.
void cat_cut(void *context, const content_report &report)
{
    auto &c = *static_cast<cat_state *>(context);
    if (report.entry != c.sending)
        return;
    run_state &run = *c.run;
    run.counts.cut_short++;
    std::string text = escaped(path_of(report.entry)) +
                       ": content cut short: " + std::to_string(report.written) + " of " +
                       std::to_string(report.size) + " bytes";
    if (report.error != 0)
        text += std::string(": ") + strerror(report.error);
    say(run, text);
}

void ignore_header(void *, const header_report &)
{
}

} // namespace

int cat_file(run_state &run)
{
    std::string path = run.opts.cat_path;
    if (path != "." && path.compare(0, 2, "./") != 0)
        path.insert(0, "./");
    if (lseek(run.image_fd, 0, SEEK_CUR) < 0) {
        say(run, "--cat reads the image twice, which a pipe cannot be; save it to a file first");
        return EXIT_USAGE;
    }
    hooks h;
    h.header_done = ignore_header;
    h.creating = false;
    read_image(run, h);
    const bool clean = image_ended_cleanly(run);
    sim_found found{};
    const std::string_view below_root = std::string_view(path).substr(path.size() > 1 ? 2 : 1);
    if (sim_find(below_root.data(), below_root.size(), found) != 0 || found.kind != sim_kind::file) {
        say(run, escaped(path) + ": no regular file at this path in the image");
        return EXIT_PASSED_OVER;
    }

    // The second pass sends that one file's content out.
    reset_objects();
    int again = dup(run.image_fd);
    close_blocks();
    run.image_fd = again;
    if (again < 0 || lseek(again, 0, SEEK_SET) < 0 || !open_blocks(again)) {
        say(run, std::string("cannot read the image again: ") + strerror(errno));
        return EXIT_USAGE;
    }
    cat_state c{&run, found.header_record};
    h.context = &c;
    h.content_cut = cat_cut;
    h.content_output = cat_output;
    read_image(run, h);
    return clean && run.counts.cut_short == 0 ? 0 : EXIT_PASSED_OVER;
}
