// A device dump's layout: page and spare size, where the tags sit, their
// byte order and ECC, and the pages per erase block, found by how many pages
// of the dump read as valid tags under each candidate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/dump_tags.h"

struct dump_layout {
    size_t page = 0;  // data area of a page
    size_t spare = 0; // spare area after it in the dump; 0 when the dump has none
    tags_placement tags;
    byte_order order = byte_order::little;
    uint32_t block_pages = 0;
    size_t record() const { return page + spare; }
    // Data bytes of a chunk: inband tags take the page's last 16.
    size_t chunk() const { return tags.inband ? page - 16 : page; }
};

// Where the bad-block marker stands in the spare of a block's first page, or
// -1 where the layout has none (no spare, or tags from offset 0).
int marker_offset(const dump_layout &l);

enum class page_kind : uint8_t {
    erased,        // all ones
    torn,          // tags unused, data partly programmed
    uncorrectable, // tags ECC cannot mend the tags
    foreign,       // tags that no file-system page carries
    contradicted,  // a header whose data area contradicts its tags' type or parent
    checkpoint,    // the file system's saved state
    dead,          // the file system retired the block
    summary,       // a block summary
    header,        // an object header
    data,          // a data chunk
};

struct page_read {
    page_kind kind;
    packed_tags tags;
    bool corrected; // the tags ECC mended one bit
};

// What the page (its data area, then its spare) holds under the layout.
page_read read_page(const dump_layout &l, const unsigned char *page);

// What the user named; unset fields are found.
struct layout_request {
    size_t page = 0, spare = 0; // -g
    bool spare_given = false;
    int tags_offset = -1; // 0 or 2
    bool inband = false;
    std::vector<spare_range> ranges;
    int ecc = -1;   // 0 no, 1 yes
    int order = -1; // 0 little, 1 big
    uint32_t block_pages = 0;
};

struct layout_score {
    dump_layout layout;
    uint64_t valid = 0;          // header and data pages
    uint64_t contradictions = 0; // foreign and uncorrectable pages
    uint64_t headers = 0;
    uint64_t maker_headers = 0; // marked as the image maker marks them: chunk 0, byte count 0xFFFF
};

struct layout_found {
    bool found = false;
    dump_layout layout;
    std::string how;                          // "found: 1843 of 2000 pages read as valid tags", "given", ...
    std::vector<std::string> fitting;         // names of every layout that fits, when more than one
    std::vector<dump_layout> fitting_layouts; // the same layouts
    // The other layouts of the best one's page and spare size, best first:
    // how other partitions of the dump may keep their tags.
    std::vector<dump_layout> others;
    bool block_pages_found = false;
    // The headers are marked as the image maker marks them: an image of its
    // layout that its own reading refused, which is no dump.
    bool image_maker = false;
    // Under the layout found: pages that read as valid tags, that contradict
    // it (layout_score), and all that were looked at.
    uint64_t valid_pages = 0, contradicting_pages = 0, pages_looked_at = 0;
};

// "2048+64, tags at spare 2 with tags ECC, little-endian".
std::string layout_name(const dump_layout &l);
// The options that name the layout: "--geometry=2048+64", "--tags=2",
// "--tags-ecc=yes", "--byte-order=le".
std::vector<std::string> layout_options(const dump_layout &l);

// Scores one candidate on the whole records of bytes.
layout_score score_layout(const dump_layout &l, const unsigned char *bytes, size_t size);

// Groups of 64, 128 and 256 pages whose two halves hold valid pages of one
// sequence number (same) or of two (differ): a block of N pages has its
// halves agree at N and disagree with its neighbour's at 2N.
struct block_runs {
    uint64_t same[3] = {};
    uint64_t differ[3] = {};
};
// Counts the runs in the records of bytes, which start on a boundary of 256
// pages.
void count_block_runs(const dump_layout &l, const unsigned char *bytes, size_t size, block_runs &runs);
// The largest block size the runs show, or 0 where they show none.
uint32_t block_pages_from(const block_runs &runs);

// Finds the layout on the dump's bytes from offset to end on fd (a file
// pread can read), reading at most a few samples of it, scoring the
// candidates on jobs threads.
layout_found find_layout(int fd, uint64_t offset, uint64_t end, const layout_request &request,
                         unsigned jobs = 1);
