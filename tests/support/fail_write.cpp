// Preloaded into the program under test: a write to a regular file fails
// with EIO at the byte at offset NANDPEEL_WRITE_FAIL_AT, as a bad block of
// the destination's device fails there. A write that starts before it takes
// the bytes up to it, one that starts at it fails, and one after it is left
// whole, whether it writes at the descriptor's offset or at one it gives.
#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>

#include "gathered_write.h"

namespace
{

// How much of total bytes written at offset in fd may go: all of them, or
// those before the failing byte; -1 where the write starts at it.
long long allowed(int fd, off_t offset, size_t total)
{
    const char *text = getenv("NANDPEEL_WRITE_FAIL_AT");
    struct stat st {
    };
    if (text == nullptr || fd <= 2 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return static_cast<long long>(total);
    const long long at = atoll(text);
    if (offset == at && total > 0)
        return -1;
    if (offset < at && offset + static_cast<long long>(total) > at)
        return at - offset;
    return static_cast<long long>(total);
}

ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    const size_t total = gathered_total(iov, count);
    const off_t from = offset < 0 ? lseek(fd, 0, SEEK_CUR) : offset;
    const long long take = from < 0 ? static_cast<long long>(total) : allowed(fd, from, total);
    if (take < 0) {
        errno = EIO;
        return -1;
    }
    // The pieces that fit, the last of them cut to what is left.
    iovec cut[IOV_MAX];
    const int pieces = first_bytes(iov, count, static_cast<size_t>(take), cut);
    return system_gathered(fd, cut, pieces, offset);
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    const iovec one{const_cast<void *>(buf), count};
    return gathered(fd, &one, 1, -1);
}
