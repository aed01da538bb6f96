/*
 * Boils the page reads of one block down to a block_summary, gives each use its output key, and
 * adds live counts once a tree exists. summarise_block works on reads that take_block has already
 * corrected, while count_live_pages relies on the written counts set there and on chunks sorted by
 * object and number, as settle_chunks leaves them.
 */
#include "formats/dump_blocks.h"

#include "core/image.h"
#include "formats/dump_index.h"
#include "formats/dump_tree.h"

block_summary summarise_block(block_kind kind, const std::vector<page_read> &reads, size_t pages,
                              bool in_partition)
{
    block_summary b;
    b.pages = static_cast<uint32_t>(pages);
    switch (kind) {
    // These three return with zero page counts. For a bad block the reads may be an earlier
    // block's, since decode_block returns before clearing them.
    case block_kind::bad:
        b.use = block_use::bad;
        return b;
    case block_kind::dead:
        b.use = block_use::dead;
        return b;
    case block_kind::checkpoint:
        b.use = block_use::checkpoint;
        return b;
    case block_kind::erased:
    case block_kind::data:
    case block_kind::foreign:
        break;
    }
    uint32_t unusable = 0, foreign = 0;
    for (size_t i = 0; i < pages && i < reads.size(); i++) {
        const page_read &r = reads[i];
        switch (r.kind) {
        case page_kind::erased:
            b.erased++;
            break;
        case page_kind::torn:
        case page_kind::uncorrectable:
        case page_kind::contradicted:
            unusable++;
            break;
        case page_kind::foreign:
        case page_kind::checkpoint:
        case page_kind::dead:
            foreign++;
            break;
        case page_kind::header:
        case page_kind::data:
            b.written++;
            // A summary page gives the sequence but isn't counted as written, so a block holding
            // no other valid pages ends as summary_only.
            [[fallthrough]];
        case page_kind::summary:
            // The pass has marked pages of another sequence foreign: the
            // rest carry the block's.
            b.sequence = r.tags.sequence;
            break;
        }
    }
    // Among foreign blocks, 3 torn and 61 erased pages give unreadable; a single foreign page
    // beside them gives outside.
    if (kind == block_kind::erased)
        b.use = block_use::erased;
    else if (kind == block_kind::foreign)
        b.use = foreign == 0 && unusable > 0 ? block_use::unreadable : block_use::outside;
    else
        b.use = !in_partition   ? block_use::outside
                : b.written > 0 ? block_use::data
                                : block_use::summary_only;
    return b;
}

const char *block_use_key(block_use use)
{
    switch (use) {
    case block_use::data:
        return "data";
    case block_use::summary_only:
        return "summary_only";
    case block_use::erased:
        return "erased";
    case block_use::bad:
        return "bad";
    case block_use::dead:
        return "dead";
    case block_use::checkpoint:
        return "checkpoint";
    case block_use::outside:
        return "outside";
    case block_use::unreadable:
        return "unreadable";
    }
    return "unknown";
}

// Adds to live without resetting it, so the summaries must come in with live at zero.
void count_live_pages(const dump_index &index, const dump_tree &tree, std::vector<block_summary> &blocks)
{
    const uint32_t block_pages = index.layout.block_pages;
    const uint64_t chunk = index.layout.chunk();
    auto live_at = [&](uint32_t page) {
        // With 64 pages a block, page 130 falls in block 2. Stopping at written keeps the unsigned
        // subtraction in obsolete() from wrapping.
        if (const size_t b = page / block_pages; b < blocks.size() && blocks[b].live < blocks[b].written)
            blocks[b].live++;
    };
    for (uint32_t id : tree.order) {
        if (id == LOST_FOUND_ID)
            continue;
        const dump_object &o = index.objects[id];
        live_at(o.header.page);
        if (o.type != OBJ_TYPE_FILE)
            continue;
        // The tree has settled the size.
        const uint64_t chunks = (o.size + chunk - 1) / chunk;
        // Chunk numbers start at 1: a size of 5000 with 2048-byte chunks gives 3, so chunk 4 ends
        // the walk, as does the next object's first chunk.
        for (size_t i = first_chunk_of(index, id); i < index.chunk_count; i++) {
            const dump_chunk &c = index.chunks[i];
            if (chunk_object(c) != id || chunk_number(c) > chunks)
                break;
            live_at(c.age.page);
        }
    }
}
