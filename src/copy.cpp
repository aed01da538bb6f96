#include "copy.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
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

// ---- gathered writes ----------------------------------------------------------

bool gather_content;

constexpr int GATHER_MAX = 1024; // IOV_MAX on Linux

static iovec gathered[GATHER_MAX];
static int gathered_count;
static int gathered_fd = -1;
static int gather_error;       // errno of the write that failed, once one has
static int64_t gather_written; // bytes of the current file that reached it

void write_gathered()
{
    int first = 0;
    while (first < gathered_count && gather_error == 0) {
        ssize_t n = writev(gathered_fd, gathered + first, gathered_count - first);
        if (n <= 0) {
            gather_error = n < 0 ? errno : EIO;
            // The record that failed is consumed, as a failed write consumes
            // it; the ones gathered after it go back to the record loop.
            hand_out_again_after(static_cast<const unsigned char *>(gathered[first].iov_base));
            break;
        }
        gather_written += n;
        auto done = static_cast<size_t>(n);
        while (first < gathered_count && done >= gathered[first].iov_len)
            done -= gathered[first++].iov_len;
        if (done > 0) {
            gathered[first].iov_base = static_cast<unsigned char *>(gathered[first].iov_base) + done;
            gathered[first].iov_len -= done;
        }
    }
    gathered_count = 0;
}

// Takes count bytes of the record in hand; false once a write has failed.
static bool gather(const unsigned char *p, size_t count)
{
    if (count > 0) {
        if (gathered_count == GATHER_MAX)
            write_gathered();
        if (gather_error == 0) {
            // A piece lies in its record's data area, which is how a failed
            // write finds the record it belongs to.
            gathered[gathered_count++] = {const_cast<unsigned char *>(p), count};
        }
    }
    return gather_error == 0;
}

// The file to write, or -1. Opening never waits (a FIFO planted at the path
// would block forever), and only a regular file is written: anything else
// the path may name counts as a failed creation. A file this open created
// is regular by construction; one that stood there is looked at. So is every
// file with set-id bits, whose bits after the open are kept.
static int create_file(path_entry *entry, mode_t mode, mode_t *opened_bits, header_report &report)
{
    int dir = parent_directory(entry, report);
    if (dir < 0)
        return -1;
    constexpr int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    const bool set_id = (mode & (S_ISUID | S_ISGID)) != 0;
    int out = set_id ? -1 : openat(dir, entry->name, flags | O_EXCL, mode);
    if (out >= 0)
        return out;
    if (!set_id && errno != EEXIST) {
        report.result = outcome::failed;
        report.error = errno;
        return -1;
    }
    out = openat(dir, entry->name, flags | O_TRUNC, mode);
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
    const bool gathering = gather_content && out >= 0;
    if (gathering) {
        gathered_fd = out;
        gather_error = 0;
        gather_written = 0;
    }
    while (remaining > 0) {
        if (next_record() != 0)
            break;
        if (gathering && gather_error != 0) {
            // A refill wrote what was gathered and failed: this record
            // belongs to the record loop.
            hand_out_again_from(chunk_data);
            break;
        }
        uint32_t count = tag_byte_count();
        if (count > static_cast<uint32_t>(remaining))
            count = static_cast<uint32_t>(remaining);
        // Only a record met early in a run (a header, erased flash) claims
        // more than its data area holds; the whole data area is taken.
        if (count > geo.chunk)
            count = static_cast<uint32_t>(geo.chunk);
        if (gathering) {
            if (!gather(chunk_data, count))
                break;
        } else if (!dropped && write_all(out, chunk_data, count) < 0) {
            error = errno;
            break;
        }
        remaining -= static_cast<int32_t>(count);
        written += count;
    }
    if (gathering) {
        write_gathered();
        gathered_fd = -1;
        if (gather_error != 0) {
            error = gather_error;
            remaining = 1;
        }
        written = gather_written;
    }
    // With creation off the descriptor belongs to whoever gave it.
    if (out >= 0 && creating) {
        keep_set_id_bits(out, opened_bits);
        close(out);
    }
    if (made && remaining > 0 && report_content != nullptr)
        report_content({entry, header_file_size(header), written, error});
}
