// Preloaded into the program under test: every write of more than one byte to
// a descriptor above 2 takes only half of what it is given, as a write may on
// a nearly full disk or when a signal arrives.
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t count)
{
    if (fd > 2 && count > 1)
        count /= 2;
    return syscall(SYS_write, fd, buf, count);
}
