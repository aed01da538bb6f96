// Finding a dump's layout: the candidates the request allows, read on
// samples of the dump and weighed against each other.
#include "formats/dump_layout.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <numeric>
#include <pthread.h>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"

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
// in SAMPLE_COUNT windows of SAMPLE_BYTES spread over them, held together
// until the layout and its block size are found (16 MiB, less than the
// pass over the dump holds in reads after them).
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

struct sample_read {
    int fd;
    uint64_t offset, end;
    size_t i;
    sample *into;
};

void *read_one_sample(void *arg)
{
    const sample_read &r = *static_cast<const sample_read *>(arg);
    read_sample(r.fd, r.offset, r.end, r.i, *r.into);
    return nullptr;
}

constexpr size_t SAMPLE_STACK = size_t{64} << 10;

// Every window of the dump, each read on a thread of its own where jobs
// allows: a window's bytes do not depend on when it is read.
std::vector<sample> read_samples(int fd, uint64_t offset, uint64_t end, unsigned jobs)
{
    std::vector<sample> windows(sample_count(offset, end));
    std::vector<sample_read> reads(windows.size());
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    const bool attr_made = jobs > 1 && windows.size() > 1 && pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, SAMPLE_STACK);
    for (size_t i = 1; attr_made && i < windows.size() && i < jobs; i++) {
        reads[i] = {fd, offset, end, i, &windows[i]};
        pthread_t t{};
        if (pthread_create(&t, &attr, read_one_sample, &reads[i]) != 0)
            break;
        threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    // The calling thread reads the first window, and those no thread took.
    for (size_t i = 0; i < windows.size(); i++) {
        if (i == 0 || i > threads.size())
            read_sample(fd, offset, end, i, windows[i]);
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
    return windows;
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

// Adds each candidate's score on the window to its total.
void add_scores(const sample &window, uint64_t offset, layout_score *scores, size_t count, size_t stride)
{
    for (size_t i = 0; i < count; i += stride) {
        layout_score &total = scores[i];
        const dump_layout &l = total.layout;
        const size_t start =
            std::min((l.record() - (window.at - offset) % l.record()) % l.record(), window.bytes.size());
        const layout_score one = score_layout(l, window.bytes.data() + start, window.bytes.size() - start);
        total.valid += one.valid;
        total.contradictions += one.contradictions;
        total.headers += one.headers;
        total.maker_headers += one.maker_headers;
    }
}

struct scoring_share {
    const std::vector<sample> *windows;
    uint64_t offset;
    layout_score *scores;
    size_t count, stride;
};

void *score_share(void *arg)
{
    const scoring_share &s = *static_cast<const scoring_share *>(arg);
    for (const sample &window : *s.windows)
        add_scores(window, s.offset, s.scores, s.count, s.stride);
    return nullptr;
}

constexpr size_t SCORING_STACK = size_t{256} << 10;

// Each candidate's score is its own: on jobs threads, each takes every
// jobs-th candidate over every window, and the totals are those one thread
// makes.
void score_windows(const std::vector<sample> &windows, uint64_t offset, std::vector<layout_score> &scores,
                   unsigned jobs)
{
    const size_t threads_wanted = std::min<size_t>(jobs, scores.size());
    std::vector<scoring_share> shares(threads_wanted);
    std::vector<pthread_t> threads;
    pthread_attr_t attr;
    const bool attr_made = threads_wanted > 1 && pthread_attr_init(&attr) == 0;
    if (attr_made)
        (void)pthread_attr_setstacksize(&attr, SCORING_STACK);
    for (size_t i = 1; i < threads_wanted; i++) {
        shares[i] = {&windows, offset, scores.data() + i, scores.size() - i, threads_wanted};
        pthread_t t{};
        if (pthread_create(&t, attr_made ? &attr : nullptr, score_share, &shares[i]) != 0)
            break;
        threads.push_back(t);
    }
    if (attr_made)
        pthread_attr_destroy(&attr);
    // The calling thread takes the first share, and those of the threads
    // that could not be had.
    for (size_t first = 0; first < threads_wanted; first++) {
        if (first == 0 || first > threads.size()) {
            for (const sample &window : windows)
                add_scores(window, offset, scores.data() + first, scores.size() - first, threads_wanted);
        }
    }
    for (pthread_t t : threads)
        pthread_join(t, nullptr);
}

} // namespace

layout_found find_layout(int fd, uint64_t offset, uint64_t end, const layout_request &request, unsigned jobs)
{
    layout_found found;
    const std::vector<dump_layout> tried = candidates(request);
    std::vector<layout_score> scores(tried.size());
    std::transform(tried.begin(), tried.end(), scores.begin(), [](const dump_layout &l) {
        return layout_score{l, 0, 0, 0, 0};
    });
    const std::vector<sample> windows = read_samples(fd, offset, end, jobs);
    const uint64_t bytes_looked_at =
        std::accumulate(windows.begin(), windows.end(), uint64_t{0},
                        [](uint64_t sum, const sample &window) { return sum + window.bytes.size(); });
    score_windows(windows, offset, scores, jobs);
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
    for (const sample &window : windows) {
        const size_t start = block_start(window, offset, l.record());
        count_block_runs(l, window.bytes.data() + start, window.bytes.size() - start, runs);
    }
    l.block_pages = block_pages_from(runs);
    found.block_pages_found = l.block_pages != 0;
    if (l.block_pages == 0)
        l.block_pages = l.page == 512 ? 32 : 64;
    return found;
}
