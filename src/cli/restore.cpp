#include "cli/restore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "cli/quote.h"
#include "walk.h"

namespace
{

// Something of an object could not be given: noted, and the object counted
// once however many of its figures failed.
struct object_problems {
    const path_entry *entry;
    restore_notes &notes;

    void tell(const std::string &what, int error)
    {
        notes.messages.push_back(escaped(path_of(entry)) + ": " + what + " not restored: " + strerror(error));
        notes.not_restored = true;
    }
};

timespec time_or_omit(bool set, int64_t seconds)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = set ? 0 : UTIME_OMIT;
    return t;
}

bool wants_times(const restoring &r, const object_meta &m)
{
    return r.times && (m.atime_set || m.mtime_set);
}

void fill_times(const object_meta &m, timespec (&times)[2])
{
    times[0] = time_or_omit(m.atime_set, m.atime);
    times[1] = time_or_omit(m.mtime_set, m.mtime);
}

// The kernel lets a user without privilege set only the user namespace.
bool settable(const restoring &r, std::string_view name)
{
    return r.privileged || name.starts_with("user.");
}

// Each attribute through set(name, value), which returns 0 or -1 with errno.
template <typename Set>
void set_xattrs(const restoring &r, object_problems &problems, const unsigned char *records, size_t size,
                Set set)
{
    xattr_reader reader{records, records + size};
    xattr_view x;
    while (next_xattr(reader, x)) {
        if (!settable(r, x.name)) {
            problems.notes.xattrs_need_root++;
            continue;
        }
        const std::string name(x.name);
        if (set(name.c_str(), x.value) != 0)
            problems.tell("extended attribute " + escaped(name), errno);
    }
}

std::string xattr_records(const restoring &r, const header_report &report, size_t chunk)
{
    if (!r.xattrs || chunk <= OBJECT_HEADER_SIZE)
        return {};
    return std::string(reinterpret_cast<const char *>(report.record) + OBJECT_HEADER_SIZE,
                       chunk - OBJECT_HEADER_SIZE);
}

void restore_named(run_state &run, restoring &r, const header_report &report, const object_meta &m)
{
    restore_notes notes;
    const int dir = reach_directory(report.entry->parent);
    if (dir < 0)
        object_problems{report.entry, notes}.tell("owner and times", errno);
    else
        restore_named_in(r, m, report.record, run.geo.chunk, dir, report.entry, notes);
    tell_notes(run, r, notes);
}

int open_directory_at(int dir, const char *name)
{
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Owner and attributes now; mode and times once its contents are made.
void restore_directory(run_state &run, restoring &r, const header_report &report, const object_meta &m,
                       restore_notes &notes)
{
    const int parent = reach_directory(report.entry->parent);
    const int fd = parent >= 0 ? open_directory_at(parent, report.entry->name) : -1;
    if (!restore_directory_in(r, m, report.record + OBJECT_HEADER_SIZE, run.geo.chunk - OBJECT_HEADER_SIZE,
                              report.entry, fd, notes))
        return;
    close(fd);
    keep_directory(r, report.entry, header_u32(*report.header, HDR_MODE), m);
}

} // namespace

void restore_named_in(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      int dir, const path_entry *entry, restore_notes &notes)
{
    object_problems problems{entry, notes};
    const char *name = entry->name;
    if (r.owners && fchownat(dir, name, m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0)
        problems.tell("owner", errno);
    if (r.xattrs) {
        // A symbolic link, FIFO or device node has no descriptor to set
        // attributes through; the directory's descriptor names it in /proc
        // without following it.
        const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + name;
        set_xattrs(r, problems, record + OBJECT_HEADER_SIZE, chunk - OBJECT_HEADER_SIZE,
                   [&](const char *key, std::string_view value) {
                       return lsetxattr(path.c_str(), key, value.data(), value.size(), 0);
                   });
    }
    if (wants_times(r, m)) {
        timespec times[2];
        fill_times(m, times);
        if (utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0)
            problems.tell("times", errno);
    }
}

void restore_file_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                     const path_entry *entry, int fd, restore_notes &notes)
{
    object_problems problems{entry, notes};
    // Before the attributes: a change of owner clears a file's capabilities.
    if (r.owners && fchown(fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    if (r.xattrs && size > 0) {
        set_xattrs(r, problems, xattrs, size, [fd](const char *key, std::string_view value) {
            return fsetxattr(fd, key, value.data(), value.size(), 0);
        });
    }
    if (wants_times(r, m)) {
        timespec times[2];
        fill_times(m, times);
        if (futimens(fd, times) != 0)
            problems.tell("times", errno);
    }
}

// A directory kept from an earlier run may bar its owner from filling it
// (0555): it is opened up until its mode is set at the end.
bool restore_directory_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                          const path_entry *entry, int fd, restore_notes &notes)
{
    object_problems problems{entry, notes};
    if (fd < 0) {
        problems.tell("owner and mode", errno);
        return false;
    }
    if (r.owners && fchown(fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    if (r.xattrs) {
        set_xattrs(r, problems, xattrs, size, [fd](const char *key, std::string_view value) {
            return fsetxattr(fd, key, value.data(), value.size(), 0);
        });
    }
    struct stat st {
    };
    if (!r.privileged && fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return true;
}

// Its attributes are set through a descriptor, and without privilege a
// creation mask that takes the owner's bits away is undone on one; the
// owner alone is given on the name, which is never followed.
bool directory_needs_descriptor(const restoring &r)
{
    return r.xattrs || (!r.privileged && (r.creation_mask & S_IRWXU) != 0);
}

void restore_directory_at(const restoring &r, const object_meta &m, int parent, const path_entry *entry,
                          restore_notes &notes)
{
    if (r.owners && fchownat(parent, entry->name, m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0)
        object_problems{entry, notes}.tell("owner", errno);
}

void keep_directory(restoring &r, path_entry *entry, uint32_t mode, const object_meta &m)
{
    hold_entry(entry);
    r.directories.push_back(
        {entry, static_cast<mode_t>(mode & 07777 & ~r.creation_mask), mode != UINT32_MAX, m});
}

void restore_directory_made(run_state &run, restoring &r, const header_report &report, restore_notes &notes)
{
    restore_directory(run, r, report, read_meta(*report.header), notes);
}

void tell_notes(run_state &run, restoring &r, const restore_notes &notes)
{
    for (const std::string &message : notes.messages)
        say(run, message);
    if (notes.not_restored)
        r.not_restored++;
    r.xattrs_need_root += notes.xattrs_need_root;
}

restoring start_restoring(const options &opts)
{
    restoring r;
    r.privileged = geteuid() == 0;
    r.owners =
        opts.owners == owner_policy::same || (opts.owners == owner_policy::by_privilege && r.privileged);
    r.times = !opts.touch;
    r.xattrs = opts.xattrs;
    r.creation_mask = umask(0);
    umask(r.creation_mask);
    return r;
}

void restore_made(run_state &run, restoring &r, const header_report &report)
{
    const object_meta m = read_meta(*report.header);
    switch (header_u32(*report.header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        r.file = report.entry;
        r.file_meta = m;
        r.file_xattrs = xattr_records(r, report, run.geo.chunk);
        return;
    case OBJ_TYPE_DIRECTORY: {
        restore_notes notes;
        restore_directory(run, r, report, m, notes);
        tell_notes(run, r, notes);
        return;
    }
    case OBJ_TYPE_SYMLINK:
    case OBJ_TYPE_SPECIAL:
        restore_named(run, r, report, m);
        return;
    default:
        // A hard link is its target once more, which has its figures.
        return;
    }
}

void restore_file(run_state &run, restoring &r, path_entry *entry, int fd)
{
    if (entry != r.file)
        return;
    r.file = nullptr;
    restore_notes notes;
    restore_file_in(r, r.file_meta, reinterpret_cast<const unsigned char *>(r.file_xattrs.data()),
                    r.file_xattrs.size(), entry, fd, notes);
    tell_notes(run, r, notes);
}

void directories_in_depth_order(restoring &r)
{
    std::stable_sort(r.directories.begin(), r.directories.end(),
                     [](const pending_directory &a, const pending_directory &b) {
                         return a.entry->depth > b.entry->depth;
                     });
}

bool finish_directory_in(const restoring &r, const pending_directory &d, int parent, restore_notes &notes)
{
    // A later header may have put something else at the path: only a
    // directory that stands there takes the figures.
    const int fd = parent >= 0 ? open_directory_at(parent, d.entry->name) : -1;
    if (fd < 0)
        return false;
    object_problems problems{d.entry, notes};
    if (d.mode_set && fchmod(fd, d.mode) != 0)
        problems.tell("mode", errno);
    if (wants_times(r, d.meta)) {
        timespec times[2];
        fill_times(d.meta, times);
        if (futimens(fd, times) != 0)
            problems.tell("times", errno);
    }
    close(fd);
    return true;
}

void restore_directories(run_state &run, restoring &r)
{
    directories_in_depth_order(r);
    for (pending_directory &d : r.directories) {
        restore_notes notes;
        finish_directory_in(r, d, reach_directory(d.entry->parent), notes);
        tell_notes(run, r, notes);
        release_entry(d.entry);
    }
    r.directories.clear();
}
