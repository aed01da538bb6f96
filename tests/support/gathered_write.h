// What the preloaded write shims share: a gathered write, at the
// descriptor's offset or at one given, reaches the shim's own
// gathered(fd, iov, count, offset), offset -1 for the descriptor's; the shim
// declares it before it includes this, once, in its one file.
#pragma once

#include <climits>
#include <cstddef>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

namespace
{

ssize_t gathered(int fd, const iovec *iov, int count, off_t offset);

size_t gathered_total(const iovec *iov, int count)
{
    size_t total = 0;
    for (int i = 0; i < count; i++)
        total += iov[i].iov_len;
    return total;
}

// The first take bytes of the pieces into into (room for IOV_MAX), the last
// of them cut: how many pieces that makes.
int first_bytes(const iovec *iov, int count, size_t take, iovec *into)
{
    int pieces = 0;
    for (; pieces < count && pieces < IOV_MAX && take > 0; pieces++) {
        into[pieces] = iov[pieces];
        if (into[pieces].iov_len > take)
            into[pieces].iov_len = take;
        take -= into[pieces].iov_len;
    }
    return pieces;
}

// The system's own gathered write, past every shim.
ssize_t system_gathered(int fd, const iovec *iov, int count, off_t offset)
{
    return offset < 0 ? syscall(SYS_writev, fd, iov, count) : syscall(SYS_pwritev, fd, iov, count, offset, 0);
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
