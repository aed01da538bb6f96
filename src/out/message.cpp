#include "out/message.h"

#include <cerrno>
#include <cstddef>
#include <sys/uio.h>

#include "core/iov.h"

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
    int first = skip_written(vec, count, 0);
    while (first < count) {
        ssize_t n = writev(fd, vec + first, count - first);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0) {
            errno = 0;
            return false;
        }
        first += skip_written(vec + first, count - first, static_cast<size_t>(n));
    }
    return true;
}

bool write_message(int fd, std::string_view text)
{
    const std::string_view parts[] = {"nandpeel: ", text, "\n"};
    return write_parts(fd, parts, 3);
}
