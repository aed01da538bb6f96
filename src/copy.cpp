#include "copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "walk.h"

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

// The file to write, or -1. Opening never waits (a FIFO planted at the path
// would block forever), and only a regular file is written: anything else
// the path may name counts as a failed creation.
static int create_file(path_entry *entry, mode_t mode, mode_t *opened_bits, header_report &report)
{
    int dir = parent_directory(entry, report);
    if (dir < 0)
        return -1;
    int out =
        openat(dir, entry->name, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
    if (out < 0) {
        report.result = outcome::failed;
        report.error = errno;
        return -1;
    }
    struct stat st {
    };
    if (fstat(out, &st) != 0 || !S_ISREG(st.st_mode)) {
        report.result = outcome::failed;
        report.error = EEXIST;
        close(out);
        return -1;
    }
    *opened_bits = st.st_mode & 07777;
    return out;
}

// The system clears set-user-ID and set-group-ID on the first write by a user
// without privilege; the file keeps the bits it had when it was opened.
static void keep_set_id_bits(int out, mode_t opened_bits)
{
    if ((opened_bits & (S_ISUID | S_ISGID)) == 0)
        return;
    struct stat st {
    };
    if (fstat(out, &st) == 0 && (st.st_mode & 07777) != opened_bits && fchmod(out, opened_bits) != 0)
        return;
}

void copy_file_data(path_entry *entry, const object_header &header, header_report &report)
{
    int32_t remaining = header_file_size(header);
    auto mode = static_cast<mode_t>(header_u32(header, HDR_MODE));

    // A creation that fails, or that the confined walk refuses, leaves out at
    // -1, so the first write fails and the copy is abandoned there. With
    // creation off, a file that would be made has its content dropped or sent
    // where content_output says.
    mode_t opened_bits = 0;
    int out = -1;
    bool dropped = false;
    if (creating) {
        out = create_file(entry, mode, &opened_bits, report);
    } else if (parent_directory(entry, report) >= 0) {
        out = content_output != nullptr ? content_output(entry) : -1;
        dropped = out < 0;
    }
    bool made = out >= 0 || dropped;
    if (made)
        entry->made = MADE_FILE;
    if (report_header != nullptr)
        report_header(report);

    int64_t written = 0;
    int error = 0;
    while (remaining > 0) {
        if (next_record() != 0)
            break;
        uint32_t count = tag_byte_count();
        if (count > static_cast<uint32_t>(remaining))
            count = static_cast<uint32_t>(remaining);
        // Only a record met early in a run (a header, erased flash) claims
        // more than its data area holds; the whole data area is taken.
        if (count > geo.chunk)
            count = static_cast<uint32_t>(geo.chunk);
        if (!dropped && write_all(out, chunk_data, count) < 0) {
            error = errno;
            break;
        }
        remaining -= static_cast<int32_t>(count);
        written += count;
    }
    // With creation off the descriptor belongs to whoever gave it.
    if (out >= 0 && creating) {
        keep_set_id_bits(out, opened_bits);
        close(out);
    }
    if (made && remaining > 0 && report_content != nullptr)
        report_content({entry, header_file_size(header), written, error});
}
