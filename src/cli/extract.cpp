// Extraction: the image's tree made beneath the destination, each object
// passed over told with its reason, and the counts at the end.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/dump_run.h"
#include "core/objects.h"
#include "core/walk.h"
#include "make/parallel.h"
#include "make/restore.h"
#include "out/describe.h"
#include "out/quote.h"
#include "run/run.h"

// An object beneath one passed over joins that one's group, whatever the
// reason it is passed over for: told by its whole path, each of a chain of
// such objects would make messages grow with the square of its depth. Any
// other opens a group of its own.
void tell_passed_over(run_state &run, const header_report &r, const char *sentence)
{
    passed_group &g = run.group;
    if (g.stamp != 0 && r.parent != nullptr && r.parent->mark == g.stamp) {
        g.beneath++;
        if (r.entry != nullptr)
            r.entry->mark = g.stamp;
        return;
    }
    std::string line = asked_path(r, run.core.start_depth) +
                       ": not extracted: " + (sentence != nullptr ? sentence : outcome_sentence(r));
    if (r.entry == nullptr) {
        say(run, line);
        return;
    }
    close_group(run);
    g.line = std::move(line);
    g.stamp = ++run.stamps;
    r.entry->mark = g.stamp;
}

// Holes stand for zeros only where no file-size limit could let a hole
// pass where a write of the same bytes would fail.
bool sizes_unlimited()
{
    rlimit limit{};
    return getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur == RLIM_INFINITY;
}

namespace
{

struct extraction {
    run_state &run;
    restoring restore;
};

void extracted_header(void *context, const header_report &r)
{
    auto &x = *static_cast<extraction *>(context);
    run_state &run = x.run;
    count_header(run.counts, r);
    if (r.result != outcome::made) {
        tell_passed_over(run, r);
    } else {
        if (run.opts.verbose) {
            out_path(run, path_of(r.entry, run.core.start_depth));
            flush_out(run);
        }
        restore_made(run, x.restore, r);
    }
    status_update(run.status, run.core.reader.bytes_read, run.counts.made);
}

void file_done(void *context, path_entry *entry, int fd)
{
    auto &x = *static_cast<extraction *>(context);
    restore_file(x.run, x.restore, entry, fd);
}

void content_problem(void *context, const content_report &c)
{
    tell_content(static_cast<extraction *>(context)->run, c);
}

// On a terminal the line moves on within a large file's content too.
void record_taken(void *context)
{
    run_state &run = static_cast<extraction *>(context)->run;
    status_update(run.status, run.core.reader.bytes_read, run.counts.made);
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

// A destination that takes no new names (a read-only file system, or one
// the user may not write in) would refuse every object: it is told once, as
// the destination's failure, and nothing is tried.
bool destination_takes_names(run_state &run, int fd)
{
    if (faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) == 0)
        return true;
    const int error = errno;
    if (error != EROFS && error != EACCES && error != EPERM)
        return true;
    const char *dest = run.opts.dest != nullptr ? run.opts.dest : ".";
    say(run, escaped(dest) + ": cannot write in the destination: " + strerror(error));
    return false;
}

int open_destination(run_state &run)
{
    const char *dest = run.opts.dest;
    if (dest == nullptr)
        return destination_takes_names(run, AT_FDCWD) ? 0 : EXIT_FATAL;
    if (!make_destination(run, dest))
        return EXIT_USAGE;
    int fd = open(dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(run, escaped(dest) + ": cannot open the destination: " + strerror(errno));
        return EXIT_USAGE;
    }
    if (!destination_takes_names(run, fd)) {
        close(fd);
        return EXIT_FATAL;
    }
    set_start_directory(run.core.walk, fd);
    return 0;
}

int extract_tree(run_state &run)
{
    extraction x{run, start_restoring(run.opts)};
    x.restore.core = &run.core;
    hooks h;
    h.context = &x;
    h.header_done = extracted_header;
    h.content_problem = content_problem;
    h.file_done = file_done;
    h.special_files = true;
    if (run.status.drawing)
        h.record_taken = record_taken;
    h.replace_existing = true;
    h.replace_linked = true;
    h.keep_existing = run.opts.keep_old_files;
    h.retry_descriptors = true;
    h.made_descriptors = true;
    h.large_sizes = true;
    h.sparse_files = sizes_unlimited();
    // The threads read the image again after their first pass over it.
    if (struct stat st{}; fstat(run.image_fd, &st) == 0 && S_ISREG(st.st_mode))
        run.image_size = static_cast<uint64_t>(st.st_size);
    const parallel_run parallel = made_in_parallel(run, x.restore, h.sparse_files);
    if (parallel == parallel_run::failed)
        return finish(run, EXIT_FATAL);
    if (parallel == parallel_run::in_order)
        read_image(run, h);
    restore_directories(run, x.restore);
    close_group(run);
    const bool clean = image_ended_cleanly(run);
    const bool recovered = run.opts.recover_dir == nullptr ||
                           (run.opts.all_versions ? recover_versions(run) : recover_deleted(run));
    flush_out(run);
    status_end(run.status);
    const run_counts &c = run.counts;
    std::string summary =
        counted(c.made, "object", "objects") + " made, " + std::to_string(c.passed_over) + " passed over";
    summary += content_notes(c);
    if (x.restore.not_restored > 0)
        summary += ", " + counted(x.restore.not_restored, "object", "objects") + " not fully restored";
    if (x.restore.xattrs_damaged > 0)
        summary += ", " + counted(x.restore.xattrs_damaged, "object", "objects") +
                   " with damaged extended attributes";
    if (x.restore.xattrs_need_root > 0)
        summary += ", " + counted(x.restore.xattrs_need_root, "extended attribute", "extended attributes") +
                   " left: they need root";
    if (!clean)
        summary += ", image damaged at its end";
    summary += dump_damage_notes(run);
    const bool whole = c.passed_over == 0 && c.not_written == 0 && c.cut_short == 0 && c.over_header == 0 &&
                       c.negative_size == 0 && x.restore.not_restored == 0 &&
                       x.restore.xattrs_need_root == 0 && x.restore.xattrs_damaged == 0 && clean &&
                       recovered && read_through(c) && dump_undamaged(run);
    if (!whole || !run.opts.quiet)
        say(run, summary);
    return finish(run, whole ? 0 : EXIT_PASSED_OVER);
}

} // namespace

int extract_image(run_state &run)
{
    if (int status = open_destination(run); status != 0)
        return status;
    // -p gives the image's modes as they are; otherwise the creation mask
    // is taken from them, as the fixed programs take it, so that one image
    // leaves one tree whichever program made it. The caller's mask comes
    // back at the end.
    const bool unmasked = run.opts.permissions == mode_policy::unmasked;
    const mode_t caller_mask = umask(0);
    if (!unmasked)
        umask(caller_mask);
    const int status = extract_tree(run);
    umask(caller_mask);
    return status;
}
