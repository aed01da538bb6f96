// Extraction on several threads: a regular file's content, read from the
// image a window at a time and written gathered, records of zeros made holes.
#include "make/parallel_internal.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>

namespace
{

// Zeros written where no hole is made: read by every thread, written by none.
constexpr size_t ZERO_BYTES = size_t{64} << 10;
unsigned char zero_bytes[ZERO_BYTES];

bool load(worker &w, uint64_t offset, size_t length)
{
    if (!read_at(w.s->image_fd, w.window.data(), length, offset))
        return false;
    w.window_start = offset;
    w.window_size = length;
    return true;
}

} // namespace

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

namespace
{

// A piece of zeros: a hole where the sequential copy makes one (a run of
// zeros; the rest of a page's chunk where the bytes it stores were zeros),
// written zeros otherwise, so that a file-size limit stops it where it stops
// the sequential copy.
bool gather_zeros(gathered_writes &f, const content_piece_at &piece, uint64_t left)
{
    if (f.sparse && (piece.offset == ZEROS || f.last_zero)) {
        f.hole += static_cast<int64_t>(left);
        f.last_zero = true;
        return true;
    }
    while (left > 0) {
        const size_t n = left < ZERO_BYTES ? static_cast<size_t>(left) : ZERO_BYTES;
        if (!gather_bytes(f, zero_bytes, n))
            return false;
        left -= n;
    }
    return true;
}

} // namespace

// Where a piece's last stretch ends (not for zeros, which lie nowhere).
uint64_t piece_end(const plan &p, const content_piece_at &piece)
{
    return piece.offset + (piece.count - 1) * p.stride + piece.length;
}

namespace
{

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

} // namespace

namespace
{

// The stretches of o's content from one place among its pieces up to
// another, reads reaching no further in the image than reach.
bool write_stretches(worker &w, const planned_object &o, file_writes &f, stretch_at from, stretch_at to,
                     uint64_t reach)
{
    const plan &p = w.s->p;
    const content_piece_at *pieces = p.pieces.data() + o.first_piece;
    const uint32_t in_reach = to.piece - o.first_piece + (to.stretch > 0 ? 1 : 0);
    for (uint32_t i = from.piece - o.first_piece; i < in_reach; i++) {
        const uint32_t first = i == from.piece - o.first_piece ? from.stretch : 0;
        const uint32_t end = i == to.piece - o.first_piece ? to.stretch : pieces[i].count;
        if (zeros_piece(pieces[i])) {
            if (!gather_zeros(f.out, pieces[i], uint64_t{pieces[i].length} * (end - first)))
                return false;
            continue;
        }
        for (uint32_t k = first; k < end; k++) {
            const uint64_t at = pieces[i].offset + k * p.stride;
            const uint32_t length = pieces[i].length;
            if (at < w.window_start || at + length > w.window_start + w.window_size) {
                if (!write_gathered(f.out))
                    return false;
                const uint64_t ahead = reach_from(p, pieces, in_reach, i, at, w.window.size());
                if (!load_from(w, at, ahead < reach ? ahead : reach, length)) {
                    f.out.error = errno;
                    f.unread = true;
                    return false;
                }
            }
            if (!gather(f.out, w.window.data() + (at - w.window_start), length))
                return false;
        }
    }
    return write_gathered(f.out);
}

} // namespace

void write_content(worker &w, const planned_object &o, file_writes &f)
{
    const stretch_at end{o.first_piece + o.piece_count, 0};
    if (write_stretches(w, o, f, {o.first_piece, 0}, end, UINT64_MAX))
        (void)finish_gathered(f.out);
}

void write_range(worker &w, const planned_object &o, file_writes &f, const content_range &range)
{
    (void)write_stretches(w, o, f, range.from, range.to, range.reach);
}
