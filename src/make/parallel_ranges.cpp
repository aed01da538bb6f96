// Extraction on several threads: a large file's content written in ranges
// by whichever threads are free, since writing, unlike creation, is not
// serialised by the directory. The thread that owns the file's directory
// makes it; the one that writes its last range gives it its size, owner,
// mode and times through the descriptor it was made with, and what the
// file came to is what writing it whole in file order would have come to.
#include "make/parallel_internal.h"

#include <algorithm>
#include <cerrno>
#include <numeric>
#include <unistd.h>

#include "core/copy.h"

namespace
{

// A range is a few reads of the image: enough that handing it out costs
// nothing beside its copy, few enough that the threads share a file or two.
constexpr uint64_t LEAST_RANGE = WINDOW;
constexpr uint64_t MOST_RANGE = 8 * WINDOW;
// Ranges to each thread, so that those that finish first take more.
constexpr uint64_t RANGES_PER_JOB = 4;
// The kernel writes one file on one thread at a time: a second reads the
// image for it while the first writes, and more would only wait their
// turn; and the page cache takes new pages only so fast whatever the file.
constexpr uint32_t WRITERS_PER_FILE = 2;
constexpr uint32_t MOST_WRITERS = 8;

bool is_large(const shared_run &s, const planned_object &o)
{
    if (o.kind != planned_kind::file)
        return false;
    return (!s.in_stretches ? reads_of(s.p, o).bytes : span_end(s, o) - o.header_offset) > WINDOW;
}

// The bytes of o's content read from the image: zeros are never cut, so
// that a file's ranges follow the image's size, not its header's.
uint64_t content_cost(const shared_run &s, const planned_object &o)
{
    uint64_t cost = 0;
    for (uint32_t i = o.first_piece; i < o.first_piece + o.piece_count; i++) {
        if (!zeros_piece(s.p.pieces[i]))
            cost += piece_bytes(s.p.pieces[i]);
    }
    return cost;
}

// The ranges of o's content, each of about range_bytes read from the
// image, added to s.ranges; how many. A range never starts at zeros: the
// rest of a page's chunk is a hole only where the bytes stored before it
// are.
uint32_t split_content(shared_run &s, uint32_t file, const planned_object &o, uint64_t range_bytes)
{
    const plan &p = s.p;
    const auto first_range = static_cast<uint32_t>(s.ranges.size());
    content_range range{.file = file, .from = {o.first_piece, 0}};
    uint64_t cost = 0;
    int64_t offset = 0;
    auto cut = [&](stretch_at at) {
        range.to = at;
        s.ranges.push_back(range);
        range.from = at;
        range.start = offset;
        range.reach = 0;
        cost = 0;
    };
    for (uint32_t i = o.first_piece; i < o.first_piece + o.piece_count; i++) {
        const content_piece_at &piece = p.pieces[i];
        if (zeros_piece(piece) || piece.length == 0) {
            offset += static_cast<int64_t>(piece_bytes(piece));
            continue;
        }
        for (uint32_t k = 0; k < piece.count;) {
            // cppcheck-suppress unsignedLessThanZero
            if (cost >= range_bytes)
                cut({i, k});
            const uint64_t wanted = (range_bytes - cost + piece.length - 1) / piece.length;
            const auto taken = static_cast<uint32_t>(std::min<uint64_t>(piece.count - k, wanted));
            k += taken;
            cost += uint64_t{piece.length} * taken;
            offset += static_cast<int64_t>(uint64_t{piece.length} * taken);
            range.reach = std::max(range.reach, piece.offset + (k - 1) * p.stride + piece.length);
        }
    }
    cut({o.first_piece + o.piece_count, 0});
    return static_cast<uint32_t>(s.ranges.size()) - first_range;
}

} // namespace

void split_large_files(shared_run &s, size_t jobs)
{
    s.split.clear();
    s.ranges.clear();
    s.split_of.clear();
    s.handed_out.clear();
    s.writing = 0;
    s.unsettled = 0;
    const uint64_t total = std::accumulate(s.p.objects.begin(), s.p.objects.end(), uint64_t{0},
                                           [&s](uint64_t sum, const planned_object &o) {
                                               return is_large(s, o) ? sum + content_cost(s, o) : sum;
                                           });
    if (total == 0 || jobs < 2)
        return;
    const uint64_t range_bytes = std::clamp(total / (jobs * RANGES_PER_JOB), LEAST_RANGE, MOST_RANGE);
    for (size_t i = 0; i < s.p.objects.size(); i++) {
        const planned_object &o = s.p.objects[i];
        if (!is_large(s, o) || content_cost(s, o) <= range_bytes)
            continue;
        const auto file = static_cast<uint32_t>(s.split.size());
        split_file f;
        f.object = static_cast<uint32_t>(i);
        f.first_range = static_cast<uint32_t>(s.ranges.size());
        f.range_count = split_content(s, file, o, range_bytes);
        for (uint32_t k = o.first_piece; k < o.first_piece + o.piece_count; k++)
            f.size += static_cast<int64_t>(piece_bytes(s.p.pieces[k]));
        if (f.range_count < 2) {
            s.ranges.resize(f.first_range);
            continue;
        }
        s.unsettled += f.range_count;
        s.split_of.emplace(static_cast<uint32_t>(i), file);
        s.split.push_back(std::move(f));
    }
}

bool hand_out_ranges(const worker &w, uint32_t object, int fd, mode_t opened_bits, const object_header &h)
{
    shared_run &s = *w.s;
    if (!s.ranges_open)
        return false;
    const auto found = s.split_of.find(object);
    if (found == s.split_of.end())
        return false;
    split_file &f = s.split[found->second];
    f.fd = fd;
    f.opened_bits = opened_bits;
    f.meta = read_meta(h);
    f.record = w.record;
    {
        const std::lock_guard<std::mutex> hold(s.ranges_lock);
        f.settled = true;
        f.left = f.range_count;
        f.next_range = f.first_range;
        s.handed_out.push_back(found->second);
        s.unsettled -= f.range_count;
    }
    s.ranges_ready.notify_all();
    return true;
}

void settle_ranges(shared_run &s, uint32_t object)
{
    if (!s.ranges_open || s.split.empty())
        return;
    const auto found = s.split_of.find(object);
    if (found == s.split_of.end())
        return;
    {
        split_file &f = s.split[found->second];
        const std::lock_guard<std::mutex> hold(s.ranges_lock);
        if (f.settled)
            return;
        f.settled = true;
        s.unsettled -= f.range_count;
    }
    s.ranges_ready.notify_all();
}

namespace
{

// Whether a thread may join the writing of a file handed out. Under
// s.ranges_lock, as is range_to_take.
bool turn_free(const shared_run &s)
{
    return s.writing < MOST_WRITERS &&
           std::any_of(s.handed_out.begin(), s.handed_out.end(),
                       [&s](uint32_t file) { return s.split[file].writing < WRITERS_PER_FILE; });
}

// The range to write next: of the file handed out that the fewest threads
// write, where a thread may join it (alone: where none writes it).
bool range_to_take(shared_run &s, bool alone, uint32_t &range)
{
    if (!alone && s.writing >= MOST_WRITERS)
        return false;
    const uint32_t writers = alone ? 1 : WRITERS_PER_FILE;
    split_file *least = nullptr;
    for (uint32_t file : s.handed_out) {
        split_file &f = s.split[file];
        if (f.writing < writers && (least == nullptr || f.writing < least->writing))
            least = &f;
    }
    if (least == nullptr)
        return false;
    range = least->next_range++;
    least->writing++;
    s.writing++;
    if (least->next_range == least->first_range + least->range_count)
        s.handed_out.erase(std::find(s.handed_out.begin(), s.handed_out.end(), s.ranges[range].file));
    return true;
}

} // namespace

bool ranges_to_come(shared_run &s)
{
    if (!s.ranges_open || s.ranges.empty())
        return false;
    std::unique_lock<std::mutex> hold(s.ranges_lock);
    s.ranges_ready.wait(hold, [&s] { return s.unsettled == 0 || turn_free(s); });
    return turn_free(s);
}

namespace
{

// What the file came to: where its first range in file order that failed
// stopped, and the file cut back to what writing it in file order would
// have left, whatever later ranges wrote; or, all written, its size set
// where its content ends in zeros.
void finish_file(worker &w, split_file &f)
{
    shared_run &s = *w.s;
    const planned_object &o = s.p.objects[f.object];
    object_result &res = s.results[f.object];
    int64_t stored = 0;
    const content_range *failed = nullptr;
    for (uint32_t r = f.first_range; r < f.first_range + f.range_count && failed == nullptr; r++) {
        const content_range &range = s.ranges[r];
        if (range.stored > 0)
            stored = range.start + range.stored;
        if (range.error != 0)
            failed = &range;
    }
    if (failed != nullptr) {
        res.written = failed->start + failed->written;
        res.unread = failed->unread;
        res.write_error = failed->error;
        // Only ever shorter, which neither a full disk nor a file-size
        // limit refuses: what ranges after it wrote goes.
        while (ftruncate(f.fd, stored) != 0 && errno == EINTR) {
        }
    } else if (stored < f.size && ftruncate(f.fd, f.size) != 0) {
        res.written = stored;
        res.write_error = errno;
    } else {
        res.written = f.size;
    }
    res.cut_short = res.write_error != 0;
    restore_file_in(s.r, f.meta, f.record.data() + OBJECT_HEADER_SIZE, s.chunk - OBJECT_HEADER_SIZE, o.entry,
                    f.fd, res.notes);
    keep_set_id_bits(f.fd, f.opened_bits);
    close(f.fd);
    f.fd = -1;
    object_made(w, res.result == outcome::made);
}

} // namespace

bool write_a_range(worker &w, bool alone)
{
    shared_run &s = *w.s;
    if (!s.ranges_open || s.ranges.empty())
        return false;
    uint32_t index = 0;
    bool after_failure = false;
    {
        const std::lock_guard<std::mutex> hold(s.ranges_lock);
        if (!range_to_take(s, alone, index))
            return false;
        after_failure = index > s.split[s.ranges[index].file].first_failed;
    }
    content_range &range = s.ranges[index];
    split_file &f = s.split[range.file];
    // What a range after one that failed writes is cut off again.
    if (!after_failure) {
        file_writes writes{{.fd = f.fd, .sparse = s.sparse, .pieces = w.pieces, .start = range.start}};
        write_range(w, s.p.objects[f.object], writes, range);
        range.error = writes.out.error;
        range.unread = writes.unread;
        range.written = writes.out.written;
        range.stored = writes.out.stored;
    }
    bool last = false;
    {
        const std::lock_guard<std::mutex> hold(s.ranges_lock);
        f.writing--;
        s.writing--;
        last = --f.left == 0;
        if (range.error != 0)
            f.first_failed = std::min(f.first_failed, index);
    }
    // A turn free for a thread that waits.
    s.ranges_ready.notify_one();
    if (last)
        finish_file(w, f);
    return true;
}
