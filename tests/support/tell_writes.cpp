// Preloaded into the program under test: every write and gathered write to
// a descriptor above 2 that is not a regular file is told on standard error
// ("write to a non-regular file"), then made. What such a descriptor stands
// for (the null device, say) may keep no trace of the bytes.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

static void tell_if_not_regular(int fd)
{
    struct stat st {
    };
    if (fd > 2 && fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
        static const char text[] = "write to a non-regular file\n";
        if (syscall(SYS_write, 2, text, sizeof text - 1) < 0)
            return;
    }
}

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    tell_if_not_regular(fd);
    return syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t writev(int fd, const iovec *iov, int count)
{
    tell_if_not_regular(fd);
    return syscall(SYS_writev, fd, iov, count);
}
