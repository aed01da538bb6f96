// Preloaded into the program under test: every other positioned read of a
// regular file fails with EINTR before reading anything, and the others
// deliver at most half of what they are asked for, as reads do when
// signals arrive while they wait on a slow device.
// This file defines pread itself, which a fortified header would define inline.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

ssize_t interrupted_pread(int fd, void *buf, size_t count, off_t offset)
{
    // One for each thread: each sees its own reads interrupted in turn.
    thread_local bool interrupt = false;
    struct stat st {
    };
    if (fd > 2 && count > 1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        interrupt = !interrupt;
        if (interrupt) {
            errno = EINTR;
            return -1;
        }
        count /= 2;
    }
    return syscall(SYS_pread64, fd, buf, count, offset);
}

} // namespace

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    return interrupted_pread(fd, buf, count, offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    return interrupted_pread(fd, buf, count, offset);
}

// A fortified build reads through these where it knows the buffer's size.
extern "C" ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t)
{
    return interrupted_pread(fd, buf, count, offset);
}

extern "C" ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t offset, size_t)
{
    return interrupted_pread(fd, buf, count, offset);
}
