// Preloaded into the program under test: the disk holds NANDPEEL_DISK_BYTES
// more bytes, for the whole process, whichever thread writes them. A write
// to a regular file takes what room is left and, once none is, fails with
// ENOSPC, as a write to a full disk does. Every other write is left as it is.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

std::atomic<long long> room{-1};

// How much of count the disk takes: all of it where fd is no regular file.
size_t taken(int fd, size_t count)
{
    struct stat st {
    };
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return count;
    long long left = room.load();
    if (left < 0) {
        const char *text = getenv("NANDPEEL_DISK_BYTES");
        long long expected = -1;
        room.compare_exchange_strong(expected, text != nullptr ? atoll(text) : 0);
        left = room.load();
    }
    for (;;) {
        const long long take = left < static_cast<long long>(count) ? left : static_cast<long long>(count);
        if (room.compare_exchange_weak(left, left - take))
            return static_cast<size_t>(take);
    }
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    const size_t take = taken(fd, count);
    if (take == 0 && count > 0) {
        errno = ENOSPC;
        return -1;
    }
    return syscall(SYS_write, fd, buf, take);
}

namespace
{

// A gathered write at offset, or at the descriptor's own where offset is -1.
ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    const size_t take = taken(fd, total);
    if (take == 0 && total > 0) {
        errno = ENOSPC;
        return -1;
    }
    // What room is left takes the first pieces, and part of the next.
    int pieces = count;
    size_t within = 0;
    if (take < total) {
        pieces = 0;
        within = take;
        while (pieces < count && iov[pieces].iov_len <= within)
            within -= iov[pieces++].iov_len;
    }
    ssize_t whole = 0;
    if (pieces > 0) {
        whole = offset < 0 ? syscall(SYS_writev, fd, iov, pieces)
                           : syscall(SYS_pwritev, fd, iov, pieces, offset, 0);
    }
    if (whole < 0 || within == 0)
        return whole;
    const ssize_t part = offset < 0 ? syscall(SYS_write, fd, iov[pieces].iov_base, within)
                                    : syscall(SYS_pwrite64, fd, iov[pieces].iov_base, within, offset + whole);
    return part < 0 ? whole : whole + part;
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
