// What the pass over a device dump does with each block it reads, and where
// it keeps what it found: shared by the pass and the files that serve it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/dump_blocks.h"
#include "formats/dump_index.h"
#include "formats/dump_layout.h"

// The chunk slots, emptied and made room for so many chunks; false where
// memory ran out.
bool allocate_slots(dump_index &index, size_t capacity);
// Keeps the data page as its chunk's newest where it is; false where no
// slot could be found for a new chunk.
bool record_chunk(dump_index &index, const packed_tags &t, page_age age);
// Takes the header page at age into its object and the limits.
void record_header(dump_index &index, const unsigned char *page, const packed_tags &t, page_age age);

// The chunks keep leaves in the slots, shares of them sifted at once on the
// index's jobs (keep moves the ones it leaves to the front of its slots from
// from to to and counts them, reading the rest of the index alone); then
// joined at the front of the slots in slot order. How many are left.
size_t sift_slots(dump_index &index, size_t (*keep)(dump_index &index, size_t from, size_t to));
// Sorts the first count chunks by object, then chunk number, on the index's
// jobs.
void sort_chunks(const dump_index &index, size_t count);

// Reads each of the block's pages into reads, on its own: false (reads
// left as they were) where the block is marked bad. What a page holds
// depends on the page alone, so blocks are read so on any thread.
bool decode_block(const dump_layout &l, const unsigned char *block, size_t pages,
                  std::vector<page_read> &reads);
// Takes the block's pages as read (pages of them, the first first_page from
// the partition's start, not marked bad, sequence_as_read the sequence
// number most of them carry) into the index: what the block is, its damage,
// its chunks and headers. Blocks are taken in dump order, the order in
// which the damage is told and the past kept.
block_kind take_block(dump_index &index, const unsigned char *block, size_t pages, uint32_t first_page,
                      std::vector<page_read> &reads, uint32_t sequence_as_read);

// One read of the dump: each of its blocks as decode_block read it, with
// the sequence number most of its pages carry.
struct decoded_block {
    bool marked_bad = false;
    uint32_t sequence = 0;
    std::vector<page_read> reads;
};
// Decodes the blocks of got bytes of the dump that start on a block.
void decode_read(const dump_layout &l, const unsigned char *bytes, size_t got,
                 std::vector<decoded_block> &blocks);
// Takes the decoded blocks of got bytes read at offset at into the index,
// in dump order, each with its kind, sequence and summary; false (with
// index.error) where memory ran out.
bool take_read(dump_index &index, const unsigned char *bytes, size_t got, uint64_t at,
               std::vector<decoded_block> &blocks);

// Reads want bytes at at into into: where the read fails, a page at a time,
// each page that cannot be read noted in unreadable (joined to the last
// stretch where it follows it) and taken as erased flash. The bytes read or
// so taken; fewer where the dump ends first.
size_t read_dump_bytes(const dump_layout &l, int fd, unsigned char *into, size_t want, uint64_t at,
                       std::vector<unreadable_range> &unreadable);

// The pass on jobs threads, each reading and decoding its share of the
// dump's reads, each read's blocks taken into the index on the calling
// thread in dump order, so that the index is the one the calling thread
// alone builds. not_started where no thread could be had, nothing taken.
enum class threaded_pass : uint8_t { done, failed, not_started };
threaded_pass read_on_threads(dump_index &index, int fd, unsigned jobs);
