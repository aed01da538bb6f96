// A dump's past: every write of the file system stands at a position, its
// block's sequence number and its page in the block, and the pages stay
// until garbage collection erases their block. The one pass over the dump
// may keep a small record of every page (for --history), and may take no
// page written after a position (for --as-of), so that the newest state it
// builds is the dump's state at that position.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "formats/dump_layout.h"

// The file system numbers its first block so, and each block it starts
// writing the next one.
constexpr uint32_t FIRST_SEQUENCE = 0x1000;

// A write's place in the order of writes: the block's sequence number, then
// the page's index in its block.
struct dump_position {
    uint32_t sequence;
    uint32_t page;
};
inline bool later_than(dump_position a, dump_position b)
{
    return a.sequence != b.sequence ? a.sequence > b.sequence : a.page > b.page;
}

// One valid header or data page, in 20 bytes: page counts from the
// partition's start; chunk 0 for a header, whose mtime is kept.
struct history_page {
    uint32_t sequence;
    uint32_t page;
    uint32_t object;
    uint32_t chunk;
    uint32_t mtime;
};

// An object of the state at the position whose pages of that time may
// stand only in blocks erased since.
struct erased_object {
    uint32_t id;
    bool header;     // its header then: the one shown is older
    bool headless;   // no header of it stands by then: its chunks alone do
    bool unseen;     // nothing of it stands by then, a later copy shows it was
    uint32_t named;  // unseen: the page of that later header
    uint64_t chunks; // its size then, in chunks
    uint64_t lost;   // of them, those whose page then may have been erased
};

struct dump_past {
    bool filtered = false; // pages after as_of pass as erased flash
    dump_position as_of{};
    bool as_of_met = false;        // a valid page stands at as_of
    dump_position first{}, last{}; // of the valid pages, sequence 0: none
    bool recording = false;        // pages kept, for --history
    std::vector<history_page> pages;
    // Each data block's sequence number, taken before the filter: the
    // numbers between that no block carries are blocks erased since.
    std::vector<uint32_t> sequences;
    // The header and data pages after as_of, which the filter took: where a
    // page of that time was erased, they may show what it held.
    std::vector<history_page> after;
    uint64_t erased_blocks = 0; // written by as_of, erased since
    // Pages of that time in doubt that a later copy of the same bytes, or
    // the absence of any later write, showed to stand still.
    uint64_t settled = 0;
    std::vector<erased_object> incomplete;
    // The latest time a header standing by as_of carries, 0 where none: a
    // header written after as_of for an object made then carries one no
    // earlier, so a later header with an earlier time is a copy.
    uint32_t latest_time = 0;
    bool nothing_stands = false; // every write by as_of has been erased since
    uint64_t doubted = 0;        // objects told as erased in part since as_of
    uint32_t hidden = 0;         // the last block's sequence, where the filter took pages of it
};

// "0x1004:7".
std::string position_text(dump_position p);
// Reads "SEQ:PAGE" (SEQ hexadecimal, 0x optional; PAGE decimal); false for
// anything else.
bool parse_position(const char *text, dump_position &out);
// Reads Unix seconds, or "YYYY-MM-DD[ HH:MM[:SS]]" in UTC; false for
// anything else.
bool parse_moment(const char *text, int64_t &out);

// Readies past for a pass over a partition of so many pages: what an
// earlier pass kept goes, what was asked stays.
void start_past(dump_past &past, uint64_t pages);
// Called by the pass on each block's pages once read, before it takes them:
// with a filter, the pages written after the position become erased.
// first_page: the block's first page, from the partition's start. Whether
// a page of the block's own number stands by then: the block was that block
// then, and a page of a later number in it is against it, as it is now.
bool filter_block(dump_past &past, std::vector<page_read> &reads, uint32_t block_sequence,
                  uint32_t first_page);
// Called by the pass on each valid header or data page it takes.
void note_page(dump_past &past, const page_read &r, const unsigned char *data, byte_order order,
               uint32_t page);

// Blocks that carried sequence numbers from the file system's first up to
// and including high, and no longer stand, counted in (low, high]; sorted
// holds the numbers that stand, sorted and each once.
uint64_t erased_between(const std::vector<uint32_t> &sorted, uint32_t low, uint32_t high);
