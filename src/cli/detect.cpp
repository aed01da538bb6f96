/*
 * Guesses a dump's chunk and spare sizes by reading its first bytes at each candidate geometry and
 * counting what the records look like. detect_geometry scores the candidates from the prefix
 * alone; follow_files then works on those same scores, and reads the image itself only when none
 * of them fits. Both keep the fits flags and the fitting count in step, and detected_geometry and
 * detection_problem rely on that to return the single answer or to word the failure.
 */
#include "cli/detect.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <unistd.h>
#include <vector>

// The object header rules of detection; data is a data area of at least
// OBJECT_HEADER_SIZE bytes.
static bool valid_header(const unsigned char *data)
{
    uint32_t type = get_u32(data + HDR_TYPE);
    if (type < OBJ_TYPE_FILE || type > OBJ_TYPE_HARDLINK)
        return false;
    if (get_u32(data + HDR_PARENT_ID) == 0)
        return false;
    // The name is checked for links and special files too, not just for files and directories.
    if (!usable_name(data + HDR_NAME))
        return false;
    return type != OBJ_TYPE_SYMLINK || memchr(data + HDR_ALIAS, '\0', HDR_ALIAS_SIZE) != nullptr;
}

geometry_score score_geometry(std::span<const unsigned char> prefix, geometry candidate)
{
    geometry_score score;
    score.candidate = candidate;
    // An unusable candidate keeps its zero counts and does not fit, so it still has its place in
    // the scores.
    if (!usable_geometry(candidate))
        return score;
    const size_t record = candidate.record();
    // The offset never passes the prefix's end, so the unsigned subtraction cannot wrap; a partial
    // record at the end is left out.
    for (size_t at = 0; prefix.size() - at >= record; at += record) {
        const unsigned char *data = prefix.data() + at;
        const unsigned char *tags = data + candidate.chunk;
        uint32_t byte_count = get_u32(tags + TAG_BYTE_COUNT);
        score.records++;
        // A record with a header's byte count but an invalid header adds to neither headers nor
        // contradictions; it only enlarges the number of written records.
        if (byte_count == HEADER_BYTE_COUNT) {
            if (valid_header(data))
                score.headers++;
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
    // Erased records are left out so that a mostly empty image does not dilute its contradictions.
    // With 100 records, 20 of them erased, 80 count: 20 contradictions still fit (20 * 4 <= 80),
    // 21 do not.
    size_t written = score.records - score.erased;
    score.fits = score.headers >= MIN_HEADERS && score.contradictions * CONTRADICTION_SHARE <= written;
    return score;
}

detection detect_geometry(std::span<const unsigned char> prefix)
{
    detection found;
    for (size_t i = 0; i < DETECTION_CANDIDATE_COUNT; i++) {
        found.scores[i] = score_geometry(prefix, DETECTION_CANDIDATES[i]);
        if (found.scores[i].fits)
            found.fitting++;
    }
    return found;
}

// Headers sought along the chain of objects, and erased records passed over
// between two of them.
constexpr int CHAIN_STEPS = 16;
constexpr int ERASED_RUN = 256;

// Headers met along the chain of objects from the image's first record.
static size_t chained_headers(int fd, geometry candidate)
{
    const size_t record = candidate.record();
    std::vector<unsigned char> buffer(record);
    uint64_t at = 0;
    size_t headers = 0;
    int erased = 0;
    // Only headers count as steps, while the erased count starts again at each header, so a long
    // gap ends the search but several short ones do not.
    for (int step = 0; step < CHAIN_STEPS && erased < ERASED_RUN;) {
        // A failed or short read, as at the image's end, stops the chain but keeps the headers
        // already counted.
        if (pread(fd, buffer.data(), record, static_cast<off_t>(at * record)) != static_cast<ssize_t>(record))
            break;
        const unsigned char *tags = buffer.data() + candidate.chunk;
        if (get_u32(tags + TAG_BYTE_COUNT) != HEADER_BYTE_COUNT) {
            if (!all_erased(buffer.data(), record))
                break;
            erased++;
            at++;
            continue;
        }
        if (!valid_header(buffer.data()))
            break;
        headers++;
        step++;
        erased = 0;
        // Read as signed, so that a negative size skips no data chunks.
        auto size = static_cast<int32_t>(get_u32(buffer.data() + HDR_FILE_SIZE));
        at += 1;
        // Content is rounded up to whole chunks: with 2048-byte chunks, a file of 5000 bytes takes
        // 3, so the next header is sought 4 records after this one.
        if (get_u32(buffer.data() + HDR_TYPE) == OBJ_TYPE_FILE && size > 0)
            at += (static_cast<uint64_t>(size) + candidate.chunk - 1) / candidate.chunk;
    }
    return headers;
}

void follow_files(detection &found, int fd)
{
    if (found.fitting > 0)
        return;
    for (geometry_score &score : found.scores) {
        // The prefix's contradictions still rule a candidate out here; only the demand for headers
        // is met in another way.
        size_t written = score.records - score.erased;
        if (!usable_geometry(score.candidate) || score.contradictions * CONTRADICTION_SHARE > written)
            continue;
        if (chained_headers(fd, score.candidate) >= MIN_HEADERS) {
            score.fits = true;
            found.fitting++;
        }
    }
}

const geometry *detected_geometry(const detection &found)
{
    // The pointer returned below points into found, so it is valid only as long as found is.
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
    // The total must be known beforehand to tell which name is last: three names with " and " give
    // "a, b and c".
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

std::string detection_problem(const detection &found)
{
    if (found.fitting == 1)
        return "";
    std::string problem = "cannot tell the geometry: ";
    if (found.fitting == 0)
        return problem + "none of " + listed(found, false, ", ") + " fits; name it with -g CHUNK+SPARE";
    if (found.fitting == 2)
        return problem + "both " + listed(found, true, " and ") + " fit; name one with -g";
    return problem + listed(found, true, " and ") + " all fit; name one with -g";
}
