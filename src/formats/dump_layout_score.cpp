// Scoring a layout candidate on a sample of the dump: how many pages read as
// valid tags under it, and how the sequence numbers run in blocks.
#include "formats/dump_layout.h"

#include <vector>

#include "core/image.h"

// The largest erase block of the parts the file system runs on.
constexpr size_t MAX_BLOCK_PAGES = 256;

layout_score score_layout(const dump_layout &l, const unsigned char *bytes, size_t size)
{
    layout_score s{l, 0, 0, 0, 0};
    // Each block takes the next sequence number: one that runs on over more
    // pages than the largest block holds was read from bytes that are not
    // the sequence.
    uint32_t run_sequence = 0;
    size_t run_start = 0;
    for (size_t at = 0, i = 0; at + l.record() <= size; at += l.record(), i++) {
        page_read r = read_page(l, bytes + at);
        if (r.kind == page_kind::header || r.kind == page_kind::data) {
            if (r.tags.sequence != run_sequence) {
                run_sequence = r.tags.sequence;
                run_start = i;
            } else if (i - run_start >= MAX_BLOCK_PAGES) {
                r.kind = page_kind::foreign;
            }
        }
        switch (r.kind) {
        case page_kind::header:
            s.headers++;
            s.maker_headers += r.tags.chunk_id == 0 && r.tags.byte_count == HEADER_BYTE_COUNT ? 1 : 0;
            s.valid++;
            break;
        case page_kind::data:
            s.valid++;
            break;
        case page_kind::foreign:
        case page_kind::contradicted:
        case page_kind::uncorrectable:
            s.contradictions++;
            break;
        default:
            break;
        }
    }
    return s;
}

// The sequence number of a valid page, 0 for any other.
static uint32_t page_sequence(const dump_layout &l, const unsigned char *page)
{
    const page_read r = read_page(l, page);
    const bool valid =
        r.kind == page_kind::header || r.kind == page_kind::data || r.kind == page_kind::summary;
    return valid ? r.tags.sequence : 0;
}

void count_block_runs(const dump_layout &l, const unsigned char *bytes, size_t size, block_runs &runs)
{
    const size_t pages = size / l.record();
    std::vector<uint32_t> seq(pages);
    for (size_t i = 0; i < pages; i++)
        seq[i] = page_sequence(l, bytes + i * l.record());
    // The one sequence of pages first to last, 0 where none, UINT32_MAX where several.
    auto one_sequence = [&seq](size_t first, size_t count) {
        uint32_t found = 0;
        for (size_t i = first; i < first + count; i++) {
            if (seq[i] == 0 || seq[i] == found)
                continue;
            if (found != 0)
                return UINT32_MAX;
            found = seq[i];
        }
        return found;
    };
    for (int k = 0; k < 3; k++) {
        const size_t half = size_t{32} << k;
        for (size_t first = 0; first + 2 * half <= pages; first += 2 * half) {
            const uint32_t a = one_sequence(first, half);
            const uint32_t b = one_sequence(first + half, half);
            // A block's pages are programmed from its first: pages after
            // none start a block there, so blocks are no larger than half.
            // Where most of the flash is erased this is all that shows it.
            if (a == 0 && b != 0 && b != UINT32_MAX)
                runs.differ[k]++;
            if (a == 0 || b == 0 || a == UINT32_MAX || b == UINT32_MAX)
                continue;
            if (a == b)
                runs.same[k]++;
            else
                runs.differ[k]++;
        }
    }
}

uint32_t block_pages_from(const block_runs &runs)
{
    uint32_t found = 0;
    for (int k = 0; k < 3; k++) {
        const bool halves_agree = runs.same[k] > 0 && runs.differ[k] * 4 < runs.same[k];
        const bool halves_differ = runs.differ[k] > 0 && runs.same[k] * 4 < runs.differ[k];
        if (halves_agree)
            found = 64U << k;
        else if (halves_differ)
            return found != 0 ? found : 32U << k;
    }
    return found;
}
