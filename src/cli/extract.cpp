// Extraction: the image's tree made beneath the destination, each object
// passed over told with its reason, and the counts at the end.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/describe.h"
#include "cli/quote.h"
#include "cli/run.h"
#include "objects.h"
#include "walk.h"

namespace
{

void extracted_header(void *context, const header_report &r)
{
    auto &run = *static_cast<run_state *>(context);
    count_header(run.counts, r);
    if (r.result != outcome::made) {
        say(run, asked_path(r) + ": not extracted: " + outcome_sentence(r));
    } else if (run.opts.verbose) {
        out_path(run, path_of(r.entry));
        flush_out(run);
    }
    status_update(run.status, image_bytes_read, run.counts.made);
}

void content_cut(void *context, const content_report &c)
{
    auto &run = *static_cast<run_state *>(context);
    run.counts.cut_short++;
    std::string text = escaped(path_of(c.entry)) + ": content cut short: " + std::to_string(c.written) +
                       " of " + std::to_string(c.size) + " bytes";
    if (c.error != 0)
        text += std::string(": ") + strerror(c.error);
    say(run, text);
}

// On a terminal the line moves on within a large file's content too.
void record_taken(void *context)
{
    auto &run = *static_cast<run_state *>(context);
    status_update(run.status, image_bytes_read, run.counts.made);
}

// The destination and its missing parents, as mkdir -p makes them: a
// component that stands already is taken as it is, and one that is no
// directory makes the next component fail.
bool make_destination(run_state &run, const char *dest)
{
    const std::string path = dest;
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const bool last = end == std::string::npos;
        // "a//b" and "a/" have no component before the second slash.
        if (!last && path[end - 1] == '/')
            continue;
        const std::string part = path.substr(0, end);
        struct stat st {
        };
        if (mkdir(part.c_str(), 0777) != 0 && errno != EEXIST) {
            const int error = errno;
            // A read-only or unwritable parent may refuse a directory that
            // stands there already.
            if (stat(part.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
                say(run, escaped(dest) + ": cannot make the destination: " + strerror(error));
                return false;
            }
        }
        if (last)
            return true;
    }
}

int open_destination(run_state &run)
{
    const char *dest = run.opts.dest;
    if (dest == nullptr)
        return 0;
    if (!make_destination(run, dest))
        return EXIT_USAGE;
    int fd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(run, escaped(dest) + ": cannot open the destination: " + strerror(errno));
        return EXIT_USAGE;
    }
    set_start_directory(fd);
    return 0;
}

} // namespace

int extract_image(run_state &run)
{
    if (int status = open_destination(run); status != 0)
        return status;
    hooks h;
    h.context = &run;
    h.header_done = extracted_header;
    h.content_cut = content_cut;
    if (run.status.drawing)
        h.record_taken = record_taken;
    read_image(run, h);
    const bool clean = image_ended_cleanly(run);
    flush_out(run);
    status_end(run.status);
    const run_counts &c = run.counts;
    std::string summary =
        std::to_string(c.made) + " objects made, " + std::to_string(c.passed_over) + " passed over";
    if (c.cut_short > 0)
        summary += ", " + std::to_string(c.cut_short) + " files cut short";
    if (!clean)
        summary += ", image damaged at its end";
    const bool all_done = c.passed_over == 0 && c.cut_short == 0 && clean;
    // Quiet keeps the line where something went wrong, as tar ends such a
    // run with a line of its own.
    if (!run.opts.quiet || !all_done)
        say(run, summary);
    return all_done ? 0 : EXIT_PASSED_OVER;
}
