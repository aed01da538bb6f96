/*
 * Fills gaps among descriptors 0 to 2, lowest first, then ignores two signals.
 */
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

unsigned guard_process()
{
    unsigned closed = 0;
    for (int fd = 0; fd <= 2; fd++) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF)
            continue;
        // Set before the open is tried: with 0 and 2 closed, the result is 5 even if open fails.
        closed |= 1U << fd;
        // The lowest free descriptor is the one just found closed.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd)
            close(null_fd);
    }
    signal(SIGPIPE, SIG_IGN);
    signal(SIGXFSZ, SIG_IGN);
    return closed;
}
