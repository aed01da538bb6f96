#include "target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "simulate.h"
#include "walk.h"

int parent_directory(path_entry *entry, header_report &report)
{
    int dir = run_hooks.creating ? reach_directory(entry->parent) : sim_reach(entry->parent);
    if (dir < 0) {
        report.result = outcome::unreachable;
        report.error = errno;
    }
    return dir;
}

int make_directory_at(int dir, path_entry *entry)
{
    if (!run_hooks.creating)
        return sim_make_directory(dir, entry);
    if (mkdirat(dir, entry->name, 0777) == 0) {
        name_made();
        return 0;
    }
    int error = errno;
    struct stat st {
    };
    if (error == EEXIST && fstatat(dir, entry->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return 0;
    errno = error;
    return -1;
}

int make_symlink_at(int dir, path_entry *entry, const char *target)
{
    if (!run_hooks.creating)
        return sim_make_symlink(dir, entry, target);
    if (symlinkat(target, dir, entry->name) != 0)
        return -1;
    name_made();
    return 0;
}

static void link_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

void make_link_to(const path_entry *existing, path_entry *entry, header_report &report)
{
    if (!run_hooks.creating) {
        int existing_dir = sim_reach(existing->parent);
        if (existing_dir < 0) {
            link_failed(report, errno);
            return;
        }
        int dir = parent_directory(entry, report);
        if (dir >= 0 && sim_make_link(existing_dir, existing, dir, entry) != 0)
            link_failed(report, errno);
        return;
    }
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_directory(existing->parent);
    if (existing_dir >= 0)
        existing_dir = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    int dir = parent_directory(entry, report);
    int linked = dir >= 0 ? linkat(existing_dir, existing->name, dir, entry->name, 0) : -1;
    int error = errno;
    close(existing_dir);
    if (dir < 0)
        return;
    if (linked != 0) {
        link_failed(report, error);
        return;
    }
    name_made();
}

// Opening never waits (a FIFO planted at the path would block forever), and
// only a regular file is written: anything else the path may name counts as
// a failed creation. A file this open created is regular by construction;
// one that stood there is looked at. So is every file with set-id bits,
// whose bits after the open are kept.
static int open_real_file(int dir, path_entry *entry, mode_t mode, int *out, mode_t *opened_bits)
{
    constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const bool set_id = (mode & (S_ISUID | S_ISGID)) != 0;
    int fd = set_id ? -1 : openat(dir, entry->name, flags | O_EXCL, mode);
    if (fd >= 0) {
        name_made();
        *out = fd;
        return 0;
    }
    if (!set_id && errno != EEXIST)
        return -1;
    fd = openat(dir, entry->name, flags | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EEXIST;
        return -1;
    }
    name_made();
    *opened_bits = st.st_mode & 07777;
    *out = fd;
    return 0;
}

int open_file_at(int dir, path_entry *entry, mode_t mode, uint64_t header_record, int *out,
                 mode_t *opened_bits)
{
    *out = -1;
    *opened_bits = 0;
    if (run_hooks.creating)
        return open_real_file(dir, entry, mode, out, opened_bits);
    if (sim_open_file(dir, entry, mode, header_record) != 0)
        return -1;
    if (run_hooks.content_output != nullptr)
        *out = run_hooks.content_output(run_hooks.context, entry);
    return 0;
}
