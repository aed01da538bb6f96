// Extraction on several threads: the plan's directories, made a depth at a
// time, on threads where a depth has many.
#include "make/parallel_internal.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <sys/stat.h>
#include <unistd.h>

#include "core/walk.h"
#include "make/metadata.h"

// ---- directories, a depth at a time ------------------------------------------

// A depth's directories are made on threads where they are many; the first
// levels of a tree hold nearly all of its directories, and a deeper level,
// or one of few, is made on the main thread, whose walk reaches each
// parent without walking its whole path again.
constexpr size_t FEWEST_ON_THREADS = 32;
constexpr uint32_t DEEPEST_ON_THREADS = 64;

namespace
{

int open_directory_made(int parent, const char *name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the directory in parent and gives it its owner and attributes, as
// the sequential run does; its mode and times are kept for the end.
void make_one_directory(worker &w, directory_made &d, int parent)
{
    const shared_run &s = *w.s;
    const planned_object &o = s.p.objects[d.object];
    // Its figures are given through the descriptor the making hands back:
    // one opened as a path where its owner alone is given now, else one
    // opened for reading.
    const bool owner_alone = !o.leading && !directory_needs_descriptor(s.r) &&
                             owner_to_give(s.r, s.p.directories[o.first_piece].meta);
    const bool readable = !o.leading && directory_needs_descriptor(s.r);
    made_at made;
    const bool made_now = !d.made;
    if (made_now) {
        make_rule rule = thread_rule(s);
        rule.descriptor = owner_alone ? hand_back::path : readable ? hand_back::readable : hand_back::none;
        const int result = directory_at_name(parent, o.entry->name, rule, made);
        note_replaced(*w.s, made);
        // What -k keeps there leaves what lies beneath it unreachable: the
        // run is made in image order.
        if (result != 0) {
            d.error = result == KEPT_EXISTING ? EEXIST : errno;
            return;
        }
        d.made = true;
    }
    if (d.made && !d.counted) {
        d.counted = true;
        object_made(w, !o.leading);
    }
    // What only leads to the members taken keeps what the system gave it.
    if (o.leading)
        return;
    if (!directory_needs_descriptor(s.r)) {
        const planned_directory &figures = s.p.directories[o.first_piece];
        d.meta = figures.meta;
        d.mode = figures.mode;
        restore_notes &notes = s.results[d.object].notes;
        const bool restored = owner_alone && made_now
                                  ? restore_directory_on(s.r, d.meta, made, o.entry, w.last_try, notes)
                                  : restore_directory_at(s.r, d.meta, parent, o.entry, w.last_try, notes);
        if (made.fd >= 0)
            close(made.fd);
        if (!restored) {
            d.deferred = true;
            return;
        }
        d.kept = true;
        return;
    }
    // Made on an earlier try, it is opened again, without following it.
    int fd = made_now ? made.fd : open_directory_made(parent, o.entry->name);
    int open_error = made_now ? made.descriptor_error : errno;
    if (fd == NOT_AS_MADE) {
        fd = -1;
        open_error = ELOOP;
    }
    if (fd < 0 && out_of_descriptors(open_error) && !w.last_try) {
        d.deferred = true;
        return;
    }
    object_header h;
    w.ahead = 0;
    if (read_header(w, o, h) == nullptr) {
        d.error = errno;
        if (fd >= 0)
            close(fd);
        return;
    }
    d.meta = read_meta(h);
    d.mode = header_u32(h, HDR_MODE);
    errno = open_error;
    d.kept = restore_directory_in(s.r, d.meta, w.record.data() + OBJECT_HEADER_SIZE,
                                  s.chunk - OBJECT_HEADER_SIZE, o.entry, fd, s.results[d.object].notes);
    if (fd >= 0)
        close(fd);
}

} // namespace

// The walk of the main thread forgets what it knew of names replaced.
void walk_after_replacing(shared_run &s)
{
    if (s.replaced.exchange(false))
        name_replaced(s.core->walk);
}

namespace
{

const path_entry *parent_of_directory(const shared_run &s, uint32_t k)
{
    return s.p.objects[s.directories[k].object].entry->parent;
}

void make_directory_group(worker &w, size_t group)
{
    shared_run &s = *w.s;
    const uint32_t *first = s.order.data() + s.groups[group];
    const uint32_t *end = s.order.data() + s.groups[group + 1];
    const int dir = open_directory_beneath(s.dest_fd, s.start_depth, parent_of_directory(s, *first));
    const int error = errno;
    for (const uint32_t *k = first; k < end; k++) {
        directory_made &d = s.directories[*k];
        if (dir >= 0)
            make_one_directory(w, d, dir);
        else if (out_of_descriptors(error))
            d.deferred = true;
        else
            d.error = error;
    }
    if (dir >= 0 && dir != s.dest_fd)
        close(dir);
}

// On the main thread, through the walk, its descriptors given up where the
// process has no more.
void make_directory_here(worker &w, directory_made &d)
{
    path_entry *parent = w.s->p.objects[d.object].entry->parent;
    d.deferred = false;
    for (int round = 0; round < 2; round++) {
        w.last_try = round == 1;
        const int dir = reach(*w.s->core, parent);
        if (dir < 0) {
            d.error = errno;
            return;
        }
        make_one_directory(w, d, dir);
        if (!d.deferred || round == 1)
            return;
        d.deferred = false;
        shed_descriptors(w.s->core->walk, dir);
    }
}

} // namespace

// Every directory, a depth at a time and in image order within each; false
// where one could not be made as in an empty destination, for the run to be
// made in image order instead. Counted and kept in image order.
bool make_directories(restoring &r, shared_run &s, std::vector<worker> &workers)
{
    for (size_t i = 0; i < s.p.objects.size(); i++) {
        if (s.p.objects[i].kind == planned_kind::directory)
            s.directories.push_back({static_cast<uint32_t>(i)});
    }
    std::vector<uint32_t> by_depth(s.directories.size());
    std::iota(by_depth.begin(), by_depth.end(), 0U);
    std::stable_sort(by_depth.begin(), by_depth.end(), [&s](uint32_t a, uint32_t b) {
        return parent_of_directory(s, a)->depth < parent_of_directory(s, b)->depth;
    });
    std::vector<uint32_t> wave;
    for (size_t at = 0; at < by_depth.size();) {
        const uint32_t depth = parent_of_directory(s, by_depth[at])->depth;
        wave.clear();
        for (; at < by_depth.size() && parent_of_directory(s, by_depth[at])->depth == depth; at++)
            wave.push_back(by_depth[at]);
        if (wave.size() >= FEWEST_ON_THREADS && depth < DEEPEST_ON_THREADS) {
            group_by_parent(s, wave, [&s](uint32_t k) { return parent_of_directory(s, k); });
            for (worker &w : workers)
                w.last_try = false;
            run_groups(s, workers, make_directory_group);
        } else {
            for (uint32_t k : wave)
                s.directories[k].deferred = true;
        }
        walk_after_replacing(s);
        for (uint32_t k : wave) {
            if (s.directories[k].deferred)
                make_directory_here(workers[0], s.directories[k]);
            if (s.directories[k].error != 0)
                return false;
        }
    }
    for (const directory_made &d : s.directories) {
        name_made(s.core->walk);
        if (d.kept)
            keep_directory(r, s.p.objects[d.object].entry, d.mode, d.meta);
    }
    return true;
}
