#include "core/make_at.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/iov.h"
#include "core/paths.h"

namespace
{

constexpr int FILE_FLAGS = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int DIRECTORY_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// A name found taken where the making cannot write through: ROOM_MADE where
// it was freed (try again), otherwise what the making returns.
int name_taken(int dir, const char *name, const make_rule &rule, made_at &made)
{
    const int room = make_room_at(dir, name, rule, made);
    if (room == ROOM_STANDS) {
        errno = EEXIST;
        return -1;
    }
    return room;
}

// Makes an object at name with make (0, or -1 with errno), what stands
// there dealt with as name_taken says.
template <typename Make>
int make_replacing(int dir, const char *name, const make_rule &rule, made_at &made, Make make)
{
    for (;;) {
        if (make() == 0) {
            made.created = true;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        if (const int taken = name_taken(dir, name, rule, made); taken != ROOM_MADE)
            return taken;
    }
}

bool retry_after_shedding(const descriptor_retry &retry, int keep)
{
    return retry.shed != nullptr && retry.shed(retry.context, keep);
}

// What this run made at the name, opened again to be rewritten in place
// only where it is still the very file made (its inode as the run recorded
// it), so that what another process put at the name since (a hard link to
// a file elsewhere, a device node) is neither opened for writing nor
// written: 1 where it is not, for the name to be taken anew. The name is
// opened as a path first and checked, then the file opened for writing
// through the descriptor's own inode, never by the name again.
int reopen_made(int dir, const char *name, uint64_t inode, made_at &made)
{
    const int path = openat(dir, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
    if (!S_ISREG(st.st_mode) || st.st_ino != inode) {
        close(path);
        return 1;
    }
    char proc_name[32];
    (void)snprintf(proc_name, sizeof proc_name, "/proc/self/fd/%d", path);
    const int fd = open(proc_name, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    const int error = errno;
    close(path);
    if (fd < 0 || ftruncate(fd, 0) != 0) {
        const int failed = fd < 0 ? error : errno;
        if (fd >= 0)
            close(fd);
        errno = failed;
        return -1;
    }
    made.opened_bits = st.st_mode & 07777;
    made.fd = fd;
    return 0;
}

// The object just made, opened as the rule asks.
void open_descriptor(int dir, const char *name, mode_t type, dev_t device, const make_rule &rule,
                     made_at &made)
{
    if (rule.descriptor == hand_back::none)
        return;
    struct stat st {
    };
    if (type == S_IFDIR && rule.descriptor == hand_back::readable) {
        made.fd = openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        made.descriptor_error = made.fd == -1 ? errno : 0;
        // A symbolic link or a non-directory where the directory was made.
        if (made.fd == -1 && (errno == ENOTDIR || errno == ELOOP))
            made.fd = NOT_AS_MADE;
        made.mode = made.fd >= 0 ? S_IFDIR : 0;
        return;
    }
    made.fd = open_as_made(dir, name, type, device, st);
    made.descriptor_error = made.fd == -1 ? errno : 0;
    made.mode = made.fd >= 0 ? st.st_mode : 0;
}

int reopen_existing(int dir, const char *name, mode_t mode, made_at &made)
{
    const int fd = reopen_existing_at(dir, name, mode, made.opened_bits);
    if (fd < 0)
        return -1;
    made.fd = fd;
    return 0;
}

} // namespace

int make_room_at(int dir, const char *name, const make_rule &rule, made_at &made)
{
    // What this run made is never replaced here: the making itself decides.
    if (rule.standing == standing_rule::write_through || rule.ours != made_here::nothing)
        return ROOM_STANDS;
    if (rule.standing == standing_rule::keep) {
        // A directory stands in the way as it would without -k.
        struct stat st {
        };
        const bool directory = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        return directory ? ROOM_STANDS : KEPT_EXISTING;
    }
    // A directory is never removed: unlinkat refuses it (EISDIR).
    if (unlinkat(dir, name, 0) != 0)
        return errno == EISDIR ? ROOM_STANDS : -1;
    made.replaced++;
    return ROOM_MADE;
}

int directory_at_name(int dir, const char *name, const make_rule &rule, made_at &made)
{
    for (;;) {
        if (mkdirat(dir, name, 0777) == 0) {
            made.created = true;
            open_descriptor(dir, name, S_IFDIR, 0, rule, made);
            return 0;
        }
        const int error = errno;
        struct stat st {
        };
        if (error != EEXIST || fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            errno = error;
            return -1;
        }
        // A directory that stands there is kept and filled.
        if (S_ISDIR(st.st_mode)) {
            open_descriptor(dir, name, S_IFDIR, 0, rule, made);
            return 0;
        }
        if (const int taken = name_taken(dir, name, rule, made); taken != ROOM_MADE)
            return taken;
    }
}

int symlink_at_name(int dir, const char *name, const char *target, const make_rule &rule, made_at &made)
{
    const int result = make_replacing(dir, name, rule, made, [&] { return symlinkat(target, dir, name); });
    if (result == 0)
        open_descriptor(dir, name, S_IFLNK, 0, rule, made);
    return result;
}

int special_at_name(int dir, const char *name, mode_t mode, dev_t device, const make_rule &rule,
                    made_at &made)
{
    const int result =
        make_replacing(dir, name, rule, made, [&] { return mknodat(dir, name, mode, device); });
    if (result == 0)
        open_descriptor(dir, name, mode & S_IFMT, device, rule, made);
    return result;
}

int hard_link_at_name(int existing_dir, const char *existing, int dir, const char *name,
                      const make_rule &rule, made_at &made)
{
    return make_replacing(dir, name, rule, made,
                          [&] { return linkat(existing_dir, existing, dir, name, 0); });
}

bool stands_at(int dir, const char *name)
{
    struct stat st {
    };
    return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int as_made_flags(mode_t type)
{
    return O_PATH | O_NOFOLLOW | O_CLOEXEC | (type == S_IFDIR ? O_DIRECTORY : 0);
}

int check_as_made(int fd, mode_t type, dev_t device, struct stat &st)
{
    if (fstat(fd, &st) != 0) {
        const int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    const bool device_node = type == S_IFCHR || type == S_IFBLK;
    if ((st.st_mode & S_IFMT) != type || (type != S_IFDIR && st.st_nlink != 1) ||
        (device_node && st.st_rdev != device)) {
        close(fd);
        return NOT_AS_MADE;
    }
    return fd;
}

int open_as_made(int dir, const char *name, mode_t type, dev_t device, struct stat &st)
{
    const int fd = openat(dir, name, as_made_flags(type));
    if (fd < 0) {
        // A symbolic link or a non-directory where a directory was made.
        if (type == S_IFDIR && (errno == ENOTDIR || errno == ELOOP))
            return NOT_AS_MADE;
        return -1;
    }
    return check_as_made(fd, type, device, st);
}

int reopen_existing_at(int dir, const char *name, mode_t mode, mode_t &opened_bits)
{
    const int fd = openat(dir, name, FILE_FLAGS | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = ENXIO;
        return -1;
    }
    opened_bits = st.st_mode & 07777;
    return fd;
}

// A file this open created is regular by construction. The fixed programs
// open every file with set-id bits in place (O_EXCL would refuse what they
// mean to rewrite); a run that replaces what it finds makes each file anew
// unless it made it itself.
int file_at_name(int dir, const char *name, mode_t mode, const make_rule &rule, const descriptor_retry &retry,
                 made_at &made)
{
    const bool set_id = (mode & (S_ISUID | S_ISGID)) != 0;
    if (set_id && rule.standing == standing_rule::write_through && rule.ours == made_here::nothing)
        return reopen_existing(dir, name, mode, made);
    for (;;) {
        int fd = openat(dir, name, FILE_FLAGS | O_EXCL, mode);
        if (fd < 0 && retry_after_shedding(retry, dir))
            fd = openat(dir, name, FILE_FLAGS | O_EXCL, mode);
        // With no descriptor left beside the directory's, that one goes too,
        // and the file is reached from the start; dir is not used again.
        if (fd < 0 && retry_after_shedding(retry, -1)) {
            fd = retry.open_from_start != nullptr
                     ? retry.open_from_start(retry.context, FILE_FLAGS | O_EXCL, mode)
                     : -1;
            if (fd < 0) {
                errno = EMFILE;
                return -1;
            }
        }
        if (fd >= 0) {
            struct stat st {
            };
            if (set_id && fstat(fd, &st) == 0)
                made.opened_bits = st.st_mode & 07777;
            made.fd = fd;
            made.created = true;
            return 0;
        }
        if (errno != EEXIST)
            return -1;
        // A FIFO or device node this run made is never opened: opening a
        // device acts on the device. It is replaced, as tar replaces it, and
        // so is a file it made that has other names, which keep its content.
        if (rule.ours == made_here::anew) {
            if (unlinkat(dir, name, 0) != 0)
                return -1;
            made.replaced++;
            continue;
        }
        if (rule.ours == made_here::object) {
            int again = reopen_made(dir, name, rule.inode, made);
            if (again < 0 && retry_after_shedding(retry, dir))
                again = reopen_made(dir, name, rule.inode, made);
            if (again != 1)
                return again;
            if (unlinkat(dir, name, 0) != 0 && errno != ENOENT)
                return -1;
            made.replaced++;
            continue;
        }
        const int room = make_room_at(dir, name, rule, made);
        // Where the rule replaces what it finds, what stays is a directory,
        // which is never opened by its name again: another process may have
        // put something else there by now.
        if (room == ROOM_STANDS && rule.standing != standing_rule::write_through) {
            errno = EISDIR;
            return -1;
        }
        if (room == ROOM_STANDS)
            return reopen_existing(dir, name, mode, made);
        if (room != ROOM_MADE)
            return room;
    }
}

int open_directory_chain(int fd, int keep, const path_entry *const *chain, size_t from, size_t to,
                         size_t *reached, int *deepest)
{
    for (size_t i = from; i < to; i++) {
        const int next = openat(fd, chain[i]->name, DIRECTORY_FLAGS);
        if (next < 0) {
            int error = errno;
            // A symbolic link opened without being followed is not a
            // directory; it is told apart from other non-directories here,
            // where the step that failed is known.
            struct stat st {
            };
            if (error == ENOTDIR && fstatat(fd, chain[i]->name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(st.st_mode))
                error = ELOOP;
            *reached = i;
            *deepest = fd != keep ? fd : -1;
            errno = error;
            return -1;
        }
        if (fd != keep)
            close(fd);
        fd = next;
    }
    return fd;
}

// ---- content ------------------------------------------------------------------------

bool write_gathered(gathered_writes &g)
{
    int first = 0;
    while (first < g.count && g.error == 0) {
        const ssize_t n = g.start < 0 ? writev(g.fd, g.pieces + first, g.count - first)
                                      : pwritev(g.fd, g.pieces + first, g.count - first, g.start + g.written);
        if (n <= 0) {
            g.error = n < 0 ? errno : EIO;
            if (g.after_write != nullptr)
                g.after_write(g.context, static_cast<const unsigned char *>(g.pieces[first].iov_base));
            break;
        }
        g.written += n;
        g.stored = g.written;
        first += skip_written(g.pieces + first, g.count - first, static_cast<size_t>(n));
    }
    g.count = 0;
    if (g.error == 0 && g.after_write != nullptr)
        g.after_write(g.context, nullptr);
    return g.error == 0;
}

bool gather_bytes(gathered_writes &g, const unsigned char *p, size_t count)
{
    g.last_zero = false;
    if (g.hole > 0) {
        if (!write_gathered(g))
            return false;
        if (g.start < 0 && lseek(g.fd, g.hole, SEEK_CUR) < 0) {
            g.error = errno;
            return false;
        }
        g.written += g.hole;
        g.hole = 0;
    }
    if (g.count == GATHER_MAX && !write_gathered(g))
        return false;
    g.pieces[g.count++] = {const_cast<unsigned char *>(p), count};
    return true;
}

bool gather(gathered_writes &g, const unsigned char *p, size_t count)
{
    if (count == 0)
        return true;
    if (g.sparse && all_zero(p, count)) {
        g.hole += static_cast<int64_t>(count);
        g.last_zero = true;
        return true;
    }
    return gather_bytes(g, p, count);
}

bool finish_gathered(gathered_writes &g)
{
    if (!write_gathered(g) || g.hole == 0)
        return g.error == 0;
    if (ftruncate(g.fd, g.written + g.hole) != 0) {
        g.error = errno;
        return false;
    }
    g.written += g.hole;
    g.hole = 0;
    return true;
}

void keep_set_id_bits(int out, mode_t opened_bits)
{
    if ((opened_bits & (S_ISUID | S_ISGID)) == 0)
        return;
    struct stat st {
    };
    if (fstat(out, &st) == 0 && (st.st_mode & 07777) != opened_bits && fchmod(out, opened_bits) != 0)
        return;
}
