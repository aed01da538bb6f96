#include "core/target.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/simulate.h"
#include "core/walk.h"

// Out of descriptors: those the walk holds go (but keep), and the call is
// tried again, where the run asks for it.
static bool shed_for_retry(core_run &core, int keep)
{
    if (errno != EMFILE || !core.run_hooks.retry_descriptors)
        return false;
    shed_descriptors(core.walk, keep);
    return true;
}

static int reach_real(core_run &core, path_entry *dir)
{
    int fd = reach_directory(core, dir);
    if (fd < 0 && shed_for_retry(core, -1))
        fd = reach_directory(core, dir);
    return fd;
}

int parent_directory(core_run &core, path_entry *entry, header_report &report)
{
    int dir = core.run_hooks.creating ? reach_real(core, entry->parent) : sim_reach(core, entry->parent);
    if (dir < 0) {
        report.result = outcome::unreachable;
        report.error = errno;
    }
    return dir;
}

// ---- what this run made ------------------------------------------------------
// A run that replaces what it finds keeps, in the simulated tree, what it
// made itself and the directories it kept, so that a name found taken is
// told apart: rewritten in place when this run made it, replaced when it
// stood there before. The fixed programs keep no such record.

// The simulated node of entry's directory in this run's record, or -1.
static int recorded_parent(core_run &core, path_entry *entry)
{
    return core.run_hooks.replace_existing ? sim_reach(core, entry->parent) : -1;
}

static bool made_by_this_run(core_run &core, path_entry *entry)
{
    int dir = recorded_parent(core, entry);
    return dir >= 0 && sim_bound(core.sim, dir, entry);
}

// What to do with a name found taken: 1 replaced (removed, so try again),
// 0 written through as the fixed programs do, KEPT_EXISTING, or -1 when the
// removal failed (errno set).
static int make_room(core_run &core, int dir, path_entry *entry)
{
    if (!core.run_hooks.replace_existing || made_by_this_run(core, entry))
        return 0;
    if (core.run_hooks.keep_existing) {
        struct stat st {
        };
        // A directory stands in the way as it would without -k.
        const bool directory =
            fstatat(dir, entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        return directory ? 0 : KEPT_EXISTING;
    }
    // A directory is never removed: unlinkat refuses it (EISDIR), and the
    // caller's own error stands.
    if (unlinkat(dir, entry->name, 0) != 0)
        return errno == EISDIR ? 0 : -1;
    name_replaced(core.walk);
    return 1;
}

// A name found taken, where the creation cannot write through: 1 when it
// was replaced (try again), otherwise what the creation returns.
static int name_taken(core_run &core, int dir, path_entry *entry)
{
    int room = make_room(core, dir, entry);
    if (room == 0) {
        errno = EEXIST;
        return -1;
    }
    return room;
}

int make_directory_at(core_run &core, int dir, path_entry *entry)
{
    if (!core.run_hooks.creating)
        return sim_make_directory(core.sim, dir, entry);
    for (;;) {
        if (mkdirat(dir, entry->name, 0777) == 0) {
            name_made(core.walk);
            break;
        }
        int error = errno;
        struct stat st {
        };
        if (error != EEXIST || fstatat(dir, entry->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = error;
            return -1;
        }
        // A directory that stands there is kept and filled.
        if (S_ISDIR(st.st_mode))
            break;
        if (int taken = name_taken(core, dir, entry); taken != 1)
            return taken;
    }
    if (int node = recorded_parent(core, entry); node >= 0)
        (void)sim_make_directory(core.sim, node, entry);
    return 0;
}

// Makes an object at entry's name with make (0, or -1 with errno), what
// stands there dealt with as name_taken says: 0, or what name_taken gives.
template <typename Make> static int make_replacing(core_run &core, int dir, path_entry *entry, Make make)
{
    for (;;) {
        if (make() == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
        if (int taken = name_taken(core, dir, entry); taken != 1)
            return taken;
    }
}

int make_symlink_at(core_run &core, int dir, path_entry *entry, const char *target)
{
    if (!core.run_hooks.creating)
        return sim_make_symlink(core.sim, dir, entry, target);
    if (int made = make_replacing(core, dir, entry, [&] { return symlinkat(target, dir, entry->name); });
        made != 0)
        return made;
    name_made(core.walk);
    if (int node = recorded_parent(core, entry); node >= 0)
        (void)sim_make_symlink(core.sim, node, entry, target);
    return 0;
}

int make_special_at(core_run &core, int dir, path_entry *entry, mode_t mode, dev_t device)
{
    if (!core.run_hooks.creating) {
        if (!S_ISFIFO(mode) && geteuid() != 0 && !core.run_hooks.devices_for_anyone) {
            errno = EPERM;
            return -1;
        }
        return sim_make_special(core.sim, dir, entry, mode);
    }
    if (int made = make_replacing(core, dir, entry, [&] { return mknodat(dir, entry->name, mode, device); });
        made != 0)
        return made;
    name_made(core.walk);
    if (int node = recorded_parent(core, entry); node >= 0)
        (void)sim_make_special(core.sim, node, entry, mode);
    return 0;
}

static void link_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

// Another name of what this run did not make is not taken on: it may be a
// file outside the destination that was linked in before the run.
static bool foreign_target(core_run &core, int existing_dir, const path_entry *existing)
{
    if (!core.run_hooks.replace_existing)
        return false;
    int node = sim_reach(core, existing->parent);
    if (node >= 0 && sim_bound(core.sim, node, existing))
        return false;
    struct stat st {
    };
    return fstatat(existing_dir, existing->name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

static void make_real_link(core_run &core, const path_entry *existing, path_entry *entry,
                           header_report &report)
{
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_real(core, existing->parent);
    // With no descriptor to spare, a link beside its target borrows the
    // walk's: reaching the same directory again hands out the same one.
    bool borrowed = false;
    if (existing_dir >= 0) {
        int own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        if (own < 0 && shed_for_retry(core, existing_dir))
            own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        borrowed = own < 0 && errno == EMFILE && core.run_hooks.retry_descriptors &&
                   existing->parent == entry->parent;
        if (!borrowed)
            existing_dir = own;
    }
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    if (foreign_target(core, existing_dir, existing)) {
        if (!borrowed)
            close(existing_dir);
        report.result = outcome::foreign_target;
        return;
    }
    int dir = parent_directory(core, entry, report);
    int linked = -1;
    while (dir >= 0) {
        linked = linkat(existing_dir, existing->name, dir, entry->name, 0);
        if (linked == 0 || errno != EEXIST)
            break;
        int taken = name_taken(core, dir, entry);
        if (taken == KEPT_EXISTING)
            report.result = outcome::kept;
        if (taken != 1)
            break;
    }
    int error = errno;
    if (!borrowed)
        close(existing_dir);
    if (dir < 0 || report.result == outcome::kept)
        return;
    if (linked != 0) {
        link_failed(report, error);
        return;
    }
    name_made(core.walk);
    int node = recorded_parent(core, entry);
    int existing_node = node >= 0 ? sim_reach(core, existing->parent) : -1;
    if (existing_node >= 0)
        (void)sim_make_link(core.sim, existing_node, existing, node, entry);
}

void make_link_to(core_run &core, const path_entry *existing, path_entry *entry, header_report &report)
{
    if (core.run_hooks.creating) {
        make_real_link(core, existing, entry, report);
        return;
    }
    int existing_dir = sim_reach(core, existing->parent);
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    int dir = parent_directory(core, entry, report);
    if (dir >= 0 && sim_make_link(core.sim, existing_dir, existing, dir, entry) != 0)
        link_failed(report, errno);
}

constexpr int FILE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// A file that stands at the path, opened to be rewritten in place: only a
// regular file is written, whatever else the path may name counts as a
// failed creation. Its bits after the open are kept (see copy.cpp).
static int reopen_existing(int dir, path_entry *entry, mode_t mode, int *out, mode_t *opened_bits)
{
    int fd = openat(dir, entry->name, FILE_FLAGS | O_TRUNC, mode);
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
    *opened_bits = st.st_mode & 07777;
    *out = fd;
    return 0;
}

static uint64_t recorded_inode(core_run &core, path_entry *entry)
{
    const int node = recorded_parent(core, entry);
    return node >= 0 ? sim_inode(core.sim, node, entry) : 0;
}

// What this run made at the name, opened again to be rewritten in place
// only where it is still the very file made (its inode as the run recorded
// it), so that what another process put at the name since (a hard link to
// a file elsewhere, a device node) is neither opened for writing nor
// written: 1 where it is not, for the name to be taken anew. The name is
// opened as a path first and checked, then the file opened for writing
// through the descriptor's own inode, never by the name again.
static int reopen_made(core_run &core, int dir, path_entry *entry, int *out, mode_t *opened_bits)
{
    const int path = openat(dir, entry->name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (path < 0)
        return errno == ENOENT ? 1 : -1;
    struct stat st {
    };
    if (fstat(path, &st) != 0) {
        const int error = errno;
        close(path);
        errno = error;
        return -1;
    }
    // A symbolic link or directory of this run's stays, and refuses the file
    // as an open of it for writing would.
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode)) {
        close(path);
        errno = S_ISLNK(st.st_mode) ? ELOOP : EISDIR;
        return -1;
    }
    if (!S_ISREG(st.st_mode) || st.st_ino != recorded_inode(core, entry)) {
        close(path);
        return 1;
    }
    char name[32];
    (void)snprintf(name, sizeof name, "/proc/self/fd/%d", path);
    const int fd = open(name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    close(path);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        const int failed = fd < 0 ? error : errno;
        if (fd >= 0)
            close(fd);
        errno = failed;
        return -1;
    }
    *opened_bits = st.st_mode & 07777;
    *out = fd;
    return 0;
}

// Opening never waits (a FIFO planted at the path would block forever). A
// file this open created is regular by construction. The fixed programs
// open every file with set-id bits in place (O_EXCL would refuse what they
// mean to rewrite); a run that replaces what it finds makes each file anew
// unless it made it itself.
static int open_real_file(core_run &core, int dir, path_entry *entry, mode_t mode, int *out,
                          mode_t *opened_bits)
{
    const bool set_id = (mode & (S_ISUID | S_ISGID)) != 0;
    if (set_id && !core.run_hooks.replace_existing)
        return reopen_existing(dir, entry, mode, out, opened_bits);
    for (;;) {
        int fd = openat(dir, entry->name, FILE_FLAGS | O_EXCL, mode);
        if (fd < 0 && shed_for_retry(core, dir))
            fd = openat(dir, entry->name, FILE_FLAGS | O_EXCL, mode);
        // With no descriptor left beside the parent's, that one goes too, and
        // the file is reached from the start; the parent is not used again.
        if (fd < 0 && shed_for_retry(core, -1)) {
            fd = open_from_start(core, entry, FILE_FLAGS | O_EXCL, mode);
            if (fd < 0) {
                errno = EMFILE;
                return -1;
            }
        }
        if (fd >= 0) {
            struct stat st {
            };
            if (set_id && fstat(fd, &st) == 0)
                *opened_bits = st.st_mode & 07777;
            *out = fd;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        // A FIFO or device node this run made is never opened: opening a
        // device acts on the device. It is replaced, as tar replaces it, and
        // so is a file it made that has other names, which keep its content.
        if (const int node = recorded_parent(core, entry);
            node >= 0 && (sim_bound_special(core.sim, node, entry) ||
                          (core.run_hooks.replace_linked && sim_bound_linked(core.sim, node, entry)))) {
            if (unlinkat(dir, entry->name, 0) != 0)
                return -1;
            name_replaced(core.walk);
            continue;
        }
        if (core.run_hooks.replace_existing && made_by_this_run(core, entry)) {
            int again = reopen_made(core, dir, entry, out, opened_bits);
            if (again < 0 && shed_for_retry(core, dir))
                again = reopen_made(core, dir, entry, out, opened_bits);
            if (again != 1)
                return again;
            if (unlinkat(dir, entry->name, 0) != 0 && errno != ENOENT)
                return -1;
            name_replaced(core.walk);
            continue;
        }
        int room = make_room(core, dir, entry);
        // Where the run replaces what it finds, what stays is a directory,
        // which is never opened by its name again: another process may have
        // put something else there by now.
        if (room == 0 && core.run_hooks.replace_existing) {
            errno = EISDIR;
            return -1;
        }
        if (room == 0)
            return reopen_existing(dir, entry, mode, out, opened_bits);
        if (room < 0)
            return room;
    }
}

int open_file_at(core_run &core, int dir, path_entry *entry, mode_t mode, uint64_t header_record, int *out,
                 mode_t *opened_bits)
{
    *out = -1;
    *opened_bits = 0;
    if (core.run_hooks.creating) {
        const int node = recorded_parent(core, entry);
        const bool anew =
            core.run_hooks.replace_linked && node >= 0 && sim_bound_linked(core.sim, node, entry);
        if (int result = open_real_file(core, dir, entry, mode, out, opened_bits); result != 0)
            return result;
        name_made(core.walk);
        if (node >= 0) {
            (void)(anew ? sim_replace_file : sim_open_file)(core.sim, node, entry, mode, header_record);
            struct stat st {
            };
            if (fstat(*out, &st) == 0)
                sim_set_inode(core.sim, node, entry, st.st_ino);
        }
        return 0;
    }
    const bool anew = core.run_hooks.replace_linked && sim_bound_linked(core.sim, dir, entry);
    if ((anew ? sim_replace_file : sim_open_file)(core.sim, dir, entry, mode, header_record) != 0)
        return -1;
    if (core.run_hooks.content_output != nullptr)
        *out = core.run_hooks.content_output(core.run_hooks.context, entry);
    return 0;
}
