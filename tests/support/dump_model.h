// A model of how a running YAFFS2 file system writes its flash, for tests of
// reading device dumps. Two stages:
//  - logical: a seeded run of operations on a tree (create, write in pieces,
//    truncate, unlink, rename, links, ...), kept as the tree a mount would
//    show and written as pages the way the file system writes them (blocks
//    with rising sequence numbers, headers with header info in the tags,
//    shrink and shadows flags, garbage collection, block summaries, a
//    checkpoint block, a power cut);
//  - physical: those pages laid out as a dump tool leaves them (page and
//    spare sizes, where the tags sit, tags ECC, byte order, controller ECC,
//    bad blocks, bit flips, foreign blocks, spares stripped).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sandbox.h"

namespace dump_model
{

constexpr uint32_t FIRST_SEQUENCE = 0x1000;
constexpr uint32_t CHECKPOINT_SEQUENCE = 0x21;
constexpr uint32_t DEAD_SEQUENCE = 0xFFFF0000;
constexpr uint32_t UNUSED = 0xFFFFFFFF;
constexpr uint32_t ROOT = 1, LOST_AND_FOUND = 2, UNLINKED = 3, DELETED = 4, SUMMARY = 0x10;
constexpr uint32_t FILE = 1, SYMLINK = 2, DIRECTORY = 3, HARDLINK = 4, SPECIAL = 5;

constexpr uint32_t HEADER_INFO = 1U << 31, SHRINK_FLAG = 1U << 30, SHADOWS_FLAG = 1U << 29;

// The four words of packed tags, as the file system means them.
struct tags {
    uint32_t sequence = UNUSED, object_id = UNUSED, chunk_id = UNUSED, byte_count = UNUSED;
    bool operator==(const tags &) const = default;
};

// The 12 bytes of tags ECC over the 16 tag bytes as stored.
struct tags_ecc {
    uint8_t column = 0; // 6 bits
    uint32_t line = 0, line_prime = 0;
};
tags_ecc compute_tags_ecc(const uint8_t stored[16]);
enum class ecc_result { good, corrected, ecc_hit, uncorrectable };
// Checks stored tags against stored ECC by the SmartMedia rules, flipping
// the one wrong bit in place where it can.
ecc_result check_tags_ecc(uint8_t stored[16], const tags_ecc &stored_ecc);

// An object header as it stands in the first 512 bytes of a header page.
struct header {
    uint32_t type = DIRECTORY;
    uint32_t parent = ROOT;
    std::string name;
    uint32_t mode = UNUSED;
    uint32_t uid = 0, gid = 0;
    uint32_t atime = UNUSED, mtime = UNUSED, ctime = UNUSED;
    uint64_t size = UNUSED; // files only
    uint32_t equiv = UNUSED;
    std::string alias;
    uint32_t shadows = 0;
    bool shrink = false;
    std::vector<std::pair<std::string, std::string>> xattrs;
};

// One page as the file system wrote it.
struct page {
    enum kind_t { erased, data, object_header, summary, checkpoint, torn } kind = erased;
    tags t;
    std::string bytes; // data: the chunk's bytes (byte_count of them); summary,
                       // checkpoint, torn: the data area's programmed front
    header h;          // object_header
};

enum class block_state { erased, written, checkpoint, factory_bad, retired };

struct block {
    block_state state = block_state::erased;
    uint32_t sequence = UNUSED;
    std::vector<page> pages;
};

// The flash after the run: blocks in chip order.
struct flash {
    size_t chunk_bytes = 0; // data bytes per chunk
    size_t block_pages = 0;
    std::vector<block> blocks;
};

// A record of what the run did, in the terms of the tree a user sees: paths
// at the time, and handles for files kept open.
struct operation {
    enum kind_t {
        mkdir,
        create, // makes the file and opens it as handle
        open,
        write, // handle, offset, bytes
        close,
        truncate, // handle, size
        unlink,
        rmdir,
        rename, // path over other, replacing a non-directory there
        link,   // other: a new name for path
        symlink,
        chmod,
        setxattr,
    } kind;
    std::string path, other; // symlink: other is the target text
    uint32_t handle = 0;
    uint64_t offset = 0;
    std::string bytes;
    uint32_t mode = 0;
};

// Names, types, permission bits, content or link targets, and hard-link
// groups (nodes of one group share ino), by "./a/b" as read_tree names them.
struct tree {
    std::map<std::string, testimg::node> nodes;
};

struct logical_options {
    size_t chunk_bytes = 2048;
    size_t block_pages = 64;
    size_t blocks = 24;
    size_t operations = 250;
    size_t factory_bad = 0;
    bool retire = false;     // retire one garbage-collected block instead of erasing it
    bool xattrs = true;      // room for extended attributes after the header
    bool summaries = true;   // a summary in the last page of each filled block
    bool header_info = true; // header info in the tags of most headers
    bool some_plain = true;  // some headers with chunk id 0 all the same
    bool checkpoint = true;  // a checkpoint block somewhere
    bool power_cut = true;   // files left open, one unlinked while open, a torn page
    size_t moments = 0;      // trees kept along the way, evenly spread over the operations
    bool versions = false;   // each file's content kept at each of its headers
};

// The tree a mount would have shown right after the page at (sequence,
// page in block) was written; complete: every page it needs still stands
// at the end of the run, garbage collection erased none.
struct moment {
    uint32_t sequence = 0;
    size_t page = 0;
    tree expected;
    std::vector<uint32_t> needed; // the sequence numbers of the blocks its pages stand in
    bool complete = true;
    // Each object of the tree then (by id, a hard link's own) with the
    // sequence numbers its header and live chunks stand in then; lost: the
    // ids of those some block of which garbage collection has erased since.
    std::map<uint32_t, std::vector<uint32_t>> needed_by;
    std::vector<uint32_t> lost;
    size_t operations = 0;  // of run::ops done by then
    size_t collections = 0; // blocks garbage-collected by then
};

// A header an operation wrote (garbage collection's copies are none), where
// it was written; operations: ops.size() then, so that the operation that
// wrote it is ops[operations - 1].
struct header_write {
    uint32_t sequence = 0;
    size_t page = 0;
    size_t operations = 0;
};

// A file's content right after one of its headers was written (one that
// neither deletes nor unlinks it; a copy made by garbage collection too).
// stands: its header page still stands at the end of the run; complete:
// so do the pages of the chunks it held then.
struct file_version {
    uint32_t id = 0;
    uint32_t sequence = 0;
    size_t page = 0;
    std::string name;
    std::string content;
    std::vector<uint32_t> needed; // the sequence numbers of the blocks its chunks stand in
    bool stands = true;
    bool complete = true;
};

struct run {
    flash chip;
    std::vector<operation> ops;
    std::vector<header_write> header_writes;
    tree expected;
    std::vector<moment> moments;
    std::vector<file_version> versions; // with logical_options::versions
    size_t collections = 0;             // blocks garbage-collected
    size_t orphaned = 0;
};

run run_logical(uint32_t seed, const logical_options &opt);
// A data-heavy run for the benchmark: files of about file_bytes each written
// in large pieces into a few directories until the flash has been filled
// once over, one in four deleted again, so that garbage collection runs.
run run_bulk(uint32_t seed, const logical_options &opt, size_t file_bytes);

// Where the tags sit in the page.
enum class placement { offset0, offset2, spread, inband };
enum class bad_handling { kept, skipped, padded };

struct region {
    size_t offset, length;
};

struct physical_form {
    const char *name = "";
    size_t page = 2048; // data area
    size_t spare = 64;
    size_t block_pages = 64;
    placement tags_at = placement::offset2;
    bool tags_ecc = false;
    bool big_endian = false;
    bool ecc_words_little = false;    // big-endian tags, little-endian ECC words
    std::vector<region> free_regions; // spread: spare bytes gathered in order
    bool controller_ecc = true;       // the rest of the spare: the controller's bytes
    size_t factory_bad = 0;           // blocks bad from the start
    bool retire = false;              // one block retired, stale pages in it
    size_t single_flips = 0;          // one tag bit flipped in this many pages
    size_t double_flips = 0;          // two, in pages whose loss changes nothing
    bad_handling bad = bad_handling::kept;
    size_t foreign_before = 0, foreign_after = 0; // blocks of other partitions
    bool strip_spare = false;
    size_t blocks = 10;
    size_t operations = 400;
    size_t moments = 0; // see logical_options
    bool versions = false;
};

// Data bytes per chunk in that form.
size_t chunk_bytes(const physical_form &form);
// Spare bytes that hold the tags (and their ECC), in order; empty for inband.
std::vector<size_t> tag_positions(const physical_form &form);

// The forms the property covers, each a geometry met in the field.
std::vector<physical_form> physical_forms();
// The mxc-style layout of a 64-byte spare: free regions between the
// controller's per-sector ECC.
std::vector<region> spread_64();

struct dump {
    std::string bytes;
    run model;
    size_t partition_offset = 0; // where the file system's blocks start
    size_t pages_flipped = 0, pages_unusable = 0;
};

dump make_dump(uint32_t seed, const physical_form &form);
// The dump's bytes, with the tree a mount of it shows.
std::string make_dump(uint32_t seed, const physical_form &form, tree *expected);

// Encodes one page of the flash in the form: data area then spare (or data
// area alone when the spare is stripped).
std::string encode_page(const physical_form &form, const page &p, uint32_t sequence);
// Reads the tags of an encoded page back, checking and correcting tags ECC;
// false where the tags are unusable.
bool decode_tags(const physical_form &form, const std::string &encoded, tags *out, bool *corrected);
std::string encode_header(const header &h, bool big_endian, size_t chunk);

} // namespace dump_model
