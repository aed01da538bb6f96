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

// Reads the block's pages (pages of them, the first first_page from the
// partition's start) into reads and takes them into the index: what the
// block is, its damage, its chunks and headers.
block_kind read_block(dump_index &index, const unsigned char *block, size_t pages, uint32_t first_page,
                      std::vector<page_read> &reads);
void count_block(dump_index &index, block_kind kind);
// The sequence number the block's valid pages carry, where two or more
// carry it alike: one page alone may have had its tags changed.
uint32_t sure_sequence(block_kind kind, const std::vector<page_read> &reads);
