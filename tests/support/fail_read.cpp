// Preloaded into the program under test: a read of a regular file delivers
// the bytes before offset NANDPEEL_READ_LIMIT and fails with EIO at that
// offset and beyond, as a read of a bad block there fails; and a mapping of
// an image (a file named *.img) faults (SIGBUS) on the page that holds that
// offset and those after, as the kernel's mapping of a page it cannot read
// does. Every other read is left as it is.

// This file defines read itself, which a fortified header would define inline.
#undef _FORTIFY_SOURCE

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>
#include <sys/mman.h>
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

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    auto *map = reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    struct stat st {
    };
    const char *limit_text = getenv("NANDPEEL_READ_LIMIT");
    if (map == MAP_FAILED || limit_text == nullptr || fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return map;
    // The C library maps files of its own (locales, character sets).
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n < 4 || std::string_view(path, static_cast<size_t>(n)).substr(static_cast<size_t>(n) - 4) != ".img")
        return map;
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    const off_t lost = static_cast<off_t>(atoll(limit_text)) / page * page;
    if (lost >= offset + static_cast<off_t>(length))
        return map;
    const off_t from = lost > offset ? lost : offset;
    // Pages of an empty file fault on every access.
    const int empty = memfd_create("lost", MFD_CLOEXEC);
    if (empty < 0)
        return map;
    syscall(SYS_mmap, static_cast<char *>(map) + (from - offset),
            static_cast<size_t>(offset + static_cast<off_t>(length) - from), PROT_READ,
            MAP_SHARED | MAP_FIXED, empty, 0);
    close(empty);
    return map;
}

extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}
