#include "formats/detect.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <vector>

constexpr size_t MIB = size_t{1} << 20;

// The object header rules of detection; data is a data area of at least
// OBJECT_HEADER_SIZE bytes.
static bool valid_header(const unsigned char *data)
{
    uint32_t type = get_u32(data + HDR_TYPE);
    if (type < OBJ_TYPE_FILE || type > OBJ_TYPE_SPECIAL)
        return false;
    if (get_u32(data + HDR_PARENT_ID) == 0)
        return false;
    if (!usable_name(data + HDR_NAME))
        return false;
    return type != OBJ_TYPE_SYMLINK || memchr(data + HDR_ALIAS, '\0', HDR_ALIAS_SIZE) != nullptr;
}

static bool header_record(const unsigned char *record, geometry candidate)
{
    return get_u32(record + candidate.chunk + TAG_BYTE_COUNT) == HEADER_BYTE_COUNT && valid_header(record);
}

// The 0xFF bytes at the start of bytes, of which the first known are.
static size_t leading_erased(std::span<const unsigned char> bytes, size_t known)
{
    size_t at = known;
    while (at < bytes.size() && bytes[at] == 0xFF)
        at++;
    return at;
}

static bool agrees(const geometry_score &s)
{
    return s.contradictions * CONTRADICTION_SHARE <= s.records - s.erased;
}

// Left when nothing fits: one header at least, and the agreement of the
// records around it.
static bool left_on_one_header(const geometry_score &s)
{
    return usable_geometry(s.candidate) && s.headers > 0 && agrees(s);
}

// erased: the 0xFF bytes at the start of bytes.
static geometry_score score_past(std::span<const unsigned char> bytes, geometry candidate, size_t erased)
{
    geometry_score score;
    score.candidate = candidate;
    if (!usable_geometry(candidate))
        return score;
    const size_t record = candidate.record();
    // The records before the one that holds the first written byte are
    // erased; a first header not far past it is where the window begins.
    const size_t first_written = erased / record * record;
    score.start = first_written;
    for (size_t at = first_written; bytes.size() - at >= record && at <= erased + LEADING_NOISE_BYTES;
         at += record) {
        if (header_record(bytes.data() + at, candidate)) {
            score.start = at;
            break;
        }
    }
    for (size_t at = score.start; bytes.size() - at >= record; at += record) {
        const unsigned char *data = bytes.data() + at;
        const unsigned char *tags = data + candidate.chunk;
        uint32_t byte_count = get_u32(tags + TAG_BYTE_COUNT);
        score.records++;
        if (byte_count == HEADER_BYTE_COUNT) {
            if (valid_header(data) && score.headers++ == 0)
                score.first_header = at;
        } else if (byte_count <= candidate.chunk) {
            // Zeros read as tags look like an empty data chunk but for the
            // object id, which no object has.
            if (get_u32(tags + TAG_OBJECT_ID) == 0)
                score.contradictions++;
        } else if (all_erased(data, record)) {
            score.erased++;
        } else {
            score.contradictions++;
        }
    }
    score.fits = score.headers >= MIN_HEADERS && agrees(score);
    return score;
}

geometry_score score_geometry(std::span<const unsigned char> bytes, geometry candidate)
{
    return score_past(bytes, candidate, leading_erased(bytes, 0));
}

static detection scored(peeked p, size_t erased)
{
    detection found;
    found.looked_at = p.bytes.size();
    found.erased = erased;
    found.whole_image = p.whole_image;
    for (size_t i = 0; i < DETECTION_CANDIDATE_COUNT; i++) {
        found.scores[i] = score_past(p.bytes, DETECTION_CANDIDATES[i], erased);
        if (found.scores[i].fits)
            found.fitting++;
    }
    return found;
}

// How far the scores want the image looked at: a whole window past each
// candidate's start, and where nothing fits, every header the rule of
// leading noise lets a window begin at.
static size_t bytes_wanted(const detection &found)
{
    size_t wanted = found.erased + DETECTION_PREFIX_SIZE;
    for (const geometry_score &s : found.scores)
        wanted = std::max(wanted, s.start + DETECTION_PREFIX_SIZE);
    if (found.fitting == 0)
        wanted = std::max(wanted, found.erased + LEADING_NOISE_BYTES + DETECTION_PREFIX_SIZE);
    return wanted;
}

// The first want bytes (in whole MiB, as messages count them), unless p has
// them already or can have no more.
static peeked peek_to(const image_source &source, peeked p, size_t want)
{
    want = std::min((want + MIB - 1) / MIB * MIB, source.keep_limit);
    if (p.whole_image || want <= p.bytes.size())
        return p;
    return source.peek(want);
}

// ---- following a first file --------------------------------------------------

// Reads records at any offset: from the bytes kept, from a regular file with
// pread, or from a pipe by keeping more of it, up to what can be kept.
struct offset_reader {
    const image_source &source;
    peeked &kept;
    std::vector<unsigned char> buffer{};
    bool past_kept = false; // a record lay past what could be kept
};

// The record at byte offset at, or null at the image's end or past what can
// be kept.
static const unsigned char *record_at(offset_reader &r, uint64_t at, size_t record)
{
    if (at + record <= r.kept.bytes.size())
        return r.kept.bytes.data() + at;
    if (r.source.fd >= 0) {
        r.buffer.resize(record);
        if (pread(r.source.fd, r.buffer.data(), record, static_cast<off_t>(at)) !=
            static_cast<ssize_t>(record))
            return nullptr;
        return r.buffer.data();
    }
    if (r.kept.whole_image)
        return nullptr;
    if (at + record <= r.source.keep_limit) {
        // Twice as much each time, so that a chain of many steps peeks a few
        // times only.
        size_t twice = std::min(r.kept.bytes.size() * 2, r.source.keep_limit);
        r.kept = r.source.peek(std::max(static_cast<size_t>(at) + record, twice));
        if (at + record <= r.kept.bytes.size())
            return r.kept.bytes.data() + at;
    }
    if (!r.kept.whole_image)
        r.past_kept = true;
    return nullptr;
}

// Headers sought along the chain of objects, and erased records passed over
// between two of them.
constexpr int CHAIN_STEPS = 16;
constexpr int ERASED_RUN = 256;

// Headers met along the chain of objects from the candidate's first header:
// each file's content is passed over, and the record after it is where the
// next header stands in an image of that geometry.
static size_t chained_headers(offset_reader &r, const geometry_score &s)
{
    const geometry candidate = s.candidate;
    const size_t record = candidate.record();
    uint64_t at = s.first_header;
    size_t headers = 0;
    int erased = 0;
    for (int step = 0; step < CHAIN_STEPS && erased < ERASED_RUN;) {
        const unsigned char *data = record_at(r, at, record);
        if (data == nullptr)
            break;
        if (get_u32(data + candidate.chunk + TAG_BYTE_COUNT) != HEADER_BYTE_COUNT) {
            if (!all_erased(data, record))
                break;
            erased++;
            at += record;
            continue;
        }
        if (!valid_header(data))
            break;
        headers++;
        step++;
        erased = 0;
        auto size = static_cast<int32_t>(get_u32(data + HDR_FILE_SIZE));
        uint64_t content_records = 0;
        if (get_u32(data + HDR_TYPE) == OBJ_TYPE_FILE && size > 0)
            content_records = (static_cast<uint64_t>(size) + candidate.chunk - 1) / candidate.chunk;
        at += (1 + content_records) * record;
    }
    return headers;
}

// Of the candidates left on one header, those whose chain reaches
// MIN_HEADERS fit.
static void follow_first_files(detection &found, const image_source &source, peeked &kept)
{
    offset_reader r{source, kept};
    for (geometry_score &s : found.scores) {
        if (!left_on_one_header(s))
            continue;
        if (chained_headers(r, s) >= MIN_HEADERS) {
            s.fits = true;
            found.fitting++;
        }
    }
    found.looked_at = std::max(found.looked_at, kept.bytes.size());
    if (r.past_kept) {
        // A chain that could not be followed to its end might have fitted
        // too: no answer rests on the others.
        found.past_kept = true;
        found.keep_limit = source.keep_limit;
        for (geometry_score &s : found.scores)
            s.fits = false;
        found.fitting = 0;
    }
}

// ---- the procedure -------------------------------------------------------------

detection find_geometry(const image_source &source)
{
    peeked p = source.peek(std::min(DETECTION_PREFIX_SIZE, source.keep_limit));
    size_t erased = leading_erased(p.bytes, 0);
    // Free blocks at the start: look further while all is erased, twice as
    // far each time, up to what can be kept.
    while (erased == p.bytes.size() && !p.whole_image && p.bytes.size() < source.keep_limit) {
        size_t had = p.bytes.size();
        p = source.peek(std::min(had * 2, source.keep_limit));
        if (p.bytes.size() == had)
            break;
        erased = leading_erased(p.bytes, erased);
    }
    detection found = scored(p, erased);
    if (erased == p.bytes.size())
        return found;
    // Each look may find a header later in the lead that wants a window
    // past it; the want is bounded by the lead, so this ends.
    for (size_t wanted = bytes_wanted(found); wanted > found.looked_at;) {
        peeked more = peek_to(source, p, wanted);
        if (more.bytes.size() == p.bytes.size())
            break;
        p = more;
        found = scored(p, erased);
        wanted = bytes_wanted(found);
    }
    if (found.fitting > 0)
        return found;

    size_t left =
        static_cast<size_t>(std::count_if(std::begin(found.scores), std::end(found.scores),
                                          [](const geometry_score &s) { return left_on_one_header(s); }));
    // With one candidate left, following its file could only confirm it.
    if (left > 1)
        follow_first_files(found, source, p);
    if (found.fitting > 0 || found.past_kept)
        return found;
    for (geometry_score &s : found.scores) {
        if (left_on_one_header(s)) {
            s.fits = true;
            found.fitting++;
        }
    }
    return found;
}

detection detect_geometry(std::span<const unsigned char> image_bytes)
{
    image_source source;
    source.keep_limit = image_bytes.size();
    source.peek = [image_bytes](size_t want) {
        return peeked{image_bytes.first(std::min(want, image_bytes.size())), want >= image_bytes.size()};
    };
    return find_geometry(source);
}

const geometry *detected_geometry(const detection &found)
{
    if (found.fitting != 1)
        return nullptr;
    const geometry_score *end = std::end(found.scores);
    const geometry_score *fit =
        std::find_if(std::begin(found.scores), end, [](const geometry_score &s) { return s.fits; });
    return fit == end ? nullptr : &fit->candidate;
}

std::string geometry_name(geometry g)
{
    return std::to_string(g.chunk) + "+" + std::to_string(g.spare);
}

// The candidates, or the fitting ones alone, as "a, b" with last_separator
// before the last.
static std::string listed(const detection &found, bool fitting_only, const char *last_separator)
{
    std::string names;
    size_t count = 0;
    size_t total = fitting_only ? found.fitting : DETECTION_CANDIDATE_COUNT;
    for (const geometry_score &s : found.scores) {
        if (fitting_only && !s.fits)
            continue;
        if (count > 0)
            names += count + 1 == total ? last_separator : ", ";
        names += geometry_name(s.candidate);
        count++;
    }
    return names;
}

// "the first 3 MiB", or "the image" when that is all of it.
static std::string bytes_looked_at(const detection &found)
{
    if (found.whole_image)
        return "the image";
    return "the first " + std::to_string(found.looked_at / MIB) + " MiB";
}

std::string detection_problem(const detection &found)
{
    if (found.fitting == 1)
        return "";
    std::string problem = "cannot tell the geometry: ";
    if (found.fitting == 2)
        return problem + "both " + listed(found, true, " and ") + " fit; name one with -g";
    if (found.fitting > 2)
        return problem + listed(found, true, " and ") + " all fit; name one with -g";
    if (found.whole_image && found.looked_at == 0)
        return problem + "the image is empty";
    if (found.whole_image && found.looked_at < SMALLEST_CANDIDATE_RECORD)
        return problem + "the image is shorter than one record";
    if (found.erased == found.looked_at)
        return problem + (found.whole_image ? "the image is" : bytes_looked_at(found) + " are") +
               " all erased";
    if (found.past_kept)
        return problem + "the first file runs past the " + std::to_string(found.keep_limit / MIB) +
               " MiB kept of a pipe; name it with -g or read the image from a file";
    bool any_header = std::any_of(std::begin(found.scores), std::end(found.scores),
                                  [](const geometry_score &s) { return s.headers > 0; });
    if (!any_header)
        return problem + "no object header in " + bytes_looked_at(found) + "; name it with -g CHUNK+SPARE";
    return problem + "none of " + listed(found, false, ", ") + " fits; name it with -g CHUNK+SPARE";
}
