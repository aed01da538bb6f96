#include "copy.h"

#include <fcntl.h>
#include <unistd.h>

#include "objects.h"

// A write may take fewer bytes than asked (a nearly full disk, a signal); the
// rest is written at once so that no content is lost while counted as copied.
static int write_all(int fd, const unsigned char *p, size_t count)
{
    ssize_t n = write(fd, p, count);
    if (n < 0)
        return -1;
    for (size_t done = static_cast<size_t>(n); done < count; done += static_cast<size_t>(n)) {
        n = write(fd, p + done, count - done);
        if (n <= 0)
            return -1;
    }
    return 0;
}

void copy_file_data(const char *full_path, const object_header &header)
{
    int32_t remaining = header_file_size(header);
    auto mode = static_cast<mode_t>(header_u32(header, HDR_MODE));

    // A creation that fails, or that the confined walk refuses, leaves out at
    // -1, so the first write fails and the copy is abandoned there.
    const char *name = nullptr;
    int dir = open_parent(full_path, &name);
    int out = -1;
    if (dir >= 0)
        out = openat(dir, name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);

    while (remaining > 0) {
        if (read_chunk() != 0)
            break;
        uint32_t count = tag_byte_count();
        if (count > static_cast<uint32_t>(remaining))
            count = static_cast<uint32_t>(remaining);
        // Only a record met early in a run (a header, erased flash) claims
        // more than its data area holds; the whole data area is taken.
        if (count > CHUNK_SIZE)
            count = CHUNK_SIZE;
        if (write_all(out, chunk_data, count) < 0)
            break;
        remaining -= static_cast<int32_t>(count);
    }
    if (out >= 0)
        close(out);
}
