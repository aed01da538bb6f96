// Preloaded into the program under test: every gathered write to a
// descriptor above 2, at its offset or at one given, takes half of all the bytes it is given, so that it
// stops inside a later piece than the first, as a write may on a nearly full
// disk or when a signal arrives. Single writes are left whole, and so is a
// gathered write the system would refuse.
#include <climits>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

// A gathered write at offset, or at the descriptor's own where offset is -1.
ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    if (fd <= 2 || count <= 0 || count > IOV_MAX)
        return offset < 0 ? syscall(SYS_writev, fd, iov, count)
                          : syscall(SYS_pwritev, fd, iov, count, offset, 0);
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    size_t left = total > 1 ? total / 2 : total;
    // One for each thread: a program may write from several at once.
    thread_local iovec part[IOV_MAX];
    int n = 0;
    for (int i = 0; i < count && left > 0; i++) {
        part[n] = iov[i];
        if (part[n].iov_len > left)
            part[n].iov_len = left;
        left -= part[n].iov_len;
        n++;
    }
    return offset < 0 ? syscall(SYS_writev, fd, part, n) : syscall(SYS_pwritev, fd, part, n, offset, 0);
}

} // namespace

extern "C" ssize_t writev(int fd, const iovec *iov, int count)
{
    return gathered(fd, iov, count, -1);
}

extern "C" ssize_t pwritev(int fd, const iovec *iov, int count, off_t offset)
{
    return gathered(fd, iov, count, offset);
}

extern "C" ssize_t pwritev64(int fd, const iovec *iov, int count, off_t offset)
{
    return gathered(fd, iov, count, offset);
}
