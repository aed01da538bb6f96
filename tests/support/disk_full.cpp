// Preloaded into the program under test: the disk holds NANDPEEL_DISK_BYTES
// more bytes, for the whole process, whichever thread writes them. A write
// to a regular file takes what room is left and, once none is, fails with
// ENOSPC, as a write to a full disk does. Every other write is left as it is.
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "gathered_write.h"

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

// What room is left takes the first pieces, and part of the next.
ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    if (count > IOV_MAX)
        return system_gathered(fd, iov, count, offset);
    const size_t total = gathered_total(iov, count);
    const size_t take = taken(fd, total);
    if (take == 0 && total > 0) {
        errno = ENOSPC;
        return -1;
    }
    iovec cut[IOV_MAX];
    const int pieces = first_bytes(iov, count, take, cut);
    return system_gathered(fd, cut, pieces, offset);
}

} // namespace
