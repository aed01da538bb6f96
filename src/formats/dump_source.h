// A device dump as a source of records in the image maker's form: its
// index and tree built once, then each live object's header (in
// little-endian words, its parent and size as the tree decided) and a
// file's chunks in order, read with pread, so that the core makes, lists
// and archives a dump as it does an image.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/image.h"
#include "formats/dump_index.h"
#include "formats/dump_layout.h"
#include "formats/dump_partitions.h"
#include "formats/dump_tree.h"

// Where a content record's data lies in the dump: the dump offset of its
// page's data and the bytes the page stores there (the rest of the chunk
// reads as zeros), or a record of zeros, which no page holds.
struct dump_place {
    uint64_t offset;
    uint32_t stored;
    bool zeros;
};

// A file handed to the source in place of the tree's objects: made at the
// root as name, from the header page at header, size bytes long, its
// content the chunks in dump_state::listed_chunks (object the file's id,
// sorted by chunk number); a chunk not among them reads as zeros.
struct listed_file {
    uint32_t id;
    page_age header;
    std::string name;
    uint64_t size;
};
struct dump_state;
// Gives the next file and its chunks: 1, 0 where none is left, -1 where the
// dump could not be read (errno set).
using next_listed_file = int (*)(dump_state &d, listed_file &out);

struct dump_state {
    int fd = -1; // the dump's own descriptor
    layout_found found;
    dump_index index;
    dump_past past; // what the caller asks of the past, and what the pass kept
    // Threads for the pass over the dump.
    unsigned jobs = 1;
    // The partitions from the offset on; the first is the one read.
    std::vector<dump_partition> partitions;
    dump_tree tree;
    geometry records{}; // of the records handed to the core
    // The records in hand, which stay in place until the next refill.
    std::vector<unsigned char> batch;
    size_t batch_records = 0, filled = 0, handed = 0;
    std::vector<bool> zeroed;    // each slot's data area holds zeros alone
    std::vector<uint64_t> zeros; // each slot's run of zeros (see record_source_ops)
    uint64_t zeros_in_hand = 0;
    size_t order_at = 0;     // the next object of tree.order
    uint32_t file = 0;       // the file whose chunks come next, or 0
    uint64_t file_size = 0;  // its size
    uint64_t next_chunk = 0; // its next chunk number
    uint64_t last_chunk = 0;
    size_t chunk_at = 0;     // its next chunk in the index
    bool recovering = false; // the deleted files, not the tree
    // Files a caller hands one at a time, in place of the tree.
    next_listed_file next_listed = nullptr;
    void *listed_context = nullptr;
    std::vector<dump_chunk> listed_chunks;
    // Where the chunks of the file in hand are looked up: the index's, or
    // the listed file's.
    const dump_chunk *source_chunks = nullptr;
    size_t source_count = 0;
    // The plan's pass: data pages are not read, each slot keeps where its
    // data lies instead (places).
    bool planning = false;
    std::vector<dump_place> places;
    // Files whose content had a hole while the index passed over pages it
    // could not read, which may have held what the hole stands for; in the
    // order the files came.
    std::vector<uint32_t> holed;
    // Pages of a file's content that could not be read when its content was,
    // though the index read them: given as zeros, each stretch with the file.
    struct unread_content {
        uint32_t file;
        unreadable_range range;
    };
    std::vector<unread_content> unread;
};

enum class dump_open : uint8_t {
    ok,
    not_found,          // no layout fits
    no_spare,           // headers at page boundaries, no tags anywhere
    ambiguous,          // more than one layout fits
    several_partitions, // more than one partition, and no offset given
    offset_past_end,    // the offset is not within the dump
    offset_not_on_page, // the offset falls inside a page (found.layout's)
    failed,             // no memory, or the dump could not be read (error)
};

// Finds the layout, reads the dump from offset (to offset + length where
// length is not 0, else to size) once and settles its tree. fd stays the
// caller's.
dump_open open_dump(dump_state &d, int fd, uint64_t size, const layout_request &request, uint64_t offset,
                    uint64_t length, bool offset_given, int &error);
// The header of an object in the tree as the dump holds it, its words as
// the image maker writes them (little-endian), its parent and a file's size
// as the tree decided, or lost+found as the tree makes it, into out (a
// record of the dump's, index.layout.record() bytes). It reads with pread
// alone and changes nothing in d, so threads may call it at once.
bool read_dump_header(const dump_state &d, uint32_t id, unsigned char *out);
// Makes the dump the record source, from its first record: the tree's
// objects, or with recovering the deleted files, each as a file ID.NAME at
// the root with its last size before the deletion. With planning, a pass
// that looks at tags and headers alone: content records carry their tags but
// not their data, which dump_place_of tells where to find.
void start_dump_records(record_reader &reader, dump_state &d, bool recovering = false, bool planning = false);
// Makes the dump the record source of the files next gives, each made at
// the root as it names it; context is kept in listed_context.
void start_listed_records(record_reader &reader, dump_state &d, next_listed_file next, void *context);
// Where the data of the record in hand lies from within on (a pointer into
// its data area), while the source plans.
dump_place dump_place_of(const dump_state &d, const unsigned char *within);
// The name a deleted file is recovered as: its id, a dot and its last name,
// escaped into one component of at most 255 bytes.
std::string recovered_name(const dump_state &d, uint32_t id);
// The same of a file's name field (HDR_NAME_SIZE bytes) read from the
// header page at, with the suffix kept whole after it.
std::string recovered_name_of(const dump_state &d, uint32_t id, page_age at, std::string_view suffix);
void close_dump(dump_state &d);
