#include "core/copy.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/make_at.h"
#include "core/target.h"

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

// A record taken in as content although it is marked as an object header:
// told once its piece is written, since a write that fails before it hands
// it back to the record loop, where it is a header again.
struct header_in_content {
    const unsigned char *record;
    uint32_t id;
};

struct gathering {
    core_run *core = nullptr; // the run whose records are gathered
    gathered_writes out{};
    content_report about{}; // the file, for what is told of it
    bool told = true;       // false: nothing is told of a leading object
    header_in_content headers[GATHER_MAX];
    int header_count = 0;
    iovec pieces[GATHER_MAX];
};

static void tell(const hooks &h, bool told, const content_report &report)
{
    if (told && h.content_problem != nullptr)
        h.content_problem(h.context, report);
}

// Tells the headers taken in, up to the record that holds the byte at
// until when it is given (the rest go back to the record loop), and
// forgets them. Records lie in one block, in image order.
static void tell_headers(gathering &g, const unsigned char *until)
{
    for (int i = 0; i < g.header_count; i++) {
        const header_in_content &h = g.headers[i];
        if (until != nullptr && h.record > until)
            continue;
        content_report r = g.about;
        r.issue = content_issue::over_header;
        r.header_id = h.id;
        tell(g.core->run_hooks, g.told, r);
    }
    g.header_count = 0;
}

// The record a failed write stopped in is consumed, as a failed write
// consumes it; the ones gathered after it go back to the record loop.
static void after_gathered_write(void *context, const unsigned char *failed)
{
    auto &g = *static_cast<gathering *>(context);
    tell_headers(g, failed);
    if (failed != nullptr)
        hand_out_again_after(g.core->reader, failed);
}

// One record's content, written to the file, or with creation off handed to
// content_piece where no descriptor takes it; false for a failed write.
static bool put_piece(const hooks &h, int out, const unsigned char *bytes, size_t count)
{
    if (out >= 0)
        return write_all(out, bytes, count) >= 0;
    return h.content_piece == nullptr || h.content_piece(h.context, bytes, count);
}

void copy_file_data(core_run &core, path_entry *entry, const object_header &header, header_report &report)
{
    const hooks &run_hooks = core.run_hooks;
    record_reader &reader = core.reader;
    const int64_t size = run_hooks.large_sizes ? header_large_file_size(header) : header_file_size(header);
    int64_t remaining = size;
    auto mode = static_cast<mode_t>(header_u32(header, HDR_MODE));

    // A creation that fails, or that the confined walk refuses, leaves the
    // file unmade, and its content is consumed as far as the fixed
    // programs' copy consumes it. With creation off, a file that would be
    // made has its content dropped or sent where content_output says.
    mode_t opened_bits = 0;
    int out = -1;
    bool made = false;
    int dir = parent_directory(core, entry, report);
    if (dir >= 0) {
        int result = open_file_at(core, dir, entry, mode, reader.records_read, &out, &opened_bits);
        if (result == 0) {
            made = true;
        } else if (result == KEPT_EXISTING) {
            report.result = outcome::kept;
        } else {
            report.result = outcome::failed;
            report.error = errno;
        }
    }
    const bool told = report.chosen == choice::taken;
    if (told)
        run_hooks.header_done(run_hooks.context, report);
    if (made && size < 0)
        tell(run_hooks, told, {entry, content_issue::negative_size, size, 0, 0, 0});

    int64_t written = 0;
    int error = 0;
    // The fixed programs write each record as it comes; the block reader's
    // records stay in their block until a refill, so they are gathered.
    gathering g;
    const bool gathering_content = records_in_place(reader) && out >= 0;
    if (gathering_content) {
        g.core = &core;
        g.out = {.fd = out,
                 .sparse = run_hooks.sparse_files && run_hooks.creating,
                 .pieces = g.pieces,
                 .after_write = after_gathered_write,
                 .context = &g};
        g.about = {entry, content_issue::over_header, size, 0, 0, 0};
        g.told = told;
        g.header_count = 0;
    }
    while (remaining > 0) {
        if (gathering_content && next_record_refills(reader) && !write_gathered(g.out))
            break;
        if (take_record(core) != 0)
            break;
        if (tag_byte_count(reader) == HEADER_BYTE_COUNT) {
            if (gathering_content && g.header_count == GATHER_MAX && !write_gathered(g.out))
                break;
            if (gathering_content)
                g.headers[g.header_count++] = {reader.chunk_data, tag_object_id(reader)};
            else
                tell(run_hooks, told,
                     {entry, content_issue::over_header, size, written, 0, tag_object_id(reader)});
        }
        // A file that was not made consumes the first record of its content,
        // as the write that fails on it does in the fixed programs' copy.
        if (!made)
            break;
        int64_t count = tag_byte_count(reader);
        if (count > remaining)
            count = remaining;
        // Only a record met early in a run (a header, erased flash) claims
        // more than its data area holds; the whole data area is taken.
        if (count > static_cast<int64_t>(reader.geo.chunk))
            count = static_cast<int64_t>(reader.geo.chunk);
        // A record that stands for a run of zeros (see record_source_ops):
        // taken at once where the zeros become a hole or go nowhere, and
        // piece by piece where they are written.
        const auto zeros = static_cast<int64_t>(record_zeros(reader));
        const int64_t span = zeros > count ? (zeros < remaining ? zeros : remaining) : count;
        if (zeros > count &&
            (gathering_content ? g.out.sparse : out < 0 && run_hooks.content_piece == nullptr)) {
            if (gathering_content)
                g.out.hole += span;
            remaining -= span;
            written += span;
            continue;
        }
        if (zeros > count && !gathering_content && out < 0 && run_hooks.content_zeros != nullptr) {
            if (!run_hooks.content_zeros(run_hooks.context, static_cast<uint64_t>(span))) {
                error = errno;
                break;
            }
            remaining -= span;
            written += span;
            continue;
        }
        bool failed = false;
        for (int64_t left = span;;) {
            const int64_t piece = left < count ? left : count;
            const auto n = static_cast<size_t>(piece);
            bool taken = true;
            if (gathering_content)
                taken = gather(g.out, reader.chunk_data, n);
            else
                taken = put_piece(run_hooks, out, reader.chunk_data, n);
            if (!taken) {
                // A failed gathered write keeps its errno in g.
                if (!gathering_content)
                    error = errno;
                failed = true;
                break;
            }
            remaining -= piece;
            written += piece;
            left -= piece;
            if (left <= 0)
                break;
        }
        if (failed)
            break;
    }
    if (gathering_content) {
        if (!finish_gathered(g.out)) {
            error = g.out.error;
            remaining = 1;
        }
        written = g.out.written;
    }
    // With creation off the descriptor belongs to whoever gave it.
    if (out >= 0 && run_hooks.creating) {
        if (run_hooks.file_done != nullptr)
            run_hooks.file_done(run_hooks.context, entry, out);
        keep_set_id_bits(out, opened_bits);
        close(out);
    }
    if (made && remaining > 0)
        tell(run_hooks, told, {entry, content_issue::cut_short, size, written, error, 0});
}

void pass_file_data(core_run &core, const object_header &header)
{
    const record_reader &reader = core.reader;
    int64_t remaining =
        core.run_hooks.large_sizes ? header_large_file_size(header) : header_file_size(header);
    while (remaining > 0 && take_record(core) == 0) {
        int64_t count = tag_byte_count(reader);
        if (count > remaining)
            count = remaining;
        // As in the copy: a record never gives more than its data area.
        if (count > static_cast<int64_t>(reader.geo.chunk))
            count = static_cast<int64_t>(reader.geo.chunk);
        // A record that stands for a run of zeros passes for all of it.
        const auto zeros = static_cast<int64_t>(record_zeros(reader));
        remaining -= zeros > count ? zeros : count;
    }
}
