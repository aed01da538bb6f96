#include "make/parallel.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <numeric>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#include <unordered_map>

#include "core/copy.h"
#include "core/image.h"
#include "core/iov.h"
#include "core/objects.h"
#include "core/simulate.h"
#include "core/walk.h"
#include "formats/dump_source.h"
#include "make/metadata.h"
#include "make/plan.h"
#include "out/describe.h"
#include "out/quote.h"

namespace
{

// As the confined walk and the sequential run open them.
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int FILE_FLAGS = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr int GATHER_MAX = 1024; // IOV_MAX on Linux
constexpr size_t WINDOW = size_t{1} << 20;
constexpr unsigned MOST_JOBS_BY_DEFAULT = 16;
// Zeros written where no hole is made: read by every thread, written by none.
constexpr size_t ZERO_BYTES = size_t{64} << 10;
unsigned char zero_bytes[ZERO_BYTES];

// What became of an object made off the main thread, told later in image
// order.
struct object_result {
    outcome result = outcome::made;
    // Out of descriptors: made again on the main thread once the others
    // are done, so that nothing is lost for the threads' own descriptors.
    bool deferred = false;
    bool cut_short = false;
    // The image could not be read where the plan found the object: the run
    // is made again in image order, which tells what that cost.
    bool unread = false;
    int64_t size = 0;
    int64_t written = 0;
    int write_error = 0;
    // Why it was passed over, told as a message made only then.
    int error = 0;
    bool header_read = true; // false: the error was the image's, told as it is
    restore_notes notes;
};

// A directory made on a thread, kept for the main thread to count and keep
// in image order once all are made.
struct directory_made {
    uint32_t object;       // its place in the plan
    int error = 0;         // not made (errno): the run goes back to image order
    bool deferred = false; // out of descriptors: made again on the main thread
    bool made = false;     // mkdirat done; the owner and attributes may wait
    bool counted = false;  // told to the progress line
    bool kept = false;     // opened: its mode and times are set at the end
    uint32_t mode = 0;     // the header's
    object_meta meta{};
};

// A worker's window on the image, left unfilled until it is read into: its
// pages are had on the worker's own thread, and only as far as it reads.
struct image_bytes {
    std::unique_ptr<unsigned char[]> bytes;
    size_t count = 0;
    unsigned char *data() { return bytes.get(); }
    size_t size() const { return count; }
    void resize(size_t n)
    {
        bytes = std::make_unique_for_overwrite<unsigned char[]>(n);
        count = n;
    }
};

struct worker;
using group_maker = void (*)(worker &w, size_t group);

struct shared_run {
    const plan &p;
    const restoring &r;
    std::vector<object_result> &results;
    // What the threads share out in the phase in hand: the objects (or
    // directories) grouped by the directory they are made in.
    std::vector<uint32_t> order{};
    std::vector<uint32_t> groups{}; // group g: order[groups[g], groups[g + 1])
    group_maker make = nullptr;
    std::vector<directory_made> directories{}; // every directory, in image order
    int image_fd;
    int dest_fd;
    size_t chunk;
    size_t spare;
    bool sparse;
    // A device dump, whose headers are read by object id into a record of
    // the dump's; nullptr for an image, whose headers are read where they lie.
    const dump_state *dump;
    size_t header_bytes; // what a header's read takes
    std::atomic<size_t> next_group{0};
    // The progress line, drawn by the main thread alone, counts what the
    // threads have made so far: the objects are told only once all are.
    status_line *status = nullptr; // nullptr: no line drawn
    std::atomic<uint64_t> made{0};
    bool keep = false;                 // -k: what stands in the destination is kept
    std::atomic<bool> replaced{false}; // something that stood there was removed
};

struct worker {
    shared_run *s = nullptr;
    image_bytes window; // image bytes in hand
    uint64_t window_start = 0;
    size_t window_size = 0;
    std::vector<unsigned char> record; // the header's record data area (a dump's whole record)
    iovec pieces[GATHER_MAX];
    // The last try: running out of descriptors fails the object, as it
    // does in the sequential run, instead of deferring it.
    bool last_try = false;
    bool draws_progress = false; // the main thread's, where the line is drawn
    // How far the next read of the image may reach: over the objects of the
    // directory in hand that follow closely, so that one read serves many.
    uint64_t ahead = 0;
};

// ---- reaching a directory on a thread's own descriptors ------------------------

// One component at a time, never through a symbolic link; the names
// stripped from every path are the destination itself.
int open_components(int dest, const path_entry *dir)
{
    std::vector<const path_entry *> chain(dir->depth - start_depth);
    for (const path_entry *e = dir; e->depth > start_depth; e = e->parent)
        chain[e->depth - start_depth - 1] = e;
    int fd = dest;
    for (const path_entry *e : chain) {
        const int next = openat(fd, e->name, DIR_FLAGS);
        const int error = errno;
        if (fd != dest)
            close(fd);
        if (next < 0) {
            errno = error;
            return -1;
        }
        fd = next;
    }
    return fd;
}

// The directory dir names beneath dest: dest itself for the root, or a
// descriptor the caller closes; -1 with errno.
int open_directory_beneath(int dest, const path_entry *dir)
{
    if (dir->depth <= start_depth)
        return dest;
    if (dir->length < PATH_MAX) {
        const std::string path = path_of(dir);
        const long fd = open_beneath(dest, path.c_str() + 2, DIR_FLAGS);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (out_of_descriptors(errno))
            return -1;
    }
    return open_components(dest, dir);
}

// ---- content ------------------------------------------------------------------

bool load(worker &w, uint64_t offset, size_t length)
{
    if (!read_at(w.s->image_fd, w.window.data(), length, offset))
        return false;
    w.window_start = offset;
    w.window_size = length;
    return true;
}

// Loads the stretch from offset up to end, or as much of it as a window
// holds, but at least min bytes.
bool load_from(worker &w, uint64_t offset, uint64_t end, size_t min)
{
    uint64_t length = end - offset;
    if (length < min)
        length = min;
    if (length > w.window.size())
        length = w.window.size();
    return load(w, offset, static_cast<size_t>(length));
}

// The writes of one file, as the sequential copy makes them: gathered,
// records of zeros skipped as holes where sparse, the rest written at once
// after a write that takes less than asked.
struct file_writes {
    int fd;
    bool sparse;
    int count = 0;
    int error = 0;
    bool unread = false; // error is the image's, not the file's
    int64_t written = 0;
    int64_t hole = 0;
    bool last_zero = false; // the last stretch taken went to the hole
};

bool write_gathered(worker &w, file_writes &f)
{
    int first = 0;
    while (first < f.count && f.error == 0) {
        const ssize_t n = writev(f.fd, w.pieces + first, f.count - first);
        if (n <= 0) {
            f.error = n < 0 ? errno : EIO;
            break;
        }
        f.written += n;
        first += skip_written(w.pieces + first, f.count - first, static_cast<size_t>(n));
    }
    f.count = 0;
    return f.error == 0;
}

// Takes count bytes at p as written content, after the hole before them.
bool put_bytes(worker &w, file_writes &f, const unsigned char *p, size_t count)
{
    f.last_zero = false;
    if (f.hole > 0) {
        if (!write_gathered(w, f))
            return false;
        if (lseek(f.fd, f.hole, SEEK_CUR) < 0) {
            f.error = errno;
            return false;
        }
        f.written += f.hole;
        f.hole = 0;
    }
    if (f.count == GATHER_MAX && !write_gathered(w, f))
        return false;
    w.pieces[f.count++] = {const_cast<unsigned char *>(p), count};
    return true;
}

bool gather(worker &w, file_writes &f, const unsigned char *p, size_t count)
{
    if (f.sparse && all_zero(p, count)) {
        f.hole += static_cast<int64_t>(count);
        f.last_zero = true;
        return true;
    }
    return put_bytes(w, f, p, count);
}

// A piece of zeros: a hole where the sequential copy makes one (a run of
// zeros; the rest of a page's chunk where the bytes it stores were zeros),
// written zeros otherwise, so that a file-size limit stops it where it stops
// the sequential copy.
bool gather_zeros(worker &w, file_writes &f, const content_piece_at &piece)
{
    uint64_t left = piece_bytes(piece);
    if (f.sparse && (piece.offset == ZEROS || f.last_zero)) {
        f.hole += static_cast<int64_t>(left);
        f.last_zero = true;
        return true;
    }
    while (left > 0) {
        const size_t n = left < ZERO_BYTES ? static_cast<size_t>(left) : ZERO_BYTES;
        if (!put_bytes(w, f, zero_bytes, n))
            return false;
        left -= n;
    }
    return true;
}

// Where a piece's last stretch ends (not for zeros, which lie nowhere).
uint64_t piece_end(const plan &p, const content_piece_at &piece)
{
    return piece.offset + (piece.count - 1) * p.stride + piece.length;
}

// How far one read from at, where pieces[i] has a stretch, serves the
// pieces that follow: those that start ahead of at within a window's reach.
// A piece behind at (a dump's chunks need not lie in page order) or beyond
// the reach ends it.
uint64_t reach_from(const plan &p, const content_piece_at *pieces, uint32_t n, uint32_t i, uint64_t at,
                    size_t window)
{
    uint64_t end = piece_end(p, pieces[i]);
    for (uint32_t j = i + 1; j < n && end - at < window; j++) {
        if (zeros_piece(pieces[j]))
            continue;
        if (pieces[j].offset < at || pieces[j].offset - at >= window)
            break;
        end = std::max(end, piece_end(p, pieces[j]));
    }
    return end;
}

void write_content(worker &w, const planned_object &o, file_writes &f)
{
    const plan &p = w.s->p;
    const content_piece_at *pieces = p.pieces.data() + o.first_piece;
    for (uint32_t i = 0; i < o.piece_count; i++) {
        if (zeros_piece(pieces[i])) {
            if (!gather_zeros(w, f, pieces[i]))
                return;
            continue;
        }
        for (uint32_t k = 0; k < pieces[i].count; k++) {
            const uint64_t at = pieces[i].offset + k * p.stride;
            const uint32_t length = pieces[i].length;
            if (at < w.window_start || at + length > w.window_start + w.window_size) {
                if (!write_gathered(w, f))
                    return;
                if (!load_from(w, at, reach_from(p, pieces, o.piece_count, i, at, w.window.size()), length)) {
                    f.error = errno;
                    f.unread = true;
                    return;
                }
            }
            if (!gather(w, f, w.window.data() + (at - w.window_start), length))
                return;
        }
    }
    if (!write_gathered(w, f) || f.hole == 0)
        return;
    // Zeros at the end set the file's size.
    if (ftruncate(f.fd, f.written + f.hole) != 0) {
        f.error = errno;
        return;
    }
    f.written += f.hole;
}

// ---- what stands in the destination -----------------------------------------------

// What make_room did with a name found taken.
constexpr int ROOM_MADE = 1;      // what stood there is gone: try again
constexpr int ROOM_DIRECTORY = 0; // a directory stands there, and stays
constexpr int ROOM_KEPT = 2;      // kept with -k
// -1: the removal failed (errno)

// What stands at a name the plan makes was not made by this run, as the plan
// makes each name once: replaced as the sequential run replaces it, unless
// -k keeps it; a directory is never removed.
int make_room(shared_run &s, int dir, const char *name)
{
    if (s.keep) {
        struct stat st {
        };
        const bool directory = fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        return directory ? ROOM_DIRECTORY : ROOM_KEPT;
    }
    if (unlinkat(dir, name, 0) != 0)
        return errno == EISDIR ? ROOM_DIRECTORY : -1;
    s.replaced.store(true, std::memory_order_relaxed);
    return ROOM_MADE;
}

// A file where a directory stands, opened as the sequential run opens it:
// only a regular file is written, anything else fails.
int reopen_existing(int dir, const char *name, mode_t mode, mode_t &opened_bits)
{
    const int fd = openat(dir, name, (FILE_FLAGS & ~O_EXCL) | O_TRUNC, mode);
    if (fd < 0)
        return -1;
    struct stat st {
    };
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        // What an open for writing of a FIFO without a reader says.
        errno = ENXIO;
        return -1;
    }
    opened_bits = st.st_mode & 07777;
    return fd;
}

// ---- one object -----------------------------------------------------------------

void object_made(worker &w, bool made)
{
    shared_run &s = *w.s;
    if (made)
        s.made.fetch_add(1, std::memory_order_relaxed);
    if (w.draws_progress)
        status_update(*s.status, image_bytes_read, s.made.load(std::memory_order_relaxed));
}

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
    if (o.piece_count == 0)
        return o.header_offset + s.chunk;
    return piece_end(s.p, s.p.pieces[o.first_piece + o.piece_count - 1]);
}

// What a file's content takes of the image file: the bytes its pieces read
// (bytes), and the stretch from the first to the last of them (extent); a
// dump's pages of one file may lie anywhere, in any order.
struct content_reads {
    uint64_t bytes = 0;
    uint64_t extent = 0;
};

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
    if (r.bytes > 0)
        r.extent = last - first;
    return r;
}

// Reads the header's record, and a file's content after it as far as a
// window holds; nullptr (errno set) where the image cannot be read.
const object_header *read_header(worker &w, const planned_object &o, object_header &h)
{
    if (w.s->dump != nullptr) {
        if (!read_dump_header(*w.s->dump, static_cast<uint32_t>(o.header_offset), w.record.data()))
            return nullptr;
        memcpy(h.bytes, w.record.data(), OBJECT_HEADER_SIZE);
        return &h;
    }
    const size_t chunk = w.s->chunk;
    if (o.header_offset < w.window_start || o.header_offset + chunk > w.window_start + w.window_size) {
        const uint64_t end = span_end(*w.s, o);
        if (!load_from(w, o.header_offset, end > w.ahead ? end : w.ahead, chunk))
            return nullptr;
    }
    const unsigned char *record = w.window.data() + (o.header_offset - w.window_start);
    memcpy(w.record.data(), record, chunk);
    memcpy(h.bytes, record, OBJECT_HEADER_SIZE);
    return &h;
}

void make_file(worker &w, const planned_object &o, object_result &res, int dir, const object_header &h)
{
    const auto mode = static_cast<mode_t>(header_u32(h, HDR_MODE));
    mode_t opened_bits = 0;
    bool reopened = false;
    int fd = -1;
    for (;;) {
        fd = openat(dir, o.entry->name, FILE_FLAGS, mode);
        if (fd >= 0 || errno != EEXIST)
            break;
        const int room = make_room(*w.s, dir, o.entry->name);
        if (room == ROOM_MADE)
            continue;
        if (room == ROOM_KEPT) {
            passed_over(res, o, &h, w.record.data(), outcome::kept, 0);
            return;
        }
        if (room == ROOM_DIRECTORY) {
            fd = reopen_existing(dir, o.entry->name, mode, opened_bits);
            reopened = true;
        }
        break;
    }
    if (fd < 0) {
        if (out_of_descriptors(errno) && !w.last_try) {
            res.deferred = true;
            return;
        }
        passed_over(res, o, &h, w.record.data(), outcome::failed, errno);
        return;
    }
    struct stat st {
    };
    if (!reopened && (mode & (S_ISUID | S_ISGID)) != 0 && fstat(fd, &st) == 0)
        opened_bits = st.st_mode & 07777;
    res.size = header_large_file_size(h);
    file_writes f{fd, w.s->sparse};
    write_content(w, o, f);
    restore_file_in(w.s->r, read_meta(h), w.record.data() + OBJECT_HEADER_SIZE,
                    w.s->chunk - OBJECT_HEADER_SIZE, o.entry, fd, res.notes);
    keep_set_id_bits(fd, opened_bits);
    close(fd);
    res.written = f.written;
    res.unread = f.unread;
    if (f.error != 0) {
        res.cut_short = true;
        res.write_error = f.error;
    }
}

void make_named(worker &w, const planned_object &o, object_result &res, int dir, const object_header &h)
{
    int made = 0;
    const auto mode = static_cast<mode_t>(header_u32(h, HDR_MODE));
    for (;;) {
        if (o.kind == planned_kind::symlink) {
            made = symlinkat(reinterpret_cast<const char *>(h.bytes + HDR_ALIAS), dir, o.entry->name);
        } else {
            const dev_t device = (mode & S_IFMT) != S_IFIFO ? header_device(h) : 0;
            made = mknodat(dir, o.entry->name, mode & (S_IFMT | 07777), device);
        }
        if (made == 0 || errno != EEXIST)
            break;
        const int room = make_room(*w.s, dir, o.entry->name);
        if (room == ROOM_MADE)
            continue;
        if (room == ROOM_KEPT) {
            passed_over(res, o, &h, w.record.data(), outcome::kept, 0);
            return;
        }
        if (room == ROOM_DIRECTORY)
            errno = EEXIST;
        break;
    }
    if (o.kind != planned_kind::symlink) {
        if (made != 0 && errno == EPERM && (mode & S_IFMT) != S_IFIFO) {
            passed_over(res, o, &h, w.record.data(), outcome::needs_root, EPERM);
            return;
        }
    }
    if (made != 0) {
        passed_over(res, o, &h, w.record.data(), outcome::failed, errno);
        return;
    }
    if (!restore_named_in(w.s->r, read_meta(h), w.record.data(), w.s->chunk, dir, o.entry, w.last_try,
                          res.notes)) {
        // Out of descriptors: taken back, to be made again on the main thread.
        (void)unlinkat(dir, o.entry->name, 0);
        res.deferred = true;
    }
}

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
    if (o.kind == planned_kind::file)
        make_file(w, o, res, dir, h);
    else
        make_named(w, o, res, dir, h);
    object_made(w, res.result == outcome::made && !res.deferred);
}

// The objects of one directory, in image order.
void make_group(worker &w, size_t group)
{
    const shared_run &s = *w.s;
    const uint32_t *first = s.order.data() + s.groups[group];
    const uint32_t *end = s.order.data() + s.groups[group + 1];
    const int dir = open_directory_beneath(s.dest_fd, s.p.objects[*first].entry->parent);
    const int error = errno;
    // Objects a few records apart are read together: what lies between
    // them is little. A dump's headers are read apart from its pages.
    const uint64_t gap = 4 * (s.chunk + s.spare);
    const uint32_t *last_near = first;
    for (const uint32_t *i = first; i < end; i++) {
        if (last_near < i)
            last_near = i;
        const uint64_t from = s.p.objects[*i].header_offset;
        while (s.dump == nullptr && last_near + 1 < end &&
               span_end(s, s.p.objects[last_near[1]]) - from <= w.window.size() &&
               s.p.objects[last_near[1]].header_offset <= span_end(s, s.p.objects[*last_near]) + gap)
            last_near++;
        w.ahead = s.dump == nullptr ? span_end(s, s.p.objects[*last_near]) : 0;
        if (dir >= 0) {
            make_object(w, *i, dir);
        } else if (out_of_descriptors(error) && !w.last_try) {
            s.results[*i].deferred = true;
        } else {
            s.results[*i].result = outcome::unreachable;
            s.results[*i].error = error;
        }
    }
    if (dir >= 0 && dir != s.dest_fd)
        close(dir);
}

// A window's worth of the image, or the whole of a smaller one; for a dump,
// of the largest stretch one file's pages take.
size_t window_needed(const shared_run &s)
{
    const uint64_t most = std::accumulate(
        s.p.objects.begin(), s.p.objects.end(), uint64_t{s.chunk}, [&s](uint64_t m, const planned_object &o) {
            if (o.kind == planned_kind::told)
                return m;
            return std::max(m, s.dump != nullptr ? reads_of(s.p, o).extent : span_end(s, o));
        });
    return most < WINDOW ? static_cast<size_t>(most) : WINDOW;
}

void start_worker(worker &w, shared_run &s, size_t window)
{
    w.s = &s;
    w.window.resize(window);
    w.record.resize(s.header_bytes);
}

void *work(void *arg)
{
    auto &w = *static_cast<worker *>(arg);
    const size_t groups = w.s->groups.size() - 1;
    for (size_t g = w.s->next_group++; g < groups; g = w.s->next_group++)
        w.s->make(w, g);
    return nullptr;
}

// ---- the main thread's part ------------------------------------------------------

int reach(path_entry *dir)
{
    int fd = reach_directory(dir);
    if (fd < 0 && out_of_descriptors(errno)) {
        shed_descriptors(-1);
        fd = reach_directory(dir);
    }
    return fd;
}

bool read_record(int image_fd, uint64_t offset, std::vector<unsigned char> &record)
{
    size_t done = 0;
    while (done < record.size()) {
        const ssize_t n =
            pread(image_fd, record.data() + done, record.size() - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The header's record data area at the plan's place for it: read where it
// lies in an image, or by id from a dump into a record of the dump's.
bool read_header_record(const run_state &run, uint64_t place, std::vector<unsigned char> &record)
{
    if (run.dump == nullptr) {
        record.resize(run.geo.chunk);
        return read_record(run.image_fd, place, record);
    }
    record.resize(run.dump->index.layout.record());
    return read_dump_header(*run.dump, static_cast<uint32_t>(place), record.data());
}

// ---- sharing out ----------------------------------------------------------------

bool made_on_threads(planned_kind kind)
{
    return kind == planned_kind::file || kind == planned_kind::symlink || kind == planned_kind::special;
}

// s.order and s.groups for items: those alone says so each a group of their
// own, first, then the rest grouped by the directory parent_of gives, at
// most most to a group, each group in the order its first item comes.
template <typename Parent, typename Alone>
void group_items(shared_run &s, const std::vector<uint32_t> &items, Parent parent_of, Alone alone,
                 uint32_t most = UINT32_MAX)
{
    std::unordered_map<const path_entry *, uint32_t> group_of;
    std::vector<uint32_t> member_group(items.size());
    std::vector<uint32_t> sizes;
    for (uint32_t item : items) {
        if (alone(item))
            sizes.push_back(1);
    }
    uint32_t alone_so_far = 0;
    for (size_t i = 0; i < items.size(); i++) {
        if (alone(items[i])) {
            member_group[i] = alone_so_far++;
            continue;
        }
        auto [it, added] = group_of.try_emplace(parent_of(items[i]), static_cast<uint32_t>(sizes.size()));
        if (added || sizes[it->second] == most) {
            it->second = static_cast<uint32_t>(sizes.size());
            sizes.push_back(0);
        }
        sizes[it->second]++;
        member_group[i] = it->second;
    }
    s.groups.assign(sizes.size() + 1, 0);
    for (size_t g = 0; g < sizes.size(); g++)
        s.groups[g + 1] = s.groups[g] + sizes[g];
    std::vector<uint32_t> filled(s.groups.begin(), s.groups.end() - 1);
    s.order.resize(items.size());
    for (size_t i = 0; i < items.size(); i++)
        s.order[filled[member_group[i]]++] = items[i];
}

template <typename Parent>
void group_by_parent(shared_run &s, const std::vector<uint32_t> &items, Parent parent_of)
{
    group_items(s, items, parent_of, [](uint32_t) { return false; });
}

// The objects the threads make, grouped by the directory they are made in;
// but a file of more content than one read of the image takes is a group of
// its own, among the first: its time goes to copying, which threads share
// whatever directory it is in, not to the directory's creations.
void group_by_directory(shared_run &s)
{
    const plan &p = s.p;
    auto large = [&s](const planned_object &o) {
        if (o.kind != planned_kind::file)
            return false;
        return (s.dump != nullptr ? reads_of(s.p, o).bytes : span_end(s, o) - o.header_offset) > WINDOW;
    };
    std::vector<uint32_t> items;
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (made_on_threads(p.objects[i].kind))
            items.push_back(static_cast<uint32_t>(i));
    }
    group_items(
        s, items, [&p](uint32_t i) { return p.objects[i].entry->parent; },
        [&p, &large](uint32_t i) { return large(p.objects[i]); });
}

// A worker's own needs are its window and a few names; the default stack
// would take megabytes of address space from each.
constexpr size_t WORKER_STACK = size_t{256} << 10;

// The groups of the phase in hand shared out among the workers, the main
// thread's among them; each worker's window and buffers serve every phase.
void run_groups(shared_run &s, std::vector<worker> &workers, group_maker make)
{
    s.make = make;
    s.next_group = 0;
    // No more threads than directories to share among them.
    const size_t groups = s.groups.size() - 1;
    size_t jobs = workers.size();
    if (groups < jobs)
        jobs = groups > 0 ? groups : 1;
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    const bool attr_made = pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, WORKER_STACK);
    // A thread that cannot be had leaves its share to the others.
    for (size_t i = 1; i < jobs; i++) {
        pthread_t t{};
        if (pthread_create(&t, attr_made ? &attr : nullptr, work, &workers[i]) != 0)
            break;
        threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    work(&workers[0]);
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

// ---- directories, a depth at a time ------------------------------------------

// A depth's directories are made on threads where they are many; the first
// levels of a tree hold nearly all of its directories, and a deeper level,
// or one of few, is made on the main thread, whose walk reaches each
// parent without walking its whole path again.
constexpr size_t FEWEST_ON_THREADS = 32;
constexpr uint32_t DEEPEST_ON_THREADS = 64;

int open_directory_made(int parent, const char *name)
{
    return openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Makes the directory in parent and gives it its owner and attributes, as
// the sequential run does; its mode and times are kept for the end.
void make_one_directory(worker &w, directory_made &d, int parent)
{
    const shared_run &s = *w.s;
    const planned_object &o = s.p.objects[d.object];
    while (!d.made) {
        if (mkdirat(parent, o.entry->name, 0777) == 0) {
            d.made = true;
            break;
        }
        const int error = errno;
        struct stat st {
        };
        if (error != EEXIST || fstatat(parent, o.entry->name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            d.error = error;
            return;
        }
        // A directory that stands there is kept and filled.
        if (S_ISDIR(st.st_mode)) {
            d.made = true;
            break;
        }
        // What -k keeps there leaves what lies beneath it unreachable: the
        // run is made in image order.
        if (const int room = make_room(*w.s, parent, o.entry->name); room != ROOM_MADE) {
            d.error = room < 0 ? errno : EEXIST;
            return;
        }
    }
    if (d.made && !d.counted) {
        d.counted = true;
        object_made(w, !o.leading);
    }
    // What only leads to the members taken keeps what the system gave it.
    if (o.leading)
        return;
    if (!directory_needs_descriptor(s.r)) {
        const planned_directory &figures = s.p.directories[o.first_piece];
        d.meta = figures.meta;
        d.mode = figures.mode;
        if (!restore_directory_at(s.r, d.meta, parent, o.entry, w.last_try, s.results[d.object].notes)) {
            d.deferred = true;
            return;
        }
        d.kept = true;
        return;
    }
    const int fd = open_directory_made(parent, o.entry->name);
    if (fd < 0 && out_of_descriptors(errno) && !w.last_try) {
        d.deferred = true;
        return;
    }
    const int open_error = errno;
    object_header h;
    w.ahead = 0;
    if (read_header(w, o, h) == nullptr) {
        d.error = errno;
        if (fd >= 0)
            close(fd);
        return;
    }
    d.meta = read_meta(h);
    d.mode = header_u32(h, HDR_MODE);
    errno = open_error;
    d.kept = restore_directory_in(s.r, d.meta, w.record.data() + OBJECT_HEADER_SIZE,
                                  s.chunk - OBJECT_HEADER_SIZE, o.entry, fd, s.results[d.object].notes);
    if (fd >= 0)
        close(fd);
}

// The walk of the main thread forgets what it knew of names replaced.
void walk_after_replacing(shared_run &s)
{
    if (s.replaced.exchange(false))
        name_replaced();
}

const path_entry *parent_of_directory(const shared_run &s, uint32_t k)
{
    return s.p.objects[s.directories[k].object].entry->parent;
}

void make_directory_group(worker &w, size_t group)
{
    shared_run &s = *w.s;
    const uint32_t *first = s.order.data() + s.groups[group];
    const uint32_t *end = s.order.data() + s.groups[group + 1];
    const int dir = open_directory_beneath(s.dest_fd, parent_of_directory(s, *first));
    const int error = errno;
    for (const uint32_t *k = first; k < end; k++) {
        directory_made &d = s.directories[*k];
        if (dir >= 0)
            make_one_directory(w, d, dir);
        else if (out_of_descriptors(error))
            d.deferred = true;
        else
            d.error = error;
    }
    if (dir >= 0 && dir != s.dest_fd)
        close(dir);
}

// On the main thread, through the walk, its descriptors given up where the
// process has no more.
void make_directory_here(worker &w, directory_made &d)
{
    path_entry *parent = w.s->p.objects[d.object].entry->parent;
    d.deferred = false;
    for (int round = 0; round < 2; round++) {
        w.last_try = round == 1;
        const int dir = reach(parent);
        if (dir < 0) {
            d.error = errno;
            return;
        }
        make_one_directory(w, d, dir);
        if (!d.deferred || round == 1)
            return;
        d.deferred = false;
        shed_descriptors(dir);
    }
}

// Every directory, a depth at a time and in image order within each; false
// where one could not be made as in an empty destination, for the run to be
// made in image order instead. Counted and kept in image order.
bool make_directories(restoring &r, shared_run &s, std::vector<worker> &workers)
{
    for (size_t i = 0; i < s.p.objects.size(); i++) {
        if (s.p.objects[i].kind == planned_kind::directory)
            s.directories.push_back({static_cast<uint32_t>(i)});
    }
    std::vector<uint32_t> by_depth(s.directories.size());
    std::iota(by_depth.begin(), by_depth.end(), 0U);
    std::stable_sort(by_depth.begin(), by_depth.end(), [&s](uint32_t a, uint32_t b) {
        return parent_of_directory(s, a)->depth < parent_of_directory(s, b)->depth;
    });
    std::vector<uint32_t> wave;
    for (size_t at = 0; at < by_depth.size();) {
        const uint32_t depth = parent_of_directory(s, by_depth[at])->depth;
        wave.clear();
        for (; at < by_depth.size() && parent_of_directory(s, by_depth[at])->depth == depth; at++)
            wave.push_back(by_depth[at]);
        if (wave.size() >= FEWEST_ON_THREADS && depth < DEEPEST_ON_THREADS) {
            group_by_parent(s, wave, [&s](uint32_t k) { return parent_of_directory(s, k); });
            for (worker &w : workers)
                w.last_try = false;
            run_groups(s, workers, make_directory_group);
        } else {
            for (uint32_t k : wave)
                s.directories[k].deferred = true;
        }
        walk_after_replacing(s);
        for (uint32_t k : wave) {
            if (s.directories[k].deferred)
                make_directory_here(workers[0], s.directories[k]);
            if (s.directories[k].error != 0)
                return false;
        }
    }
    for (const directory_made &d : s.directories) {
        name_made();
        if (d.kept)
            keep_directory(r, s.p.objects[d.object].entry, d.mode, d.meta);
    }
    return true;
}

// target_made: the link's target was made by this run; where it was not
// (kept with -k, or refused), what stands at its path is another's.
void make_hard_link(const run_state &run, shared_run &s, const planned_object &o, bool target_made,
                    object_result &res)
{
    int error = 0;
    int existing_dir = reach(o.target->parent);
    if (existing_dir >= 0) {
        // Reaching the link's directory may close the target's.
        int own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        if (own < 0 && out_of_descriptors(errno)) {
            shed_descriptors(existing_dir);
            own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        }
        existing_dir = own;
    }
    outcome result = outcome::failed;
    struct stat st {
    };
    if (existing_dir < 0) {
        error = errno;
    } else if (!target_made && fstatat(existing_dir, o.target->name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        close(existing_dir);
        res.result = outcome::foreign_target;
        return;
    } else {
        const int dir = reach(o.entry->parent);
        if (dir < 0) {
            result = outcome::unreachable;
            error = errno;
        } else {
            int room = ROOM_MADE;
            while (linkat(existing_dir, o.target->name, dir, o.entry->name, 0) != 0) {
                error = errno;
                if (error != EEXIST || (room = make_room(s, dir, o.entry->name)) != ROOM_MADE)
                    break;
                error = 0;
            }
            if (room == ROOM_KEPT) {
                result = outcome::kept;
            } else if (room < 0) {
                error = errno;
            }
            if (error == 0 && room == ROOM_MADE)
                name_made();
        }
        close(existing_dir);
    }
    if (result == outcome::kept) {
        res.result = outcome::kept;
        return;
    }
    if (error == 0)
        return;
    std::vector<unsigned char> record;
    object_header h;
    const bool read = read_header_record(run, o.header_offset, record);
    if (read)
        memcpy(h.bytes, record.data(), OBJECT_HEADER_SIZE);
    passed_over(res, o, read ? &h : nullptr, record.data(), result, error);
}

uint32_t type_of(planned_kind kind)
{
    switch (kind) {
    case planned_kind::file:
        return OBJ_TYPE_FILE;
    case planned_kind::directory:
        return OBJ_TYPE_DIRECTORY;
    case planned_kind::symlink:
        return OBJ_TYPE_SYMLINK;
    case planned_kind::hard_link:
        return OBJ_TYPE_HARDLINK;
    default:
        return OBJ_TYPE_SPECIAL;
    }
}

// Tells an object the threads could not make, as the sequential run tells
// it: the words for its type and the error.
void tell_not_made(run_state &run, const planned_object &o, const object_result &res)
{
    object_header h{};
    const uint32_t type = type_of(o.kind);
    for (size_t i = 0; i < 4; i++)
        h.bytes[HDR_TYPE + i] = static_cast<unsigned char>(type >> (8 * i));
    const header_report report{0, &h, nullptr, o.entry->parent, o.entry, res.result, res.error};
    tell_passed_over(run, report, res.header_read ? nullptr : strerror(res.error));
}

// Tells and counts every header as the sequential run does, in image order.
void tell_in_order(run_state &run, restoring &r, const plan &p, const std::vector<object_result> &results)
{
    for (size_t i = 0; i < p.objects.size(); i++) {
        const planned_object &o = p.objects[i];
        const object_result &res = results[i];
        if (o.leading)
            continue;
        if (o.kind == planned_kind::told) {
            count_outcome(run.counts, o.usable, o.result);
            object_header h;
            tell_passed_over(run, told_report(p, o, h));
        } else if (res.result != outcome::made) {
            count_outcome(run.counts, o.usable, res.result);
            tell_not_made(run, o, res);
        } else {
            count_outcome(run.counts, o.usable, outcome::made);
            if (run.opts.verbose) {
                out_path(run, path_of(o.entry));
                flush_out(run);
            }
            tell_notes(run, r, res.notes);
            if (res.cut_short)
                tell_content(run,
                             {o.entry, content_issue::cut_short, res.size, res.written, res.write_error, 0});
        }
        status_update(run.status, image_bytes_read, run.counts.made);
    }
}

void make_in_threads(shared_run &s, std::vector<worker> &workers)
{
    for (worker &w : workers)
        w.last_try = false;
    run_groups(s, workers, make_group);

    // What ran out of descriptors, again on the main thread alone, the walk's
    // own given up if need be.
    worker &w = workers[0];
    w.ahead = 0;
    for (int round = 0; round < 2; round++) {
        w.last_try = round == 1;
        bool any = false;
        for (size_t i = 0; i < s.p.objects.size(); i++) {
            object_result &res = s.results[i];
            if (!res.deferred)
                continue;
            res = object_result{};
            any = true;
            const int dir = open_directory_beneath(s.dest_fd, s.p.objects[i].entry->parent);
            if (dir < 0 && out_of_descriptors(errno) && !w.last_try) {
                res.deferred = true;
                continue;
            }
            if (dir < 0) {
                res.result = outcome::unreachable;
                res.error = errno;
                continue;
            }
            make_object(w, static_cast<uint32_t>(i), dir);
            if (dir != s.dest_fd)
                close(dir);
        }
        if (!any)
            return;
        if (round == 0)
            shed_descriptors(-1);
    }
}

bool directory_empty(int dest)
{
    const int fd = openat(dest, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return false;
    DIR *d = fdopendir(fd);
    if (d == nullptr) {
        close(fd);
        return false;
    }
    bool empty = true;
    while (const dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) {
            empty = false;
            break;
        }
    }
    closedir(d);
    return empty;
}

bool regular_image(const run_state &run)
{
    struct stat st {
    };
    return fstat(run.image_fd, &st) == 0 && S_ISREG(st.st_mode);
}

// The image ready to be read again from its start (image, a descriptor of
// it, taken over), and nothing of the first reading left in the core. A
// dump's records start again from its tree, read in full.
bool read_again(run_state &run, int dest, int image)
{
    if (run.dump != nullptr) {
        close(image);
        start_dump_records(*run.dump);
    } else {
        close_blocks();
        run.image_fd = image;
        // A regular file's offset can always be set.
        (void)lseek(image, run.image_start, SEEK_SET);
        if (!open_blocks(image)) {
            errno = ENOMEM;
            return false;
        }
    }
    const int start = fcntl(dest, F_DUPFD_CLOEXEC, 3);
    if (start < 0)
        return false;
    reset_walk();
    sim_reset();
    reset_paths();
    set_start_directory(start);
    run.counts = run_counts{};
    run.group = passed_group{};
    run.selected.untold = 0;
    run.selected.untold_usable = 0;
    return true;
}

} // namespace

unsigned jobs_asked(const options &opts)
{
    if (opts.jobs != 0)
        return opts.jobs;
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online < MOST_JOBS_BY_DEFAULT ? static_cast<unsigned>(online) : MOST_JOBS_BY_DEFAULT;
}

parallel_run made_in_parallel(run_state &run, restoring &r, bool sparse)
{
    const unsigned jobs = jobs_asked(run.opts);
    if (jobs < 2 || !regular_image(run))
        return parallel_run::in_order;
    const int dest = open(run.opts.dest != nullptr ? run.opts.dest : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dest < 0)
        return parallel_run::in_order;
    // The image is read again from its start where the whole run is made in
    // image order.
    const int image = fcntl(run.image_fd, F_DUPFD_CLOEXEC, 3);
    if (image < 0) {
        close(dest);
        return parallel_run::in_order;
    }
    plan p;
    p.empty_destination = directory_empty(dest);
    make_plan(run, p);
    std::vector<object_result> results;
    shared_run s{.p = p,
                 .r = r,
                 .results = results,
                 .image_fd = run.dump != nullptr ? run.dump->fd : run.image_fd,
                 .dest_fd = dest,
                 .chunk = run.geo.chunk,
                 .spare = run.geo.spare,
                 .sparse = sparse,
                 .dump = run.dump,
                 .header_bytes = run.dump != nullptr ? run.dump->index.layout.record() : run.geo.chunk,
                 .keep = run.opts.keep_old_files};
    std::vector<worker> workers;
    bool made = false;
    if (!p.in_order) {
        results.resize(p.objects.size());
        workers.resize(jobs);
        const size_t window = window_needed(s);
        for (worker &w : workers)
            start_worker(w, s, window);
        if (run.status.drawing) {
            s.status = &run.status;
            workers[0].draws_progress = true;
        }
        made = make_directories(r, s, workers);
    }
    if (made) {
        group_by_directory(s);
        make_in_threads(s, workers);
        made =
            std::none_of(results.begin(), results.end(), [](const object_result &res) { return res.unread; });
    }
    if (made) {
        // Which object made each link's target.
        std::unordered_map<const path_entry *, uint32_t> made_at;
        for (size_t i = 0; i < p.objects.size(); i++) {
            if (p.objects[i].kind != planned_kind::told && p.objects[i].kind != planned_kind::hard_link)
                made_at.emplace(p.objects[i].entry, static_cast<uint32_t>(i));
        }
        for (size_t i = 0; i < p.objects.size(); i++) {
            if (p.objects[i].kind != planned_kind::hard_link)
                continue;
            walk_after_replacing(s);
            const auto target = made_at.find(p.objects[i].target);
            const bool target_made =
                target == made_at.end() || results[target->second].result == outcome::made;
            make_hard_link(run, s, p.objects[i], target_made, results[i]);
        }
        walk_after_replacing(s);
        tell_in_order(run, r, p, results);
        // The one pass of the sequential run: done on threads it would gain little.
        restore_directories(run, r);
        release_plan(p);
        close(dest);
        close(image);
        return parallel_run::made;
    }
    // Nothing of it is told: the sequential run tells it all.
    for (pending_directory &d : r.directories)
        release_entry(d.entry);
    r.directories.clear();
    release_plan(p);
    const bool again = read_again(run, dest, image);
    close(dest);
    if (again)
        return parallel_run::in_order;
    say(run, std::string("cannot read the image again: ") + strerror(errno));
    return parallel_run::failed;
}
