/*
 * Reads a device dump block by block and builds an index of the newest copy of each chunk and the
 * newest header of each object. build_index sizes the tables, then passes each block through
 * read_block, count_block and summarise_block. Until settle_chunks runs, chunks is an
 * open-addressed hash table in which a packed value of 0 marks a free slot. settle_chunks then
 * drops obsolete chunks and turns the same array into a sorted list, which first_chunk_of
 * searches. So the order is build_index, settle_chunks, lookups, free_index, and nothing can be
 * recorded once the chunks are settled.
 */
#include "cli/dump_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <unistd.h>

#include "image.h"
#include "paths.h"

namespace
{

// __extension__ keeps pedantic builds quiet about a 128-bit type that ISO C++ lacks.
__extension__ typedef unsigned __int128 wide_product;

// Chunk number in the high 32 bits, object in the low ones. The object must fit in 18 bits,
// because key_of keeps no more than that when it reads the key back from a slot.
uint64_t chunk_key(uint32_t object, uint32_t chunk)
{
    return static_cast<uint64_t>(chunk) << 32 | object;
}

uint64_t key_of(const dump_chunk &c)
{
    // The mask drops bits 18 to 31, where record_chunk puts the byte count, so two copies of a
    // chunk with different lengths share one key.
    return c.packed & 0xFFFFFFFF0003FFFFULL;
}

// Objects first, then chunk numbers.
uint64_t chunk_order(const dump_chunk &c)
{
    return static_cast<uint64_t>(chunk_object(c)) << 32 | chunk_number(c);
}

// Sorts by object, then from the oldest header to the newest. settle_chunks relies on this order
// both for its backward pass and for its binary search.
bool older_limit(const limit_header &a, const limit_header &b)
{
    return a.object != b.object ? a.object < b.object : newer(b.age, a.age);
}

// Mixes the key with the index's own hash_key, so the slot order differs with that key. The result
// is below capacity, for which any size will do, not just a power of two.
size_t slot_of(const dump_index &index, uint64_t key)
{
    uint64_t h = key ^ index.hash_key;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    // The top 64 bits of h * capacity scale h to the range 0 to capacity - 1 without a division: h
    // = 2^63 with 4096 slots gives slot 2048.
    return static_cast<size_t>(static_cast<wide_product>(h) * index.capacity >> 64);
}

// Linear probing: returns the slot that holds the key, or the free slot where it belongs. The loop
// ends only at one of these, so an absent key needs at least one free slot in the table.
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

// Moves the table to a zeroed array of the new capacity. If memory runs out the old table stays in
// place, whole and usable. Pointers to slots taken before a successful call are dead after it.
bool allocate_slots(dump_index &index, size_t capacity)
{
    dump_chunk *old = index.chunks;
    const size_t old_capacity = index.capacity;
    auto *fresh = static_cast<dump_chunk *>(calloc(capacity, sizeof(dump_chunk)));
    if (fresh == nullptr)
        return false;
    // The new array and capacity must be in place before the loop, since find_slot works from
    // them. Entries are probed for again, not copied across, because a key's slot depends on the
    // capacity.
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
    // 20 and 17 stand for the load of 0.85 in whole numbers. With 4096 slots, 3481 chunks pass
    // (69620 <= 69632); the next one makes the table grow to 5120.
    if ((index.chunk_count + 1) * 20 <= index.capacity * 17)
        return true;
    size_t grown = index.capacity + index.capacity / 4;
    if (grown > index.capacity_limit)
        grown = index.capacity_limit;
    // At the limit the table can no longer grow, so it takes chunks above the usual load for as
    // long as a slot is free.
    if (grown <= index.capacity)
        return index.chunk_count < index.capacity;
    return allocate_slots(index, grown);
}

// Keeps the newest copy of a chunk, whatever order the copies come in. Returns false only when the
// table could not make room; an older copy is passed over and counts as success.
bool record_chunk(dump_index &index, const packed_tags &t, page_age age)
{
    const uint64_t key = chunk_key(t.object_id, t.chunk_id);
    dump_chunk *c = find_slot(index, key);
    if (c->packed == 0) {
        if (!room_for_one(index))
            return false;
        // room_for_one may have moved the table, so the slot found before it can point into freed
        // memory.
        c = find_slot(index, key);
        index.chunk_count++;
    } else if (!newer(age, c->age)) {
        return true;
    }
    // The byte count goes into bits 18 to 31, between object and chunk number: 2048 bytes add
    // 0x20000000.
    c->packed = key | static_cast<uint64_t>(t.byte_count) << 18;
    c->age = age;
    return true;
}

// Takes from a header what later steps need: a limit on older data, the last size before a
// deletion, and the object's newest state. The object id indexes objects directly, so it must be
// below OBJECT_ID_END.
void record_header(dump_index &index, const unsigned char *page, const packed_tags &t, page_age age)
{
    const byte_order order = index.layout.order;
    auto word = [page, order](size_t offset) { return dump_word(page + offset, order); };
    const uint32_t id = tags_object(t);
    const uint32_t parent = word(HDR_PARENT_ID);
    const uint32_t type = word(HDR_TYPE);
    const uint32_t high = word(HDR_FILE_SIZE_HIGH);
    // A high word of all ones means that no high half was written, so the low word is the whole
    // size. Otherwise the two are joined: high 1 and low 0 give 4 GiB.
    const uint64_t size = type != OBJ_TYPE_FILE ? 0
                          : high != 0xFFFFFFFFU ? static_cast<uint64_t>(high) << 32 | word(HDR_FILE_SIZE)
                                                : word(HDR_FILE_SIZE);
    const uint32_t shrink_word = word(508);
    const bool shrink = (t.chunk_id & CHUNK_SHRINK) != 0 || (shrink_word != 0 && shrink_word != 0xFFFFFFFFU);
    const bool gone = parent == UNLINKED_ID || parent == DELETED_ID;
    // Every such header is kept, even one older than the object's current header, since it still
    // cuts off the data written before it. A deletion cuts at 0.
    if (shrink || gone)
        index.limits.push_back({id, age, gone ? 0 : size});
    dump_object &o = index.objects[id];
    // named follows the newest header that is not a deletion. It is set before the early return
    // below, because a deletion seen first would otherwise hide the older header that still has
    // the size.
    if (!gone && (o.named.sequence == 0 || newer(age, o.named))) {
        o.named = age;
        o.named_size = size;
    }
    // objects starts zeroed, so a sequence of 0 means that no header has been seen yet.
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

// Widens the range of sequence numbers seen. A low of 0 stands for not set, so the first number
// always replaces it.
void note_sequence(dump_figures &f, uint32_t sequence)
{
    if (f.sequence_low == 0 || sequence < f.sequence_low)
        f.sequence_low = sequence;
    f.sequence_high = std::max(f.sequence_high, sequence);
}

// What count_block carries from one block to the next in order to tell where partitions begin.
struct pass_state {
    bool in_partition = false;
    bool foreign_since = false; // a foreign block since the partition's last block
    uint64_t after_foreign = 0; // the block after the last foreign one: where a partition would start
};

// True if a checked page has a marker byte other than 0xFF. A negative marker offset gives false;
// read_block then looks at the spare itself, after reading the pages.
bool marked_bad(const dump_layout &l, const unsigned char *block, size_t pages)
{
    const int marker = marker_offset(l);
    if (marker < 0)
        return false;
    // Most parts mark the first page; some vendors the second or the last.
    const size_t marked_pages[] = {0, 1, pages - 1};
    return std::any_of(std::begin(marked_pages), std::end(marked_pages), [&](size_t i) {
        // The bound matters for a block cut short by the end of the dump: with one page, index 1
        // would lie past it.
        return i < pages && block[i * l.record() + l.page + static_cast<size_t>(marker)] != 0xFF;
    });
}

bool valid_kind(page_kind k)
{
    return k == page_kind::header || k == page_kind::data || k == page_kind::summary;
}

// The sequence number most of the block's valid pages carry: every page of
// a block is written with the block's, so a page with another has tags a
// flipped bit changed.
uint32_t block_sequence(const std::vector<page_read> &reads)
{
    uint32_t candidate = 0;
    size_t lead = 0;
    for (const page_read &r : reads) {
        if (!valid_kind(r.kind))
            continue;
        // A majority vote in one pass: a match adds one to the lead, a mismatch takes one away,
        // and at 0 the next page becomes the candidate. Sequences 7, 7, 9, 7 give leads 1, 2, 1, 2
        // and the answer 7. The result is sure only if over half of the valid pages agree.
        if (lead == 0)
            candidate = r.tags.sequence;
        // Adding the largest size_t wraps round to subtract one. The lead cannot be 0 on a
        // mismatch, since at 0 the candidate was just set to this page.
        lead += r.tags.sequence == candidate ? 1 : static_cast<size_t>(-1);
    }
    return candidate;
}

// Sorts a block into its kind, adds its pages to the figures and, if indexing, records its headers
// and chunks. It works in two passes, because the block's sequence must be known before a single
// page can be trusted to carry it. Blocks that return before the second pass add nothing to the
// page figures.
block_kind read_block(dump_index &index, const unsigned char *block, size_t pages, uint32_t first_page,
                      bool indexing, std::vector<page_read> &reads)
{
    const dump_layout &l = index.layout;
    dump_figures &f = index.figures;
    if (marked_bad(l, block, pages))
        return block_kind::bad;
    reads.clear();
    for (size_t i = 0; i < pages; i++)
        reads.push_back(read_page(l, block + i * l.record()));
    // The first page alone settles these two kinds, and no page of such a block is indexed.
    if (reads[0].kind == page_kind::dead)
        return block_kind::dead;
    if (reads[0].kind == page_kind::checkpoint)
        return block_kind::checkpoint;
    const uint32_t sequence = block_sequence(reads);
    uint64_t valid = 0, erased = 0, foreign = 0, unused = 0;
    for (size_t i = 0; i < pages; i++) {
        const unsigned char *page = block + i * l.record();
        page_read &r = reads[i];
        // The kind is changed in reads itself, so summarise_block later sees the page as foreign
        // too.
        if (valid_kind(r.kind) && r.tags.sequence != sequence)
            r.kind = page_kind::foreign;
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
        case page_kind::foreign:
        case page_kind::checkpoint:
        case page_kind::dead:
            foreign++;
            break;
        // A summary makes the block a data block but is left out of f.valid, which counts headers
        // and data.
        case page_kind::summary:
            f.summaries++;
            valid++;
            note_sequence(f, r.tags.sequence);
            break;
        case page_kind::header:
        case page_kind::data: {
            valid++;
            f.valid++;
            // The age joins the block's sequence to the page's position in the pass, which tells
            // apart two copies within one block.
            const page_age age{r.tags.sequence, first_page + static_cast<uint32_t>(i)};
            note_sequence(f, age.sequence);
            // Without indexing the page still counts in the figures, but the chunk table and the
            // objects stay as they are.
            if (!indexing)
                break;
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
    // One valid page is enough to make it a data block, however many others are torn or foreign.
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

// Counts the block and follows the partitions. Data, checkpoint and dead blocks open or extend
// one; erased and bad blocks could belong to either side, so they leave the state alone.
void count_block(dump_index &index, pass_state &pass, block_kind kind, uint64_t next)
{
    dump_figures &f = index.figures;
    switch (kind) {
    case block_kind::data:
        f.blocks_data++;
        break;
    case block_kind::erased:
        f.blocks_erased++;
        return;
    case block_kind::bad:
        f.blocks_bad++;
        return;
    case block_kind::checkpoint:
        f.blocks_checkpoint++;
        break;
    case block_kind::dead:
        f.blocks_dead++;
        break;
    case block_kind::foreign:
        f.blocks_foreign++;
        pass.foreign_since = pass.in_partition;
        pass.after_foreign = next;
        return;
    }
    // A partition begins right after the last foreign block, not at its first data block. With
    // blocks of 0x20000 bytes in the order foreign, erased, data, it starts at 0x20000 with a
    // block count of 1.
    if (!pass.in_partition || pass.foreign_since)
        f.partitions.push_back({pass.after_foreign, 0});
    pass.in_partition = true;
    pass.foreign_since = false;
    f.partitions.back().blocks++;
}

// Fills the buffer despite short or interrupted reads. End of file is a success with got below
// want, so callers must compare the two; false leaves the reason in errno.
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

} // namespace

// Reads the range from start to end once, in order. On false, index.error holds the reason and
// what was allocated stays in the index for free_index.
bool build_index(dump_index &index, int fd)
{
    const dump_layout &l = index.layout;
    const uint64_t pages = (index.end - index.start) / l.record();
    index.hash_key = fresh_hash_key();
    // Above the number of pages, so even if each page held a different chunk some slots would stay
    // free and find_slot would end. 60000 pages give 70016 slots.
    index.capacity_limit = static_cast<size_t>(pages + pages / 6 + 16);
    index.objects = static_cast<dump_object *>(calloc(OBJECT_ID_END, sizeof(dump_object)));
    if (index.objects == nullptr || !allocate_slots(index, std::min<size_t>(4096, index.capacity_limit))) {
        index.error = ENOMEM;
        return false;
    }
    const size_t block_bytes = l.block_pages * l.record();
    // Whole blocks per read, so that none is split between two buffers: blocks of 135168 bytes
    // give 31 to a read of up to 4 MiB. A block above 4 MiB is read alone.
    const size_t blocks_per_read = std::max<size_t>(1, (size_t{4} << 20) / block_bytes);
    std::vector<unsigned char> buffer(blocks_per_read * block_bytes);
    (void)posix_fadvise(fd, static_cast<off_t>(index.start), static_cast<off_t>(index.end - index.start),
                        POSIX_FADV_SEQUENTIAL);
    pass_state pass;
    pass.after_foreign = index.start;
    std::vector<page_read> reads;
    reads.reserve(l.block_pages);
    index.figures.pages = pages;
    for (uint64_t at = index.start; at + l.record() <= index.end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), index.end - at));
        size_t got = 0;
        if (!read_fully(fd, buffer.data(), want, at, got)) {
            index.error = errno;
            return false;
        }
        image_bytes_read += got;
        for (size_t b = 0; b < got; b += block_bytes) {
            // The last block may be cut short. Its whole pages are used, and a rest smaller than
            // one record is passed over.
            const size_t pages_here = std::min(block_bytes, got - b) / l.record();
            if (pages_here == 0)
                break;
            const auto first_page = static_cast<uint32_t>((at + b - index.start) / l.record());
            const block_kind kind = read_block(index, buffer.data() + b, pages_here, first_page,
                                               index.figures.partitions.size() <= 1, reads);
            // count_block comes first because it may open a partition, and the last argument of
            // summarise_block is worked out from the new count.
            count_block(index, pass, kind, at + b + block_bytes);
            index.blocks.push_back(
                summarise_block(kind, reads, pages_here, index.figures.partitions.size() <= 1));
            if (index.failed) {
                index.error = ENOMEM;
                return false;
            }
        }
        // The dump ended before index.end. What was read stands, and the pass still succeeds.
        if (got < want)
            break;
        at += got;
    }
    return true;
}

// Weeds out chunks that a later header cut off or that a deletion made useless, and sorts the rest
// by object and chunk. Needs the whole pass done, since any later page could change a limit. The
// hash order is gone afterwards.
void settle_chunks(dump_index &index)
{
    std::vector<limit_header> &limits = index.limits;
    std::sort(limits.begin(), limits.end(), older_limit);
    // Each entry takes the least size of the headers as new as it or newer:
    // what limits data older than it.
    for (size_t i = limits.size(); i-- > 1;) {
        // Going from newest to oldest carries the smallest size back: sizes 100, 5000, 3000 become
        // 100, 3000, 3000. A chunk written between the first two headers is then limited to 3000,
        // though the file had grown to 5000 in between.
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
        // Chunks are numbered from 1: with 2048 bytes each, chunk 3 starts at 4096. For number 0
        // this wraps round, so both branches below test for 0 before they keep a chunk.
        const uint64_t start = (static_cast<uint64_t>(chunk_number(c)) - 1) * chunk_size;
        // A deleted file's data stands until its block is erased: up to the
        // size of its last header before the deletion, it can be recovered.
        if (o.parent == DELETED_ID || o.parent == UNLINKED_ID) {
            if (o.type == OBJ_TYPE_FILE && o.named.sequence != 0 && chunk_number(c) != 0 &&
                start < o.named_size)
                index.chunks[kept++] = c;
            continue;
        }
        // Two headers can limit a chunk: the object's current one, if newer than the chunk, and
        // the first shrink or deletion after it. The smaller size wins; with neither the chunk has
        // no limit.
        uint64_t limit = UINT64_MAX;
        if (o.header.sequence != 0 && newer(o.header, c.age))
            limit = o.size;
        const limit_header probe{chunk_object(c), c.age, 0};
        // Finds the first limit newer than the chunk. The search can run on into the next object's
        // entries, hence the check of the object.
        auto later = std::upper_bound(limits.begin(), limits.end(), probe, older_limit);
        if (later != limits.end() && later->object == probe.object)
            limit = std::min(limit, later->size);
        // A chunk that starts before the limit is kept whole. At a limit of 5000 the chunk
        // starting at 4096 stays and the one at 6144 goes.
        if (chunk_number(c) == 0 || start >= limit)
            continue;
        // Data newer than the last header is not covered by the header's size, so data_end records
        // how far it reaches: chunk 3 with 100 bytes gives 4196.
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

// Binary search over the sorted list, so settle_chunks must have run. An object without chunks
// gets the position where they would be, which may be another object's chunk or chunk_count;
// callers must check before reading.
size_t first_chunk_of(const dump_index &index, uint32_t object)
{
    const dump_chunk *begin = index.chunks;
    const dump_chunk *end = begin + index.chunk_count;
    const dump_chunk *at = std::lower_bound(
        begin, end, object, [](const dump_chunk &c, uint32_t id) { return chunk_object(c) < id; });
    return static_cast<size_t>(at - begin);
}

// Frees the two calloc'd tables and clears their pointers, so a second call does no harm. Figures,
// limits and block summaries stay.
void free_index(dump_index &index)
{
    free(index.chunks);
    free(index.objects);
    index.chunks = nullptr;
    index.objects = nullptr;
    index.capacity = index.chunk_count = 0;
}
