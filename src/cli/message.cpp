#include "cli/message.h"

#include <cerrno>
#include <cstddef>
#include <sys/uio.h>

bool write_parts(int fd, const std::string_view *parts, int count)
{
    iovec vec[MAX_LINE_PARTS];
    if (count < 0 || count > MAX_LINE_PARTS)
        return false;
    for (int i = 0; i < count; i++) {
        // writev does not write through iov_base; the cast only drops const.
        vec[i].iov_base = const_cast<char *>(parts[i].data());
        vec[i].iov_len = parts[i].size();
    }
    // One call writes the whole line but when a signal or a full device cuts
    // it short; then the rest follows, so a line is never left half written
    // while the descriptor still takes bytes.
    iovec *next = vec;
    int left = count;
    for (;;) {
        while (left > 0 && next->iov_len == 0) {
            next++;
            left--;
        }
        if (left == 0)
            return true;
        ssize_t n = writev(fd, next, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = 0;
            return false;
        }
        auto done = static_cast<size_t>(n);
        while (left > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            next++;
            left--;
        }
        if (left > 0) {
            next->iov_base = static_cast<char *>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

bool write_message(int fd, std::string_view text)
{
    const std::string_view parts[] = {"nandpeel: ", text, "\n"};
    return write_parts(fd, parts, 3);
}
