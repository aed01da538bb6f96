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
    int fd = dest;
    for (const path_entry *e : chain) {
        const int next = openat(fd, e->name, DIR_FLAGS);
        const int error = errno;
        if (fd != dest)
            close(fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        fd = next;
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
int make_room(shared_run &s, int dir, const char *name)
{
    if (s.keep) {
        struct stat st {
        };
        const bool directory = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        return directory ? ROOM_DIRECTORY : ROOM_KEPT;
    }
    if (unlinkat(dir, name, 0) != 0)
        return errno == EISDIR ? ROOM_DIRECTORY : -1;
    s.replaced.store(true, std::memory_order_relaxed);
    return ROOM_MADE;
}

// A file where a directory stands, opened as the sequential run opens it:
// only a regular file is written, anything else fails.
int reopen_existing(int dir, const char *name, mode_t mode, mode_t &opened_bits)
{
    const int fd = openat(dir, name, (FILE_FLAGS & ~O_EXCL) | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // What an open for writing of a FIFO without a reader says.
        errno = ENXIO;
        return -1;
    }
    opened_bits = st.st_mode & 07777;
    return fd;
}

// ---- the main thread's part ------------------------------------------------------

int reach(core_run &core, path_entry *dir)
{
    int fd = reach_directory(core, dir);
    if (fd < 0 && out_of_descriptors(errno)) {
        shed_descriptors(core.walk, -1);
        fd = reach_directory(core, dir);
    }
    return fd;
}

namespace
{

bool read_record(int image_fd, uint64_t offset, std::vector<unsigned char> &record)
{
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n =
            pread(image_fd, record.data() + done, record.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

// The header's record data area at the plan's place for it: read where it
// lies in an image, or by id from a dump into a record of the dump's.
bool read_header_record(const run_state &run, uint64_t place, std::vector<unsigned char> &record)
{
    if (run.dump == nullptr) {
        record.resize(run.geo.chunk);
        return read_record(run.image_fd, place, record);
    }
    record.resize(run.dump->index.layout.record());
    return read_dump_header(*run.dump, static_cast<uint32_t>(place), record.data());
}
