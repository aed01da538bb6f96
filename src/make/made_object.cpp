#include "make/made_object.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "core/core_run.h"

namespace
{

// fchmodat2, which takes AT_EMPTY_PATH (Linux 6.6); older C libraries do
// not name it, and its number is the same on every architecture.
constexpr long FCHMODAT2 = 452;

// AT_EMPTY_PATH unknown to the call (EINVAL), the call unknown to the
// kernel (ENOSYS), or refused by a filter that knows it not (EPERM, only
// where the call itself is new).
bool refused(int error, bool new_call)
{
    return error == EINVAL || error == ENOSYS || (new_call && error == EPERM);
}

struct proc_name {
    char text[32];
};

proc_name proc_name_of(int fd)
{
    proc_name n{};
    (void)snprintf(n.text, sizeof n.text, "/proc/self/fd/%d", fd);
    return n;
}

} // namespace

int open_made_from_start(core_run &core, const path_entry *entry, mode_t type, dev_t device, struct stat &st)
{
    const int fd = open_from_start(core, entry, as_made_flags(type), 0);
    if (fd < 0)
        return type == S_IFDIR && (errno == ENOTDIR || errno == ELOOP) ? NOT_AS_MADE : -1;
    return check_as_made(fd, type, device, st);
}

int open_made(int dir, const char *name, mode_t type, dev_t device, struct stat &st)
{
    return open_as_made(dir, name, type, device, st);
}

int give_owner(int fd, uid_t uid, gid_t gid)
{
    if (fchownat(fd, "", uid, gid, AT_EMPTY_PATH) == 0)
        return 0;
    if (!refused(errno, false))
        return -1;
    // The magic link is followed to the object itself, a symbolic link
    // included, and no further.
    return chown(proc_name_of(fd).text, uid, gid);
}

int give_mode(int fd, mode_t mode)
{
    if (syscall(FCHMODAT2, fd, "", mode, AT_EMPTY_PATH) == 0)
        return 0;
    if (!refused(errno, true))
        return -1;
    return chmod(proc_name_of(fd).text, mode);
}

int give_times(int fd, const timespec (&times)[2])
{
    if (utimensat(fd, "", times, AT_EMPTY_PATH) == 0)
        return 0;
    if (!refused(errno, false))
        return -1;
    return utimensat(AT_FDCWD, proc_name_of(fd).text, times, 0);
}

int give_xattr(int fd, const char *name, const void *value, size_t size)
{
    // A descriptor opened as a path takes no attributes itself.
    if (fsetxattr(fd, name, value, size, 0) == 0)
        return 0;
    if (errno != EBADF)
        return -1;
    return setxattr(proc_name_of(fd).text, name, value, size, 0);
}
