#include "copy.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "iov.h"
#include "target.h"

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

constexpr int GATHER_MAX = 1024; // IOV_MAX on Linux

struct gathering {
    int fd = -1;
    iovec pieces[GATHER_MAX];
    int count = 0;
    int error = 0;       // errno of the write that failed, once one has
    int64_t written = 0; // bytes of the file that reached it
};

// Writes what is gathered; false once a write has failed.
static bool write_gathered(gathering &g)
{
    int first = 0;
    while (first < g.count && g.error == 0) {
        ssize_t n = writev(g.fd, g.pieces + first, g.count - first);
        if (n <= 0) {
            g.error = n < 0 ? errno : EIO;
            // The record that failed is consumed, as a failed write consumes
            // it; the ones gathered after it go back to the record loop.
            hand_out_again_after(static_cast<const unsigned char *>(g.pieces[first].iov_base));
            break;
        }
        g.written += n;
        first += skip_written(g.pieces + first, g.count - first, static_cast<size_t>(n));
    }
    g.count = 0;
    return g.error == 0;
}

// Takes count bytes of the record in hand; false once a write has failed.
static bool gather(gathering &g, const unsigned char *p, size_t count)
{
    if (count == 0)
        return true;
    if (g.count == GATHER_MAX && !write_gathered(g))
        return false;
    // A piece lies in its record's data area, which is how a failed write
    // finds the record it belongs to.
    g.pieces[g.count++] = {const_cast<unsigned char *>(p), count};
    return true;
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
    // -1, so the content is consumed and goes nowhere. With creation off, a
    // file that would be made has its content dropped or sent where
    // content_output says.
    mode_t opened_bits = 0;
    int out = -1;
    bool made = false;
    int dir = parent_directory(entry, report);
    if (dir >= 0) {
        if (open_file_at(dir, entry, mode, records_read, &out, &opened_bits) == 0) {
            made = true;
        } else {
            report.result = outcome::failed;
            report.error = errno;
        }
    }
    run_hooks.header_done(run_hooks.context, report);

    int64_t written = 0;
    int error = 0;
    // The fixed programs write each record as it comes; the block reader's
    // records stay in their block until a refill, so they are gathered. One
    // file is copied at a time, so one set of pieces serves the process.
    static gathering g;
    const bool gathering_content = reading_blocks() && out >= 0;
    if (gathering_content) {
        g.fd = out;
        g.count = 0;
        g.error = 0;
        g.written = 0;
    }
    while (remaining > 0) {
        if (gathering_content && next_record_refills() && !write_gathered(g))
            break;
        if (take_record() != 0)
            break;
        uint32_t count = tag_byte_count();
        if (count > static_cast<uint32_t>(remaining))
            count = static_cast<uint32_t>(remaining);
        // Only a record met early in a run (a header, erased flash) claims
        // more than its data area holds; the whole data area is taken.
        if (count > geo.chunk)
            count = static_cast<uint32_t>(geo.chunk);
        // A file that was not made consumes the first record of its content,
        // as the write that fails on it does in the fixed programs' copy.
        if (!made)
            break;
        if (gathering_content) {
            if (!gather(g, chunk_data, count))
                break;
        } else if (out >= 0 && write_all(out, chunk_data, count) < 0) {
            error = errno;
            break;
        }
        remaining -= static_cast<int32_t>(count);
        written += count;
    }
    if (gathering_content) {
        write_gathered(g);
        if (g.error != 0) {
            error = g.error;
            remaining = 1;
        }
        written = g.written;
    }
    // With creation off the descriptor belongs to whoever gave it.
    if (out >= 0 && run_hooks.creating) {
        keep_set_id_bits(out, opened_bits);
        close(out);
    }
    if (made && remaining > 0 && run_hooks.content_cut != nullptr)
        run_hooks.content_cut(run_hooks.context, {entry, header_file_size(header), written, error});
}
