// What each erase block of a device dump holds, one summary per block in
// dump order: its kind, its sequence number and how many of its pages are
// live, obsolete and erased. The pass fills the summaries of the dump as it
// stands; the block map is drawn from them alone, so that any reading that
// fills them (the dump as it stood at an earlier write, say) draws the same
// way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "formats/dump_layout.h"

// What the pass takes a block for.
enum class block_kind : uint8_t { data, erased, bad, checkpoint, dead, foreign };

// A block's kind as the map tells it: the pass's, with a data block of no
// header or data page and a block of unreadable pages told apart.
enum class block_use : uint8_t {
    data,         // headers and data
    summary_only, // valid pages, but only a block summary
    erased,
    bad,
    dead, // retired by the file system
    checkpoint,
    outside,    // another partition's, or no file system's
    unreadable, // pages whose tags are torn or beyond their ECC, no others
};

struct block_summary {
    block_use use = block_use::erased;
    uint32_t sequence = 0; // 0 where the block carries none
    uint32_t pages = 0;    // in the dump (the last block may be cut short)
    uint32_t written = 0;  // header and data pages
    uint32_t live = 0;     // of those, the tree's current ones
    uint32_t erased = 0;
    uint32_t obsolete() const { return written - live; }
};

// The summary of one block from what the pass read of it: kind, and the
// reads of its pages (not looked at for a bad block); in_partition false
// for a block past the partition that the pass indexes.
block_summary summarise_block(block_kind kind, const std::vector<page_read> &reads, size_t pages,
                              bool in_partition);

// "data", "summary_only", "erased", ... as --info --json names them.
const char *block_use_key(block_use use);

struct dump_index;
struct dump_tree;
// Counts into each summary the pages of the tree's objects it holds: each
// object's current header and the chunks within its file's size, as the
// pass's figures count them live.
void count_live_pages(const dump_index &index, const dump_tree &tree, std::vector<block_summary> &blocks);
