// Gathered writes: what is left of a list of pieces once a write took some.
#pragma once

#include <cstddef>
#include <cstring>
#include <sys/uio.h>

// Whether count bytes (at least one) at p are all zero: a piece that can
// be a hole of a sparse file.
inline bool all_zero(const unsigned char *p, size_t count)
{
    return p[0] == 0 && memcmp(p, p + 1, count - 1) == 0;
}

// After a write that took done bytes of pieces[0, count): the index of the
// first piece with bytes left, that piece cut to what is left (count when
// every piece went out). A write may take fewer bytes than asked (a nearly
// full disk, a signal), and the rest must follow.
inline int skip_written(iovec *pieces, int count, size_t done)
{
    int first = 0;
    while (first < count && done >= pieces[first].iov_len)
        done -= pieces[first++].iov_len;
    if (first < count && done > 0) {
        pieces[first].iov_base = static_cast<char *>(pieces[first].iov_base) + done;
        pieces[first].iov_len -= done;
    }
    return first;
}
