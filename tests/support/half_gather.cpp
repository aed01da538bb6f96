// Preloaded into the program under test: every gathered write to a
// descriptor above 2, at its offset or at one given, takes half of all the bytes it is given, so that it
// stops inside a later piece than the first, as a write may on a nearly full
// disk or when a signal arrives. Single writes are left whole, and so is a
// gathered write the system would refuse.
#include "gathered_write.h"

namespace
{

ssize_t gathered(int fd, const iovec *iov, int count, off_t offset)
{
    if (fd <= 2 || count <= 0 || count > IOV_MAX)
        return system_gathered(fd, iov, count, offset);
    const size_t total = gathered_total(iov, count);
    // One for each thread: a program may write from several at once.
    thread_local iovec part[IOV_MAX];
    const int n = first_bytes(iov, count, total > 1 ? total / 2 : total, part);
    return system_gathered(fd, part, n, offset);
}

} // namespace
