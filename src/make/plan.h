// The first pass of a run that makes the tree on several threads: the image
// read with creation off, as the listing reads it, into one place per header
// in image order, what would become of it in an empty destination, and
// where a file's content lies in the image file. It tells whether the tree
// can be made out of image order at all: only where every name is written
// once, so that what is made meets only what stood in the destination.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "make/metadata.h"
#include "run/run.h"

// Stretches of the image file that hold part of a file's content: count
// stretches of length bytes each, the first at offset and each next one
// plan.stride bytes on (the records of an image: one piece for a whole run
// of full records). The pieces of one file follow each other in the file's
// order, wherever they lie: a device dump's chunks need not lie in page
// order. A piece of zeros (offset ZEROS or ZEROS_AFTER_PAGE) lies nowhere and
// stands for length times count bytes of zeros.
struct content_piece_at {
    uint64_t offset;
    uint32_t length;
    uint32_t count;
};
// A run of zeros that no page holds (a hole in a dump's file), or a record
// of zeros alone: a hole where the run makes holes.
constexpr uint64_t ZEROS = UINT64_MAX;
// The rest of a chunk past the bytes its page stores, read as zeros: a hole
// only where the stored bytes before it became one, as the sequential copy
// takes the whole record at once.
constexpr uint64_t ZEROS_AFTER_PAGE = UINT64_MAX - 1;
inline bool zeros_piece(const content_piece_at &piece)
{
    return piece.offset >= ZEROS_AFTER_PAGE;
}
inline uint64_t piece_bytes(const content_piece_at &piece)
{
    return uint64_t{piece.length} * piece.count;
}

enum class planned_kind : uint8_t { told, directory, file, symlink, special, hard_link };

struct planned_object {
    path_entry *entry = nullptr;  // held; nullptr where only told
    path_entry *target = nullptr; // a hard link's target, held
    // Where the header's record lies in the image file; in a device dump, the
    // object id, which the dump source reads the header by.
    uint64_t header_offset = 0;
    uint32_t first_piece = 0; // a file's content: pieces[first_piece, +piece_count);
                              // a directory's figures: directories[first_piece]
    uint32_t piece_count = 0;
    uint32_t line = 0; // told: told[line], why it is passed over
    planned_kind kind = planned_kind::told;
    outcome result = outcome::made; // told: what became of it
    bool usable = false;            // of a known type with a usable name
    // A directory made but not told: it leads to the members taken.
    bool leading = false;
};

// What a directory's header gives it, so that it can be made without its
// header being read again.
struct planned_directory {
    uint32_t mode; // as the header holds it
    object_meta meta;
};

// What a message about an object passed over needs of its header, kept in
// place of the message itself: a path is formatted only when it is told,
// so that a deep chain of such objects holds no path per object.
struct planned_told {
    path_entry *parent = nullptr; // held; where the entry is nullptr
    int error = 0;
    uint32_t type = 0;
    uint32_t parent_id = 0;
    uint32_t equiv_id = 0;
    uint32_t name_at = 0; // where no entry was recorded: names[name_at, +name_length)
    uint16_t name_length = 0;
};

struct plan {
    std::vector<planned_object> objects; // one per header, in image order
    std::vector<planned_directory> directories;
    std::vector<content_piece_at> pieces;
    uint64_t stride = 0; // an image's record, or a dump's page and spare
    std::vector<planned_told> told;
    std::string names; // the names of objects told that have no entry
    // Where the result depends on image order: a name written twice, an
    // object passed over for what stands in a destination that is not
    // empty, a directory that only leads to members and is not made,
    // content not as its header says, memory that ran out.
    bool in_order = false;
    // Set before the plan is made: nothing stands in the destination, so that
    // what an object's creation meets is what the simulated tree holds.
    bool empty_destination = true;
    size_t bound = 0; // names the simulated tree held after the last header
};

// Reads the image through to its end into p.
void make_plan(run_state &run, plan &p);

// The report a told object's message is made from, with h to hold the
// header fields the message takes.
header_report told_report(const plan &p, const planned_object &o, object_header &h);

// Gives up the entries the plan holds.
void release_plan(plan &p);
