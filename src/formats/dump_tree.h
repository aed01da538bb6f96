// The tree the file system would mount from a dump's index: deleted and
// unlinked objects out, shadowed ones out, objects without a directory to
// stand in placed in lost+found, loops of parents broken there.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dump_index.h"

// An object the tree placed in lost+found, and the parent it named.
struct placed_object {
    uint32_t id;
    uint32_t parent;
};

struct dump_tree {
    // Objects in the order they are made: parents before what they hold,
    // LOST_FOUND_ID where lost+found is made, hard links last.
    std::vector<uint32_t> order;
    std::vector<placed_object> orphans; // no parent, or one that is no directory
    std::vector<placed_object> loops;   // moved to break a loop of parents
    // Deleted and unlinked files whose last name still stands on the flash.
    std::vector<uint32_t> recoverable;
    // Deleted and unlinked files whose last name stands but whose data was
    // erased already.
    std::vector<uint32_t> unrecoverable;
};

// Decides the tree and sets each object's parent and file size as it will
// be made; counts into index.figures.
void build_tree(dump_index &index, dump_tree &tree);
