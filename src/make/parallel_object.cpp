// Extraction on several threads: one object made on a thread (a regular
// file, a symbolic link or a special file), the objects of one directory,
// and a hard link the threads left to the main thread.
#include "make/parallel_internal.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/objects.h"
#include "core/walk.h"
#include "make/metadata.h"

// Counts the object in this worker's own counter and, on the worker that draws, updates the
// progress. The load and store are separate and relaxed, which loses no count only while a single
// thread writes the counter.
void object_made(worker &w, bool made)
{
    if (w.made == nullptr)
        return;
    if (made) {
        std::atomic<uint64_t> &own = w.made->objects;
        own.store(own.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }
    if (!w.draws_progress)
        return;
    // Adding up every worker's counter is done on the first update and then once in
    // CLOCK_EVERY_UPDATES; the updates between show the last sum, so the figure may lag.
    if (w.updates_since_sum++ % CLOCK_EVERY_UPDATES == 0) {
        w.made_seen = 0;
        for (const made_count &c : w.s->made)
            w.made_seen += c.objects.load(std::memory_order_relaxed);
    }
    status_update(*w.s->status, w.s->core->reader.bytes_read, w.made_seen);
}

// The object and the record are unnamed and never touched, so callers may hand over a null record.
// A null h means the header could not be read, and is kept as header_read false.
void passed_over(object_result &res, const planned_object &, const object_header *h, const unsigned char *,
                 outcome result, int error)
{
    res.result = result;
    res.error = error;
    res.header_read = h != nullptr;
}

// Where the object's header and content end in an image file.
uint64_t span_end(const shared_run &s, const planned_object &o)
{
    // Without pieces there is only the header's record, one chunk long.
    if (o.piece_count == 0)
        return o.header_offset + s.chunk;
    return piece_end(s.p, s.p.pieces[o.first_piece + o.piece_count - 1]);
}

// Sums the bytes stored in the image and the stretch they span, gaps included. Two stored pieces
// of 4096 bytes, one at 8192 and one at 20480 ending at 24576, give bytes 8192 and extent 24576 -
// 8192 = 16384.
content_reads reads_of(const plan &p, const planned_object &o)
{
    content_reads r;
    uint64_t first = UINT64_MAX;
    uint64_t last = 0;
    for (uint32_t i = o.first_piece; i < o.first_piece + o.piece_count; i++) {
        const content_piece_at &piece = p.pieces[i];
        if (zeros_piece(piece))
            continue;
        r.bytes += piece_bytes(piece);
        first = std::min(first, piece.offset);
        last = std::max(last, piece_end(p, piece));
    }
    // With nothing but zeros, first is still UINT64_MAX and the subtraction would wrap, so the
    // extent is left as it was.
    if (r.bytes > 0)
        r.extent = last - first;
    return r;
}

// Reads the header's record, and a file's content after it as far as a
// window holds; nullptr (errno set) where the image cannot be read.
const object_header *read_header(worker &w, const planned_object &o, object_header &h)
{
    if (!w.s->in_stretches) {
        if (!w.s->run->input->read_header_at(*w.s->run, o.header_offset, w.record.data()))
            return nullptr;
        memcpy(h.bytes, w.record.data(), OBJECT_HEADER_SIZE);
        return &h;
    }
    const size_t chunk = w.s->chunk;
    // The whole record must lie in the window, not just its start. A reload begins at this header
    // and runs to the object's end or to w.ahead, whichever is further, so the neighbours
    // make_group chose come in with it.
    if (o.header_offset < w.window_start || o.header_offset + chunk > w.window_start + w.window_size) {
        const uint64_t end = span_end(*w.s, o);
        if (!load_from(w, o.header_offset, end > w.ahead ? end : w.ahead, chunk))
            return nullptr;
    }
    const unsigned char *record = w.window.data() + (o.header_offset - w.window_start);
    // Copied out because loading further content may refill the window, while the bytes after the
    // header are still needed from w.record once the content is written.
    memcpy(w.record.data(), record, chunk);
    memcpy(h.bytes, record, OBJECT_HEADER_SIZE);
    return &h;
}

namespace
{

// False where the file's content is left to the threads in ranges, the
// file to be finished by the one that writes the last.
bool make_file(worker &w, const planned_object &o, object_result &res, int dir, const object_header &h)
{
    const auto mode = static_cast<mode_t>(header_u32(h, HDR_MODE));
    made_at made;
    const int opened = file_at_name(dir, o.entry->name, mode, thread_rule(*w.s), {}, made);
    note_replaced(*w.s, made);
    if (opened == KEPT_EXISTING) {
        passed_over(res, o, &h, w.record.data(), outcome::kept, 0);
        return true;
    }
    if (opened != 0) {
        // A shortage of descriptors says nothing about the file itself, so it is put off rather
        // than failed, unless this is the last try.
        if (out_of_descriptors(errno) && !w.last_try) {
            res.deferred = true;
            return true;
        }
        passed_over(res, o, &h, w.record.data(), outcome::failed, errno);
        return true;
    }
    const int fd = made.fd;
    res.size = header_large_file_size(h);
    // The index comes from o's address, so o must be the plan's own element and never a copy. Once
    // this returns true the descriptor and the result belong to the threads writing the ranges,
    // and finish_file closes the one and fills in the other; neither may be touched here again.
    if (hand_out_ranges(w, static_cast<uint32_t>(&o - w.s->p.objects.data()), fd, made.opened_bits, h))
        return false;
    file_writes f{{.fd = fd, .sparse = w.s->sparse, .pieces = w.pieces}};
    write_content(w, o, f);
    // Metadata comes after the content, since each write would move the modification time again.
    restore_file_in(w.s->r, read_meta(h), w.record.data() + OBJECT_HEADER_SIZE,
                    w.s->chunk - OBJECT_HEADER_SIZE, o.entry, fd, res.notes);
    keep_set_id_bits(fd, made.opened_bits);
    close(fd);
    res.written = f.out.written;
    res.unread = f.unread;
    if (f.out.error != 0) {
        res.cut_short = true;
        res.write_error = f.out.error;
    }
    return true;
}

void make_named(worker &w, const planned_object &o, object_result &res, int dir, const object_header &h)
{
    const auto mode = static_cast<mode_t>(header_u32(h, HDR_MODE));
    const object_meta meta = read_meta(h);
    make_rule rule = thread_rule(*w.s);
    // A descriptor is asked for only where the metadata needs one, which spares descriptors; it is
    // closed below once the metadata is restored.
    rule.descriptor = named_wants_figures(w.s->r, meta) ? hand_back::path : hand_back::none;
    made_at named;
    int made = 0;
    if (o.kind == planned_kind::symlink) {
        made = symlink_at_name(dir, o.entry->name, reinterpret_cast<const char *>(h.bytes + HDR_ALIAS), rule,
                               named);
    } else {
        // A fifo has no device number, so the header's field is not read for it.
        const dev_t device = (mode & S_IFMT) != S_IFIFO ? header_device(h) : 0;
        made = special_at_name(dir, o.entry->name, mode & (S_IFMT | 07777), device, rule, named);
    }
    note_replaced(*w.s, named);
    if (made == KEPT_EXISTING) {
        passed_over(res, o, &h, w.record.data(), outcome::kept, 0);
        return;
    }
    if (o.kind != planned_kind::symlink) {
        // Making a device node takes privilege, so EPERM there gets an outcome of its own. For a
        // fifo or a symbolic link the same error is a plain failure.
        if (made != 0 && errno == EPERM && (mode & S_IFMT) != S_IFIFO) {
            passed_over(res, o, &h, w.record.data(), outcome::needs_root, EPERM);
            return;
        }
    }
    if (made != 0) {
        passed_over(res, o, &h, w.record.data(), outcome::failed, errno);
        return;
    }
    const bool restored =
        restore_named_on(w.s->r, meta, w.record.data(), w.s->chunk, named, o.entry, w.last_try, res.notes);
    if (named.fd >= 0)
        close(named.fd);
    if (!restored) {
        // Out of descriptors: taken back, to be made again on the main thread.
        (void)unlinkat(dir, o.entry->name, 0);
        res.deferred = true;
    }
}

} // namespace

// Makes one object in the open directory dir and leaves what came of it in its slot of results,
// which the main thread can go through afterwards. An object whose header cannot be read is not
// passed to object_made.
void make_object(worker &w, uint32_t index, int dir)
{
    const planned_object &o = w.s->p.objects[index];
    object_result &res = w.s->results[index];
    object_header h;
    if (read_header(w, o, h) == nullptr) {
        passed_over(res, o, nullptr, nullptr, outcome::failed, errno);
        res.unread = true;
        return;
    }
    if (o.kind != planned_kind::file)
        make_named(w, o, res, dir, h);
    else if (!make_file(w, o, res, dir, h))
        return;
    // Reached only when the object is finished here; a file handed out in ranges is counted by
    // finish_file instead. A deferred object is not counted, as it is still to be made.
    object_made(w, res.result == outcome::made && !res.deferred);
}

// The objects of one directory, in image order.
void make_group(worker &w, size_t group)
{
    const shared_run &s = *w.s;
    const uint32_t *first = s.order.data() + s.groups[group];
    const uint32_t *end = s.order.data() + s.groups[group + 1];
    // The group shares one parent, so the first object's stands for all and the directory is
    // opened once. The error is saved at once, before other calls in the loop can overwrite errno.
    const int dir = open_directory_beneath(s.dest_fd, s.start_depth, s.p.objects[*first].entry->parent);
    const int error = errno;
    // Objects a few records apart are read together: what lies between
    // them is little. A dump's headers are read apart from its pages.
    const uint64_t gap = 4 * (s.chunk + s.spare);
    // The furthest object to be read together with the current one. It never moves back, so the
    // group is gone through once, not once for each object.
    const uint32_t *last_near = first;
    for (const uint32_t *i = first; i < end; i++) {
        if (last_near < i)
            last_near = i;
        const uint64_t from = s.p.objects[*i].header_offset;
        // The next object joins if its end still fits a window starting at this header and its own
        // header is within gap of the last one's end. With a chunk of 4096 and no spare, gap is
        // 16384: after an object ending at 20480, a header up to 36864 joins.
        while (s.in_stretches && last_near + 1 < end &&
               span_end(s, s.p.objects[last_near[1]]) - from <= w.window.size() &&
               s.p.objects[last_near[1]].header_offset <= span_end(s, s.p.objects[*last_near]) + gap)
            last_near++;
        w.ahead = s.in_stretches ? span_end(s, s.p.objects[*last_near]) : 0;
        if (dir >= 0) {
            make_object(w, *i, dir);
        } else if (out_of_descriptors(error) && !w.last_try) {
            s.results[*i].deferred = true;
        } else {
            s.results[*i].result = outcome::unreachable;
            s.results[*i].error = error;
        }
        // Done whatever came of the object: a large file that failed or was deferred hands out no
        // ranges, and if they stayed unsettled, threads in ranges_to_come would go on waiting for
        // them. For a file already handed out this does nothing.
        settle_ranges(*w.s, *i);
    }
    // For the starting directory the descriptor may be the shared dest_fd, which other threads
    // still use.
    if (dir >= 0 && dir != s.dest_fd)
        close(dir);
}

// target_made: the link's target was made by this run; where it was not
// (kept with -k, or refused), what stands at its path is another's.
void make_hard_link(const run_state &run, shared_run &s, const planned_object &o, bool target_made,
                    object_result &res)
{
    int error = 0;
    int existing_dir = reach(*s.core, o.target->parent);
    if (existing_dir >= 0) {
        // Reaching the link's directory may close the target's.
        int own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        if (own < 0 && out_of_descriptors(errno)) {
            shed_descriptors(s.core->walk, existing_dir);
            own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        }
        // From here existing_dir is either a copy owned by this function, closed on each path
        // below, or negative with errno telling why.
        existing_dir = own;
    }
    outcome result = outcome::failed;
    if (existing_dir < 0) {
        error = errno;
    } else if (!target_made && stands_at(existing_dir, o.target->name)) {
        close(existing_dir);
        res.result = outcome::foreign_target;
        return;
    } else {
        const int dir = reach(*s.core, o.entry->parent);
        if (dir < 0) {
            result = outcome::unreachable;
            error = errno;
        } else {
            made_at made;
            const int linked =
                hard_link_at_name(existing_dir, o.target->name, dir, o.entry->name, thread_rule(s), made);
            // KEPT_EXISTING is not an error and leaves this 0. errno is taken before note_replaced
            // and close can change it.
            error = linked == -1 ? errno : 0;
            note_replaced(s, made);
            if (linked == KEPT_EXISTING)
                result = outcome::kept;
            else if (linked == 0)
                name_made(s.core->walk);
        }
        close(existing_dir);
    }
    if (result == outcome::kept) {
        res.result = outcome::kept;
        return;
    }
    // A link that was made writes nothing to res, so the caller must pass a fresh one, as
    // make_links does.
    if (error != 0)
        link_not_made(run, o, result, error, res);
}

// The header is read only now, since making a link does not need it. If that read fails too, the
// link's own error is still the one reported, with header_read false.
void link_not_made(const run_state &run, const planned_object &o, outcome result, int error,
                   object_result &res)
{
    std::vector<unsigned char> record;
    object_header h;
    const bool read = read_header_record(run, o.header_offset, record);
    if (read)
        memcpy(h.bytes, record.data(), OBJECT_HEADER_SIZE);
    passed_over(res, o, read ? &h : nullptr, record.data(), result, error);
}
