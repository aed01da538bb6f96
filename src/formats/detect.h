// Finding an image's geometry from its first bytes, for a run without -g.
//
// Each candidate geometry is judged on a window of the image's records:
// - Erased records at the start are passed over (used flash often begins
//   with free blocks): the window begins at the record that holds the first
//   byte that is not 0xFF, which is looked for as far as a peek keeps
//   (PEEK_LIMIT).
// - When the candidate's first valid object header stands within
//   LEADING_NOISE_BYTES of that byte, the records before it are passed over
//   too, so that a bad or foreign first erase block is not held against it.
//   The bound is in bytes, the same stretch of the image for every candidate:
//   a wrong candidate's headers are the right one's where their grids meet,
//   so it meets its first one no earlier and is never let pass over noise
//   that the right one must count.
// - The window runs from there to the end of the bytes looked at: at least
//   DETECTION_PREFIX_SIZE bytes where the image has them.
//
// A candidate fits its window when both hold:
// - at least MIN_HEADERS valid object headers stand at its record boundaries
//   (valid: the tags' byte_count is HEADER_BYTE_COUNT; type 1 to 4; a nonzero
//   parent id; the name field holds a NUL, and the name is neither empty, "."
//   nor "..", nor holds a "/"; a symbolic link's alias field holds a NUL);
// - at most one in CONTRADICTION_SHARE of its records that are not erased
//   contradict it. A record agrees when its byte_count word is
//   HEADER_BYTE_COUNT, or at most one chunk with a nonzero object id (a data
//   chunk), or 0xFFFFFFFF with every byte of the record 0xFF (erased).
//
// The second rule is what keeps geometries apart whose records meet: record
// sizes that are multiples of one another (2112 and 4224, 4320 and 8640, 528
// and 2112), 2032+16 and 2048+64 (every 33rd and 32nd record), and above all
// the same chunk with another spare (4096+128 and 4096+224, 8192+448 and
// 8192+640), which read the tags at the same place of record 0 and of every
// record where the two grids meet, and so find real headers there. Elsewhere
// an image read at a wrong geometry is cut across: the words read as tags come
// from a header's 0xFF padding, from file content or from error-correcting
// bytes, and a record so read is erased only where the image is. Nearly every
// record that is not erased then contradicts (over 90% in every image the
// tests build), while in an image of that geometry none does. Content of zeros
// reads as empty data chunks but for the object id, which is why that is
// looked at. A file that holds an image, or content made to look like headers,
// can give a wrong candidate a few headers, but not the agreement of the
// records around them. The share allows for damage: an image a quarter of
// whose records are noise still fits its own geometry. A share of headers is
// not asked for: an image that starts with a large file has a few headers
// among many data records.
//
// When no candidate fits, those with one valid header in their window that
// keep to the rule of contradictions are the ones left. Where there are
// several, the content of each one's first file is followed to where its next
// header stands at that geometry (from a file with pread, from a pipe in the
// bytes kept, up to PEEK_LIMIT), and those whose chain of headers reaches
// MIN_HEADERS fit; a chain that runs past what a pipe keeps leaves the image
// unsettled, as a file would settle it. Where none reaches MIN_HEADERS, the
// ones left fit on their one header: an image of a single object, or one
// whose first file runs past the window, has its geometry when exactly one
// candidate is left. A wrong candidate keeps to the rule of contradictions
// only where nearly all it reads is erased or lies where its grid meets the
// right one's; with one header, that is a header and erased flash, which two
// candidates of the same chunk read alike, and such an image is refused with
// both named.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>

#include "core/image.h"

// The geometries tried, in the order in which messages name them.
constexpr geometry DETECTION_CANDIDATES[] = {
    {2048, 64}, {4096, 128}, {4096, 224}, {8192, 448}, {8192, 640}, {2032, 16}, {512, 16},
};
constexpr size_t DETECTION_CANDIDATE_COUNT = std::size(DETECTION_CANDIDATES);

// How much of the image a candidate is judged on at least, from where its
// window begins: enough for the records of a few hundred objects at every
// candidate. Detection looks first at this much past the erased records, and
// further only where that leaves a window short or nothing fits.
constexpr size_t DETECTION_PREFIX_SIZE = size_t{1} << 20;

constexpr size_t candidate_record(bool largest)
{
    size_t found = DETECTION_CANDIDATES[0].record();
    for (geometry g : DETECTION_CANDIDATES) {
        if (largest ? g.record() > found : g.record() < found)
            found = g.record();
    }
    return found;
}
// An image shorter than this holds no whole record at any candidate.
constexpr size_t SMALLEST_CANDIDATE_RECORD = candidate_record(false);

// The stretch before a candidate's first header that is passed over: an
// erase block of 128 records of the largest candidate.
constexpr size_t LEADING_NOISE_RECORDS = 128;
constexpr size_t LEADING_NOISE_BYTES = LEADING_NOISE_RECORDS * candidate_record(true);

constexpr size_t MIN_HEADERS = 2;
constexpr size_t CONTRADICTION_SHARE = 4;

// What the bytes looked at show when read at one geometry, from where its
// window begins.
struct geometry_score {
    geometry candidate{};
    size_t start = 0;          // the window's first byte: a record boundary
    size_t first_header = 0;   // where the window's first valid header stands, if it has one
    size_t records = 0;        // whole records in the window
    size_t headers = 0;        // valid object headers at record boundaries
    size_t erased = 0;         // records of 0xFF bytes alone
    size_t contradictions = 0; // records that read as neither a header, a data chunk nor erased
    bool fits = false;         // MIN_HEADERS headers, and few enough contradictions
};

// Scores a candidate on the bytes, the whole of them looked at.
geometry_score score_geometry(std::span<const unsigned char> bytes, geometry candidate);

struct detection {
    geometry_score scores[DETECTION_CANDIDATE_COUNT];
    size_t fitting = 0;       // how many candidates fit
    size_t looked_at = 0;     // bytes of the image looked at
    size_t erased = 0;        // of them, the 0xFF bytes at the start
    bool whole_image = false; // the bytes looked at are all the image has
    bool past_kept = false;   // a first file's content runs past what can be kept
    size_t keep_limit = 0;    // where it does: the most that can be kept
};

// What a peek gives: the image's first bytes, and whether they are all of it.
struct peeked {
    std::span<const unsigned char> bytes;
    bool whole_image = false;
};

// Where detection reads the image: its first bytes, kept for the records
// handed out after detection, and from a regular file anything past them.
struct image_source {
    // The image's first want bytes (want at most keep_limit); fewer when the
    // image is shorter, or when no more can be kept. A later call may move
    // the bytes an earlier one gave.
    std::function<peeked(size_t want)> peek;
    size_t keep_limit = PEEK_LIMIT;
    int fd = -1; // a regular file, which pread reads at any offset; else -1
};

// Finds the geometry by the rules above, peeking as far as they need.
// Exactly one fitting candidate is the geometry; none or several are for the
// user to settle with -g.
detection find_geometry(const image_source &source);

// The rules on bytes that are the whole image (or all of it to be looked at).
detection detect_geometry(std::span<const unsigned char> image_bytes);

// The one fitting geometry, or null when there is none or more than one.
const geometry *detected_geometry(const detection &found);

// The message for a detection that did not find exactly one geometry,
// without the program's name: what was seen, then what to do.
//   cannot tell the geometry: the image is empty
//   cannot tell the geometry: the image is shorter than one record
//   cannot tell the geometry: the first 64 MiB are all erased
//   cannot tell the geometry: no object header in the first 3 MiB; name it with -g CHUNK+SPARE
//   cannot tell the geometry: the first file runs past the 64 MiB kept of a pipe; name it with -g or
//     read the image from a file
//   cannot tell the geometry: none of 2048+64, ..., 512+16 fits; name it with -g CHUNK+SPARE
//   cannot tell the geometry: both 2048+64 and 4096+128 fit; name one with -g
//   cannot tell the geometry: 2048+64, 4096+128 and 512+16 all fit; name one with -g
// Empty when exactly one fits.
std::string detection_problem(const detection &found);

// "2048+64".
std::string geometry_name(geometry g);
