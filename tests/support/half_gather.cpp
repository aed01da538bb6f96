// Preloaded into the program under test: every gathered write to a
// descriptor above 2 takes half of all the bytes it is given, so that it
// stops inside a later piece than the first, as a write may on a nearly full
// disk or when a signal arrives. Single writes are left whole, and so is a
// gathered write the system would refuse.
#include <climits>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

extern "C" ssize_t writev(int fd, const iovec *iov, int count)
{
    if (fd <= 2 || count <= 0 || count > IOV_MAX)
        return syscall(SYS_writev, fd, iov, count);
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
    return syscall(SYS_writev, fd, part, n);
}
