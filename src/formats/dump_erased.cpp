#include "formats/dump_erased.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"
#include "formats/dump_tags.h"

namespace
{

// The dump's sequence numbers that stand, against the position read at.
struct erased_view {
    std::vector<uint32_t> standing; // sorted, each once
    dump_position as_of{};
    bool as_of_erased = false; // the position's own block no longer stands
};

bool stands(const erased_view &v, uint32_t sequence)
{
    return std::binary_search(v.standing.begin(), v.standing.end(), sequence);
}

// Whether a block erased since lies between a page written at sequence
// (0: none written) and the position: a newer page of that time may have
// stood there.
bool hidden_before(const erased_view &v, uint32_t sequence)
{
    return erased_between(v.standing, sequence, v.as_of.sequence) > 0;
}

// Whether a block erased since lies between the position and a later page
// at sequence, which stands: a write between them may have stood there.
bool hidden_after(const erased_view &v, uint32_t sequence)
{
    return v.as_of_erased || erased_between(v.standing, v.as_of.sequence, sequence) > 0;
}

bool written_before(const history_page &a, const history_page &b)
{
    if (a.object != b.object)
        return a.object < b.object;
    if (a.chunk != b.chunk)
        return a.chunk < b.chunk;
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.page < b.page;
}

// The first page after the position of (object, chunk): chunk 0 a header.
const history_page *first_after(const std::vector<history_page> &after, uint32_t object, uint32_t chunk)
{
    const history_page probe{0, 0, object, chunk, 0};
    const auto at = std::lower_bound(after.begin(), after.end(), probe, written_before);
    return at != after.end() && at->object == object && at->chunk == chunk ? &*at : nullptr;
}

struct page_reader {
    const dump_index &index;
    int fd;
    std::vector<unsigned char> a, b;
    bool failed = false;
};

bool read_data(page_reader &r, uint32_t page, std::vector<unsigned char> &into)
{
    const dump_layout &l = r.index.layout;
    into.resize(l.chunk());
    const uint64_t at = r.index.start + uint64_t{page} * l.record();
    size_t got = 0;
    while (got < into.size()) {
        const ssize_t n = pread(r.fd, into.data() + got, into.size() - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.failed = true;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A later page that garbage collection copied from the one of that time
// holds its bytes: where the first later write, with nothing hidden before
// it, holds the bytes of the page shown, those bytes stood then, whether the
// page shown is the one of that time or an older of the same bytes.
bool same_bytes(page_reader &r, uint32_t shown, const history_page &later)
{
    return read_data(r, shown, r.a) && read_data(r, later.page, r.b) && r.a == r.b;
}

// Whether the page of that time of (object, chunk), where the newest
// standing at or before the position was written at sequence (0: none)
// and page, may have stood only in a block erased since. A page of that
// time newer than the one shown was, before its block was erased, copied
// by garbage collection (it was live), written over, or cut away by a
// header of its object; and a page live at the end stands. So a later page
// of the chunk, or for a data chunk a later header of its object, stands
// wherever one was: without any, none was.
bool in_doubt(const erased_view &v, page_reader &r, const std::vector<history_page> &after, uint32_t object,
              uint32_t chunk, uint32_t sequence, uint32_t page, bool headed_after, uint64_t &settled)
{
    if (!hidden_before(v, sequence))
        return false;
    const history_page *later = first_after(after, object, chunk);
    if (later == nullptr) {
        if (chunk == 0 || !headed_after) {
            settled++;
            return false;
        }
        return true;
    }
    if (sequence != 0 && !hidden_after(v, later->sequence) && same_bytes(r, page, *later)) {
        settled++;
        return false;
    }
    return true;
}

bool has_chunks(const dump_index &index, uint32_t id)
{
    const size_t first = first_chunk_of(index, id);
    return first < index.chunk_count && chunk_object(index.chunks[first]) == id;
}

} // namespace

bool account_erased(const dump_index &index, const dump_tree &tree, dump_past &past, int fd)
{
    past.incomplete.clear();
    past.settled = 0;
    erased_view v;
    v.standing = past.sequences;
    std::sort(v.standing.begin(), v.standing.end());
    v.standing.erase(std::unique(v.standing.begin(), v.standing.end()), v.standing.end());
    v.as_of = past.as_of;
    past.erased_blocks = erased_between(v.standing, 0, past.as_of.sequence);
    if (past.erased_blocks == 0)
        return true;
    v.as_of_erased = !stands(v, past.as_of.sequence);
    std::vector<history_page> &after = past.after;
    std::sort(after.begin(), after.end(), written_before);
    page_reader r{index, fd, {}, {}};
    const uint64_t chunk = index.layout.chunk();
    // The root stands whatever its header: where none stands by then, one
    // of that time was erased since wherever a block was.
    if (index.objects[ROOT_OBJECT_ID].header.sequence == 0 && hidden_before(v, 0))
        past.incomplete.push_back({ROOT_OBJECT_ID, true, false, false, 0, 0, 0});
    for (size_t k = 0; k <= tree.order.size(); k++) {
        const uint32_t id = k == 0 ? ROOT_OBJECT_ID : tree.order[k - 1];
        if (id >= OBJECT_ID_END || id == LOST_FOUND_ID)
            continue;
        const dump_object &o = index.objects[id];
        if (o.header.sequence == 0)
            continue;
        const bool later = first_after(after, id, 0) != nullptr;
        erased_object e{id, false, false, false, 0, 0, 0};
        e.header = in_doubt(v, r, after, id, 0, o.header.sequence, o.header.page, later, past.settled);
        if (o.type == OBJ_TYPE_FILE && o.size > 0) {
            e.chunks = (o.size + chunk - 1) / chunk;
            // The chunks that stand by then; the others were holes or stood
            // only in blocks erased since, alike or apart.
            uint64_t present = 0;
            for (size_t i = first_chunk_of(index, id);
                 i < index.chunk_count && chunk_object(index.chunks[i]) == id; i++) {
                const dump_chunk &c = index.chunks[i];
                if (chunk_number(c) == 0 || chunk_number(c) > e.chunks)
                    continue;
                present++;
                e.lost += in_doubt(v, r, after, id, chunk_number(c), c.age.sequence, c.age.page, later,
                                   past.settled)
                              ? 1U
                              : 0U;
            }
            if (hidden_before(v, 0)) {
                // An absent chunk later written may have been written then.
                uint64_t written_later = 0;
                const history_page probe{0, 0, id, 1, 0};
                for (auto at = std::lower_bound(after.begin(), after.end(), probe, written_before);
                     at != after.end() && at->object == id; at++) {
                    if (at->chunk > e.chunks ||
                        (at + 1 != after.end() && at[1].object == id && at[1].chunk == at->chunk))
                        continue;
                    const size_t first = first_chunk_of(index, id);
                    const dump_chunk *begin = index.chunks + first, *end = index.chunks + index.chunk_count;
                    const dump_chunk *found =
                        std::lower_bound(begin, end, at->chunk, [id](const dump_chunk &c, uint32_t n) {
                            return chunk_object(c) == id && chunk_number(c) < n;
                        });
                    written_later +=
                        found == end || chunk_object(*found) != id || chunk_number(*found) != at->chunk ? 1U
                                                                                                        : 0U;
                }
                const uint64_t absent = e.chunks - present;
                const bool unwritten_settled = !later;
                e.lost += written_later + (unwritten_settled ? 0 : absent - written_later);
                past.settled += unwritten_settled ? absent - written_later : 0;
            }
        }
        if (e.header || e.lost > 0)
            past.incomplete.push_back(e);
    }
    // Objects of which nothing stands by then, whose later header is a copy
    // of one written by then: its time is earlier than the latest of the
    // headers that stand by then, which no object made later carries.
    past.nothing_stands = past.first.sequence == 0 || later_than(past.first, past.as_of);
    unsigned char words[HDR_MTIME + 4];
    for (size_t i = 0; i < after.size(); i++) {
        const history_page &h = after[i];
        if (h.chunk != 0 || (i > 0 && after[i - 1].object == h.object) || h.object >= OBJECT_ID_END ||
            index.objects[h.object].header.sequence != 0 || has_chunks(index, h.object))
            continue;
        const uint64_t at = index.start + uint64_t{h.page} * index.layout.record();
        if (pread(fd, words, sizeof words, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof words)) {
            r.failed = true;
            continue;
        }
        const uint32_t mtime = dump_word(words + HDR_MTIME, index.layout.order);
        const uint32_t parent = dump_word(words + HDR_PARENT_ID, index.layout.order);
        if (parent != DELETED_ID && parent != UNLINKED_ID && past.latest_time != 0 && mtime != 0xFFFFFFFFU &&
            mtime < past.latest_time)
            past.incomplete.push_back({h.object, true, false, true, h.page, 0, 0});
    }
    // Chunks of objects no header of which stands by then: their header may
    // have stood in a block erased since.
    for (size_t i = 0; i < index.chunk_count;) {
        const uint32_t id = chunk_object(index.chunks[i]);
        size_t n = 0;
        for (; i < index.chunk_count && chunk_object(index.chunks[i]) == id; i++)
            n++;
        if (id < OBJECT_ID_END && index.objects[id].header.sequence == 0 && hidden_before(v, 0))
            past.incomplete.push_back({id, true, true, false, 0, n, 0});
    }
    if (r.failed)
        errno = EIO;
    return !r.failed;
}
