// Preloaded into the program under test: another process that races it in
// the destination. Each symbolic link, FIFO or device node the program makes
// is at once replaced by a hard link to NANDPEEL_SWAP_FILE, and each
// directory by a symbolic link to NANDPEEL_SWAP_DIRECTORY, both outside the
// destination, before the creation returns; where a variable is unset, its
// kind is left alone. With NANDPEEL_SWAP_REGULAR=N too, the first N regular
// files it creates are swapped for that hard link as well, once opened. With
// NANDPEEL_REFUSE_EMPTY_PATH set, the calls that
// would take a descriptor as the object itself (AT_EMPTY_PATH) are refused,
// as an older kernel refuses them.
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace
{

constexpr long FCHMODAT2 = 452;
std::atomic<int> regular_swapped{0};

bool refusing()
{
    return getenv("NANDPEEL_REFUSE_EMPTY_PATH") != nullptr;
}

int swapped_for_file(int made, int dir, const char *name)
{
    const char *file = getenv("NANDPEEL_SWAP_FILE");
    if (made != 0 || file == nullptr)
        return made;
    if (unlinkat(dir, name, 0) != 0)
        return 0;
    // Where the link cannot be made the name stays free; the creation stands.
    const int linked = linkat(AT_FDCWD, file, dir, name, 0);
    (void)linked;
    return 0;
}

} // namespace

extern "C" int symlinkat(const char *target, int dir, const char *name)
{
    return swapped_for_file(static_cast<int>(syscall(SYS_symlinkat, target, dir, name)), dir, name);
}

extern "C" int mknodat(int dir, const char *name, mode_t mode, dev_t device)
{
    return swapped_for_file(static_cast<int>(syscall(SYS_mknodat, dir, name, mode, device)), dir, name);
}

extern "C" int openat(int dir, const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const auto mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
    const int fd = static_cast<int>(syscall(SYS_openat, dir, name, flags, mode));
    const bool created = (flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL);
    const char *regular = getenv("NANDPEEL_SWAP_REGULAR");
    if (fd >= 0 && created && regular != nullptr && regular_swapped++ < atoi(regular))
        (void)swapped_for_file(0, dir, name);
    return fd;
}

extern "C" int openat64(int dir, const char *name, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const auto mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
    return openat(dir, name, flags, mode);
}

extern "C" int mkdirat(int dir, const char *name, mode_t mode)
{
    const int made = static_cast<int>(syscall(SYS_mkdirat, dir, name, mode));
    const char *outside = getenv("NANDPEEL_SWAP_DIRECTORY");
    if (made != 0 || outside == nullptr)
        return made;
    if (unlinkat(dir, name, AT_REMOVEDIR) == 0)
        (void)syscall(SYS_symlinkat, outside, dir, name);
    return 0;
}

extern "C" int fchownat(int dir, const char *name, uid_t uid, gid_t gid, int flags)
{
    if ((flags & AT_EMPTY_PATH) != 0 && refusing()) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_fchownat, dir, name, uid, gid, flags));
}

extern "C" int utimensat(int dir, const char *name, const timespec times[2], int flags)
{
    if ((flags & AT_EMPTY_PATH) != 0 && refusing()) {
        errno = EINVAL;
        return -1;
    }
    return static_cast<int>(syscall(SYS_utimensat, dir, name, times, flags));
}

// The C library's own, for every other call; fchmodat2 is unknown to an
// older kernel.
extern "C" long syscall(long number, ...)
{
    va_list args;
    va_start(args, number);
    long a[6];
    for (long &x : a)
        x = va_arg(args, long);
    va_end(args);
    if (number == FCHMODAT2 && refusing()) {
        errno = ENOSYS;
        return -1;
    }
    using syscall_fn = long (*)(long, ...);
    static const auto real = reinterpret_cast<syscall_fn>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
