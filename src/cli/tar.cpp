// --tar: the tree that extraction into an empty directory would make, as a
// POSIX pax archive on standard output or in a file. Nothing is made on
// disk, so owners and device nodes are kept whoever runs it, and each file's
// content streams from the image into its entry.
#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <clocale>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "cli/dump_run.h"
#include "cli/output_file.h"
#include "core/objects.h"
#include "make/metadata.h"
#include "out/describe.h"
#include "out/listing.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

struct archive_output {
    run_state *run;
    int fd = -1;
    bool to_stdout = false;
    std::string shown; // the output's name in messages
    struct archive *writer = nullptr;
    archive_entry *entry = nullptr; // cleared for each object
    int write_error = 0;            // errno of the write that failed
    bool broken = false;            // nothing more can be written; told once
    int64_t content_left = 0;       // bytes the open file's entry declares and has not had
    // What each object's entry carried: a hard link's entry shows its
    // target's mode, owner and times, which its own header leaves unused.
    std::unordered_map<uint32_t, object_meta> archived;
    uint64_t damaged_xattrs = 0; // objects whose attribute list is damaged
    int64_t started = 0;         // the run's time, in seconds since the epoch
    // Names are taken as UTF-8, which pax records hold and Linux names
    // mostly are, whatever the user's locale, so that the archive is the
    // same for everyone; a name that is no UTF-8 is stored as its bytes.
    // Null where the system has no such locale: the user's serves.
    locale_t names = nullptr;
};

// One write(2) for each block libarchive hands over, as a tape needs.
la_ssize_t write_block(struct archive *writer, void *context, const void *bytes, size_t count)
{
    auto &out = *static_cast<archive_output *>(context);
    while (out.write_error == 0) {
        const ssize_t n = write(out.fd, bytes, count);
        if (n > 0)
            return n;
        if (n < 0 && errno == EINTR)
            continue;
        out.write_error = n < 0 ? errno : EIO;
    }
    archive_set_error(writer, out.write_error, "%s", strerror(out.write_error));
    return -1;
}

// Tells once why the archive cannot go on. A failed write to standard
// output is told at the end of the run, as in every mode.
void archive_failed(archive_output &out)
{
    if (out.broken)
        return;
    out.broken = true;
    if (out.write_error != 0 && out.to_stdout) {
        if (out.write_error == EPIPE)
            end_for_closed_pipe(*out.run);
        if (out.run->out_error == 0)
            out.run->out_error = out.write_error;
        return;
    }
    if (out.write_error != 0) {
        say(*out.run, out.shown + ": cannot write: " + strerror(out.write_error));
        return;
    }
    const char *why = archive_error_string(out.writer);
    say(*out.run, out.shown + ": cannot write the archive: " + (why != nullptr ? why : "unknown error"));
}

// The archive's name for what extraction names "./etc/hosts".
std::string archive_path(const path_entry *entry, uint32_t start_depth)
{
    return path_of(entry, start_depth).substr(2);
}

void add_xattrs(archive_output &out, const header_report &r)
{
    xattr_reader reader = read_xattrs(r.record, out.run->geo.chunk);
    xattr_view x;
    // Each name ends in its NUL within the record.
    while (next_xattr(reader, x))
        archive_entry_xattr_add_entry(out.entry, x.name.data(), x.value.data(), x.value.size());
    if (reader.damaged) {
        out.damaged_xattrs++;
        say(*out.run, xattrs_damaged_message(escaped(path_of(r.entry, out.run->core.start_depth)), reader));
    }
}

// What the header leaves unset (all ones) as extraction by root makes it:
// the object owned by root, who runs it, modified at the time of the run.
// An access time unset is left out, so that a reader gives it the time of
// its own extraction, as extraction does.
object_meta as_extracted(object_meta meta, int64_t now)
{
    if (meta.uid == UNKNOWN_ID)
        meta.uid = 0;
    if (meta.gid == UNKNOWN_ID)
        meta.gid = 0;
    if (!meta.mtime_set)
        meta.mtime = now;
    meta.mtime_set = true;
    return meta;
}

void add_object(archive_output &out, const header_report &r)
{
    const object_header &h = *r.header;
    const uint32_t type = header_u32(h, HDR_TYPE);
    object_meta meta = as_extracted(read_meta(h), out.started);
    archive_entry *e = archive_entry_clear(out.entry);
    archive_entry_copy_pathname(e, archive_path(r.entry, out.run->core.start_depth).c_str());
    int64_t size = 0;
    switch (type) {
    case OBJ_TYPE_FILE:
        size = std::max<int64_t>(header_large_file_size(h), 0);
        break;
    case OBJ_TYPE_SYMLINK:
        // Made, so the text ends within its field. A link has no bits of its
        // own on Linux.
        archive_entry_copy_symlink(e, reinterpret_cast<const char *>(h.bytes + HDR_ALIAS));
        meta.mode = S_IFLNK | 0777;
        break;
    case OBJ_TYPE_HARDLINK: {
        const uint32_t target_id = header_u32(h, HDR_EQUIV_ID);
        // Made, so the target has a path.
        const core_run &core = out.run->core;
        archive_entry_copy_hardlink(
            e, archive_path(lookup_path(core.objects, target_id), core.start_depth).c_str());
        if (auto it = out.archived.find(target_id); it != out.archived.end())
            meta = it->second;
        break;
    }
    default:
        if (S_ISCHR(meta.mode) || S_ISBLK(meta.mode)) {
            archive_entry_set_rdevmajor(e, meta.major);
            archive_entry_set_rdevminor(e, meta.minor);
        }
        break;
    }
    archive_entry_set_mode(e, meta.mode);
    archive_entry_set_uid(e, meta.uid);
    archive_entry_set_gid(e, meta.gid);
    archive_entry_set_mtime(e, meta.mtime, 0);
    if (meta.atime_set)
        archive_entry_set_atime(e, meta.atime, 0);
    archive_entry_set_size(e, size);
    // A hard link's attributes are its target's, in the target's entry.
    if (type != OBJ_TYPE_HARDLINK)
        add_xattrs(out, r);
    out.archived[r.object_id] = meta;
    const locale_t user = out.names != nullptr ? uselocale(out.names) : nullptr;
    const int result = archive_write_header(out.writer, e);
    if (user != nullptr)
        (void)uselocale(user);
    // A warning is a name that is no UTF-8, which is stored as its bytes.
    if (result < ARCHIVE_WARN) {
        archive_failed(out);
        return;
    }
    out.content_left = size;
}

// Content that the image cuts short is made up with zeros to the size the
// entry declares, so that the next entry stands where a reader looks for it.
void end_entry(archive_output &out)
{
    static const unsigned char zeros[16384] = {};
    while (out.content_left > 0 && !out.broken) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(out.content_left, sizeof zeros));
        if (archive_write_data(out.writer, zeros, n) < 0)
            archive_failed(out);
        out.content_left -= static_cast<int64_t>(n);
    }
    out.content_left = 0;
}

void archived_header(void *context, const header_report &r)
{
    auto &out = *static_cast<archive_output *>(context);
    end_entry(out);
    count_header(out.run->counts, r);
    if (r.result != outcome::made) {
        say(*out.run, asked_path(r, out.run->core.start_depth) + ": not extracted: " + outcome_sentence(r));
        return;
    }
    if (!out.broken)
        add_object(out, r);
}

bool archived_content(void *context, const unsigned char *bytes, size_t count)
{
    auto &out = *static_cast<archive_output *>(context);
    if (!out.broken && archive_write_data(out.writer, bytes, count) < 0)
        archive_failed(out);
    if (out.broken) {
        errno = out.write_error != 0 ? out.write_error : EIO;
        return false;
    }
    out.content_left -= static_cast<int64_t>(count);
    return true;
}

void content_problem(void *context, const content_report &c)
{
    auto &out = *static_cast<archive_output *>(context);
    // Content that the archive could not take is the archive's failure,
    // told once already.
    if (c.issue == content_issue::cut_short && c.error != 0)
        return;
    tell_content(*out.run, c);
}

// Standard output, or the file; false (told) when the archive has nowhere
// to go.
bool open_output(archive_output &out)
{
    run_state &run = *out.run;
    const char *file = run.opts.tar_file;
    // "-" is standard output, as tar's -f takes it.
    out.to_stdout = file == nullptr || strcmp(file, "-") == 0;
    out.shown = out.to_stdout ? "standard output" : escaped(file);
    out.fd = out.to_stdout ? STDOUT_FILENO : open_output_file(run, file, out.shown, "the archive");
    if (out.fd < 0)
        return false;
    // As tar refuses: an archive is no text for a terminal. Appended to the
    // image, it would be read back as more of the image.
    if (out.to_stdout && same_file(out.fd, run.image_fd))
        say(run, "standard output is the image; refusing to write the archive into it");
    else if (isatty(out.fd) == 1)
        say(run, "refusing to write the archive to a terminal");
    else
        return true;
    if (!out.to_stdout)
        close(out.fd);
    return false;
}

// The writer, set for the pax format whose extended attributes GNU tar and
// bsdtar both read. Full pax rather than restricted: the restricted kind
// keeps the access time only where an entry needs an extended header anyway.
bool start_archive(archive_output &out)
{
    out.writer = archive_write_new();
    out.entry = archive_entry_new();
    if (out.writer == nullptr || out.entry == nullptr) {
        say(*out.run, "no memory for the archive");
        return false;
    }
    if (archive_write_set_format_pax(out.writer) == ARCHIVE_OK &&
        archive_write_set_format_option(out.writer, "pax", "xattrheader", "SCHILY") == ARCHIVE_OK &&
        archive_write_open2(out.writer, &out, nullptr, write_block, nullptr, nullptr) == ARCHIVE_OK)
        return true;
    archive_failed(out);
    return false;
}

// The end of the archive written, and the output closed; false when that
// failed (told).
bool end_archive(archive_output &out)
{
    end_entry(out);
    if (!out.broken && archive_write_close(out.writer) != ARCHIVE_OK)
        archive_failed(out);
    if (!out.to_stdout && close(out.fd) != 0 && !out.broken) {
        out.write_error = errno;
        archive_failed(out);
    }
    return !out.broken;
}

} // namespace

int write_archive(run_state &run)
{
    archive_output out;
    out.run = &run;
    if (!open_output(out))
        return EXIT_USAGE;
    if (!start_archive(out)) {
        archive_write_free(out.writer);
        archive_entry_free(out.entry);
        if (!out.to_stdout)
            close(out.fd);
        return finish(run, EXIT_FATAL);
    }
    out.names = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    out.started = static_cast<int64_t>(time(nullptr));
    hooks h = inspecting(&out);
    h.header_done = archived_header;
    h.content_problem = content_problem;
    h.content_piece = archived_content;
    h.special_files = true;
    h.devices_for_anyone = true;
    start_image(run, h);
    // Once the archive cannot be written, the rest of the image has nowhere
    // to go.
    while (!out.broken && take_record(run.core) == 0)
        process_chunk(run.core);
    const bool written = end_archive(out);
    archive_write_free(out.writer);
    archive_entry_free(out.entry);
    if (out.names != nullptr)
        freelocale(out.names);
    if (!written)
        return finish(run, EXIT_FATAL);

    const bool clean = image_ended_cleanly(run);
    const run_counts &c = run.counts;
    std::string summary =
        counted(c.made, "object", "objects") + " archived, " + std::to_string(c.passed_over) + " passed over";
    summary += content_notes(c);
    if (out.damaged_xattrs > 0)
        summary +=
            ", " + counted(out.damaged_xattrs, "object", "objects") + " with damaged extended attributes";
    if (!clean)
        summary += ", image damaged at its end";
    summary += dump_damage_notes(run);
    const bool whole = c.passed_over == 0 && c.cut_short == 0 && c.over_header == 0 && c.negative_size == 0 &&
                       out.damaged_xattrs == 0 && clean && read_through(c) && dump_undamaged(run);
    if (!whole || !run.opts.quiet)
        say(run, summary);
    return finish(run, whole ? 0 : EXIT_PASSED_OVER);
}
