// Preloaded into the program under test: every write of more than one byte to
// a descriptor above 2 takes only half of what it is given, as a write may on
// a nearly full disk or when a signal arrives; a gathered write, at the
// descriptor's offset or at one given, takes half of its first piece.
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd > 2 && count > 1)
        count /= 2;
    return syscall(SYS_write, fd, buf, count);
}

extern "C" ssize_t writev(int fd, const iovec *iov, int count)
{
    if (fd > 2 && count > 0 && iov[0].iov_len > 1)
        return syscall(SYS_write, fd, iov[0].iov_base, iov[0].iov_len / 2);
    return syscall(SYS_writev, fd, iov, count);
}

extern "C" ssize_t pwritev(int fd, const iovec *iov, int count, off_t offset)
{
    if (fd > 2 && count > 0 && iov[0].iov_len > 1)
        return syscall(SYS_pwrite64, fd, iov[0].iov_base, iov[0].iov_len / 2, offset);
    return syscall(SYS_pwritev, fd, iov, count, offset, 0);
}

extern "C" ssize_t pwritev64(int fd, const iovec *iov, int count, off_t offset)
{
    return pwritev(fd, iov, count, offset);
}
