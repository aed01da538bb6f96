#include "formats/dump_partitions.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/image.h"

namespace
{

// How far past a sequence number met twice the blocks are looked at for
// more of them, which narrow where the second file system begins, and how
// far before it a place to begin is looked for.
constexpr size_t NARROWING_BLOCKS = 256;

bool in_file_system(const seen_block &b)
{
    return b.kind == block_kind::data || b.kind == block_kind::checkpoint || b.kind == block_kind::dead;
}

bool valid_page(page_kind k)
{
    return k == page_kind::header || k == page_kind::data || k == page_kind::summary;
}

// The blocks first to last of one file system's, from offset to end.
struct block_span {
    size_t first, last;
    uint64_t offset, end;
    uint8_t layout;
};

dump_layout layout_of(const dump_index &index, const std::vector<dump_layout> &others, uint8_t which)
{
    dump_layout l = which == 0 ? index.layout : others[which - 1U];
    l.block_pages = index.layout.block_pages;
    return l;
}

// What the block's first pages make of it under the layout: a block of a
// file system's (data, or its checkpoint or a block it retired), or of
// none (foreign) where any page carries tags it takes for another's.
block_kind read_as(const dump_layout &l, const unsigned char *pages, size_t count)
{
    const int marker = marker_offset(l);
    size_t valid = 0;
    for (size_t i = 0; i < count; i++) {
        const unsigned char *page = pages + i * l.record();
        if (marker >= 0 && page[l.page + static_cast<size_t>(marker)] != 0xFF)
            return block_kind::foreign;
        const page_kind k = read_page(l, page).kind;
        if (i == 0 && k == page_kind::checkpoint)
            return block_kind::checkpoint;
        if (i == 0 && k == page_kind::dead)
            return block_kind::dead;
        if (k == page_kind::foreign || k == page_kind::uncorrectable)
            return block_kind::foreign;
        valid += valid_page(k) ? 1U : 0U;
    }
    return valid > 0 ? block_kind::data : block_kind::foreign;
}

// The sequence number two or more of the block's pages carry alike under
// the layout, else 0.
uint32_t sequence_read(const dump_layout &l, const unsigned char *block, size_t pages)
{
    uint32_t candidate = 0;
    size_t lead = 0;
    for (size_t i = 0; i < pages; i++) {
        const page_read r = read_page(l, block + i * l.record());
        if (!valid_page(r.kind))
            continue;
        if (lead == 0)
            candidate = r.tags.sequence;
        lead += r.tags.sequence == candidate ? 1 : static_cast<size_t>(-1);
    }
    size_t alike = 0;
    for (size_t i = 0; i < pages; i++) {
        const page_read r = read_page(l, block + i * l.record());
        alike += valid_page(r.kind) && r.tags.sequence == candidate ? 1U : 0U;
    }
    return alike >= 2 ? candidate : 0;
}

// Cuts the span where a sequence number comes again: a second file system
// begins after the first block that carries it and at or before the second,
// and after any other block before that whose number the blocks that follow
// carry again. Of the places left, the one after the most erased blocks.
void split_by_sequence(const std::vector<seen_block> &blocks, const block_span &span,
                       std::vector<block_span> &out)
{
    // Each sequence number's latest block: in the part in hand where it is
    // not before the part's first, so that nothing is gathered again.
    std::unordered_map<uint32_t, size_t> latest;
    block_span part = span;
    auto in_part = [&latest, &part](uint32_t sequence, size_t &at) {
        const auto met = latest.find(sequence);
        if (met == latest.end() || met->second < part.first)
            return false;
        at = met->second;
        return true;
    };
    for (size_t q = span.first; q <= span.last; q++) {
        const seen_block &b = blocks[q];
        if (!in_file_system(b) || b.sequence == 0)
            continue;
        size_t after = 0;
        // The block just before with the same number is one erase block
        // read in halves: blocks taken smaller than they are.
        if (!in_part(b.sequence, after) || after + 1 == q) {
            latest[b.sequence] = q;
            continue;
        }
        std::unordered_set<uint32_t> ahead;
        for (size_t r = q; r <= span.last && r < q + NARROWING_BLOCKS; r++) {
            const seen_block &c = blocks[r];
            if (!in_file_system(c) || c.sequence == 0)
                continue;
            if (!ahead.insert(c.sequence).second)
                break; // a third file system's
            size_t also = 0;
            if (in_part(c.sequence, also))
                after = std::max(after, also);
        }
        // As far back as the narrowing looks ahead, so that cost follows
        // the dump's blocks whatever their numbers.
        after = std::max(after, q - std::min(q - part.first, NARROWING_BLOCKS));
        while (after > part.first && !in_file_system(blocks[after]))
            after--;
        size_t start = q, widest = 0, previous = after, before_start = after;
        bool chosen = false;
        for (size_t k = after + 1; k <= q; k++) {
            if (!in_file_system(blocks[k]))
                continue;
            const size_t gap = k - previous - 1;
            if (!chosen || gap > widest) {
                start = k;
                widest = gap;
                before_start = previous;
                chosen = true;
            }
            previous = k;
        }
        out.push_back({part.first, before_start, part.offset, blocks[start].offset, part.layout});
        part.first = start;
        part.offset = blocks[start].offset;
        latest[b.sequence] = q;
    }
    out.push_back(part);
}

} // namespace

layout_request request_for(const dump_layout &l, layout_request request)
{
    request.page = l.page;
    request.spare = l.spare;
    request.spare_given = true;
    request.inband = l.tags.inband;
    request.tags_offset = -1;
    request.ranges.assign(l.tags.ranges, l.tags.ranges + l.tags.range_count);
    request.ecc = l.tags.ecc ? 1 : 0;
    request.order = l.order == byte_order::big ? 1 : 0;
    return request;
}

bool claim_blocks(int fd, dump_index &index, const std::vector<dump_layout> &others,
                  const std::vector<dump_layout> &rivals)
{
    const dump_layout &l = index.layout;
    const size_t block_bytes = l.block_pages * l.record();
    std::vector<unsigned char> bytes(block_bytes);
    for (seen_block &b : index.blocks) {
        // A page here and there of another layout's block reads as valid
        // by chance; a block of the layout's own has its number on many.
        const bool theirs = b.kind == block_kind::foreign || b.kind == block_kind::bad ||
                            (b.kind == block_kind::data && b.sequence == 0);
        if (!theirs && !(b.kind == block_kind::data && !rivals.empty()))
            continue;
        const size_t pages =
            static_cast<size_t>(std::min<uint64_t>(block_bytes, index.end - b.offset)) / l.record();
        const size_t looked_at = std::min<size_t>(pages, 2);
        if (looked_at == 0 || !read_at(fd, bytes.data(), looked_at * l.record(), b.offset))
            continue;
        if (!theirs) {
            if (std::any_of(rivals.begin(), rivals.end(), [&](const dump_layout &rival) {
                    return read_as(rival, bytes.data(), looked_at) == block_kind::data;
                }))
                return true;
            continue;
        }
        // A layout whose tags ECC holds says more than one without.
        size_t chosen = others.size();
        block_kind kind = block_kind::foreign;
        for (size_t k = 0; k < others.size(); k++) {
            const block_kind read = read_as(others[k], bytes.data(), looked_at);
            if (read == block_kind::foreign)
                continue;
            if (chosen == others.size() || (others[k].tags.ecc && !others[chosen].tags.ecc)) {
                chosen = k;
                kind = read;
            }
        }
        if (chosen == others.size() || chosen + 1 > UINT8_MAX)
            continue;
        uint32_t sequence = 0;
        if (kind == block_kind::data && read_at(fd, bytes.data(), pages * l.record(), b.offset))
            sequence = sequence_read(layout_of(index, others, static_cast<uint8_t>(chosen + 1)), bytes.data(),
                                     pages);
        // A block the index's layout reads one page of is the file system's
        // own newest or last: another layout takes it only where two of its
        // pages agree on a number there, which chance seldom gives.
        if (b.kind == block_kind::data && sequence == 0)
            continue;
        b.kind = kind;
        b.layout = static_cast<uint8_t>(chosen + 1);
        b.sequence = sequence;
    }
    return false;
}

std::vector<dump_partition> find_partitions(const dump_index &index, const std::vector<dump_layout> &others,
                                            bool split)
{
    const std::vector<seen_block> &blocks = index.blocks;
    const uint64_t block_bytes = uint64_t{index.layout.block_pages} * index.layout.record();
    std::vector<block_span> spans;
    // Blocks of no file system before a partition's first are its own, as
    // are erased blocks after its last: a file system takes free blocks
    // anywhere in its partition.
    uint64_t next_start = index.start;
    bool open = false;
    block_span span{};
    for (size_t i = 0; i < blocks.size(); i++) {
        const seen_block &b = blocks[i];
        if (split && b.kind == block_kind::foreign) {
            if (open) {
                span.end = b.offset;
                spans.push_back(span);
                open = false;
            }
            next_start = std::min(b.offset + block_bytes, index.end);
            continue;
        }
        if (!in_file_system(b))
            continue;
        if (open && split && b.layout != span.layout) {
            span.end = b.offset;
            spans.push_back(span);
            open = false;
            next_start = b.offset;
        }
        if (!open) {
            span = {i, i, next_start, index.end, b.layout};
            open = true;
        }
        span.last = i;
    }
    if (open)
        spans.push_back(span);
    std::vector<block_span> parts;
    for (const block_span &s : spans) {
        if (split)
            split_by_sequence(blocks, s, parts);
        else
            parts.push_back(s);
    }
    std::vector<dump_partition> partitions;
    for (const block_span &p : parts) {
        const auto in_it =
            std::count_if(blocks.begin() + static_cast<std::ptrdiff_t>(p.first),
                          blocks.begin() + static_cast<std::ptrdiff_t>(p.last) + 1, in_file_system);
        partitions.push_back(
            {p.offset, p.end - p.offset, static_cast<uint64_t>(in_it), layout_of(index, others, p.layout)});
    }
    return partitions;
}
