// Extraction on several threads: the directories a thread reaches on its
// own descriptors, what stands in the destination where an object is made,
// and the main thread's own reach through the walk.
#include "make/parallel_internal.h"

#include <cerrno>
#include <climits>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "core/walk.h"

// ---- reaching a directory on a thread's own descriptors ------------------------

namespace
{

// One component at a time, never through a symbolic link; the names
// stripped from every path are the destination itself.
int open_components(int dest, uint32_t start_depth, const path_entry *dir)
{
    std::vector<const path_entry *> chain(dir->depth - start_depth);
    for (const path_entry *e = dir; e->depth > start_depth; e = e->parent)
        chain[e->depth - start_depth - 1] = e;
    size_t reached = 0;
    int deepest = -1;
    const int fd = open_directory_chain(dest, dest, chain.data(), 0, chain.size(), &reached, &deepest);
    if (fd < 0 && deepest >= 0) {
        const int error = errno;
        close(deepest);
        errno = error;
    }
    return fd;
}

} // namespace

// The directory dir names beneath dest: dest itself for the root, or a
// descriptor the caller closes; -1 with errno.
int open_directory_beneath(int dest, uint32_t start_depth, const path_entry *dir)
{
    if (dir->depth <= start_depth)
        return dest;
    if (dir->length < PATH_MAX) {
        const std::string path = path_of(dir, start_depth);
        const long fd = open_beneath(dest, path.c_str() + 2, DIR_FLAGS);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (out_of_descriptors(errno))
            return -1;
    }
    return open_components(dest, start_depth, dir);
}

// ---- what stands in the destination -----------------------------------------------

// What stands at a name the plan makes was not made by this run, as the plan
// makes each name once: replaced as the sequential run replaces it, unless
// -k keeps it; a directory is never removed.
make_rule thread_rule(const shared_run &s)
{
    return {s.keep ? standing_rule::keep : standing_rule::replace};
}

// The main thread's walk forgets, before it reaches on, what it knew of
// the names a thread removed.
void note_replaced(shared_run &s, const made_at &made)
{
    if (made.replaced > 0)
        s.replaced.store(true, std::memory_order_relaxed);
}

// ---- the main thread's part ------------------------------------------------------

int reach(core_run &core, path_entry *dir)
{
    int fd = reach_directory(core, dir);
    if (fd < 0 && out_of_descriptors(errno)) {
        shed_descriptors(core.walk, -1);
        // What the walk remembers failing for want of a descriptor is
        // tried again.
        name_made(core.walk);
        fd = reach_directory(core, dir);
    }
    return fd;
}

// The header's record data area at the plan's place for it, read again as
// the run's input reads it.
bool read_header_record(const run_state &run, uint64_t place, std::vector<unsigned char> &record)
{
    record.resize(run.input->header_bytes(run));
    return run.input->read_header_at(run, place, record.data());
}
