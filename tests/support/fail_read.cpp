// Preloaded into the program under test: reads of a regular file fail with
// EIO on the bytes from offset NANDPEEL_READ_LIMIT on, as a read of a bad
// block there fails, up to NANDPEEL_READ_FAIL_LENGTH bytes of them where it
// is set (a bad stretch in the middle) and to the file's end where it is not;
// a read that starts before them delivers the bytes up to them, or with
// NANDPEEL_READ_FAIL_WHOLE set fails whole, as a device may fail the whole
// request. With NANDPEEL_READ_FAIL_ONCE_MAKING set the stretch reads well
// until the program creates its first file, as a page that goes bad while
// the run reads it. A mapping of an image (a file named *.img) faults
// (SIGBUS) on the pages that hold those bytes, as the kernel's mapping of a
// page it cannot read does. Every other read is left as it is.

// This file defines read itself, which a fortified header would define inline.
#undef _FORTIFY_SOURCE

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

std::atomic<bool> making{false};

// The failing bytes [from, to); false where nothing fails.
bool failing(off_t &from, off_t &to)
{
    const char *limit_text = getenv("NANDPEEL_READ_LIMIT");
    if (limit_text == nullptr || (getenv("NANDPEEL_READ_FAIL_ONCE_MAKING") != nullptr && !making))
        return false;
    const char *length_text = getenv("NANDPEEL_READ_FAIL_LENGTH");
    from = static_cast<off_t>(atoll(limit_text));
    to = length_text != nullptr ? from + static_cast<off_t>(atoll(length_text)) : INT64_MAX;
    return true;
}

// How much of count bytes at offset at of fd may be read: count where no
// failing byte lies in them (or at is the file's end, which reads as its
// end), fewer where one lies past at, -1 at one.
ssize_t readable(int fd, off_t at, size_t count)
{
    struct stat st {
    };
    off_t from = 0;
    off_t to = 0;
    if (!failing(from, to) || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at >= to ||
        at + static_cast<off_t>(count) <= from || at >= st.st_size)
        return static_cast<ssize_t>(count);
    if (at >= from || getenv("NANDPEEL_READ_FAIL_WHOLE") != nullptr) {
        errno = EIO;
        return -1;
    }
    return static_cast<ssize_t>(from - at);
}

} // namespace

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    const auto fd = static_cast<int>(syscall(SYS_openat, dir, path, flags, mode));
    if (fd >= 0 && (flags & O_CREAT) != 0)
        making = true;
    return fd;
}

extern "C" int openat64(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
        va_list args;
        va_start(args, flags);
        mode = static_cast<mode_t>(va_arg(args, unsigned));
        va_end(args);
    }
    return openat(dir, path, flags, mode);
}

extern "C" ssize_t read(int fd, void *buf, size_t count)
{
    const ssize_t n = readable(fd, lseek(fd, 0, SEEK_CUR), count);
    if (n < 0)
        return -1;
    return syscall(SYS_read, fd, buf, static_cast<size_t>(n));
}

extern "C" ssize_t pread(int fd, void *buf, size_t count, off_t offset)
{
    const ssize_t n = readable(fd, offset, count);
    if (n < 0)
        return -1;
    return syscall(SYS_pread64, fd, buf, static_cast<size_t>(n), offset);
}

extern "C" ssize_t pread64(int fd, void *buf, size_t count, off_t offset)
{
    return pread(fd, buf, count, offset);
}

// A fortified build reads through these where it knows the buffer's size.
extern "C" ssize_t __read_chk(int fd, void *buf, size_t count, size_t)
{
    return read(fd, buf, count);
}

extern "C" ssize_t __pread_chk(int fd, void *buf, size_t count, off_t offset, size_t)
{
    return pread(fd, buf, count, offset);
}

extern "C" ssize_t __pread64_chk(int fd, void *buf, size_t count, off_t offset, size_t)
{
    return pread(fd, buf, count, offset);
}

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    auto *map = reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    struct stat st {
    };
    off_t failing_from = 0;
    off_t failing_to = 0;
    if (map == MAP_FAILED || !failing(failing_from, failing_to) || fd < 0 || fstat(fd, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return map;
    // The C library maps files of its own (locales, character sets).
    char path[4096];
    const std::string link = "/proc/self/fd/" + std::to_string(fd);
    const ssize_t n = readlink(link.c_str(), path, sizeof path);
    if (n < 4 || std::string_view(path, static_cast<size_t>(n)).substr(static_cast<size_t>(n) - 4) != ".img")
        return map;
    const auto page = static_cast<off_t>(sysconf(_SC_PAGESIZE));
    const off_t lost = failing_from / page * page;
    const off_t mapped_to = offset + static_cast<off_t>(length);
    if (lost >= mapped_to || failing_to <= offset)
        return map;
    const off_t from = lost > offset ? lost : offset;
    const off_t to = failing_to < mapped_to - page ? (failing_to + page - 1) / page * page : mapped_to;

    // Pages of an empty file fault on every access.
    const int empty = memfd_create("lost", MFD_CLOEXEC);
    if (empty < 0)
        return map;
    syscall(SYS_mmap, static_cast<char *>(map) + (from - offset), static_cast<size_t>(to - from), PROT_READ,
            MAP_SHARED | MAP_FIXED, empty, 0);
    close(empty);
    return map;
}

extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}
