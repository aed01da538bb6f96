// Preloaded into the program under test: a write to a regular file fails
// with EIO at the byte at offset NANDPEEL_WRITE_FAIL_AT, as a bad block of
// the destination's device fails there. A write that starts before it takes
// the bytes up to it, one that starts at it fails, and one after it is left
// whole, whether it writes at the descriptor's offset or at one it gives.
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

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

// A gathered write at offset, or at the descriptor's own where offset is -1.
ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    const off_t from = offset < 0 ? lseek(fd, 0, SEEK_CUR) : offset;
    long long take = from < 0 ? static_cast<long long>(total) : allowed(fd, from, total);
    if (take < 0) {
        errno = EIO;
        return -1;
    }
    // The pieces that fit, the last of them cut to what is left.
    int pieces = 0;
    iovec cut[IOV_MAX];
    for (; pieces < count && pieces < IOV_MAX && take > 0; pieces++) {
        cut[pieces] = iov[pieces];
        if (static_cast<long long>(cut[pieces].iov_len) > take)
            cut[pieces].iov_len = static_cast<size_t>(take);
        take -= static_cast<long long>(cut[pieces].iov_len);
    }
    return offset < 0 ? syscall(SYS_writev, fd, cut, pieces)
                      : syscall(SYS_pwritev, fd, cut, pieces, offset, 0);
}

} // namespace

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    const iovec one{const_cast<void *>(buf), count};
    return gathered(fd, &one, 1, -1);
}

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
