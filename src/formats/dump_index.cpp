#include "formats/dump_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"

namespace
{

__extension__ typedef unsigned __int128 wide_product;

uint64_t chunk_key(uint32_t object, uint32_t chunk)
{
    return static_cast<uint64_t>(chunk) << 32 | object;
}

uint64_t key_of(const dump_chunk &c)
{
    return c.packed & 0xFFFFFFFF0003FFFFULL;
}

// Objects first, then chunk numbers.
uint64_t chunk_order(const dump_chunk &c)
{
    return static_cast<uint64_t>(chunk_object(c)) << 32 | chunk_number(c);
}

bool older_limit(const limit_header &a, const limit_header &b)
{
    return a.object != b.object ? a.object < b.object : newer(b.age, a.age);
}

size_t slot_of(const dump_index &index, uint64_t key)
{
    uint64_t h = key ^ index.hash_key;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(static_cast<wide_product>(h) * index.capacity >> 64);
}

dump_chunk *find_slot(dump_index &index, uint64_t key)
{
    size_t i = slot_of(index, key);
    for (;;) {
        dump_chunk &c = index.chunks[i];
        if (c.packed == 0 || key_of(c) == key)
            return &c;
        i = i + 1 == index.capacity ? 0 : i + 1;
    }
}

bool allocate_slots(dump_index &index, size_t capacity)
{
    dump_chunk *old = index.chunks;
    const size_t old_capacity = index.capacity;
    auto *fresh = static_cast<dump_chunk *>(calloc(capacity, sizeof(dump_chunk)));
    if (fresh == nullptr)
        return false;
    index.chunks = fresh;
    index.capacity = capacity;
    for (size_t i = 0; i < old_capacity; i++) {
        if (old[i].packed != 0)
            *find_slot(index, key_of(old[i])) = old[i];
    }
    free(old);
    return true;
}

// Slots grow by a quarter at a time, up to a load of 0.85, so that they
// cost at most 16 / 0.68 bytes per chunk between growths, and never number
// more than the pages that could fill them.
bool room_for_one(dump_index &index)
{
    if ((index.chunk_count + 1) * 20 <= index.capacity * 17)
        return true;
    size_t grown = index.capacity + index.capacity / 4;
    if (grown > index.capacity_limit)
        grown = index.capacity_limit;
    if (grown <= index.capacity)
        return index.chunk_count < index.capacity;
    return allocate_slots(index, grown);
}

bool record_chunk(dump_index &index, const packed_tags &t, page_age age)
{
    const uint64_t key = chunk_key(t.object_id, t.chunk_id);
    dump_chunk *c = find_slot(index, key);
    if (c->packed == 0) {
        if (!room_for_one(index))
            return false;
        c = find_slot(index, key);
        index.chunk_count++;
    } else if (!newer(age, c->age)) {
        return true;
    }
    c->packed = key | static_cast<uint64_t>(t.byte_count) << 18;
    c->age = age;
    return true;
}

void record_header(dump_index &index, const unsigned char *page, const packed_tags &t, page_age age)
{
    const byte_order order = index.layout.order;
    auto word = [page, order](size_t offset) { return dump_word(page + offset, order); };
    const header_facts facts = read_header_facts(page, t, order);
    const uint32_t id = facts.id;
    const uint32_t parent = facts.parent;
    const uint32_t type = facts.type;
    const uint64_t size = facts.size;
    const bool gone = facts.gone;
    if (facts.limits)
        index.limits.push_back({id, age, gone ? 0 : size});
    dump_object &o = index.objects[id];
    if (!gone && (o.named.sequence == 0 || newer(age, o.named))) {
        o.named = age;
        o.named_size = size;
    }
    if (o.header.sequence != 0 && !newer(age, o.header))
        return;
    const uint32_t shadows = word(504);
    o.header = age;
    o.parent = parent;
    o.type = static_cast<uint8_t>(type);
    o.size = size;
    o.equiv = word(HDR_EQUIV_ID);
    o.shadows = shadows == 0xFFFFFFFFU ? 0 : shadows;
}

void note_sequence(dump_figures &f, uint32_t sequence)
{
    if (f.sequence_low == 0 || sequence < f.sequence_low)
        f.sequence_low = sequence;
    f.sequence_high = std::max(f.sequence_high, sequence);
}

bool marked_bad(const dump_layout &l, const unsigned char *block, size_t pages)
{
    const int marker = marker_offset(l);
    if (marker < 0)
        return false;
    // Most parts mark the first page; some vendors the second or the last.
    const size_t marked_pages[] = {0, 1, pages - 1};
    return std::any_of(std::begin(marked_pages), std::end(marked_pages), [&](size_t i) {
        return i < pages && block[i * l.record() + l.page + static_cast<size_t>(marker)] != 0xFF;
    });
}

bool valid_kind(page_kind k)
{
    return k == page_kind::header || k == page_kind::data || k == page_kind::summary;
}

// The object whose pages stand beside page i of the block, on both sides
// or on the one side that holds a valid page; 0 where none does, or two
// objects do.
uint32_t object_beside(const std::vector<page_read> &reads, size_t i, uint32_t sequence)
{
    auto object_at = [&](size_t at) -> uint32_t {
        const page_read &r = reads[at];
        if (r.tags.sequence != sequence)
            return 0;
        if (r.kind == page_kind::data)
            return r.tags.object_id;
        return r.kind == page_kind::header ? tags_object(r.tags) : 0;
    };
    const uint32_t before = i > 0 ? object_at(i - 1) : 0;
    const uint32_t after = i + 1 < reads.size() ? object_at(i + 1) : 0;
    if (before == 0 || after == 0 || before == after)
        return before != 0 ? before : after;
    return 0;
}

// The sequence number most of the block's valid pages carry: every page of
// a block is written with the block's, so a page with another has tags a
// flipped bit changed, wherever in the block it stands. Between as many of
// one as of another, the later page's.
uint32_t block_sequence(const std::vector<page_read> &reads)
{
    std::vector<uint32_t> sorted;
    for (const page_read &r : reads) {
        if (valid_kind(r.kind))
            sorted.push_back(r.tags.sequence);
    }
    std::sort(sorted.begin(), sorted.end());
    auto count_of = [&sorted](uint32_t sequence) {
        const auto range = std::equal_range(sorted.begin(), sorted.end(), sequence);
        return static_cast<size_t>(range.second - range.first);
    };
    size_t most = 0;
    for (size_t i = 0; i < sorted.size(); i++)
        most = std::max(most, count_of(sorted[i]));
    for (size_t i = reads.size(); i-- > 0;) {
        if (valid_kind(reads[i].kind) && count_of(reads[i].tags.sequence) == most)
            return reads[i].tags.sequence;
    }
    return 0;
}

// Where a run of two or more valid pages of one sequence number follows a
// run of two or more of another inside the block, the block holds two
// blocks' pages; a lone page of another number is a flipped bit instead.
void note_split(dump_index &index, const std::vector<page_read> &reads)
{
    uint32_t run_sequence = 0, kept_sequence = 0;
    size_t run_start = 0, run_length = 0, kept_end = 0;
    bool split = false;
    auto end_run = [&]() {
        if (run_length < 2)
            return;
        if (kept_sequence != 0 && kept_sequence != run_sequence) {
            // The boundary lies after the last page of the run before and at
            // or before the first of this one: the largest power of two
            // that has a multiple there.
            split = true;
            size_t fits = 1;
            while (fits * 2 <= run_start && run_start / (fits * 2) * (fits * 2) >= kept_end)
                fits *= 2;
            // No more than a block's pages, which are at most 256.
            if (index.fitting_block_pages == 0 || fits < index.fitting_block_pages)
                index.fitting_block_pages = static_cast<uint32_t>(fits);
        }
        kept_sequence = run_sequence;
        kept_end = run_start + run_length;
    };
    for (size_t i = 0; i < reads.size(); i++) {
        if (!valid_kind(reads[i].kind))
            continue;
        if (run_length > 0 && reads[i].tags.sequence == run_sequence) {
            run_length++;
            continue;
        }
        end_run();
        run_sequence = reads[i].tags.sequence;
        run_start = i;
        run_length = 1;
    }
    end_run();
    index.split_blocks += split ? 1 : 0;
}

block_kind read_block(dump_index &index, const unsigned char *block, size_t pages, uint32_t first_page,
                      std::vector<page_read> &reads)
{
    const dump_layout &l = index.layout;
    dump_figures &f = index.figures;
    if (marked_bad(l, block, pages))
        return block_kind::bad;
    reads.clear();
    for (size_t i = 0; i < pages; i++)
        reads.push_back(read_page(l, block + i * l.record()));
    if (reads[0].kind == page_kind::dead)
        return block_kind::dead;
    if (reads[0].kind == page_kind::checkpoint)
        return block_kind::checkpoint;
    if (index.past != nullptr)
        filter_block(*index.past, reads, block_sequence(reads));
    const uint32_t sequence = block_sequence(reads);
    note_split(index, reads);
    uint64_t valid = 0, erased = 0, foreign = 0, unused = 0;
    for (size_t i = 0; i < pages; i++) {
        const unsigned char *page = block + i * l.record();
        page_read &r = reads[i];
        const auto at = first_page + static_cast<uint32_t>(i);
        if (valid_kind(r.kind) && r.tags.sequence != sequence) {
            index.damage.push_back({at, page_damage::against_block, r.tags, sequence, 0});
            r.kind = page_kind::foreign;
        } else if (r.kind == page_kind::uncorrectable) {
            index.damage.push_back(
                {at, page_damage::uncorrectable, r.tags, sequence, object_beside(reads, i, sequence)});
        } else if (r.kind == page_kind::contradicted && r.tags.sequence == sequence) {
            index.damage.push_back({at, page_damage::contradicted, r.tags, sequence, 0});
        }
        f.corrected += r.corrected ? 1 : 0;
        switch (r.kind) {
        case page_kind::erased:
            erased++;
            break;
        case page_kind::torn:
            f.torn++;
            unused++;
            break;
        case page_kind::uncorrectable:
            f.uncorrectable++;
            unused++;
            break;
        case page_kind::contradicted:
        case page_kind::foreign:
        case page_kind::checkpoint:
        case page_kind::dead:
            foreign++;
            break;
        case page_kind::summary:
            f.summaries++;
            valid++;
            note_sequence(f, r.tags.sequence);
            break;
        case page_kind::header:
        case page_kind::data: {
            valid++;
            f.valid++;
            const page_age age{r.tags.sequence, first_page + static_cast<uint32_t>(i)};
            note_sequence(f, age.sequence);
            if (index.past != nullptr)
                note_page(*index.past, r, page, l.order, age.page);
            if (r.kind == page_kind::header)
                record_header(index, page, r.tags, age);
            else if (!record_chunk(index, r.tags, age))
                index.failed = true;
            break;
        }
        }
    }
    f.erased += erased;
    f.foreign_pages += foreign;
    if (valid > 0)
        return block_kind::data;
    // Where tags start the spare the marker byte is the sequence's low
    // byte, so only a block with no valid page shows the factory's mark.
    if (marker_offset(l) < 0 && l.spare > 0 && block[l.page] != 0xFF)
        return block_kind::bad;
    // Pages programmed without tags throughout: another partition's block.
    if (foreign > 0 || unused > 0)
        return block_kind::foreign;
    return block_kind::erased;
}

void count_block(dump_index &index, block_kind kind)
{
    dump_figures &f = index.figures;
    switch (kind) {
    case block_kind::data:
        f.blocks_data++;
        break;
    case block_kind::erased:
        f.blocks_erased++;
        break;
    case block_kind::bad:
        f.blocks_bad++;
        break;
    case block_kind::checkpoint:
        f.blocks_checkpoint++;
        break;
    case block_kind::dead:
        f.blocks_dead++;
        break;
    case block_kind::foreign:
        f.blocks_foreign++;
        break;
    }
}

// The sequence number the block's valid pages carry, where two or more
// carry it alike: one page alone may have had its tags changed.
uint32_t sure_sequence(block_kind kind, const std::vector<page_read> &reads)
{
    if (kind != block_kind::data)
        return 0;
    uint32_t sequence = 0;
    size_t alike = 0;
    for (const page_read &r : reads) {
        if (!valid_kind(r.kind))
            continue;
        if (alike == 0)
            sequence = r.tags.sequence;
        alike += r.tags.sequence == sequence ? 1 : 0;
    }
    return alike >= 2 ? sequence : 0;
}

bool read_fully(int fd, unsigned char *into, size_t want, uint64_t at, size_t &got)
{
    got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, into + got, want - got, static_cast<off_t>(at + got));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A read of many blocks fails where one of its pages does: they are read one
// at a time, and a page that cannot be read is noted and taken as erased
// flash, which holds nothing. The bytes read or so taken; fewer where the
// dump ends first.
size_t read_pages_alone(dump_index &index, int fd, unsigned char *into, size_t want, uint64_t at)
{
    const size_t record = index.layout.record();
    size_t done = 0;
    for (; want - done >= record; done += record) {
        size_t got = 0;
        if (read_fully(fd, into + done, record, at + done, got)) {
            if (got < record)
                break;
            continue;
        }
        const int error = errno;
        memset(into + done, 0xFF, record);
        std::vector<unreadable_range> &u = index.unreadable;
        if (u.empty() || u.back().to != at + done)
            u.push_back({at + done, at + done, 0, error});
        u.back().to += record;
        u.back().records++;
    }
    return done;
}

} // namespace

header_facts read_header_facts(const unsigned char *page, const packed_tags &t, byte_order order)
{
    auto word = [page, order](size_t offset) { return dump_word(page + offset, order); };
    header_facts f{};
    f.id = tags_object(t);
    f.parent = word(HDR_PARENT_ID);
    f.type = word(HDR_TYPE);
    const uint32_t high = word(HDR_FILE_SIZE_HIGH);
    f.size = f.type != OBJ_TYPE_FILE ? 0
             : high != 0xFFFFFFFFU   ? static_cast<uint64_t>(high) << 32 | word(HDR_FILE_SIZE)
                                     : word(HDR_FILE_SIZE);
    const uint32_t shrink_word = word(508);
    const bool shrink = (t.chunk_id & CHUNK_SHRINK) != 0 || (shrink_word != 0 && shrink_word != 0xFFFFFFFFU);
    f.gone = f.parent == UNLINKED_ID || f.parent == DELETED_ID;
    f.limits = shrink || f.gone;
    return f;
}

bool build_index(dump_index &index, int fd)
{
    const dump_layout &l = index.layout;
    const uint64_t pages = (index.end - index.start) / l.record();
    index.hash_key = fresh_hash_key();
    index.capacity_limit = static_cast<size_t>(pages + pages / 6 + 16);
    index.objects = static_cast<dump_object *>(calloc(OBJECT_ID_END, sizeof(dump_object)));
    if (index.objects == nullptr || !allocate_slots(index, std::min<size_t>(4096, index.capacity_limit))) {
        index.error = ENOMEM;
        return false;
    }
    const size_t block_bytes = l.block_pages * l.record();
    const size_t blocks_per_read = std::max<size_t>(1, (size_t{4} << 20) / block_bytes);
    std::vector<unsigned char> buffer(blocks_per_read * block_bytes);
    (void)posix_fadvise(fd, static_cast<off_t>(index.start), static_cast<off_t>(index.end - index.start),
                        POSIX_FADV_SEQUENTIAL);
    std::vector<page_read> reads;
    reads.reserve(l.block_pages);
    index.figures.pages = pages;
    index.cut_bytes = (index.end - index.start) % l.record();
    for (uint64_t at = index.start; at + l.record() <= index.end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), index.end - at));
        size_t got = 0;
        if (!read_fully(fd, buffer.data(), want, at, got))
            got = read_pages_alone(index, fd, buffer.data(), want, at);
        image_bytes_read += got;
        for (size_t b = 0; b < got; b += block_bytes) {
            const size_t pages_here = std::min(block_bytes, got - b) / l.record();
            if (pages_here == 0)
                break;
            const auto first_page = static_cast<uint32_t>((at + b - index.start) / l.record());
            if (index.past != nullptr)
                index.past->hidden = 0;
            const block_kind kind = read_block(index, buffer.data() + b, pages_here, first_page, reads);
            count_block(index, kind);
            // Where partitions lie is the dump's, whatever position it is read at.
            const uint32_t hidden = index.past != nullptr ? index.past->hidden : 0;
            index.blocks.push_back({at + b, hidden != 0 ? hidden : sure_sequence(kind, reads),
                                    hidden != 0 ? block_kind::data : kind, 0});
            index.summaries.push_back(summarise_block(kind, reads, pages_here, true));
            if (index.failed) {
                index.error = ENOMEM;
                return false;
            }
        }
        if (got < want)
            break;
        at += got;
    }
    return true;
}

void settle_chunks(dump_index &index)
{
    std::vector<limit_header> &limits = index.limits;
    std::sort(limits.begin(), limits.end(), older_limit);
    // Each entry takes the least size of the headers as new as it or newer:
    // what limits data older than it.
    for (size_t i = limits.size(); i-- > 1;) {
        if (limits[i - 1].object == limits[i].object)
            limits[i - 1].size = std::min(limits[i - 1].size, limits[i].size);
    }
    const uint64_t chunk_size = index.layout.chunk();
    size_t kept = 0;
    for (size_t i = 0; i < index.capacity; i++) {
        const dump_chunk c = index.chunks[i];
        if (c.packed == 0)
            continue;
        dump_object &o = index.objects[chunk_object(c)];
        const uint64_t start = (static_cast<uint64_t>(chunk_number(c)) - 1) * chunk_size;
        // A deleted file's data stands until its block is erased: up to the
        // size of its last header before the deletion, it can be recovered.
        if (o.parent == DELETED_ID || o.parent == UNLINKED_ID) {
            if (o.type == OBJ_TYPE_FILE && o.named.sequence != 0 && chunk_number(c) != 0 &&
                start < o.named_size)
                index.chunks[kept++] = c;
            continue;
        }
        uint64_t limit = UINT64_MAX;
        if (o.header.sequence != 0 && newer(o.header, c.age))
            limit = o.size;
        const limit_header probe{chunk_object(c), c.age, 0};
        auto later = std::upper_bound(limits.begin(), limits.end(), probe, older_limit);
        if (later != limits.end() && later->object == probe.object)
            limit = std::min(limit, later->size);
        if (chunk_number(c) == 0 || start >= limit)
            continue;
        if (o.header.sequence == 0 || newer(c.age, o.header))
            o.data_end = std::max(o.data_end, start + chunk_bytes(c));
        index.chunks[kept++] = c;
    }
    std::sort(index.chunks, index.chunks + kept,
              [](const dump_chunk &a, const dump_chunk &b) { return chunk_order(a) < chunk_order(b); });
    index.chunk_count = kept;
    for (size_t i = kept; i < index.capacity; i++)
        index.chunks[i].packed = 0;
}

size_t first_chunk_of(const dump_index &index, uint32_t object)
{
    const dump_chunk *begin = index.chunks;
    const dump_chunk *end = begin + index.chunk_count;
    const dump_chunk *at = std::lower_bound(
        begin, end, object, [](const dump_chunk &c, uint32_t id) { return chunk_object(c) < id; });
    return static_cast<size_t>(at - begin);
}

void free_index(dump_index &index)
{
    free(index.chunks);
    free(index.objects);
    index.chunks = nullptr;
    index.objects = nullptr;
    index.capacity = index.chunk_count = 0;
}
