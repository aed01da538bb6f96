// Every version of a dump's files that still stands: each header of a file
// that neither deletes nor unlinks it, with the content the file had right
// after that header was written, as --as-of reads the dump at that header's
// position: for each chunk the newest page written by then, cut where a
// header written since limits the file, within the size the header gives.
// Garbage collection may have erased a page a version needs; where a block
// written between a chunk's page and the header is gone, the chunk may have
// been written again there, and is taken as lost rather than shown older.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "formats/dump_history.h"
#include "formats/dump_index.h"
#include "formats/dump_source.h"

struct file_version {
    uint32_t id;
    page_age header; // page from the partition's start
    uint64_t size;
    uint64_t chunks;  // that the size holds
    uint64_t lost;    // of them, erased since or not to be told from older ones
    std::string name; // ID.NAME@SEQ:PAGE, one component
};

// The walk over the pages the pass kept, object by object, in the order
// they were written.
struct version_walk {
    std::vector<history_page> pages;       // by object, then position
    std::vector<uint32_t> standing;        // the sequence numbers of the blocks that stand, sorted
    size_t at = 0;                         // the next page
    uint32_t object = 0;                   // whose pages are walked
    std::map<uint32_t, dump_chunk> newest; // by chunk number, the object's newest page so far
    // The least size a header that limits the object's data gave since the
    // last erased block between its pages (UINT64_MAX: none): no chunk
    // from there on was written after it unseen, so one without a page is
    // a hole.
    uint64_t cut_size = UINT64_MAX;
    uint32_t last_sequence = 0;           // of the object's page before
    file_version current{};               // the one handed out last
    std::vector<file_version> incomplete; // of those handed out, each that lost chunks
    // Pages the pass took that could not be read again as they were, and
    // the last error (0: the page read otherwise).
    uint64_t unread = 0;
    int unread_error = 0;
};

// Takes the pages that the pass kept (dump_past recording), leaving none in d.
void start_versions(version_walk &w, dump_state &d);
// The next version: 1 (its chunks in chunks, sorted by chunk number, the
// lost left out), 0 at the end. A page that cannot be read again is counted
// and passed by, what it held taken as lost.
int next_version(version_walk &w, const dump_state &d, std::vector<dump_chunk> &chunks);
// The source's hook: the versions of the walk in d.listed_context.
int next_listed_version(dump_state &d, listed_file &out);
