// A block of the dump as the pass reads it: each page's kind, the block's
// sequence number, the pages the tags contradict (the damage told), and
// each valid page taken into the index.
#include "formats/dump_index_pass.h"

#include <algorithm>
#include <cerrno>
#include <iterator>

#include "core/image.h"

namespace
{

void note_sequence(dump_figures &f, uint32_t sequence)
{
    if (f.sequence_low == 0 || sequence < f.sequence_low)
        f.sequence_low = sequence;
    f.sequence_high = std::max(f.sequence_high, sequence);
}

bool marked_bad(const dump_layout &l, const unsigned char *block, size_t pages)
{
    const int marker = marker_offset(l);
    if (marker < 0)
        return false;
    // Most parts mark the first page; some vendors the second or the last.
    const size_t marked_pages[] = {0, 1, pages - 1};
    return std::any_of(std::begin(marked_pages), std::end(marked_pages), [&](size_t i) {
        return i < pages && block[i * l.record() + l.page + static_cast<size_t>(marker)] != 0xFF;
    });
}

bool valid_kind(page_kind k)
{
    return k == page_kind::header || k == page_kind::data || k == page_kind::summary;
}

// The object whose pages stand beside page i of the block, on both sides
// or on the one side that holds a valid page; 0 where none does, or two
// objects do.
uint32_t object_beside(const std::vector<page_read> &reads, size_t i, uint32_t sequence)
{
    auto object_at = [&](size_t at) -> uint32_t {
        const page_read &r = reads[at];
        if (r.tags.sequence != sequence)
            return 0;
        if (r.kind == page_kind::data)
            return r.tags.object_id;
        return r.kind == page_kind::header ? tags_object(r.tags) : 0;
    };
    const uint32_t before = i > 0 ? object_at(i - 1) : 0;
    const uint32_t after = i + 1 < reads.size() ? object_at(i + 1) : 0;
    if (before == 0 || after == 0 || before == after)
        return before != 0 ? before : after;
    return 0;
}

// The sequence number most of the block's valid pages carry: every page of
// a block is written with the block's, so a page with another has tags a
// flipped bit changed, wherever in the block it stands. Between as many of
// one as of another, the later page's.
uint32_t block_sequence(const std::vector<page_read> &reads)
{
    std::vector<uint32_t> sorted;
    for (const page_read &r : reads) {
        if (valid_kind(r.kind))
            sorted.push_back(r.tags.sequence);
    }
    std::sort(sorted.begin(), sorted.end());
    auto count_of = [&sorted](uint32_t sequence) {
        const auto range = std::equal_range(sorted.begin(), sorted.end(), sequence);
        return static_cast<size_t>(range.second - range.first);
    };
    size_t most = 0;
    for (size_t i = 0; i < sorted.size(); i++)
        most = std::max(most, count_of(sorted[i]));
    for (size_t i = reads.size(); i-- > 0;) {
        if (valid_kind(reads[i].kind) && count_of(reads[i].tags.sequence) == most)
            return reads[i].tags.sequence;
    }
    return 0;
}

// Where a run of two or more valid pages of one sequence number follows a
// run of two or more of another inside the block, the block holds two
// blocks' pages; a lone page of another number is a flipped bit instead.
void note_split(dump_index &index, const std::vector<page_read> &reads)
{
    uint32_t run_sequence = 0, kept_sequence = 0;
    size_t run_start = 0, run_length = 0, kept_end = 0;
    bool split = false;
    auto end_run = [&]() {
        if (run_length < 2)
            return;
        if (kept_sequence != 0 && kept_sequence != run_sequence) {
            // The boundary lies after the last page of the run before and at
            // or before the first of this one: the largest power of two
            // that has a multiple there.
            split = true;
            size_t fits = 1;
            while (fits * 2 <= run_start && run_start / (fits * 2) * (fits * 2) >= kept_end)
                fits *= 2;
            // No more than a block's pages, which are at most 256.
            if (index.fitting_block_pages == 0 || fits < index.fitting_block_pages)
                index.fitting_block_pages = static_cast<uint32_t>(fits);
        }
        kept_sequence = run_sequence;
        kept_end = run_start + run_length;
    };
    for (size_t i = 0; i < reads.size(); i++) {
        if (!valid_kind(reads[i].kind))
            continue;
        if (run_length > 0 && reads[i].tags.sequence == run_sequence) {
            run_length++;
            continue;
        }
        end_run();
        run_sequence = reads[i].tags.sequence;
        run_start = i;
        run_length = 1;
    }
    end_run();
    index.split_blocks += split ? 1 : 0;
}

} // namespace

bool decode_block(const dump_layout &l, const unsigned char *block, size_t pages,
                  std::vector<page_read> &reads)
{
    if (marked_bad(l, block, pages))
        return false;
    reads.clear();
    for (size_t i = 0; i < pages; i++)
        reads.push_back(read_page(l, block + i * l.record()));
    return true;
}

block_kind take_block(dump_index &index, const unsigned char *block, size_t pages, uint32_t first_page,
                      std::vector<page_read> &reads, uint32_t sequence_as_read)
{
    const dump_layout &l = index.layout;
    dump_figures &f = index.figures;
    if (reads[0].kind == page_kind::dead)
        return block_kind::dead;
    if (reads[0].kind == page_kind::checkpoint)
        return block_kind::checkpoint;
    // Only a filter makes pages erased flash, and so may move the majority,
    // where it took every page of the block's own number.
    const bool own_stands =
        index.past == nullptr || filter_block(*index.past, reads, sequence_as_read, first_page);
    const uint32_t sequence = own_stands ? sequence_as_read : block_sequence(reads);
    note_split(index, reads);
    uint64_t valid = 0, erased = 0, foreign = 0, unused = 0;
    for (size_t i = 0; i < pages; i++) {
        const unsigned char *page = block + i * l.record();
        page_read &r = reads[i];
        const auto at = first_page + static_cast<uint32_t>(i);
        if (valid_kind(r.kind) && r.tags.sequence != sequence) {
            index.damage.push_back({at, page_damage::against_block, r.tags, sequence, 0});
            r.kind = page_kind::foreign;
        } else if (r.kind == page_kind::uncorrectable) {
            index.damage.push_back(
                {at, page_damage::uncorrectable, r.tags, sequence, object_beside(reads, i, sequence)});
        } else if (r.kind == page_kind::contradicted && r.tags.sequence == sequence) {
            index.damage.push_back({at, page_damage::contradicted, r.tags, sequence, 0});
        }
        f.corrected += r.corrected ? 1 : 0;
        switch (r.kind) {
        case page_kind::erased:
            erased++;
            break;
        case page_kind::torn:
            f.torn++;
            unused++;
            break;
        case page_kind::uncorrectable:
            f.uncorrectable++;
            unused++;
            break;
        case page_kind::contradicted:
        case page_kind::foreign:
        case page_kind::checkpoint:
        case page_kind::dead:
            foreign++;
            break;
        case page_kind::summary:
            f.summaries++;
            valid++;
            note_sequence(f, r.tags.sequence);
            break;
        case page_kind::header:
        case page_kind::data: {
            valid++;
            f.valid++;
            const page_age age{r.tags.sequence, first_page + static_cast<uint32_t>(i)};
            note_sequence(f, age.sequence);
            if (index.past != nullptr)
                note_page(*index.past, r, page, l.order, age.page);
            if (r.kind == page_kind::header)
                record_header(index, page, r.tags, age);
            else if (!record_chunk(index, r.tags, age))
                index.failed = true;
            break;
        }
        }
    }
    f.erased += erased;
    f.foreign_pages += foreign;
    if (valid > 0)
        return block_kind::data;
    // Where tags start the spare the marker byte is the sequence's low
    // byte, so only a block with no valid page shows the factory's mark;
    // one whose pages were all written after --as-of's position was erased.
    const bool hidden = index.past != nullptr && index.past->hidden != 0;
    if (marker_offset(l) < 0 && l.spare > 0 && block[l.page] != 0xFF && !hidden)
        return block_kind::bad;
    // Pages programmed without tags throughout: another partition's block.
    if (foreign > 0 || unused > 0)
        return block_kind::foreign;
    return block_kind::erased;
}

namespace
{

void count_block(dump_index &index, block_kind kind)
{
    dump_figures &f = index.figures;
    switch (kind) {
    case block_kind::data:
        f.blocks_data++;
        break;
    case block_kind::erased:
        f.blocks_erased++;
        break;
    case block_kind::bad:
        f.blocks_bad++;
        break;
    case block_kind::checkpoint:
        f.blocks_checkpoint++;
        break;
    case block_kind::dead:
        f.blocks_dead++;
        break;
    case block_kind::foreign:
        f.blocks_foreign++;
        break;
    }
}

// The sequence number the block's valid pages carry, where two or more
// carry it alike: one page alone may have had its tags changed.
uint32_t sure_sequence(block_kind kind, const std::vector<page_read> &reads)
{
    if (kind != block_kind::data)
        return 0;
    uint32_t sequence = 0;
    size_t alike = 0;
    for (const page_read &r : reads) {
        if (!valid_kind(r.kind))
            continue;
        if (alike == 0)
            sequence = r.tags.sequence;
        alike += r.tags.sequence == sequence ? 1 : 0;
    }
    return alike >= 2 ? sequence : 0;
}

} // namespace

void decode_read(const dump_layout &l, const unsigned char *bytes, size_t got,
                 std::vector<decoded_block> &blocks)
{
    const size_t block_bytes = l.block_pages * l.record();
    size_t count = 0;
    for (size_t b = 0; b < got; b += block_bytes) {
        const size_t pages_here = std::min(block_bytes, got - b) / l.record();
        if (pages_here == 0)
            break;
        if (blocks.size() <= count)
            blocks.emplace_back();
        decoded_block &d = blocks[count++];
        d.marked_bad = !decode_block(l, bytes + b, pages_here, d.reads);
        d.sequence = d.marked_bad ? 0 : block_sequence(d.reads);
    }
    blocks.resize(count);
}

bool take_read(dump_index &index, const unsigned char *bytes, size_t got, uint64_t at,
               std::vector<decoded_block> &blocks)
{
    const dump_layout &l = index.layout;
    const size_t block_bytes = l.block_pages * l.record();
    for (size_t n = 0; n < blocks.size(); n++) {
        const size_t b = n * block_bytes;
        const size_t pages_here = std::min(block_bytes, got - b) / l.record();
        const auto first_page = static_cast<uint32_t>((at + b - index.start) / l.record());
        if (index.past != nullptr)
            index.past->hidden = 0;
        std::vector<page_read> &reads = blocks[n].reads;
        const block_kind kind = blocks[n].marked_bad ? block_kind::bad
                                                     : take_block(index, bytes + b, pages_here, first_page,
                                                                  reads, blocks[n].sequence);
        count_block(index, kind);
        // Where partitions lie is the dump's, whatever position it is read at.
        const uint32_t hidden = index.past != nullptr ? index.past->hidden : 0;
        index.blocks.push_back({at + b, hidden != 0 ? hidden : sure_sequence(kind, reads),
                                hidden != 0 ? block_kind::data : kind, 0});
        index.summaries.push_back(summarise_block(kind, reads, pages_here, true));
        if (index.failed) {
            index.error = ENOMEM;
            return false;
        }
    }
    return true;
}
