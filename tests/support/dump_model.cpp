/*
 * Simulates a log-structured flash file system from a seed and turns the result into the bytes of
 * a chip dump, together with the directory tree a reader should find in it. The logical stage
 * applies random operations to objects held in memory; their headers and chunks go through
 * write_page, which opens blocks as needed and may start garbage collection. The writer's maps of
 * live data and current headers must follow every page written, because collection copies forward
 * just the pages they name. The physical stage then encodes the finished chip page by page for one
 * physical form, flips tag bits, treats bad blocks as the form asks and joins the blocks. Each
 * stage draws from its own generator in a fixed order, so one draw added or removed changes
 * everything after it for the same seed.
 */
#include "dump_model.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <sys/stat.h>

namespace dump_model
{

namespace
{

// The test support library is built with exceptions, the model itself does
// not need them: a broken invariant of the model ends the test program.
[[noreturn]] void model_broken(const char *what)
{
    fprintf(stderr, "dump_model: %s\n", what);
    abort();
}

uint32_t pick(std::mt19937 &rng, uint32_t n)
{
    // The result lies in 0 to n - 1. For n of 0 it is 0 and nothing is drawn, so the generator
    // does not advance; that 0 is then no valid index.
    return n == 0 ? 0 : static_cast<uint32_t>(rng() % n);
}

bool chance(std::mt19937 &rng, uint32_t one_in)
{
    // True for one draw in one_in on average: chance(rng, 3) holds when the draw leaves no
    // remainder by 3. With one_in of 0 or 1 it holds every time.
    return pick(rng, one_in) == 0;
}

int parity(uint32_t v)
{
    return __builtin_popcount(v) & 1;
}

void put_word(char *p, uint32_t v, bool big_endian)
{
    // Shifting makes the result independent of the host's byte order and of p's alignment.
    // 0x12345678 is stored as 12 34 56 78 when big_endian is set and as 78 56 34 12 when it is
    // not.
    for (int i = 0; i < 4; i++) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<char>((v >> shift) & 0xFF);
    }
}

uint32_t get_word(const char *p, bool big_endian)
{
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) {
        const int shift = big_endian ? 24 - 8 * i : 8 * i;
        // The cast to uint8_t comes first because char may be signed: a byte of 0x80 or more would
        // otherwise be sign-extended and set all the bits above it.
        v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << shift;
    }
    return v;
}

} // namespace

// Describes the 16 bytes by parities, so that one flipped bit can be found again. Flipping bit 3
// of byte 5 turns column bits 1, 3 and 4, whose masks 0xAA, 0xCC and 0x0F contain 0x08, and
// changes line by 5 and line_prime by ~5. check_tags_ecc reads the position back from these three
// differences.
tags_ecc compute_tags_ecc(const uint8_t stored[16])
{
    // Bit positions of each byte whose parity makes column parity bit k.
    static const uint8_t column_masks[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};
    tags_ecc ecc;
    for (uint32_t i = 0; i < 16; i++) {
        for (int k = 0; k < 6; k++)
            ecc.column ^= static_cast<uint8_t>(parity(stored[i] & column_masks[k]) << k);
        // Only bytes of odd parity contribute. One flipped bit changes the parity of its byte, so
        // exactly one index enters or leaves both sums, once as i and once as its complement.
        if (parity(stored[i])) {
            ecc.line ^= i;
            ecc.line_prime ^= ~i;
        }
    }
    return ecc;
}

// Compares the ECC of the bytes as read with the ECC stored beside them, and repairs a single
// flipped bit in place. The bytes are left as they were for each result other than corrected.
ecc_result check_tags_ecc(uint8_t stored[16], const tags_ecc &stored_ecc)
{
    const tags_ecc now = compute_tags_ecc(stored);
    // The column parity has six bits; the upper two of its byte carry nothing and are masked off,
    // so a flip there goes unnoticed.
    const uint32_t dc = (now.column ^ stored_ecc.column) & 0x3F;
    const uint32_t dl = now.line ^ stored_ecc.line, dlp = now.line_prime ^ stored_ecc.line_prime;
    if (dc == 0 && dl == 0 && dlp == 0)
        return ecc_result::good;
    // One flipped data bit changes exactly one of each pair of column bits, as each pair of masks
    // splits the byte in two halves. For bit 3, dc is 0x1A, and 0x1A ^ 0x0D is 0x17, which has all
    // of 0x15 set. The line differences must also be complements of each other.
    if (dl == ~dlp && ((dc ^ (dc >> 1)) & 0x15) == 0x15) {
        // An index beyond the 16 bytes cannot come from one flip in the data, and using it would
        // write outside the array.
        if (dl >= 16)
            return ecc_result::uncorrectable;
        // The upper bit of each column pair gives one bit of the position. With dc of 0x1A, bits
        // 5, 3 and 1 are 0, 1 and 1, which makes 0 + 2 + 1 = 3.
        const uint32_t bit = 4 * ((dc >> 5) & 1) + 2 * ((dc >> 3) & 1) + ((dc >> 1) & 1);
        stored[dl] ^= static_cast<uint8_t>(1U << bit);
        return ecc_result::corrected;
    }
    // A single differing bit in all three words together means that the stored ECC itself was hit,
    // so the data stands as read. Flips in bytes 1 and 2 do not pass either test: both line
    // differences are 3, neither complements nor a single bit.
    if (__builtin_popcount(dc) + __builtin_popcount(dl) + __builtin_popcount(dlp) == 1)
        return ecc_result::ecc_hit;
    return ecc_result::uncorrectable;
}

// Lays the fields at fixed offsets in one chunk filled with 0xFF, so whatever is not written looks
// like erased flash. The chunk must hold at least the 512 bytes that the fixed fields reach.
std::string encode_header(const header &h, bool big_endian, size_t chunk)
{
    std::string area(chunk, '\xFF');
    char *p = area.data();
    put_word(p, h.type, big_endian);
    put_word(p + 4, h.parent, big_endian);
    // The field is zero-filled and takes at most 255 bytes of the name, so a terminator follows
    // even the longest one.
    std::string name(256, '\0');
    memcpy(name.data(), h.name.data(), std::min<size_t>(h.name.size(), 255));
    memcpy(p + 10, name.data(), 256);
    put_word(p + 268, h.mode, big_endian);
    put_word(p + 272, h.uid, big_endian);
    put_word(p + 276, h.gid, big_endian);
    put_word(p + 280, h.atime, big_endian);
    put_word(p + 284, h.mtime, big_endian);
    put_word(p + 288, h.ctime, big_endian);
    // A size is stored for files alone, split in two words: 0x100000005 becomes 5 at offset 292
    // and 1 at offset 496. Other types, and a file whose size is UNUSED, get UNUSED in both
    // places.
    const bool sized = h.type == FILE && h.size != UNUSED;
    put_word(p + 292, sized ? static_cast<uint32_t>(h.size) : UNUSED, big_endian);
    put_word(p + 296, h.equiv, big_endian);
    // At most 159 bytes of the target are kept, again to leave room for a terminator. For other
    // types the field stays 0xFF.
    if (h.type == SYMLINK) {
        std::string alias(160, '\0');
        memcpy(alias.data(), h.alias.data(), std::min<size_t>(h.alias.size(), 159));
        memcpy(p + 300, alias.data(), 160);
    }
    put_word(p + 496, sized ? static_cast<uint32_t>(h.size >> 32) : UNUSED, big_endian);
    put_word(p + 504, h.shadows, big_endian);
    put_word(p + 508, h.shrink ? 1 : 0, big_endian);
    size_t at = 512;
    // Each record is a length word, the name with its terminator, and the value. The length counts
    // the word itself: a 7-byte name with a 5-byte value takes 4 + 7 + 1 + 5 = 17 bytes.
    for (const auto &[attribute, value] : h.xattrs) {
        const size_t size = 4 + attribute.size() + 1 + value.size();
        // The extra 4 bytes keep room for the zero word that ends the list.
        if (at + size + 4 > chunk)
            model_broken("extended attributes do not fit the header page");
        put_word(p + at, static_cast<uint32_t>(size), big_endian);
        memcpy(p + at + 4, attribute.c_str(), attribute.size() + 1);
        memcpy(p + at + 5 + attribute.size(), value.data(), value.size());
        at += size;
    }
    // A length of 0 ends the list. Without attributes no end mark is written, and the bytes from
    // 512 on stay 0xFF.
    if (!h.xattrs.empty())
        put_word(p + at, 0, big_endian);
    return area;
}

// ---------------------------------------------------------------------------
// The logical stage.

namespace
{

// The present state of one file, directory or link, from which its next header is made. A hard
// link is an object with its own id, name and parent; content and permissions are read from the
// object that equiv names, whose links list must name the hard link in return.
struct object {
    uint32_t id = 0;
    uint32_t type = FILE;
    uint32_t parent = ROOT;
    std::string name;
    uint32_t perm = 0644;
    std::string content; // a file's
    std::string alias;   // a symbolic link's
    uint32_t equiv = 0;  // a hard link's target
    std::vector<std::pair<std::string, std::string>> xattrs;
    std::vector<uint32_t> links; // a target's hard links, oldest first
    uint32_t handle = 0;         // open when not 0
    // Set when data was written after the last header, so that a header with the new size is still
    // due when the file is closed.
    bool dirty = false;
    bool unlinked = false; // open, its name gone
};

// A page's place on the chip; a block of SIZE_MAX is no place at all. The defaulted comparison
// lets is_live test whether a map entry still points at a given page.
struct location {
    size_t block = SIZE_MAX, page = 0;
    bool operator==(const location &) const = default;
};

// start_block collects as soon as fewer erased blocks than this are left, and write_checkpoint
// takes a block only while more than two beyond it are erased.
constexpr size_t RESERVE = 2; // erased blocks garbage collection keeps free

// All state of one logical run. It refers to the options and the run rather than owning them, so
// both must outlive it; the chip itself lies in the run.
struct writer {
    const logical_options &opt;
    std::mt19937 rng;
    run &out;
    std::map<uint32_t, object> objects;
    // Keyed by object id and chunk id, the latter counted from 1. The order of the keys puts a
    // file's chunks in one range, which lower_bound finds.
    std::map<std::pair<uint32_t, uint32_t>, location> live_data;
    std::map<uint32_t, location> current_header; // also of deleted ids whose header stands
    std::vector<uint32_t> free_ids;
    uint32_t next_id = 0;
    uint32_t next_handle = 1;
    uint32_t next_sequence = FIRST_SEQUENCE;
    // SIZE_MAX means that no block is open, and the next write_page starts one. next_page counts
    // within the open block.
    size_t current = SIZE_MAX, next_page = 0;
    // collecting is set while live pages are being copied, to stop the blocks opened for the
    // copies from starting another collection; retired_one limits retirement to one block per run.
    bool collecting = false, retired_one = false;
    uint32_t clock = 1700000000;
    uint32_t last_sequence = 0; // of the last page written
    size_t last_page = 0;
    int header_info_mode = 1; // 0 none, 1 all, 2 most

    std::vector<block> &blocks() { return out.chip.blocks; }
    // With summaries the last page of each block is kept for the summary, so a block of 64 pages
    // takes 63 others.
    size_t usable() const { return opt.block_pages - (opt.summaries ? 1 : 0); }
    size_t chunk() const { return opt.chunk_bytes; }
};

// A header with HEADER_INFO carries its type in the top four bits of the object id, which are
// masked off here; other pages store the bare id. A type of 1 with id 300 is stored as 0x1000012C
// and gives 0x12C, or 300, again.
uint32_t object_of(const page &p)
{
    return p.kind == page::object_header && (p.t.chunk_id & HEADER_INFO) ? p.t.object_id & 0x0FFFFFFF
                                                                         : p.t.object_id;
}

// (sequence, page index): a later page is newer.
bool older(const writer &w, const location &a, const location &b)
{
    // Every block opened by start_block gets a sequence number of its own, so equal numbers mean
    // the same block, and the page index decides.
    const uint32_t sa = w.out.chip.blocks[a.block].sequence, sb = w.out.chip.blocks[b.block].sequence;
    return sa != sb ? sa < sb : a.page < b.page;
}

size_t count_state(writer &w, block_state s)
{
    size_t n = 0;
    for (const block &b : w.blocks())
        n += b.state == s;
    return n;
}

void collect(writer &w);
location write_page(writer &w, page p);
void note_version(writer &w, uint32_t id, const header &h, const location &at);

// Closes the open block once its usable pages are full, with a summary in the last page when
// summaries are on. With 64 pages the summary holds 63 entries of 12 bytes, 756 in all.
void finish_block(writer &w)
{
    block &b = w.blocks()[w.current];
    if (w.opt.summaries) {
        // The tags of the block's other pages, three words each.
        page s;
        s.kind = page::summary;
        for (size_t i = 0; i < w.usable(); i++) {
            char words[12];
            put_word(words, object_of(b.pages[i]), false);
            put_word(words + 4, b.pages[i].t.chunk_id, false);
            put_word(words + 8, b.pages[i].t.byte_count, false);
            s.bytes.append(words, 12);
        }
        s.t = {b.sequence, SUMMARY, 1, static_cast<uint32_t>(s.bytes.size())};
        b.pages[w.opt.block_pages - 1] = s;
    }
    // Leaving no block open makes the next write_page start one. Collection may also pass here,
    // which is why write_page checks again after start_block.
    w.current = SIZE_MAX;
}

// Opens a random erased block under the next sequence number, then collects if the reserve is no
// longer met. The run ends if nothing is erased.
void start_block(writer &w)
{
    std::vector<size_t> erased;
    for (size_t i = 0; i < w.blocks().size(); i++)
        if (w.blocks()[i].state == block_state::erased)
            erased.push_back(i);
    if (erased.empty())
        model_broken("the flash is full");
    // Blocks are taken wherever they are free, so the chip's order is not the
    // order of sequence numbers.
    w.current = erased[pick(w.rng, static_cast<uint32_t>(erased.size()))];
    block &b = w.blocks()[w.current];
    b.state = block_state::written;
    b.sequence = w.next_sequence++;
    b.pages.assign(w.opt.block_pages, page{});
    w.next_page = 0;
    // The new block is fully set up before this call, because collection writes its copies into it
    // through write_page. The test of collecting stops the recursion when those copies need a
    // further block.
    if (!w.collecting && count_state(w, block_state::erased) < RESERVE)
        collect(w);
}

// Appends one page to the open block and returns its place, which the caller must enter in
// live_data or current_header; until it does, the page counts as stale and collection would drop
// it.
location write_page(writer &w, page p)
{
    // Collection started by a new block may fill it and move on.
    while (w.current == SIZE_MAX)
        start_block(w);
    block &b = w.blocks()[w.current];
    // The sequence can be filled in only now: the page's block is not known until the loop above
    // has settled on one.
    p.t.sequence = b.sequence;
    const location at{w.current, w.next_page};
    w.last_sequence = b.sequence;
    w.last_page = w.next_page;
    b.pages[w.next_page++] = std::move(p);
    if (w.next_page == w.usable())
        finish_block(w);
    return at;
}

// A page is live when the writer's maps still point at exactly this place. Every older copy of the
// same chunk or header fails that test, and pages of other kinds are not copied by collection.
bool is_live(const writer &w, const location &at, const page &p)
{
    const uint32_t id = object_of(p);
    if (p.kind == page::data) {
        auto it = w.live_data.find({id, p.t.chunk_id});
        return it != w.live_data.end() && it->second == at;
    }
    if (p.kind == page::object_header) {
        auto it = w.current_header.find(id);
        // A deleted object's header stays in current_header although the object is gone, so the
        // object must exist as well. The root has no entry among the objects and is let through by
        // its id.
        return it != w.current_header.end() && it->second == at && (id == ROOT || w.objects.count(id) != 0);
    }
    return false;
}

// A header that lowers the shrink size (a shrink header, or one that puts
// its object among the unlinked or deleted) hides the older pages of its
// object: its block may be erased only once none of those stand elsewhere.
bool may_erase(const writer &w, size_t victim)
{
    // Looks at each hiding header in the victim and searches all other written blocks for older
    // pages of the same object. If a shrink header stands in block sequence 10 and a stale data
    // page of its file in sequence 7, then block 10 has to wait: without the header, the old page
    // would count again.
    const block &v = w.out.chip.blocks[victim];
    for (size_t i = 0; i < v.pages.size(); i++) {
        const page &p = v.pages[i];
        if (p.kind != page::object_header || !(p.h.shrink || p.h.parent == UNLINKED || p.h.parent == DELETED))
            continue;
        const uint32_t id = object_of(p);
        for (size_t b = 0; b < w.out.chip.blocks.size(); b++) {
            const block &other = w.out.chip.blocks[b];
            if (b == victim || other.state != block_state::written)
                continue;
            for (size_t j = 0; j < other.pages.size(); j++) {
                const page &q = other.pages[j];
                if ((q.kind == page::data || q.kind == page::object_header) && object_of(q) == id &&
                    older(w, {b, j}, {victim, i}))
                    return false;
            }
        }
    }
    return true;
}

// Frees one written block: chooses it, copies its live pages into the open block, points the maps
// at the copies and erases or retires it. It does nothing when there is no candidate or when the
// chosen block is entirely live.
void collect(writer &w)
{
    std::vector<size_t> candidates;
    for (size_t i = 0; i < w.blocks().size(); i++)
        if (w.blocks()[i].state == block_state::written && i != w.current)
            candidates.push_back(i);
    if (candidates.empty())
        return;
    auto live_in = [&](size_t b) {
        size_t n = 0;
        for (size_t i = 0; i < w.blocks()[b].pages.size(); i++)
            n += is_live(w, {b, i}, w.blocks()[b].pages[i]);
        return n;
    };
    // The oldest block can always go: nothing older than its pages stands.
    size_t victim = *std::min_element(candidates.begin(), candidates.end(), [&](size_t a, size_t b) {
        return w.blocks()[a].sequence < w.blocks()[b].sequence;
    });
    // Half the time, and whenever the oldest block is full of live pages, the block with the
    // fewest live pages is taken instead, provided its hiding headers are no longer needed. If no
    // other qualifies, the oldest remains the choice.
    if (chance(w.rng, 2) || live_in(victim) >= w.usable()) {
        size_t fewest = SIZE_MAX;
        for (size_t c : candidates) {
            const size_t n = live_in(c);
            // The count is compared first because may_erase scans the whole chip for each hiding
            // header.
            if (n < fewest && may_erase(w, c)) {
                fewest = n;
                victim = c;
            }
        }
    }
    // Copying a full block would use up as many pages as erasing it wins back.
    if (live_in(victim) >= w.usable())
        return;
    w.collecting = true;
    const std::vector<page> old = w.blocks()[victim].pages;
    for (size_t i = 0; i < old.size(); i++) {
        if (!is_live(w, {victim, i}, old[i]))
            continue;
        page copy = old[i];
        const uint32_t id = object_of(copy);
        // A header already among the unlinked is copied as it is; the size of other files is
        // brought up to date.
        if (copy.kind == page::object_header && copy.h.type == FILE && copy.h.parent != UNLINKED) {
            // The copy says what the file holds now, data written after the
            // old header included.
            copy.h.size = w.objects.at(id).content.size();
            if (copy.t.chunk_id & HEADER_INFO)
                copy.t.byte_count = static_cast<uint32_t>(copy.h.size);
        }
        // The map entry is changed only after the page has its new place: is_live compares against
        // the old place, and writing may open a new block on the way.
        const location at = write_page(w, copy);
        if (copy.kind == page::data) {
            w.live_data[{id, copy.t.chunk_id}] = at;
        } else {
            w.current_header[id] = at;
            note_version(w, id, copy.h, at);
        }
    }
    // Deleted objects whose last header goes with the block are gone for good.
    for (size_t i = 0; i < old.size(); i++) {
        const uint32_t id = object_of(old[i]);
        auto it = w.current_header.find(id);
        // Live headers already point to their copies, and a reused id points to the header of its
        // new object. An entry that still names this page therefore belongs to a deleted object.
        if (old[i].kind == page::object_header && it != w.current_header.end() &&
            it->second == location{victim, i})
            w.current_header.erase(it);
    }
    block &v = w.blocks()[victim];
    // The first collection of a run that asks for it retires the block: pages and sequence stay on
    // the chip, but the state keeps start_block and collect from using it again.
    if (w.opt.retire && !w.retired_one) {
        // Worn out: the file system stops using it, its stale pages stay.
        v.state = block_state::retired;
        w.retired_one = true;
    } else {
        v = block{};
    }
    w.out.collections++;
    w.collecting = false;
}

// ---------------------------------------------------------------------------
// Headers and data of objects.

header header_of(const writer &w, const object &o)
{
    // Builds the header that describes the object as it is now. An object unlinked while open is
    // placed under UNLINKED with a fixed name, whatever its own fields say; the three times are
    // equal and come from the writer's clock.
    header h;
    h.type = o.type;
    h.parent = o.unlinked ? UNLINKED : o.parent;
    h.name = o.unlinked ? "unlinked" : o.name;
    h.atime = h.mtime = h.ctime = w.clock;
    switch (o.type) {
    case FILE:
        h.mode = S_IFREG | o.perm;
        h.size = o.content.size();
        break;
    case DIRECTORY:
        h.mode = S_IFDIR | o.perm;
        break;
    case SYMLINK:
        h.mode = S_IFLNK | 0777;
        h.alias = o.alias;
        break;
    case HARDLINK:
        // A hard link's header carries only the id of its target besides name and parent; its mode
        // keeps the default.
        h.equiv = o.equiv;
        break;
    default:
        break;
    }
    h.xattrs = o.xattrs;
    return h;
}

// The content the header just written at gives its file, and the blocks
// whose pages hold it.
void note_version(writer &w, uint32_t id, const header &h, const location &at)
{
    // Kept only on request, and only for files that still have a name. The file must already be
    // among the objects, since its content is looked up there.
    if (!w.opt.versions || h.type != FILE || h.parent == UNLINKED || h.parent == DELETED)
        return;
    file_version v;
    v.id = id;
    v.sequence = w.blocks()[at.block].sequence;
    v.page = at.page;
    v.name = h.name;
    v.content = w.objects.at(id).content;
    // The header's size decides: content beyond it is cut and a missing part reads as zeros.
    v.content.resize(h.size, '\0');
    // Rounds up: 5000 bytes in chunks of 2048 need 3. Pages of later chunks do not matter to this
    // version, and a chunk that lies in a hole has no entry and adds no block.
    const size_t chunks = (h.size + w.chunk() - 1) / w.chunk();
    for (auto it = w.live_data.lower_bound({id, 1}); it != w.live_data.end() && it->first.first == id; ++it)
        if (it->first.second <= chunks)
            v.needed.push_back(w.blocks()[it->second.block].sequence);
    w.out.versions.push_back(std::move(v));
}

// Every header of the run passes through here or is copied by collect. The object must be in
// w.objects before its header is written, as note_version looks a file up there, and collection
// takes a header without an object for a deleted one.
void put_header(writer &w, uint32_t id, header h)
{
    page p;
    p.kind = page::object_header;
    // Mode 1 gives every header its info tags, mode 2 about five in six, mode 0 none. A number is
    // drawn in mode 2 alone, so the modes use the generator differently.
    const bool info = w.header_info_mode == 1 || (w.header_info_mode == 2 && !chance(w.rng, 6));
    if (info) {
        // The tags repeat the main header fields, so that a scan can do without the page's data:
        // the type above the id, the parent with its flags, and the file size or link target.
        // object_of takes the type off again.
        p.t.object_id = h.type << 28 | id;
        p.t.chunk_id = HEADER_INFO | h.parent | (h.shrink ? SHRINK_FLAG : 0) | (h.shadows ? SHADOWS_FLAG : 0);
        p.t.byte_count = h.type == FILE ? static_cast<uint32_t>(h.size) : h.type == HARDLINK ? h.equiv : 0;
    } else {
        // As older file systems write every header.
        p.t = {0, id, 0, 0};
    }
    p.h = std::move(h);
    // Copied because the page is moved into the block on the next line, while note_version still
    // needs the header afterwards.
    const header written = p.h;
    const location at = write_page(w, std::move(p));
    w.current_header[id] = at;
    // Notes how many operations were recorded when the header was written. This ties a header to
    // its operation only if the operation is recorded first.
    w.out.header_writes.push_back({w.blocks()[at.block].sequence, at.page, w.out.ops.size()});
    if (id != ROOT)
        note_version(w, id, written, at);
    // Advances by one second per header, so headers made one after another differ in their times.
    w.clock++;
}

void put_object(writer &w, const object &o)
{
    put_header(w, o.id, header_of(w, o));
}

// Writes the header that marks an object as deleted, with a size of 0 for a file. It must come
// before forget, which destroys the object that o refers to.
void put_deletion(writer &w, const object &o)
{
    header h = header_of(w, o);
    h.parent = DELETED;
    h.name = "deleted";
    if (h.type == FILE)
        h.size = 0;
    put_header(w, o.id, h);
}

// Writes one chunk of the file's present content; index counts from 0 and the chunk id from 1. The
// last chunk may be short: of 5000 bytes in chunks of 2048, index 2 holds 904, and byte_count says
// so.
void put_chunk(writer &w, object &o, size_t index)
{
    const size_t D = w.chunk();
    page p;
    p.kind = page::data;
    p.bytes = o.content.substr(index * D, D);
    p.t.object_id = o.id;
    p.t.chunk_id = static_cast<uint32_t>(index + 1);
    p.t.byte_count = static_cast<uint32_t>(p.bytes.size());
    w.live_data[{o.id, p.t.chunk_id}] = write_page(w, std::move(p));
}

// Forgets the file's chunks from from_chunk_id on. Their pages stay on the chip as stale ones
// until their block is collected.
void drop_data(writer &w, uint32_t id, size_t from_chunk_id)
{
    auto it = w.live_data.lower_bound({id, static_cast<uint32_t>(from_chunk_id)});
    while (it != w.live_data.end() && it->first.first == id)
        it = w.live_data.erase(it);
}

void forget(writer &w, uint32_t id)
{
    // Takes the object out of memory and frees its id. Its entry in current_header stays, pointing
    // at the deletion header, until that block is collected. References to the object are invalid
    // afterwards.
    drop_data(w, id, 0);
    w.objects.erase(id);
    w.free_ids.push_back(id);
}

uint32_t new_id(writer &w)
{
    // With freed ids at hand, one new object in three takes one of them, so pages of two different
    // objects may stand on the chip under the same id.
    if (!w.free_ids.empty() && chance(w.rng, 3)) {
        const size_t at = pick(w.rng, static_cast<uint32_t>(w.free_ids.size()));
        const uint32_t id = w.free_ids[at];
        w.free_ids.erase(w.free_ids.begin() + static_cast<long>(at));
        return id;
    }
    // The counter only grows, so an id taken here was not used before in the run.
    return w.next_id++;
}

// Writes bytes at offset into an open file: a hole of four chunks or more is
// marked with a shrink header, a smaller one is written as zeros.
void write_file(writer &w, object &o, uint64_t offset, const std::string &bytes)
{
    const size_t D = w.chunk();
    const size_t old = o.content.size();
    size_t dirty_from = offset;
    if (offset > old) {
        // Takes D as 2048 and 5000 bytes held, so covered is 3. A write at 14336 starts in chunk
        // index 7, which is 3 + 4, and gets a shrink header. One at 12000 starts in index 5, so
        // the bytes from 5000 on are written out as zeros.
        const size_t covered = (old + D - 1) / D;
        if (offset / D >= covered + 4) {
            // Made before the content grows, so the shrink header carries the old size, where the
            // hole begins.
            header h = header_of(w, o);
            h.shrink = true;
            put_header(w, o.id, h);
        } else {
            dirty_from = old;
        }
    }
    if (o.content.size() < offset + bytes.size())
        o.content.resize(offset + bytes.size(), '\0');
    o.content.replace(offset, bytes.size(), bytes);
    // A flash page cannot be changed in place, so every chunk touched is written again whole, from
    // the one that holds dirty_from to the one that holds the last new byte.
    for (size_t c = dirty_from / D; c * D < offset + bytes.size(); c++)
        put_chunk(w, o, c);
    o.dirty = true;
}

void truncate_file(writer &w, object &o, size_t size)
{
    const size_t D = w.chunk();
    o.content.resize(size);
    // Drops the chunks that lie wholly past the new end: for 5000 bytes in chunks of 2048 that is
    // chunk id 4 and up, for size 0 all of them.
    drop_data(w, o.id, (size + D - 1) / D + 1);
    // The chunk the new end falls in is rewritten short, so its newest page no longer holds the
    // bytes cut off.
    if (size % D != 0)
        put_chunk(w, o, size / D);
    // Comes last, so the newest header has the new size and none is due at close.
    put_object(w, o);
    o.dirty = false;
}

// ---------------------------------------------------------------------------
// Choosing operations.

std::string path_of(const writer &w, uint32_t id)
{
    // Climbs from the object to the root and puts each name in front; the root itself gives ".".
    // Every parent on the way must still exist, which holds because only directories without
    // children are removed.
    std::string path;
    while (id != ROOT) {
        const object &o = w.objects.at(id);
        path = "/" + o.name + path;
        id = o.parent;
    }
    return "." + path;
}

bool name_taken(const writer &w, uint32_t dir, const std::string &name)
{
    // An object unlinked while open no longer holds its name, so the name may be given out again.
    for (const auto &[id, o] : w.objects)
        if (!o.unlinked && o.parent == dir && o.name == name)
            return true;
    return false;
}

std::string fresh_name(writer &w, uint32_t dir)
{
    // Names are 1 to 10 characters long. The array's terminator is left out of the draw by sizeof
    // letters - 1.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789_-.";
    for (;;) {
        std::string name;
        const size_t length = 1 + pick(w.rng, 10);
        for (size_t i = 0; i < length; i++)
            name.push_back(letters[pick(w.rng, sizeof letters - 1)]);
        // Names that are special or in use in the directory are thrown away and drawn again, until
        // a free one comes up.
        if (name == "." || name == ".." || (dir == ROOT && name == "lost+found") || name_taken(w, dir, name))
            continue;
        return name;
    }
}

std::vector<uint32_t> ids_where(const writer &w, auto keep)
{
    // The ids come out in ascending order because the map is sorted, which keeps a later draw from
    // the list repeatable.
    std::vector<uint32_t> ids;
    for (const auto &[id, o] : w.objects)
        if (keep(o))
            ids.push_back(id);
    return ids;
}

uint32_t any_of(writer &w, const std::vector<uint32_t> &ids)
{
    // An empty list gives 0, which no object has as its id, since ids start at 256 or above.
    // Callers test for it.
    return ids.empty() ? 0 : ids[pick(w.rng, static_cast<uint32_t>(ids.size()))];
}

uint32_t any_dir(writer &w)
{
    std::vector<uint32_t> dirs = ids_where(w, [](const object &o) { return o.type == DIRECTORY; });
    // The root is not among the objects and is added by hand, so there is always a directory to
    // choose.
    dirs.push_back(ROOT);
    return any_of(w, dirs);
}

std::string random_bytes(writer &w, size_t n)
{
    std::string s(n, '\0');
    // Three bytes in four follow a run of seven letters that repeats from a random capital, and
    // the rest take any value, zero and 0xFF included.
    const char base = static_cast<char>('A' + pick(w.rng, 26));
    for (size_t i = 0; i < n; i++)
        s[i] = chance(w.rng, 4) ? static_cast<char>(w.rng())
                                : static_cast<char>(base + static_cast<char>(i % 7));
    return s;
}

size_t live_pages(const writer &w)
{
    // The pages collection would have to keep: one for each chunk in use and one header for each
    // object.
    return w.live_data.size() + w.objects.size();
}

bool in_subtree(const writer &w, uint32_t id, uint32_t dir)
{
    // An object counts as inside itself, so a directory can be refused as its own new parent. The
    // root ends the climb and is inside nothing.
    for (uint32_t at = id; at != ROOT; at = w.objects.at(at).parent)
        if (at == dir)
            return true;
    return false;
}

void record(writer &w, operation op)
{
    w.out.ops.push_back(std::move(op));
}

// A name goes: the object is deleted, or kept among the unlinked while it is
// open, or, when hard links name it still, moved to one of theirs.
void remove_name(writer &w, uint32_t id)
{
    object &o = w.objects.at(id);
    if (o.type == HARDLINK) {
        // Removing a hard link leaves its target alone, apart from the list of links.
        std::vector<uint32_t> &links = w.objects.at(o.equiv).links;
        links.erase(std::find(links.begin(), links.end(), id));
        put_deletion(w, o);
        forget(w, id);
        return;
    }
    if (!o.links.empty()) {
        // The target keeps its id and takes over the oldest link's place. If a is linked as b and
        // c, then removing a moves the object to b and deletes link b, while c still points at the
        // same id. This comes before the test for an open handle, as the file still has a name.
        const uint32_t link_id = o.links.front();
        o.links.erase(o.links.begin());
        object &link = w.objects.at(link_id);
        // Parent and name must be copied before forget destroys the link.
        o.parent = link.parent;
        o.name = link.name;
        put_object(w, o);
        put_deletion(w, link);
        forget(w, link_id);
        return;
    }
    if (o.handle != 0) {
        // The header now says UNLINKED; the object lives on until its handle is closed, and the
        // deletion header is written then.
        o.unlinked = true;
        put_object(w, o);
        return;
    }
    put_deletion(w, o);
    forget(w, id);
}

uint32_t target_of(const writer &w, uint32_t id)
{
    // One step is enough: step resolves the named object before it makes a link, so equiv never
    // names another hard link.
    const object &o = w.objects.at(id);
    return o.type == HARDLINK ? o.equiv : id;
}

// Performs at most one random operation. The choice from 0 to 99 is compared with rising limits,
// and a branch whose other conditions fail passes the choice on: with no file open, a choice of 10
// skips write, close and truncate and creates a file if there is room. Some branches find nothing
// to work on and leave the step empty.
void step(writer &w, size_t capacity)
{
    const size_t D = w.chunk();
    // Crowded means that live pages take more than 40 percent of capacity: of 945 pages, 379 are
    // too many and 378 are not. Files then neither grow nor are created, so collection keeps
    // finding stale pages.
    const bool crowded = live_pages(w) * 10 > capacity * 4;
    // With more than 60 objects the branches that make directories and links are passed over, and
    // their choices fall to unlink.
    const bool many = w.objects.size() > 60;
    // Files unlinked while open are included, so they can still be written, truncated and closed.
    std::vector<uint32_t> open = ids_where(w, [](const object &o) { return o.handle != 0; });
    const uint32_t choice = pick(w.rng, 100);

    if (choice < 30 && !open.empty() && !crowded) {
        object &o = w.objects.at(any_of(w, open));
        const size_t size = o.content.size();
        uint64_t offset = size;
        size_t length = 1 + pick(w.rng, static_cast<uint32_t>(2 * D));
        switch (pick(w.rng, 5)) {
        case 0: // inside
            offset = size == 0 ? 0 : pick(w.rng, static_cast<uint32_t>(size));
            break;
        case 1: // past a hole of four chunks or more
            // Starts at the end of the last chunk in use and leaves four to six whole chunks free.
            // For 5000 bytes in chunks of 2048 the offset is at least 6144 + 8192 = 14336, just
            // where write_file turns to a shrink header.
            offset =
                (size + D - 1) / D * D + (4 + pick(w.rng, 3)) * D + pick(w.rng, static_cast<uint32_t>(D));
            length = 1 + pick(w.rng, static_cast<uint32_t>(D));
            break;
        case 2: // past a smaller hole
            // The gap stays below two chunks, too small for a shrink header, so write_file fills
            // it with zeros.
            offset = size + pick(w.rng, static_cast<uint32_t>(2 * D));
            break;
        default: // appended in pieces
            length = 1 + pick(w.rng, static_cast<uint32_t>(D / 2));
            break;
        }
        // Keeps files within 24 chunks; a write that would go past that is dropped before it is
        // recorded.
        if (offset + length > 24 * D)
            return;
        const std::string bytes = random_bytes(w, length);
        // Recorded first, as every operation is: the headers it writes are its.
        record(w, {.kind = operation::write, .handle = o.handle, .offset = offset, .bytes = bytes});
        write_file(w, o, offset, bytes);
        return;
    }
    if (choice < 38 && !open.empty()) {
        object &o = w.objects.at(any_of(w, open));
        const uint32_t handle = o.handle;
        o.handle = 0;
        record(w, {.kind = operation::close, .handle = handle});
        // The last use of an unlinked file ends here, so now it is deleted for good.
        if (o.unlinked) {
            put_deletion(w, o);
            forget(w, o.id);
        } else if (o.dirty) {
            put_object(w, o);
            o.dirty = false;
        }
        return;
    }
    if (choice < 43 && !open.empty()) {
        object &o = w.objects.at(any_of(w, open));
        if (o.content.empty())
            return;
        // The new size lies below the old one, so this operation never extends a file.
        const size_t size = pick(w.rng, static_cast<uint32_t>(o.content.size()));
        record(w, {.kind = operation::truncate, .handle = o.handle, .offset = size});
        truncate_file(w, o, size);
        return;
    }
    if (choice < 53 && !many && !crowded) {
        const uint32_t dir = any_dir(w);
        object o;
        o.id = new_id(w);
        o.type = FILE;
        o.parent = dir;
        o.name = fresh_name(w, dir);
        static const uint32_t perms[] = {0644, 0600, 0755, 0640, 0700, 0444, 0664};
        o.perm = perms[pick(w.rng, 7)];
        o.handle = w.next_handle++;
        record(w, {.kind = operation::create,
                   .path = path_of(w, dir) + "/" + o.name,
                   .handle = o.handle,
                   .mode = o.perm});
        // The object is entered before its header is written, as put_header requires.
        w.objects[o.id] = o;
        put_object(w, w.objects.at(o.id));
        return;
    }
    if (choice < 58) {
        std::vector<uint32_t> closed =
            ids_where(w, [](const object &o) { return o.type == FILE && o.handle == 0; });
        // With five files or more open, no further one is opened here; creating a file has no such
        // limit.
        if (closed.empty() || open.size() > 4)
            return;
        object &o = w.objects.at(any_of(w, closed));
        o.handle = w.next_handle++;
        record(w, {.kind = operation::open, .path = path_of(w, o.id), .handle = o.handle});
        return;
    }
    if (choice < 63 && !many) {
        const uint32_t dir = any_dir(w);
        object o;
        o.id = new_id(w);
        o.type = DIRECTORY;
        o.parent = dir;
        o.name = fresh_name(w, dir);
        static const uint32_t perms[] = {0755, 0700, 0750, 0775};
        o.perm = perms[pick(w.rng, 4)];
        record(w, {.kind = operation::mkdir, .path = path_of(w, dir) + "/" + o.name, .mode = o.perm});
        w.objects[o.id] = o;
        put_object(w, o);
        return;
    }
    if (choice < 67 && !many) {
        const uint32_t dir = any_dir(w);
        object o;
        o.id = new_id(w);
        o.type = SYMLINK;
        o.parent = dir;
        o.name = fresh_name(w, dir);
        static const char *const targets[] = {"/", "..", "../etc/passwd", "busybox", "/dev/null", "a/b/c"};
        o.alias = chance(w.rng, 2) ? targets[pick(w.rng, 6)] : random_bytes(w, 1 + pick(w.rng, 40));
        // A zero byte would end the target early when it is read back as a string, so each one is
        // replaced.
        for (char &c : o.alias)
            if (c == '\0')
                c = '_';
        record(w, {.kind = operation::symlink, .path = path_of(w, dir) + "/" + o.name, .other = o.alias});
        w.objects[o.id] = o;
        put_object(w, o);
        return;
    }
    if (choice < 72 && !many) {
        std::vector<uint32_t> linkable = ids_where(w, [](const object &o) {
            return !o.unlinked && (o.type == FILE || o.type == SYMLINK || o.type == HARDLINK);
        });
        const uint32_t named = any_of(w, linkable);
        if (named == 0)
            return;
        // Linking to the name of a hard link makes a link to the object behind it.
        const uint32_t target = target_of(w, named);
        if (w.objects.at(target).type == SYMLINK && !chance(w.rng, 3))
            return;
        const uint32_t dir = any_dir(w);
        object o;
        o.id = new_id(w);
        o.type = HARDLINK;
        o.parent = dir;
        o.name = fresh_name(w, dir);
        o.equiv = target;
        record(w,
               {.kind = operation::link, .path = path_of(w, named), .other = path_of(w, dir) + "/" + o.name});
        w.objects[o.id] = o;
        // Appended at the end, which keeps the list oldest first, as remove_name expects.
        w.objects.at(target).links.push_back(o.id);
        put_object(w, o);
        return;
    }
    if (choice < 82) {
        std::vector<uint32_t> names =
            ids_where(w, [](const object &o) { return !o.unlinked && o.type != DIRECTORY; });
        const uint32_t id = any_of(w, names);
        if (id == 0)
            return;
        record(w, {.kind = operation::unlink, .path = path_of(w, id)});
        remove_name(w, id);
        return;
    }
    if (choice < 85) {
        std::vector<uint32_t> empty = ids_where(w, [&](const object &o) {
            // Files unlinked while open still count as children. Their parent therefore stays
            // until they are closed.
            return o.type == DIRECTORY &&
                   ids_where(w, [&](const object &c) { return c.parent == o.id; }).empty();
        });
        const uint32_t id = any_of(w, empty);
        if (id == 0)
            return;
        record(w, {.kind = operation::rmdir, .path = path_of(w, id)});
        put_deletion(w, w.objects.at(id));
        forget(w, id);
        return;
    }
    if (choice < 93) {
        std::vector<uint32_t> names = ids_where(w, [](const object &o) { return !o.unlinked; });
        const uint32_t id = any_of(w, names);
        if (id == 0)
            return;
        object &a = w.objects.at(id);
        const uint32_t dir = chance(w.rng, 2) ? a.parent : any_dir(w);
        // Moving a directory below itself would make a ring of parents, and path_of would climb it
        // without end.
        if (a.type == DIRECTORY && in_subtree(w, dir, id))
            return;
        // Over an existing non-directory, one that no hard link names and no
        // one holds open.
        std::vector<uint32_t> victims = ids_where(w, [&](const object &o) {
            // The further conditions leave out pairs that are two names of one object, a link and
            // its target or two links with the same target: renaming one of those over the other
            // changes nothing on POSIX systems.
            return !o.unlinked && o.parent == dir && o.id != id && o.type != DIRECTORY && o.links.empty() &&
                   o.handle == 0 && a.type != DIRECTORY && !(a.type == HARDLINK && a.equiv == o.id) &&
                   !(o.type == HARDLINK && o.equiv == id) &&
                   !(a.type == HARDLINK && o.type == HARDLINK && a.equiv == o.equiv);
        });
        const uint32_t over = chance(w.rng, 2) ? any_of(w, victims) : 0;
        // The old path has to be built before parent and name change.
        const std::string from = path_of(w, id);
        if (over != 0) {
            object &b = w.objects.at(over);
            a.parent = dir;
            a.name = b.name;
            record(w, {.kind = operation::rename, .path = from, .other = path_of(w, id)});
            header h = header_of(w, a);
            // For a while two objects bear the same name on the chip; the mark names the one that
            // is being replaced, until its deletion header is written.
            h.shadows = over;
            put_header(w, id, h);
            remove_name(w, over);
            // A second header without the mark becomes the newest one, so the object's current
            // header shadows nothing. The object is looked up afresh, as b was destroyed by
            // remove_name.
            put_object(w, w.objects.at(id));
            return;
        }
        a.parent = dir;
        a.name = fresh_name(w, dir);
        record(w, {.kind = operation::rename, .path = from, .other = path_of(w, id)});
        put_object(w, a);
        return;
    }
    if (choice < 97) {
        std::vector<uint32_t> modes = ids_where(w, [](const object &o) {
            return !o.unlinked && (o.type == FILE || o.type == DIRECTORY || o.type == HARDLINK);
        });
        const uint32_t named = any_of(w, modes);
        if (named == 0)
            return;
        // Permissions belong to the target: the operation may name a hard link, but the header
        // written is that of the object behind it.
        const uint32_t id = target_of(w, named);
        object &o = w.objects.at(id);
        if (o.type == SYMLINK)
            return;
        static const uint32_t file_perms[] = {0644, 0600, 0755, 0400, 0664};
        static const uint32_t dir_perms[] = {0755, 0700, 0750, 0775};
        o.perm = o.type == FILE ? file_perms[pick(w.rng, 5)] : dir_perms[pick(w.rng, 4)];
        record(w, {.kind = operation::chmod, .path = path_of(w, named), .mode = o.perm});
        put_object(w, o);
        return;
    }
    if (w.opt.xattrs) {
        std::vector<uint32_t> named = ids_where(
            w, [](const object &o) { return !o.unlinked && (o.type == FILE || o.type == DIRECTORY); });
        const uint32_t id = any_of(w, named);
        if (id == 0)
            return;
        object &o = w.objects.at(id);
        if (o.xattrs.size() >= 3)
            o.xattrs.erase(o.xattrs.begin());
        const std::string name = "user.k" + std::to_string(pick(w.rng, 5));
        const std::string value = random_bytes(w, pick(w.rng, 40));
        std::erase_if(o.xattrs, [&](const auto &x) { return x.first == name; });
        // A replaced attribute moves to the end. With three at most, of up to 4 + 7 + 1 + 39 = 51
        // bytes each, the list needs 153 bytes and its end mark, which fit behind the fixed fields
        // of a 1024-byte chunk.
        o.xattrs.emplace_back(name, value);
        record(w, {.kind = operation::setxattr, .path = path_of(w, id), .other = name, .bytes = value});
        put_object(w, o);
    }
}

void write_checkpoint(writer &w)
{
    std::vector<size_t> erased;
    for (size_t i = 0; i < w.blocks().size(); i++)
        if (w.blocks()[i].state == block_state::erased)
            erased.push_back(i);
    // A checkpoint block is not given back during the run, so it is taken only while at least five
    // blocks are erased.
    if (erased.size() <= RESERVE + 2)
        return;
    block &b = w.blocks()[erased[pick(w.rng, static_cast<uint32_t>(erased.size()))]];
    b.state = block_state::checkpoint;
    // The block gets a fixed sequence and does not use up one of the running numbers, nor does it
    // become the open block. Its state keeps it out of collection.
    b.sequence = CHECKPOINT_SEQUENCE;
    b.pages.assign(w.opt.block_pages, page{});
    const size_t used = 1 + pick(w.rng, static_cast<uint32_t>(w.opt.block_pages));
    for (size_t i = 0; i < used; i++) {
        page &p = b.pages[i];
        p.kind = page::checkpoint;
        p.bytes = random_bytes(w, w.chunk());
        p.t = {CHECKPOINT_SEQUENCE, 0, static_cast<uint32_t>(i + 1), static_cast<uint32_t>(w.chunk())};
    }
}

// Adds one node per name. A hard link's node is filled from its target, so a file with two links
// gives three nodes with the same ino and an nlink of 3. Files unlinked while open appear nowhere.
void build_expected(writer &w, tree &into)
{
    for (const auto &[id, o] : w.objects) {
        if (o.unlinked)
            continue;
        const object &t = w.objects.at(target_of(w, id));
        testimg::node n;
        n.ino = t.id;
        switch (t.type) {
        case FILE:
            n.type = 'f';
            n.content = t.content;
            n.perm = t.perm;
            break;
        case DIRECTORY:
            n.type = 'd';
            n.perm = t.perm;
            break;
        // Only symbolic links arrive here, because target_of has already replaced a hard link by
        // its target.
        default:
            n.type = 'l';
            n.content = t.alias;
            n.perm = 0777;
            break;
        }
        n.nlink = t.type == DIRECTORY ? 0 : 1 + t.links.size();
        into.nodes[path_of(w, id)] = n;
    }
}

} // namespace

namespace
{

void start_run(writer &w)
{
    const logical_options &opt = w.opt;
    w.out.chip.chunk_bytes = opt.chunk_bytes;
    w.out.chip.block_pages = opt.block_pages;
    w.out.chip.blocks.assign(opt.blocks, block{});
    // Done before anything is written, so start_block does not choose these blocks. The same block
    // may be drawn twice, so factory_bad is the most there can be, not an exact number.
    for (size_t i = 0; i < opt.factory_bad; i++)
        w.out.chip.blocks[pick(w.rng, static_cast<uint32_t>(opt.blocks))].state = block_state::factory_bad;
    w.next_id = 256 + pick(w.rng, 2000);
    w.header_info_mode = !opt.header_info ? 0 : opt.some_plain ? 2 : 1;
    // The root's header is the first page written. The root has no entry among the objects, so its
    // header is built by hand here.
    put_header(w, ROOT, header{.type = DIRECTORY, .parent = 0, .name = "", .mode = S_IFDIR | 0755});
}

} // namespace

// Fills the chip with large files instead of mixed operations, and records no operations. Every
// fourth file made causes a random earlier or present one to be deleted, so collection has blocks
// to win back.
run run_bulk(uint32_t seed, const logical_options &opt, size_t file_bytes)
{
    run out;
    writer w{opt, std::mt19937(seed), out};
    start_run(w);
    std::vector<uint32_t> dirs{ROOT};
    for (int i = 0; i < 8; i++) {
        object d;
        d.id = new_id(w);
        d.type = DIRECTORY;
        d.parent = dirs[pick(w.rng, static_cast<uint32_t>(dirs.size()))];
        d.name = fresh_name(w, d.parent);
        d.perm = 0755;
        w.objects[d.id] = d;
        put_object(w, d);
        dirs.push_back(d.id);
    }
    const size_t D = w.chunk();
    // Enough to fill the flash once over: the files deleted on the way make
    // room that garbage collection wins back near the end.
    const size_t budget = opt.blocks * w.usable() * 21 / 20;
    size_t written = 0, made = 0;
    std::vector<uint32_t> files;
    while (written < budget) {
        object f;
        f.id = new_id(w);
        f.parent = dirs[pick(w.rng, static_cast<uint32_t>(dirs.size()))];
        f.name = fresh_name(w, f.parent);
        f.handle = w.next_handle++;
        w.objects[f.id] = f;
        put_object(w, f);
        object &o = w.objects.at(f.id);
        // Sizes run from half of file_bytes to just under one and a half times that.
        const size_t size = file_bytes / 2 + pick(w.rng, static_cast<uint32_t>(file_bytes));
        // Each piece starts on a chunk boundary, right at the file's end, so no chunk is written
        // twice and no hole arises.
        for (size_t at = 0; at < size; at += 64 * D)
            write_file(w, o, at, random_bytes(w, std::min(size - at, 64 * D)));
        o.handle = 0;
        put_object(w, o);
        o.dirty = false;
        // Counts the data chunks and the two headers, one from creation and one from closing.
        written += (size + D - 1) / D + 2;
        files.push_back(f.id);
        if (++made % 4 == 0) {
            const size_t at = pick(w.rng, static_cast<uint32_t>(files.size()));
            remove_name(w, files[at]);
            files.erase(files.begin() + static_cast<long>(at));
        }
    }
    build_expected(w, w.out.expected);
    return out;
}

// The tree as it stands, and the blocks whose pages it needs.
void take_moment(writer &w)
{
    moment m;
    // The moment is the state just after this page. Pages that come later in the log do not belong
    // to it.
    m.sequence = w.last_sequence;
    m.page = w.last_page;
    build_expected(w, m.expected);
    // An object unlinked while open is in no tree.
    auto in_tree = [&w](uint32_t id) { return id == ROOT || !w.objects.at(id).unlinked; };
    for (const auto &[key, at] : w.live_data)
        if (w.objects.count(key.first) != 0) {
            // Blocks are noted by sequence number, not by index: a block that is erased and used
            // again gets a new number, so the old one tells whether these very pages are still
            // there.
            m.needed.push_back(w.blocks()[at.block].sequence);
            if (in_tree(key.first))
                m.needed_by[key.first].push_back(w.blocks()[at.block].sequence);
        }
    for (const auto &[id, at] : w.current_header)
        if (id == ROOT || w.objects.count(id) != 0) {
            m.needed.push_back(w.blocks()[at.block].sequence);
            if (in_tree(id))
                m.needed_by[id].push_back(w.blocks()[at.block].sequence);
        }
    m.operations = w.out.ops.size();
    m.collections = w.out.collections;
    w.out.moments.push_back(std::move(m));
}

// Whether each moment's pages all still stand.
void settle_moments(writer &w)
{
    // Must run after the last write, because any later collection could remove a block counted
    // here as standing. Retired blocks do not count, even though their pages remain.
    std::set<uint32_t> standing;
    for (const block &b : w.blocks())
        if (b.state == block_state::written)
            standing.insert(b.sequence);
    auto stands = [&](uint32_t sequence) { return standing.count(sequence) != 0; };
    for (moment &m : w.out.moments) {
        // needed also covers files that were unlinked while open, but needed_by does not, so a
        // moment can be incomplete while nothing is listed as lost.
        m.complete = std::all_of(m.needed.begin(), m.needed.end(), stands);
        for (const auto &[id, sequences] : m.needed_by)
            if (!std::all_of(sequences.begin(), sequences.end(), stands))
                m.lost.push_back(id);
    }
    for (file_version &v : w.out.versions) {
        v.stands = standing.count(v.sequence) != 0;
        v.complete = std::all_of(v.needed.begin(), v.needed.end(), stands);
    }
}

run run_logical(uint32_t seed, const logical_options &opt)
{
    run out;
    writer w{opt, std::mt19937(seed), out};
    start_run(w);

    // Blocks the files cannot count on. With 16 blocks, one bad, a checkpoint and a retired block,
    // 1 + 2 + 1 + 1 are taken off, which leaves 11 blocks of 63 pages, or 693, for step to judge
    // crowding by.
    const size_t spoken_for = opt.factory_bad + RESERVE + (opt.checkpoint ? 1 : 0) + (opt.retire ? 1 : 0);
    const size_t capacity = (opt.blocks > spoken_for ? opt.blocks - spoken_for : 1) * w.usable();
    const size_t checkpoint_at =
        opt.checkpoint ? pick(w.rng, static_cast<uint32_t>(opt.operations)) : SIZE_MAX;
    for (size_t i = 0; i < opt.operations; i++) {
        if (i == checkpoint_at)
            write_checkpoint(w);
        step(w, capacity);
        // Spreads the moments evenly: for 300 operations and 2 moments the distance is 300 / 3 + 1
        // = 101, so they fall after operations 101 and 202. The added 1 also keeps the divisor
        // from being 0.
        if (opt.moments != 0 && (i + 1) % (opt.operations / (opt.moments + 1) + 1) == 0 &&
            w.out.moments.size() < opt.moments)
            take_moment(w);
    }
    if (opt.power_cut) {
        // A file unlinked while open, and still open when the power went.
        object o;
        o.id = new_id(w);
        o.parent = any_dir(w);
        o.name = fresh_name(w, o.parent);
        o.handle = w.next_handle++;
        record(w, {.kind = operation::create,
                   .path = path_of(w, o.parent) + "/" + o.name,
                   .handle = o.handle,
                   .mode = o.perm});
        w.objects[o.id] = o;
        put_object(w, o);
        const std::string bytes = random_bytes(w, w.chunk() + 5);
        write_file(w, w.objects.at(o.id), 0, bytes);
        record(w, {.kind = operation::write, .handle = o.handle, .offset = 0, .bytes = bytes});
        record(w, {.kind = operation::unlink, .path = path_of(w, o.id)});
        // The handle is open, so this moves the file among the unlinked without deleting it, and
        // no close follows.
        remove_name(w, o.id);
        // Data written after the last header of a file still open.
        std::vector<uint32_t> open =
            ids_where(w, [](const object &x) { return x.handle != 0 && !x.unlinked; });
        if (!open.empty()) {
            object &f = w.objects.at(any_of(w, open));
            const std::string more = random_bytes(w, 1 + pick(w.rng, static_cast<uint32_t>(w.chunk())));
            const uint64_t at = f.content.size();
            // No header follows this data, so the newest header still has the old size and the
            // added bytes are known only from their data pages.
            write_file(w, f, at, more);
            record(w, {.kind = operation::write, .handle = f.handle, .offset = at, .bytes = more});
        }
        // The page being programmed when the power went.
        if (w.current != SIZE_MAX) {
            // Placed at the next free page without advancing next_page, as nothing is written
            // after it. encode_page gives such a page data but leaves its tags erased.
            page torn;
            torn.kind = page::torn;
            torn.bytes = random_bytes(w, 1 + pick(w.rng, static_cast<uint32_t>(w.chunk() - 1)));
            w.blocks()[w.current].pages[w.next_page] = torn;
        }
    } else {
        for (auto &[id, o] : w.objects) {
            if (o.handle == 0)
                continue;
            record(w, {.kind = operation::close, .handle = o.handle});
            o.handle = 0;
        }
        // Deletions are collected first and carried out after the loop, because forget removes
        // entries from the map being walked.
        std::vector<uint32_t> done;
        for (auto &[id, o] : w.objects)
            if (o.unlinked)
                done.push_back(id);
            else if (o.dirty)
                put_object(w, o);
        for (uint32_t id : done) {
            put_deletion(w, w.objects.at(id));
            forget(w, id);
        }
    }
    // All writing is over here, which settle_moments and the expected tree both depend on.
    settle_moments(w);
    build_expected(w, w.out.expected);
    return out;
}

// ---------------------------------------------------------------------------
// The physical stage.

size_t chunk_bytes(const physical_form &form)
{
    // In-band tags take the last 16 bytes of the page itself, so a page of 2048 holds a chunk of
    // 2032.
    return form.tags_at == placement::inband ? form.page - 16 : form.page;
}

std::vector<region> spread_64()
{
    // The regions offer 39 bytes, of which tags with ECC use the first 28: all of the first three
    // regions and four bytes of the fourth.
    return {{2, 4}, {11, 10}, {27, 10}, {43, 10}, {59, 5}};
}

// Gives, for each stored tag byte in order, its offset in the spare area. With spread_64 bytes 0
// to 3 lie at 2 to 5, byte 4 at 11 and byte 14 at 27. The in-band form has no such offsets and
// gives an empty list.
std::vector<size_t> tag_positions(const physical_form &form)
{
    const size_t n = 16 + (form.tags_ecc ? 12 : 0);
    std::vector<size_t> at;
    switch (form.tags_at) {
    case placement::offset0:
        for (size_t i = 0; i < n; i++)
            at.push_back(i);
        break;
    case placement::offset2:
        for (size_t i = 0; i < n; i++)
            at.push_back(2 + i);
        break;
    case placement::spread:
        for (const region &r : form.free_regions)
            for (size_t i = 0; i < r.length && at.size() < n; i++)
                at.push_back(r.offset + i);
        break;
    case placement::inband:
        break;
    }
    return at;
}

namespace
{

// The 16 tag bytes and, with tags ECC, the 12 after them, as stored.
std::string stored_tags(const physical_form &form, const tags &t)
{
    std::string s(16, '\0');
    put_word(s.data(), t.sequence, form.big_endian);
    put_word(s.data() + 4, t.object_id, form.big_endian);
    put_word(s.data() + 8, t.chunk_id, form.big_endian);
    put_word(s.data() + 12, t.byte_count, form.big_endian);
    if (form.tags_ecc && form.tags_at != placement::inband) {
        // The ECC is taken over the bytes as stored, so the same tags give another ECC in the
        // other byte order.
        const tags_ecc ecc = compute_tags_ecc(reinterpret_cast<const uint8_t *>(s.data()));
        // The ECC words may be little-endian even where the tags are big-endian, so their order is
        // settled separately.
        const bool ecc_big = form.big_endian && !form.ecc_words_little;
        char rest[12];
        // Layout of the 12 bytes: the column parity at 16, three bytes of padding, then line at 20
        // and line_prime at 24, counted from the start of the tags. decode_tags reads them at the
        // same places.
        rest[0] = static_cast<char>(ecc.column);
        // Padding the file system never initialises.
        rest[1] = static_cast<char>(t.object_id * 7);
        rest[2] = static_cast<char>(t.chunk_id * 13);
        rest[3] = static_cast<char>(0x5A);
        put_word(rest + 4, ecc.line, ecc_big);
        put_word(rest + 8, ecc.line_prime, ecc_big);
        s.append(rest, 12);
    }
    return s;
}

} // namespace

// Turns one page into its bytes in the dump: data, then the spare area unless the form strips it.
// Content longer than a chunk is cut, and anything not covered stays 0xFF.
std::string encode_page(const physical_form &form, const page &p, uint32_t sequence)
{
    const size_t D = chunk_bytes(form);
    std::string data(form.page, '\xFF'), spare(form.spare, '\xFF');
    if (p.kind != page::erased) {
        if (p.kind == page::object_header)
            data.replace(0, D, encode_header(p.h, form.big_endian, D));
        else
            data.replace(0, std::min(p.bytes.size(), D), p.bytes, 0, D);
    }
    if (p.kind != page::erased && p.kind != page::torn) {
        tags t = p.t;
        // The caller's sequence replaces the page's own, which lets make_dump write a page with
        // the sequence of a dead block.
        t.sequence = sequence;
        const std::string stored = stored_tags(form, t);
        if (form.tags_at == placement::inband) {
            data.replace(D, 16, stored);
        } else {
            const std::vector<size_t> at = tag_positions(form);
            for (size_t i = 0; i < at.size(); i++)
                spare[at[i]] = stored[i];
        }
        if (form.controller_ecc) {
            // The controller's ECC over the data: any bytes, as far as the
            // file system is concerned; the marker bytes stay erased.
            std::vector<bool> taken(form.spare, false);
            // Marks the tag bytes, so the filler below does not overwrite them where the tags are
            // spread over the spare.
            for (size_t i : tag_positions(form))
                taken[i] = true;
            uint32_t x = sequence * 2654435761U ^ t.chunk_id * 40503U ^ t.object_id;
            const size_t first = form.tags_at == placement::offset0 ? 16 : 2;
            for (size_t i = first; i < form.spare; i++) {
                // The value moves on for taken bytes too, so the filler at one offset does not
                // depend on where the tags lie.
                x = x * 1103515245U + 12345U;
                if (!taken[i])
                    spare[i] = static_cast<char>(x >> 16);
            }
        }
    }
    return form.strip_spare ? data : data + spare;
}

// The reverse of encode_page for the tags of one encoded page. False means that the form has no
// room for tags or that they are beyond repair. An erased page returns true, so the caller must
// look at the sequence for itself.
bool decode_tags(const physical_form &form, const std::string &encoded, tags *out, bool *corrected)
{
    *corrected = false;
    const size_t D = chunk_bytes(form);
    std::string stored;
    if (form.tags_at == placement::inband) {
        stored = encoded.substr(D, 16);
    } else {
        for (size_t i : tag_positions(form))
            stored.push_back(encoded[form.page + i]);
    }
    if (stored.size() < 16)
        return false;
    tags t{get_word(stored.data(), form.big_endian), get_word(stored.data() + 4, form.big_endian),
           get_word(stored.data() + 8, form.big_endian), get_word(stored.data() + 12, form.big_endian)};
    // Tags with an UNUSED sequence are returned as read, without a check: an erased page has no
    // ECC that could match.
    if (t.sequence != UNUSED && form.tags_ecc && form.tags_at != placement::inband) {
        const bool ecc_big = form.big_endian && !form.ecc_words_little;
        tags_ecc ecc;
        ecc.column = static_cast<uint8_t>(stored[16]);
        ecc.line = get_word(stored.data() + 20, ecc_big);
        ecc.line_prime = get_word(stored.data() + 24, ecc_big);
        uint8_t bytes[16];
        memcpy(bytes, stored.data(), 16);
        // The check works on a copy and may repair it, so the words are read again from that copy
        // below. A hit in the ECC alone also counts as corrected, though the tags did not change.
        const ecc_result r = check_tags_ecc(bytes, ecc);
        if (r == ecc_result::uncorrectable)
            return false;
        *corrected = r != ecc_result::good;
        const std::string fixed(reinterpret_cast<const char *>(bytes), 16);
        t = {get_word(fixed.data(), form.big_endian), get_word(fixed.data() + 4, form.big_endian),
             get_word(fixed.data() + 8, form.big_endian), get_word(fixed.data() + 12, form.big_endian)};
    }
    *out = t;
    return true;
}

std::vector<physical_form> physical_forms()
{
    // Sets the fields in which all forms differ; the rest keep their defaults until the lines
    // after each push_back change them through forms.back(), which therefore must follow the form
    // they mean.
    auto form = [](const char *name, size_t page, size_t spare, size_t block_pages, placement at, bool ecc,
                   bool big) {
        physical_form f;
        f.name = name;
        f.page = page;
        f.spare = spare;
        f.block_pages = block_pages;
        f.tags_at = at;
        f.tags_ecc = ecc;
        f.big_endian = big;
        return f;
    };
    std::vector<physical_form> forms;
    forms.push_back(form("512+16 at 0", 512, 16, 32, placement::offset0, false, false));
    // The tags fill all 16 spare bytes, so there is no room for a controller's ECC.
    forms.back().controller_ecc = false;
    forms.back().blocks = 12;
    forms.back().operations = 300;
    forms.push_back(form("2048+64 at 0", 2048, 64, 64, placement::offset0, false, false));
    forms.back().factory_bad = 1;
    forms.back().retire = true;
    forms.push_back(form("2048+64 at 2 ECC", 2048, 64, 64, placement::offset2, true, false));
    forms.back().factory_bad = 2;
    forms.back().retire = true;
    // Flips take effect only in forms with tags ECC outside the page data; make_dump looks for
    // candidates in no others.
    forms.back().single_flips = 6;
    forms.back().double_flips = 3;
    forms.push_back(form("2048+64 at 2 BE", 2048, 64, 64, placement::offset2, false, true));
    forms.back().factory_bad = 1;
    // Bad blocks are left out of the dump, so the blocks after them move up.
    forms.back().bad = bad_handling::skipped;
    forms.push_back(form("2048+64 spread ECC", 2048, 64, 64, placement::spread, true, false));
    forms.back().free_regions = spread_64();
    forms.back().single_flips = 4;
    forms.push_back(form("2048 inband BE", 2048, 64, 64, placement::inband, false, true));
    forms.back().factory_bad = 1;
    forms.push_back(form("2048 inband, no spare", 2048, 64, 64, placement::inband, false, false));
    // Works because in-band tags lie in the page data, which remains when the spare area is
    // dropped.
    forms.back().strip_spare = true;
    forms.push_back(
        form("2048+128 at 2 ECC BE, LE ECC words", 2048, 128, 64, placement::offset2, true, true));
    forms.back().ecc_words_little = true;
    forms.back().double_flips = 2;
    forms.push_back(form("4096+128 at 2 ECC, bad skipped", 4096, 128, 128, placement::offset2, true, false));
    forms.back().factory_bad = 1;
    forms.back().retire = true;
    forms.back().bad = bad_handling::skipped;
    forms.back().blocks = 8;
    forms.back().operations = 700;
    forms.push_back(form("4096+224 at 2 ECC, bad padded", 4096, 224, 64, placement::offset2, true, false));
    forms.back().factory_bad = 2;
    forms.back().retire = true;
    forms.back().bad = bad_handling::padded;
    forms.push_back(form("4096+232 at 2 BE", 4096, 232, 128, placement::offset2, false, true));
    forms.back().blocks = 8;
    forms.back().operations = 700;
    forms.push_back(form("4096 inband, no spare", 4096, 128, 64, placement::inband, false, false));
    forms.back().strip_spare = true;
    forms.push_back(form("8192+448 at 2 ECC BE", 8192, 448, 64, placement::offset2, true, true));
    forms.back().single_flips = 3;
    forms.push_back(form("2048+64 whole chip", 2048, 64, 64, placement::offset2, true, false));
    // Puts blocks that are not the file system's around it, so the partition does not begin at
    // offset 0.
    forms.back().foreign_before = 3;
    forms.back().foreign_after = 2;
    forms.back().factory_bad = 1;
    return forms;
}

namespace
{

// Whether losing the page (its tags unreadable) would change what a mount
// shows: the newest page of a live chunk, an object's newest header, and any
// header that hides older pages or another object.
bool significant(const flash &chip, size_t b, size_t i)
{
    const page &p = chip.blocks[b].pages[i];
    // The first page of a block counts as significant whatever it holds, as does every data page,
    // stale or not. A later summary page may be lost.
    if (i == 0 || p.kind == page::data || p.kind == page::checkpoint)
        return true;
    if (p.kind != page::object_header)
        return false;
    if (p.h.shrink || p.h.shadows != 0 || p.h.parent == UNLINKED || p.h.parent == DELETED)
        return true;
    // An ordinary header matters only while it is the newest of its object, so one newer header in
    // any written block is enough to make it expendable.
    const uint32_t id = object_of(p);
    for (size_t c = 0; c < chip.blocks.size(); c++) {
        const block &other = chip.blocks[c];
        if (other.state != block_state::written)
            continue;
        for (size_t j = 0; j < other.pages.size(); j++) {
            const page &q = other.pages[j];
            if (q.kind != page::object_header || object_of(q) != id)
                continue;
            const bool newer =
                other.sequence != chip.blocks[b].sequence ? other.sequence > chip.blocks[b].sequence : j > i;
            if (newer)
                return false;
        }
    }
    return true;
}

std::string noise(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (char &c : s)
        c = static_cast<char>(rng());
    return s;
}

// Another partition's block: random bytes or erased, and never valid tags.
std::string foreign_block(const physical_form &form, std::mt19937 &rng)
{
    const size_t record = form.page + (form.strip_spare ? 0 : form.spare);
    if (chance(rng, 3))
        return std::string(record * form.block_pages, '\xFF');
    std::string bytes;
    for (size_t i = 0; i < form.block_pages; i++) {
        std::string one = noise(rng, record);
        // The offset of the sequence word, the first of the tags: after the chunk when they are
        // in-band, otherwise at the first tag position in the spare.
        const size_t at =
            form.tags_at == placement::inband ? chunk_bytes(form) : form.page + tag_positions(form)[0];
        // Keeps the top four bits set and clears bits 12 to 15, so the word has the form
        // 0xFxxx0xxx and is never all ones, as an erased one would be.
        const uint32_t sequence = 0xF0000000U | (static_cast<uint32_t>(rng()) & 0x0FFF0FFF);
        if (at + 4 <= record)
            put_word(one.data() + at, sequence, form.big_endian);
        bytes += one;
    }
    return bytes;
}

void flip(std::string &encoded, const physical_form &form, size_t tag_byte, int bit)
{
    // tag_byte counts within the stored tags, ECC included, and is mapped to its place in the
    // spare. It works only for forms whose tags lie there, since in-band tags have no positions.
    encoded[form.page + tag_positions(form)[tag_byte]] ^= static_cast<char>(1 << bit);
}

} // namespace

// Runs the logical stage, encodes each block on its own, damages some tags and joins the blocks.
// The model of the run is returned with the bytes, so a test can compare what it reads with what
// was written.
dump make_dump(uint32_t seed, const physical_form &form)
{
    // The constant makes this a different stream from the one run_logical starts from the plain
    // seed, so the choices made here do not echo the operations.
    std::mt19937 rng(seed ^ 0x5EEDF00DU);
    logical_options opt;
    opt.chunk_bytes = chunk_bytes(form);
    opt.block_pages = form.block_pages;
    opt.blocks = form.blocks;
    opt.operations = form.operations;
    opt.factory_bad = form.factory_bad;
    opt.retire = form.retire;
    // A 512-byte chunk is filled by the fixed header fields and has no room for attributes.
    opt.xattrs = opt.chunk_bytes >= 1024;
    // Summaries and the checkpoint appear in about two runs of three, header info and the power
    // cut in three of four. Each draw is made for every form, so the same seed gives these options
    // the same values in all of them.
    opt.summaries = !chance(rng, 3);
    opt.header_info = !chance(rng, 4);
    opt.some_plain = chance(rng, 2);
    opt.checkpoint = !chance(rng, 3);
    opt.power_cut = !chance(rng, 4);
    opt.moments = form.moments;
    opt.versions = form.versions;

    dump d;
    d.model = run_logical(seed, opt);
    const flash &chip = d.model.chip;
    const size_t record = form.page + (form.strip_spare ? 0 : form.spare);
    // The bad-block marker is the first spare byte, which is not free where the tags start at
    // offset 0 and does not exist without a spare area.
    const bool marker = form.tags_at != placement::offset0 && !form.strip_spare;

    std::vector<std::string> encoded(chip.blocks.size());
    // Pages whose tags may take a flip: one bit anywhere, two where losing
    // the page changes nothing.
    std::vector<std::pair<size_t, size_t>> any, spare_pages;
    for (size_t b = 0; b < chip.blocks.size(); b++) {
        const block &blk = chip.blocks[b];
        std::string &out = encoded[b];
        switch (blk.state) {
        case block_state::erased:
            out.assign(record * form.block_pages, '\xFF');
            break;
        case block_state::factory_bad: {
            // A bad block reads as all zeros or as noise, with equal chance.
            const bool zeros = chance(rng, 2);
            for (size_t i = 0; i < form.block_pages; i++)
                out += zeros ? std::string(record, '\0') : noise(rng, record);
            // Without spare areas there are no tags to keep from passing.
            if (!zeros && !form.strip_spare) {
                // Noise that could pass for tags is not what a bad block shows.
                const size_t at = form.tags_at == placement::inband ? chunk_bytes(form)
                                                                    : form.page + tag_positions(form)[0];
                for (size_t i = 0; i < form.block_pages; i++)
                    put_word(out.data() + i * record + at, 0, form.big_endian);
            }
            // Any good block leaves this byte 0xFF, so a zero marks the block as bad.
            if (marker)
                out[form.page] = '\0';
            break;
        }
        case block_state::written:
        case block_state::checkpoint:
        case block_state::retired:
            for (size_t i = 0; i < form.block_pages; i++) {
                std::string one = encode_page(form, blk.pages[i], blk.sequence);
                if (blk.state == block_state::written && blk.pages[i].kind != page::erased &&
                    blk.pages[i].kind != page::torn && form.tags_ecc && form.tags_at != placement::inband &&
                    !form.strip_spare) {
                    // Only pages that carry tags with ECC in a written block are candidates;
                    // spare_pages is the part of them whose loss shows nowhere.
                    any.emplace_back(b, i);
                    if (!significant(chip, b, i))
                        spare_pages.emplace_back(b, i);
                }
                out += one;
            }
            if (blk.state == block_state::retired) {
                if (marker) {
                    out[form.page] = '\0';
                } else {
                    // No marker byte where the tags start the spare: the file
                    // system marks the block dead in its first page's tags.
                    tags t = blk.pages[0].t;
                    t.sequence = DEAD_SEQUENCE;
                    page dead = blk.pages[0];
                    dead.t = t;
                    // Only the first page is encoded again; the others keep the tags they had when
                    // the block was retired.
                    out.replace(0, record, encode_page(form, dead, DEAD_SEQUENCE));
                }
            }
            break;
        }
    }
    // Taking entries from the front of a shuffled list chooses pages at random without taking one
    // twice.
    std::shuffle(any.begin(), any.end(), rng);
    std::shuffle(spare_pages.begin(), spare_pages.end(), rng);
    std::set<std::pair<size_t, size_t>> hit;
    for (size_t n = 0; n < form.double_flips && n < spare_pages.size(); n++) {
        const auto [b, i] = spare_pages[n];
        std::string one = encoded[b].substr(i * record, record);
        const size_t first = pick(rng, 16);
        flip(one, form, first, static_cast<int>(pick(rng, 8)));
        // The second byte is 1 to 15 places further on, modulo 16, so it is never the first one
        // again. Two flips in different bytes change line and line_prime by the same value, which
        // the check reports as uncorrectable.
        flip(one, form, (first + 1 + pick(rng, 15)) % 16, static_cast<int>(pick(rng, 8)));
        encoded[b].replace(i * record, record, one);
        // Remembered so that the single flips below avoid this page.
        hit.insert({b, i});
        d.pages_unusable++;
    }
    // n walks the list and done counts the flips made, so pages passed over do not use up the
    // number asked for. Fewer are made if the list runs out.
    for (size_t n = 0, done = 0; n < any.size() && done < form.single_flips; n++) {
        const auto [b, i] = any[n];
        if (hit.count({b, i}) != 0)
            continue;
        std::string one = encoded[b].substr(i * record, record);
        // A flip in the tags or in their ECC, never in the padding.
        static const size_t bytes[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                       13, 14, 15, 16, 20, 21, 22, 23, 24, 25, 26, 27};
        const size_t byte = bytes[pick(rng, sizeof bytes / sizeof bytes[0])];
        // The column parity in byte 16 has only six bits that are checked; a flip in its upper two
        // would go unnoticed and still be counted.
        flip(one, form, byte, static_cast<int>(pick(rng, byte == 16 ? 6 : 8)));
        encoded[b].replace(i * record, record, one);
        hit.insert({b, i});
        d.pages_flipped++;
        done++;
    }

    for (size_t n = 0; n < form.foreign_before; n++)
        d.bytes += foreign_block(form, rng);
    // Taken after the foreign blocks in front, so it is the offset of the first block of the chip.
    d.partition_offset = d.bytes.size();
    for (size_t b = 0; b < chip.blocks.size(); b++) {
        const bool bad =
            chip.blocks[b].state == block_state::factory_bad || chip.blocks[b].state == block_state::retired;
        // A skipped block leaves no gap, so from here on a block's offset in the dump no longer
        // follows from its number.
        if (bad && form.bad == bad_handling::skipped)
            continue;
        // A padded block keeps its place but reads as erased, so the blocks after it stay where
        // their numbers put them.
        if (bad && form.bad == bad_handling::padded)
            d.bytes.append(record * form.block_pages, '\xFF');
        else
            d.bytes += encoded[b];
    }
    for (size_t n = 0; n < form.foreign_after; n++)
        d.bytes += foreign_block(form, rng);
    return d;
}

std::string make_dump(uint32_t seed, const physical_form &form, tree *expected)
{
    dump d = make_dump(seed, form);
    // The tree is copied out before d goes away; a caller that passes null gets the bytes alone.
    if (expected != nullptr)
        *expected = d.model.expected;
    return std::move(d.bytes);
}

} // namespace dump_model
