// Preloaded into the program under test: a read of a regular file delivers
// the bytes before offset NANDPEEL_READ_LIMIT and fails with EIO at that
// offset and beyond, as a read of a bad block there fails. Every other read
// is left as it is.

// This file defines read itself, which a fortified header would define inline.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    struct stat st {
    };
    const char *limit_text = getenv("NANDPEEL_READ_LIMIT");
    if (limit_text != nullptr && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        const off_t limit = static_cast<off_t>(atoll(limit_text));
        const off_t at = lseek(fd, 0, SEEK_CUR);
        if (at >= limit) {
            errno = EIO;
            return -1;
        }
        if (static_cast<off_t>(count) > limit - at)
            count = static_cast<size_t>(limit - at);
    }
    return syscall(SYS_read, fd, buf, count);
}

// A fortified build reads through this where it knows the buffer's size.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t)
{
    return read(fd, buf, count);
}
