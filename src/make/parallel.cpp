/*
 * Makes an image's tree on several threads when its plan allows that, and otherwise hands the run
 * back to be made in image order. Once the plan is drawn up, directories are made first, then the
 * other objects in groups, then hard links, while each outcome waits in a slot of its own.
 * Outcomes are told only at the end, so until then the run can be given up: the core's state and
 * the counts are reset and the input is set back to its start.
 */
#include "make/parallel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/image.h"
#include "core/simulate.h"
#include "core/walk.h"
#include "formats/dump_source.h"
#include "make/parallel_internal.h"
#include "make/plan.h"

namespace
{

constexpr unsigned MOST_JOBS_BY_DEFAULT = 16;

void make_in_threads(shared_run &s, std::vector<worker> &workers)
{
    for (worker &w : workers)
        w.last_try = false;
    // The ranges are cut before ranges_open is set and before the groups run, so the threads start
    // with the split tables complete.
    split_large_files(s, workers.size());
    s.ranges_open = true;
    run_groups(s, workers, make_group);
    s.ranges_open = false;

    // What ran out of descriptors, again on the main thread alone, the walk's
    // own given up if need be.
    worker &w = workers[0];
    // The look-ahead left from this worker's last group does not fit the scattered objects retried
    // here.
    w.ahead = 0;
    // Round 0 retries while the walk still holds its descriptors, and may defer an object again.
    // The walk then gives its own up, and round 1, with last_try set, records a failure instead of
    // deferring. If round 0 finds nothing deferred, the walk keeps what it holds.
    for (int round = 0; round < 2; round++) {
        w.last_try = round == 1;
        bool any = false;
        for (size_t i = 0; i < s.p.objects.size(); i++) {
            object_result &res = s.results[i];
            if (!res.deferred)
                continue;
            // This clears deferred along with whatever the earlier try left, so round 1 takes up
            // only what round 0 deferred anew.
            res = object_result{};
            any = true;
            const int dir = open_directory_beneath(s.dest_fd, s.start_depth, s.p.objects[i].entry->parent);
            if (dir < 0 && out_of_descriptors(errno) && !w.last_try) {
                res.deferred = true;
                continue;
            }
            if (dir < 0) {
                res.result = outcome::unreachable;
                res.error = errno;
                continue;
            }
            make_object(w, static_cast<uint32_t>(i), dir);
            // The directory may be dest_fd itself, which the rest of the run still needs open.
            if (dir != s.dest_fd)
                close(dir);
        }
        if (!any)
            return;
        if (round == 0)
            shed_descriptors(s.core->walk, -1);
    }
}

bool directory_empty(int dest)
{
    // Opened anew, not duplicated: a duplicate would share its file offset with dest, and reading
    // the entries would move it.
    const int fd = openat(dest, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    // This closes fd too, which the stream took over from fdopendir.
    closedir(d);
    return empty;
}

// The threads read at offsets and a fallback reads from the start again, neither of which a pipe
// can do.
bool regular_image(const run_state &run)
{
    struct stat st {
    };
    return fstat(run.image_fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The image ready to be read again from its start (image, a descriptor of
// it, taken over), and nothing of the first reading left in the core. A
// dump's records start again from its tree, read in full.
bool read_again(run_state &run, int dest, int image)
{
    if (!run.input->read_again(run, image))
        return false;
    // The walk gets a descriptor of its own because the caller closes dest afterwards; a minimum
    // of 3 keeps it off the standard streams.
    const int start = fcntl(dest, F_DUPFD_CLOEXEC, 3);
    if (start < 0)
        return false;
    reset_walk(run.core.walk);
    sim_reset(run.core.sim);
    reset_paths(run.core.objects);
    set_start_directory(run.core.walk, start);
    run.counts = run_counts{};
    run.group = passed_group{};
    run.selected.untold = 0;
    run.selected.untold_usable = 0;
    // Its entries went with the plan's object table.
    forget_split_links(run.selected.links);
    return true;
}

} // namespace

unsigned jobs_asked(const options &opts)
{
    if (opts.jobs != 0)
        return opts.jobs;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    // With 8 processors online this gives 8, with 64 it gives 16; a count given in opts.jobs is
    // not capped.
    return online < MOST_JOBS_BY_DEFAULT ? static_cast<unsigned>(online) : MOST_JOBS_BY_DEFAULT;
}

parallel_run made_in_parallel(run_state &run, restoring &r, bool sparse)
{
    const unsigned jobs = jobs_asked(run.opts);
    if (jobs < 2 || !regular_image(run))
        return parallel_run::in_order;
    const int dest = open(run.opts.dest != nullptr ? run.opts.dest : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dest < 0)
        return parallel_run::in_order;
    // The image is read again from its start where the whole run is made in
    // image order.
    const int image = fcntl(run.image_fd, F_DUPFD_CLOEXEC, 3);
    if (image < 0) {
        close(dest);
        return parallel_run::in_order;
    }
    plan p;
    p.empty_destination = directory_empty(dest);
    make_plan(run, p);
    std::vector<object_result> results;
    shared_run s{.p = p,
                 .r = r,
                 .results = results,
                 .image_fd = run.input->reread_fd(run),
                 .dest_fd = dest,
                 .chunk = run.geo.chunk,
                 .spare = run.geo.spare,
                 .sparse = sparse,
                 .run = &run,
                 .in_stretches = run.input->objects_in_stretches,
                 .header_bytes = run.input->header_bytes(run),
                 .core = &run.core,
                 .start_depth = run.core.start_depth,
                 .keep = run.opts.keep_old_files};
    std::vector<worker> workers;
    worker_pool pool;
    s.pool = &pool;
    bool made = false;
    if (!p.in_order) {
        results.resize(p.objects.size());
        workers.resize(jobs);
        const size_t window = window_needed(s);
        for (worker &w : workers)
            start_worker(w, s, window);
        if (run.status.drawing) {
            s.status = &run.status;
            // Built at its full size and moved in whole, since atomics cannot be moved one by one;
            // the workers then point into it, so it must not be resized.
            s.made = std::vector<made_count>(workers.size());
            for (size_t i = 0; i < workers.size(); i++)
                workers[i].made = &s.made[i];
            workers[0].draws_progress = true;
        }
        made = make_directories(r, s, workers);
    }
    if (made) {
        group_by_directory(s);
        make_in_threads(s, workers);
        // One object whose image bytes could not be read gives up the whole threaded run, before
        // any link is made.
        made =
            std::none_of(results.begin(), results.end(), [](const object_result &res) { return res.unread; });
    }
    if (made)
        make_links(run, s, workers);
    // Stopped on both paths before the plan is released, as the workers reach it through s.
    stop_pool(pool);
    if (made) {
        tell_in_order(run, r, p, results);
        // The one pass of the sequential run: done on threads it would gain little.
        restore_directories(run, r);
        release_plan(p);
        close(dest);
        close(image);
        return parallel_run::made;
    }
    // Nothing of it is told: the sequential run tells it all.
    for (pending_directory &d : r.directories)
        release_entry(d.entry);
    // The entries were just released, so r must not keep pointers to them.
    r.directories.clear();
    release_plan(p);
    // The descriptor image passes to read_again, so unlike dest it is not closed here.
    const bool again = read_again(run, dest, image);
    close(dest);
    if (again)
        return parallel_run::in_order;
    say(run, std::string("cannot read the image again: ") + strerror(errno));
    return parallel_run::failed;
}
