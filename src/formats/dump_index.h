// The one pass over a device dump: every page's tags read once, front to
// back, and for each (object, chunk) the newest page kept, for each object
// its newest header; what the pass passed over is counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/image.h"
#include "formats/dump_blocks.h"
#include "formats/dump_history.h"
#include "formats/dump_layout.h"

// A page's age: a later block sequence is newer, and within a block a later
// page. Page indices count from the partition's start, so a later page of
// the same block has the larger index wherever the block lies.
struct page_age {
    uint32_t sequence;
    uint32_t page;
};
inline bool newer(page_age a, page_age b)
{
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.page > b.page;
}

// One data chunk's newest page, in 16 bytes: the object id (18 bits) and
// byte count (14 bits) share a word with the chunk id; 0 there: a free slot.
struct dump_chunk {
    uint64_t packed;
    page_age age;
};
constexpr size_t MAX_DUMP_CHUNK = 16383;
inline uint32_t chunk_object(const dump_chunk &c)
{
    return static_cast<uint32_t>(c.packed & 0x3FFFF);
}
inline uint32_t chunk_bytes(const dump_chunk &c)
{
    return static_cast<uint32_t>(c.packed >> 18 & 0x3FFF);
}
inline uint32_t chunk_number(const dump_chunk &c)
{
    return static_cast<uint32_t>(c.packed >> 32);
}

// An object as its newest header and the tree see it; all zeros before
// its first page is met.
struct dump_object {
    page_age header; // sequence 0: no header met
    uint32_t parent;
    uint32_t equiv;   // a hard link's target
    uint32_t shadows; // the object the newest header replaces, or 0
    uint32_t first_child;
    uint32_t next_sibling;
    uint8_t type;
    uint8_t state;     // the tree's
    uint64_t size;     // the newest header's file size
    uint64_t data_end; // end of data newer than the newest header
    // The newest header that neither deletes nor unlinks the object: its
    // last name and size, for recovery.
    page_age named;
    uint64_t named_size;
};

// A header that limits older data: the shrink flag, or a deletion.
struct limit_header {
    uint32_t object;
    page_age age;
    uint64_t size;
};

// A block as the pass saw it, for finding where partitions begin.
struct seen_block {
    uint64_t offset;
    // The sequence number two or more of its pages carry alike, else 0.
    uint32_t sequence;
    block_kind kind;
    // Which layout reads it: 0 the index's, n the nth other one tried.
    uint8_t layout;
};

struct dump_figures {
    uint64_t pages = 0, valid = 0, live = 0, obsolete = 0, erased = 0, torn = 0;
    uint64_t corrected = 0, uncorrectable = 0, foreign_pages = 0, summaries = 0;
    uint64_t blocks_data = 0, blocks_erased = 0, blocks_bad = 0, blocks_checkpoint = 0, blocks_dead = 0,
             blocks_foreign = 0;
    uint32_t sequence_low = 0, sequence_high = 0;
    uint64_t by_type[6] = {}; // objects in the tree, by header type (0: unknown)
    uint64_t deleted = 0, unlinked = 0, shadowed = 0, holes = 0, orphans = 0, loops = 0, recoverable = 0;
};

// A page whose tags the pass could not take as they stand: what the tags
// read as, for telling which object it may have held.
enum class page_damage : uint8_t {
    uncorrectable, // tags ECC cannot mend its tags
    against_block, // its sequence number is not its block's
    contradicted,  // a header whose data area contradicts its tags
};
struct damaged_page {
    uint32_t page; // from the partition's start
    page_damage why;
    packed_tags tags;        // as read, perhaps wrong
    uint32_t block_sequence; // the sequence most of its block's pages carry
    // The object whose data the pages beside it in the block hold, or 0:
    // a file's chunks are written one after another.
    uint32_t beside;
};

struct dump_index {
    dump_layout layout;
    uint64_t start = 0; // the partition's offset in the dump
    uint64_t end = 0;
    // Open addressing, linear probing; after settle_chunks, the live chunks
    // sorted by (object, chunk) from the front, chunk_count of them.
    dump_chunk *chunks = nullptr;
    size_t capacity = 0;
    size_t chunk_count = 0;
    size_t capacity_limit = 0; // no more slots than the dump has pages
    uint64_t hash_key = 0;
    dump_object *objects = nullptr; // OBJECT_ID_END of them
    std::vector<limit_header> limits;
    std::vector<seen_block> blocks; // every block of the pass, in dump order
    // Each block's summary for the map, in dump order.
    std::vector<block_summary> summaries;
    dump_figures figures;
    bool failed = false; // no memory, or the dump could not be read
    int error = 0;
    // Stretches of pages that could not be read, in dump order: taken as
    // erased flash, so that what they held is passed over.
    std::vector<unreadable_range> unreadable;
    std::vector<damaged_page> damage;
    uint64_t cut_bytes = 0;  // of a last page the dump holds only in part
    uint64_t bytes_read = 0; // of the dump by the pass, for the progress line
    // Blocks in which a run of pages of one sequence number follows a run
    // of another: the block size is wrong. fitting_block_pages: the largest
    // power of two at which every such change falls on a block boundary.
    uint64_t split_blocks = 0;
    uint32_t fitting_block_pages = 0;
    dump_past *past = nullptr; // the pages kept, and the position read at
    // Threads that read and decode the dump's blocks for the pass; the
    // index is the same whatever their number.
    unsigned jobs = 1;
};

// What a header page tells of its object, as the pass takes it: a header
// limits the object's older data where it carries the shrink flag or
// deletes or unlinks the object (its size then counts as 0).
struct header_facts {
    uint32_t id;
    uint32_t type;
    uint32_t parent;
    uint64_t size; // a file's, else 0
    bool limits;
    bool gone; // deleted or unlinked
};
header_facts read_header_facts(const unsigned char *page, const packed_tags &t, byte_order order);

// Reads the dump from start to end on fd once and indexes it; false (with
// index.error) where memory or a read failed.
bool build_index(dump_index &index, int fd);
// Drops the chunks that truncation made stale and sorts the live ones;
// sets each object's data_end.
void settle_chunks(dump_index &index);
// The first of the object's sorted chunks (chunk_count where none).
size_t first_chunk_of(const dump_index &index, uint32_t object);
void free_index(dump_index &index);
