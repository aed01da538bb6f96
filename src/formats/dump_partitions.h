// The partitions of a whole-chip dump: where one file system's blocks end
// and another's begin. A partition ends at another partition's block (one
// whose pages carry no tags), where the blocks take their tags in another
// layout, and where a block carries a sequence number that a block before it
// carries too: each file system numbers its own blocks, once each.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dump_index.h"
#include "formats/dump_layout.h"

struct dump_partition {
    uint64_t offset; // where it starts in the dump
    uint64_t length; // to where the next one starts, a foreign block, or the end
    uint64_t blocks; // file-system blocks in it
    dump_layout layout;
};

// The layout that request with the layout's page and spare size, tags,
// tags ECC and byte order asks for.
layout_request request_for(const dump_layout &l, layout_request request);

// Reads once more, under the others, the blocks of the index's pass that its
// layout found foreign or bad, and marks those one of them reads as its.
// True where a block that the index's layout reads is read by one of rivals
// too: the layouts cannot be told apart.
bool claim_blocks(int fd, dump_index &index, const std::vector<dump_layout> &others,
                  const std::vector<dump_layout> &rivals);

// The partitions of the blocks the pass saw, from the index's start to its
// end; with split false the whole of it as one.
std::vector<dump_partition> find_partitions(const dump_index &index, const std::vector<dump_layout> &others,
                                            bool split);
