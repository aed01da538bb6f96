#include "formats/dump_layout.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"

constexpr size_t MAX_BLOCK_PAGES = 256;

int marker_offset(const dump_layout &l)
{
    if (l.spare == 0 || (!l.tags.inband && l.tags.ranges[0].first == 0))
        return -1;
    // Small-page parts keep the marker at byte 5.
    return l.page == 512 ? 5 : 0;
}

static bool object_id_valid(uint32_t id)
{
    return id == ROOT_OBJECT_ID || (id >= FIRST_OBJECT_ID && id < OBJECT_ID_END);
}

static bool parent_id_valid(uint32_t id)
{
    return id <= DELETED_ID || (id >= FIRST_OBJECT_ID && id < OBJECT_ID_END);
}

static page_kind header_kind(const dump_layout &l, const unsigned char *page, const packed_tags &t)
{
    const uint32_t type = dump_word(page + HDR_TYPE, l.order);
    const uint32_t parent = dump_word(page + HDR_PARENT_ID, l.order);
    if (!object_id_valid(tags_object(t)) || type < OBJ_TYPE_FILE || type > OBJ_TYPE_SPECIAL ||
        !parent_id_valid(parent) || memchr(page + HDR_NAME, '\0', HDR_NAME_SIZE) == nullptr)
        return page_kind::foreign;
    if ((t.chunk_id & CHUNK_HAS_HEADER_INFO) != 0 &&
        (t.object_id >> 28 != type || (t.chunk_id & ID_MASK) != parent))
        return page_kind::contradicted;
    return page_kind::header;
}

page_read read_page(const dump_layout &l, const unsigned char *page)
{
    unsigned char t[TAGS_WITH_ECC_SIZE];
    gather_tags(l.tags, page, l.page, t);
    page_read r{page_kind::foreign, {}, false};
    if (all_erased(t, 4)) {
        r.kind = all_erased(page, l.record()) ? page_kind::erased : page_kind::torn;
        r.tags.sequence = SEQUENCE_UNUSED;
        return r;
    }
    if (l.tags.ecc) {
        const ecc_result checked = check_tags_ecc(t, t + 16, l.order);
        if (checked == ecc_result::uncorrectable) {
            // Perhaps wrong, but what may tell the object it held.
            r.kind = page_kind::uncorrectable;
            r.tags = decode_tags(t, l.order);
            return r;
        }
        r.corrected = checked == ecc_result::corrected;
    }
    r.tags = decode_tags(t, l.order);
    const packed_tags &tags = r.tags;
    if (tags.sequence == SEQUENCE_CHECKPOINT) {
        r.kind = page_kind::checkpoint;
    } else if (tags.sequence == SEQUENCE_DEAD) {
        r.kind = page_kind::dead;
    } else if (!valid_sequence(tags.sequence)) {
        r.kind = page_kind::foreign;
    } else if (is_header(tags)) {
        r.kind = header_kind(l, page, tags);
    } else if (tags.object_id == SUMMARY_ID && tags.chunk_id == 1) {
        r.kind = page_kind::summary;
    } else if (tags.object_id >= FIRST_OBJECT_ID && tags.object_id < OBJECT_ID_END &&
               tags.chunk_id < CHUNK_END && tags.byte_count >= 1 && tags.byte_count <= l.chunk()) {
        r.kind = page_kind::data;
    }
    return r;
}

std::string layout_name(const dump_layout &l)
{
    std::string name = std::to_string(l.page) + "+" + std::to_string(l.spare) + ", ";
    if (l.tags.inband) {
        name += "inband tags";
    } else if (l.tags.range_count == 1 && gathered_size(l.tags) == (l.tags.ecc ? TAGS_WITH_ECC_SIZE : 16)) {
        name += "tags at spare " + std::to_string(l.tags.ranges[0].first);
    } else {
        name += "tags in spare ";
        for (size_t i = 0; i < l.tags.range_count; i++) {
            if (i > 0)
                name += ',';
            name += std::to_string(l.tags.ranges[i].first);
            name += '-';
            name += std::to_string(l.tags.ranges[i].last);
        }
    }
    name += l.tags.ecc ? " with tags ECC" : "";
    name += l.order == byte_order::big ? ", big-endian" : ", little-endian";
    return name;
}

std::vector<std::string> layout_options(const dump_layout &l)
{
    std::vector<std::string> options;
    // -g names no page without a spare; the tags' place tells those apart.
    if (l.spare >= 16)
        options.push_back("--geometry=" + std::to_string(l.page) + "+" + std::to_string(l.spare));
    std::string tags = "--tags=";
    if (l.tags.inband) {
        tags += "inband";
    } else if (l.tags.range_count == 1 && l.tags.ranges[0].first <= 2 &&
               gathered_size(l.tags) == (l.tags.ecc ? TAGS_WITH_ECC_SIZE : 16)) {
        tags += std::to_string(l.tags.ranges[0].first);
    } else {
        for (size_t i = 0; i < l.tags.range_count; i++) {
            if (i > 0)
                tags += ',';
            tags += std::to_string(l.tags.ranges[i].first) + "-" + std::to_string(l.tags.ranges[i].last);
        }
    }
    options.push_back(tags);
    if (!l.tags.inband)
        options.push_back(l.tags.ecc ? "--tags-ecc=yes" : "--tags-ecc=no");
    options.push_back(l.order == byte_order::big ? "--byte-order=be" : "--byte-order=le");
    return options;
}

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

namespace
{

struct page_geometry {
    size_t page;
    size_t spare;
};
constexpr page_geometry DUMP_GEOMETRIES[] = {
    {2048, 64},  {2048, 128}, {4096, 128}, {4096, 224}, {4096, 232},
    {8192, 448}, {8192, 640}, {512, 16},   {2048, 0},   {4096, 0},
};

// Free regions of the spare, where automatic placement spreads tags and
// their ECC around the controller's ECC bytes.
struct spread_layout {
    size_t spare;
    spare_range ranges[MAX_SPARE_RANGES];
    size_t range_count;
};
constexpr spread_layout SPREAD_LAYOUTS[] = {
    {64, {{2, 17}, {30, 41}}, 2},
    // The i.MX controller keeps 7 bytes of ECC after each 512-byte sector's
    // share of the spare.
    {64, {{2, 5}, {11, 20}, {27, 36}, {43, 52}, {59, 63}}, 5},
};

// The spare bytes that hold the 16 tag bytes.
std::vector<size_t> tag_bytes(const tags_placement &p)
{
    std::vector<size_t> at;
    for (size_t i = 0; i < p.range_count && at.size() < 16; i++) {
        for (size_t b = p.ranges[i].first; b <= p.ranges[i].last && at.size() < 16; b++)
            at.push_back(b);
    }
    return at;
}

bool same_tag_bytes(const tags_placement &a, const tags_placement &b)
{
    return tag_bytes(a) == tag_bytes(b);
}

bool wanted(const layout_request &q, const dump_layout &l)
{
    if (q.page != 0 && (q.page != l.page || (q.spare_given && q.spare != l.spare)))
        return false;
    if (q.ecc >= 0 && (q.ecc == 1) != l.tags.ecc)
        return false;
    if (q.order >= 0 && (q.order == 1) != (l.order == byte_order::big))
        return false;
    if (q.inband != l.tags.inband)
        return q.inband ? false : q.tags_offset < 0 && q.ranges.empty();
    if (l.tags.inband)
        return true;
    if (q.tags_offset >= 0)
        return l.tags.range_count == 1 && l.tags.ranges[0].first == q.tags_offset;
    if (!q.ranges.empty()) {
        if (q.ranges.size() != l.tags.range_count)
            return false;
        for (size_t i = 0; i < q.ranges.size(); i++) {
            if (q.ranges[i].first != l.tags.ranges[i].first || q.ranges[i].last != l.tags.ranges[i].last)
                return false;
        }
    }
    return true;
}

void add_placements(std::vector<dump_layout> &out, const layout_request &q, size_t page, size_t spare)
{
    std::vector<tags_placement> places;
    if (spare >= 16)
        places.push_back(spare_tags_at(0, false));
    if (spare >= 18 && page != 512)
        places.push_back(spare_tags_at(2, false));
    if (spare >= 30 && page != 512)
        places.push_back(spare_tags_at(2, true));
    for (const spread_layout &s : SPREAD_LAYOUTS) {
        if (s.spare != spare)
            continue;
        tags_placement p;
        p.range_count = s.range_count;
        std::copy_n(s.ranges, s.range_count, p.ranges);
        // Without tags ECC a layout whose first region holds all 16 bytes
        // reads what tags at offset 2 read.
        if (!same_tag_bytes(p, spare_tags_at(2, false)))
            places.push_back(p);
        p.ecc = true;
        if (gathered_size(p) >= TAGS_WITH_ECC_SIZE)
            places.push_back(p);
    }
    if (!q.ranges.empty() && q.ranges.back().last < spare) {
        tags_placement p;
        p.range_count = std::min(q.ranges.size(), MAX_SPARE_RANGES);
        std::copy_n(q.ranges.begin(), p.range_count, p.ranges);
        if (gathered_size(p) >= 16)
            places.push_back(p);
        p.ecc = true;
        if (gathered_size(p) >= TAGS_WITH_ECC_SIZE)
            places.push_back(p);
    }
    if (page >= 2048)
        places.push_back(inband_tags());
    // Ranges the options name may be those of a placement tried anyway.
    auto same_placement = [](const tags_placement &a, const tags_placement &b) {
        return a.inband == b.inband && a.ecc == b.ecc && a.range_count == b.range_count &&
               std::equal(a.ranges, a.ranges + a.range_count, b.ranges, [](spare_range x, spare_range y) {
                   return x.first == y.first && x.last == y.last;
               });
    };
    for (size_t i = 0; i < places.size(); i++) {
        const tags_placement &p = places[i];
        if (std::any_of(places.begin(), places.begin() + static_cast<std::ptrdiff_t>(i),
                        [&](const tags_placement &earlier) { return same_placement(p, earlier); }))
            continue;
        for (byte_order order : {byte_order::little, byte_order::big}) {
            dump_layout l;
            l.page = page;
            l.spare = spare;
            l.tags = p;
            l.order = order;
            if (wanted(q, l))
                out.push_back(l);
        }
    }
}

std::vector<dump_layout> candidates(const layout_request &q)
{
    std::vector<dump_layout> out;
    bool named_known = false;
    for (const page_geometry &g : DUMP_GEOMETRIES) {
        named_known = named_known || (g.page == q.page && g.spare == q.spare);
        add_placements(out, q, g.page, g.spare);
    }
    if (q.page != 0 && !named_known)
        add_placements(out, q, q.page, q.spare);
    return out;
}

// Whole dumps up to SAMPLE_COUNT windows are looked at in full; larger ones
// in SAMPLE_COUNT windows of SAMPLE_BYTES spread over them, one at a time,
// so that what detection holds stays small beside the index.
constexpr size_t SAMPLE_BYTES = size_t{4} << 20;
constexpr size_t SAMPLE_COUNT = 4;

struct sample {
    uint64_t at = 0;
    std::vector<unsigned char> bytes;
};

size_t sample_count(uint64_t offset, uint64_t end)
{
    return end - offset <= SAMPLE_BYTES * SAMPLE_COUNT ? 1 : SAMPLE_COUNT;
}

// Window i of the dump into s; none where a read fails.
void read_sample(int fd, uint64_t offset, uint64_t end, size_t i, sample &s)
{
    const uint64_t length = end - offset;
    const size_t count = sample_count(offset, end);
    s.at = count == 1 ? offset : offset + (length - SAMPLE_BYTES) / (count - 1) * i;
    const size_t want = count == 1 ? static_cast<size_t>(length) : SAMPLE_BYTES;
    s.bytes.resize(want);
    // What a window holds before a stretch that cannot be read still shows
    // the layout; past it the window shows nothing.
    constexpr size_t piece_bytes = size_t{64} * 1024;
    for (size_t got = 0; got < want; got += piece_bytes) {
        const size_t piece = std::min(piece_bytes, want - got);
        if (!read_at(fd, s.bytes.data() + got, piece, s.at + got)) {
            s.bytes.resize(got);
            return;
        }
    }
}

// Where the sample's first whole block of 256 pages starts within it.
size_t block_start(const sample &s, uint64_t offset, size_t record)
{
    const uint64_t stride = uint64_t{256} * record;
    const uint64_t into = s.at - offset;
    const uint64_t first = (into + stride - 1) / stride * stride;
    return static_cast<size_t>(std::min<uint64_t>(first - into, s.bytes.size()));
}

// How well a layout reads the pages. Tags read in the wrong order or from
// the wrong bytes still pass for data now and then (a sequence number below
// 0x10000 leaves two zero bytes that shifted words take as small ids and
// byte counts), but then most pages contradict them and no object header
// reads whole; a header that does checks far more than tags alone.
int64_t weight(const layout_score &s)
{
    return static_cast<int64_t>(s.valid + 2 * s.headers) - static_cast<int64_t>(s.contradictions);
}

// Layouts that read the same tag bytes, one with tags ECC and one without:
// where both fit, the one whose ECC verified is the layout.
bool refined_by(const dump_layout &plain, const dump_layout &with_ecc)
{
    return !plain.tags.ecc && with_ecc.tags.ecc && !plain.tags.inband && !with_ecc.tags.inband &&
           plain.page == with_ecc.page && plain.spare == with_ecc.spare && plain.order == with_ecc.order &&
           same_tag_bytes(plain.tags, with_ecc.tags);
}

} // namespace

layout_found find_layout(int fd, uint64_t offset, uint64_t end, const layout_request &request)
{
    layout_found found;
    const std::vector<dump_layout> tried = candidates(request);
    std::vector<layout_score> scores(tried.size());
    std::transform(tried.begin(), tried.end(), scores.begin(), [](const dump_layout &l) {
        return layout_score{l, 0, 0, 0, 0};
    });
    const size_t count = sample_count(offset, end);
    sample window;
    uint64_t bytes_looked_at = 0;
    for (size_t i = 0; i < count; i++) {
        read_sample(fd, offset, end, i, window);
        bytes_looked_at += window.bytes.size();
        for (layout_score &total : scores) {
            const dump_layout &l = total.layout;
            const size_t start =
                std::min((l.record() - (window.at - offset) % l.record()) % l.record(), window.bytes.size());
            const layout_score one =
                score_layout(l, window.bytes.data() + start, window.bytes.size() - start);
            total.valid += one.valid;
            total.contradictions += one.contradictions;
            total.headers += one.headers;
            total.maker_headers += one.maker_headers;
        }
    }
    std::stable_sort(scores.begin(), scores.end(),
                     [](const layout_score &a, const layout_score &b) { return weight(a) > weight(b); });
    // A wrong layout reads a valid page here and there by chance, among
    // many that no file system writes.
    if (scores.empty() || scores[0].valid < 2 || scores[0].valid * 16 < scores[0].contradictions)
        return found;
    if (scores[0].maker_headers * 2 > scores[0].headers) {
        found.image_maker = true;
        return found;
    }
    // Pages of other partitions contradict every layout alike: only the
    // difference from the best counts, against a tenth of its valid pages.
    const int64_t best = weight(scores[0]);
    const auto close = static_cast<int64_t>(scores[0].valid / 10);
    std::vector<layout_score> fitting;
    std::copy_if(scores.begin(), scores.end(), std::back_inserter(fitting),
                 [best, close](const layout_score &s) { return weight(s) + close >= best; });
    // Tags ECC that verifies on most of the pages a plain layout reads from
    // the same bytes is no chance: the ECC layout fits, however many pages
    // its ECC finds damaged (which the plain one takes as they stand).
    const std::vector<layout_score> by_weight = fitting;
    for (const layout_score &s : scores) {
        const bool verified =
            std::any_of(by_weight.begin(), by_weight.end(), [&s](const layout_score &plain) {
                return refined_by(plain.layout, s.layout) && s.valid * 2 >= plain.valid;
            });
        if (verified && weight(s) + close < best)
            fitting.push_back(s);
    }
    std::vector<layout_score> left;
    for (const layout_score &s : fitting) {
        const bool refined = std::any_of(fitting.begin(), fitting.end(), [&s](const layout_score &other) {
            return refined_by(s.layout, other.layout);
        });
        if (!refined)
            left.push_back(s);
    }
    for (const layout_score &s : left) {
        found.fitting.push_back(layout_name(s.layout));
        found.fitting_layouts.push_back(s.layout);
    }
    // Another partition of the chip may keep its tags otherwise, on pages
    // of the same size.
    for (const layout_score &s : scores) {
        if (s.layout.page == left[0].layout.page && s.layout.spare == left[0].layout.spare &&
            layout_name(s.layout) != layout_name(left[0].layout))
            found.others.push_back(s.layout);
    }
    if (left.size() != 1)
        return found;
    found.found = true;
    found.layout = left[0].layout;
    dump_layout &l = found.layout;
    found.valid_pages = left[0].valid;
    found.contradicting_pages = left[0].contradictions;
    found.pages_looked_at = bytes_looked_at / l.record();
    found.how = std::to_string(found.valid_pages) + " of " + std::to_string(found.pages_looked_at) +
                " pages looked at read as valid tags";
    if (request.block_pages != 0) {
        l.block_pages = request.block_pages;
        found.block_pages_found = true;
        return found;
    }
    block_runs runs;
    for (size_t i = 0; i < count; i++) {
        if (count > 1)
            read_sample(fd, offset, end, i, window);
        const size_t start = block_start(window, offset, l.record());
        count_block_runs(l, window.bytes.data() + start, window.bytes.size() - start, runs);
    }
    l.block_pages = block_pages_from(runs);
    found.block_pages_found = l.block_pages != 0;
    if (l.block_pages == 0)
        l.block_pages = l.page == 512 ? 32 : 64;
    return found;
}
