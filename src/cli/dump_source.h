// A device dump as a source of records in the image maker's form: its
// index and tree built once, then each live object's header (in
// little-endian words, its parent and size as the tree decided) and a
// file's chunks in order, read with pread, so that the core makes, lists
// and archives a dump as it does an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/dump_index.h"
#include "cli/dump_layout.h"
#include "cli/dump_tree.h"
#include "image.h"

struct dump_state {
    int fd = -1; // the dump's own descriptor
    layout_found found;
    dump_index index;
    dump_tree tree;
    geometry records{}; // of the records handed to the core
    // The records in hand, which stay in place until the next refill.
    std::vector<unsigned char> batch;
    size_t batch_records = 0, filled = 0, handed = 0;
    std::vector<bool> zeroed;    // each slot's data area holds zeros alone
    std::vector<uint64_t> zeros; // each slot's run of zeros (see in_place_source)
    uint64_t zeros_in_hand = 0;
    size_t order_at = 0;     // the next object of tree.order
    uint32_t file = 0;       // the file whose chunks come next, or 0
    uint64_t file_size = 0;  // its size
    uint64_t next_chunk = 0; // its next chunk number
    uint64_t last_chunk = 0;
    size_t chunk_at = 0;     // its next chunk in the index
    bool recovering = false; // the deleted files, not the tree
};

enum class dump_open : uint8_t {
    ok,
    not_found,          // no layout fits
    no_spare,           // headers at page boundaries, no tags anywhere
    ambiguous,          // more than one layout fits
    several_partitions, // more than one partition, and no offset given
    failed,             // no memory, or the dump could not be read (error)
};

// Finds the layout, reads the dump from offset (to offset + length where
// length is not 0, else to size) once and settles its tree. fd stays the
// caller's.
dump_open open_dump(dump_state &d, int fd, uint64_t size, const layout_request &request, uint64_t offset,
                    uint64_t length, bool offset_given, int &error);
// The header of an object as the dump holds it, its words as the image
// maker writes them (little-endian), into out (the record's data area).
bool read_dump_header(dump_state &d, uint32_t id, unsigned char *out);
// Makes the dump the record source, from its first record: the tree's
// objects, or with recovering the deleted files, each as a file ID.NAME at
// the root with its last size before the deletion.
void start_dump_records(dump_state &d, bool recovering = false);
// The name a deleted file is recovered as: its id, a dot and its last name,
// escaped into one component of at most 255 bytes.
std::string recovered_name(dump_state &d, uint32_t id);
void close_dump(dump_state &d);
