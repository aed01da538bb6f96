#include "make/restore.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/walk.h"
#include "make/made_object.h"
#include "make/restore_internal.h"
#include "out/quote.h"

namespace
{

// Set-user-ID and set-group-ID bits, which a change of owner clears, given
// back as the object had them when it was made.
void keep_set_id_bits_of(int fd, mode_t made_bits, object_problems &problems)
{
    if ((made_bits & (S_ISUID | S_ISGID)) == 0)
        return;
    struct stat st {
    };
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == made_bits)
        return;
    if (give_mode(fd, made_bits) != 0)
        problems.tell("mode", errno);
}

timespec time_or_omit(bool set, int64_t seconds)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = set ? 0 : UTIME_OMIT;
    return t;
}

} // namespace

bool wants_times(const restoring &r, const object_meta &m)
{
    return r.times && (m.atime_set || m.mtime_set);
}

void fill_times(const object_meta &m, timespec (&times)[2])
{
    times[0] = time_or_omit(m.atime_set, m.atime);
    times[1] = time_or_omit(m.mtime_set, m.mtime);
}

namespace
{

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
    if (reader.damaged) {
        problems.notes.messages.push_back(
            xattrs_damaged_message(escaped(path_of(problems.entry, problems.start_depth)), reader));
        problems.notes.xattrs_damaged = true;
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
    // Through the descriptor the making handed back; by the name, checked,
    // where it could not hand one back.
    if (report.made != nullptr && report.made->fd != -1) {
        (void)restore_named_on(r, m, report.record, run.geo.chunk, *report.made, report.entry, true, notes);
        tell_notes(run, r, notes);
        return;
    }
    const int dir = reach_directory(*r.core, report.entry->parent);
    if (dir < 0) {
        object_problems{report.entry, r.core->start_depth, notes}.tell("owner and times", errno);
    } else if (!restore_named_in(r, m, report.record, run.geo.chunk, dir, report.entry, false, notes)) {
        // Out of descriptors: the walk's go, the directory's own stays; then
        // that one too, and the object is reached from the destination.
        shed_descriptors(r.core->walk, dir);
        if (!restore_named_in(r, m, report.record, run.geo.chunk, dir, report.entry, false, notes)) {
            shed_descriptors(r.core->walk, -1);
            (void)restore_named_in(r, m, report.record, run.geo.chunk, -1, report.entry, true, notes);
        }
    }
    tell_notes(run, r, notes);
}

int open_directory_at(int dir, const char *name)
{
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Owner and attributes now; mode and times once its contents are made.
void restore_directory(const run_state &run, restoring &r, const header_report &report, const object_meta &m,
                       restore_notes &notes)
{
    // Through the descriptor the making handed back, which stays the maker's.
    if (report.made != nullptr && report.made->fd != -1) {
        int fd = report.made->fd;
        if (fd == NOT_AS_MADE) {
            fd = -1;
            errno = ELOOP;
        }
        if (restore_directory_in(r, m, report.record + OBJECT_HEADER_SIZE, run.geo.chunk - OBJECT_HEADER_SIZE,
                                 report.entry, fd, notes))
            keep_directory(r, report.entry, header_u32(*report.header, HDR_MODE), m);
        return;
    }
    const int parent = reach_directory(*r.core, report.entry->parent);
    int fd = parent >= 0 ? open_directory_at(parent, report.entry->name) : -1;
    if (fd < 0 && parent >= 0 && (errno == EMFILE || errno == ENFILE)) {
        shed_descriptors(r.core->walk, parent);
        fd = open_directory_at(parent, report.entry->name);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            shed_descriptors(r.core->walk, -1);
            fd = open_from_start(*r.core, report.entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
    }
    if (!restore_directory_in(r, m, report.record + OBJECT_HEADER_SIZE, run.geo.chunk - OBJECT_HEADER_SIZE,
                              report.entry, fd, notes))
        return;
    close(fd);
    keep_directory(r, report.entry, header_u32(*report.header, HDR_MODE), m);
}

} // namespace

namespace
{

enum class handed : uint8_t {
    usable,   // the descriptor is of the object made
    told,     // it is not, and what that leaves undone was told
    deferred, // out of descriptors before the last try: nothing done or told
};

handed check_handed(const made_at &made, bool last_try, object_problems &problems, const char *what)
{
    if (made.fd == NOT_AS_MADE) {
        problems.tell_replaced();
        return handed::told;
    }
    if (made.fd >= 0)
        return handed::usable;
    if (out_of_descriptors(made.descriptor_error) && !last_try)
        return handed::deferred;
    problems.tell(what, made.descriptor_error);
    return handed::told;
}

} // namespace

bool owner_to_give(const restoring &r, const object_meta &m)
{
    return r.owners && (m.uid != UINT32_MAX || m.gid != UINT32_MAX);
}

bool named_wants_figures(const restoring &r, const object_meta &m)
{
    return owner_to_give(r, m) || r.xattrs || wants_times(r, m);
}

bool restore_named_in(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      int dir, const path_entry *entry, bool last_try, restore_notes &notes)
{
    if (!named_wants_figures(r, m))
        return true;
    const mode_t type = m.mode & S_IFMT;
    const bool device_node = type == S_IFCHR || type == S_IFBLK;
    struct stat st {
    };
    const dev_t device = device_node ? makedev(m.major, m.minor) : 0;
    made_at made;
    made.fd = dir >= 0 ? open_made(dir, entry->name, type, device, st)
                       : open_made_from_start(*r.core, entry, type, device, st);
    made.descriptor_error = errno;
    made.mode = st.st_mode;
    const bool done = restore_named_on(r, m, record, chunk, made, entry, last_try, notes);
    if (made.fd >= 0)
        close(made.fd);
    return done;
}

bool restore_named_on(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      const made_at &made, const path_entry *entry, bool last_try, restore_notes &notes)
{
    const int fd = made.fd;
    if (!named_wants_figures(r, m))
        return true;
    object_problems problems{entry, r.core->start_depth, notes};
    if (const handed h = check_handed(made, last_try, problems, "owner and times"); h != handed::usable)
        return h == handed::told;
    const mode_t type = m.mode & S_IFMT;
    if (owner_to_give(r, m)) {
        if (give_owner(fd, m.uid, m.gid) != 0)
            problems.tell("owner", errno);
        else if (type != S_IFLNK)
            keep_set_id_bits_of(fd, made.mode & 07777, problems);
    }
    if (r.xattrs) {
        set_xattrs(r, problems, record + OBJECT_HEADER_SIZE, chunk - OBJECT_HEADER_SIZE,
                   [fd](const char *key, std::string_view value) {
                       return give_xattr(fd, key, value.data(), value.size());
                   });
    }
    if (wants_times(r, m)) {
        timespec times[2];
        fill_times(m, times);
        if (give_times(fd, times) != 0)
            problems.tell("times", errno);
    }
    return true;
}

void restore_file_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                     const path_entry *entry, int fd, restore_notes &notes)
{
    object_problems problems{entry, r.core->start_depth, notes};
    // Before the attributes: a change of owner clears a file's capabilities.
    if (owner_to_give(r, m) && fchown(fd, m.uid, m.gid) != 0)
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
    object_problems problems{entry, r.core->start_depth, notes};
    // Made a moment ago, opened without following it: what is no directory
    // now was put there by another process.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        problems.tell_replaced();
        return false;
    }
    if (fd < 0) {
        problems.tell("owner and mode", errno);
        return false;
    }
    if (owner_to_give(r, m) && fchown(fd, m.uid, m.gid) != 0)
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

bool restore_directory_at(const restoring &r, const object_meta &m, int parent, const path_entry *entry,
                          bool last_try, restore_notes &notes)
{
    if (!owner_to_give(r, m))
        return true;
    struct stat st {
    };
    made_at made;
    made.fd = open_made(parent, entry->name, S_IFDIR, 0, st);
    made.descriptor_error = errno;
    const bool done = restore_directory_on(r, m, made, entry, last_try, notes);
    if (made.fd >= 0)
        close(made.fd);
    return done;
}

bool restore_directory_on(const restoring &r, const object_meta &m, const made_at &made,
                          const path_entry *entry, bool last_try, restore_notes &notes)
{
    if (!owner_to_give(r, m))
        return true;
    object_problems problems{entry, r.core->start_depth, notes};
    if (const handed h = check_handed(made, last_try, problems, "owner"); h != handed::usable)
        return h == handed::told;
    if (give_owner(made.fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    return true;
}

void keep_directory(restoring &r, path_entry *entry, uint32_t mode, const object_meta &m)
{
    // A header that holds neither mode nor times leaves the directory as it
    // was made: the last pass has nothing to give it.
    if (mode == UINT32_MAX && !wants_times(r, m))
        return;
    hold_entry(entry);
    r.directories.push_back(
        {entry, static_cast<mode_t>(mode & 07777 & ~r.creation_mask), mode != UINT32_MAX, m});
}

void tell_notes(run_state &run, restoring &r, const restore_notes &notes)
{
    for (const std::string &message : notes.messages)
        say(run, message);
    if (notes.not_restored)
        r.not_restored++;
    if (notes.xattrs_damaged)
        r.xattrs_damaged++;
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
