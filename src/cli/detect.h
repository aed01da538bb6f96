// Finding an image's geometry from its first bytes, for a run without -g.
//
// A candidate geometry fits a prefix of the image when both hold:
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
#pragma once

#include <cstddef>
#include <span>
#include <string>

#include "image.h"

// The geometries tried, in the order in which messages name them.
constexpr geometry DETECTION_CANDIDATES[] = {
    {2048, 64}, {4096, 128}, {4096, 224}, {8192, 448}, {8192, 640}, {2032, 16}, {512, 16},
};
constexpr size_t DETECTION_CANDIDATE_COUNT = std::size(DETECTION_CANDIDATES);

// How much of the image to look at: enough for the records of a few hundred
// objects at every candidate. From a pipe, the caller keeps these bytes for
// the extraction that follows.
constexpr size_t DETECTION_PREFIX_SIZE = size_t{1} << 20;

constexpr size_t MIN_HEADERS = 2;
constexpr size_t CONTRADICTION_SHARE = 4;

// What the prefix shows when read at one geometry.
struct geometry_score {
    geometry candidate{};
    size_t records = 0;        // whole records in the prefix
    size_t headers = 0;        // valid object headers at record boundaries
    size_t erased = 0;         // records of 0xFF bytes alone
    size_t contradictions = 0; // records that read as neither a header, a data chunk nor erased
    bool fits = false;
};

geometry_score score_geometry(std::span<const unsigned char> prefix, geometry candidate);

struct detection {
    geometry_score scores[DETECTION_CANDIDATE_COUNT];
    size_t fitting = 0; // how many candidates fit
};

// Scores every candidate on prefix: the image's first DETECTION_PREFIX_SIZE
// bytes, or the whole image when it is shorter. Exactly one fitting candidate
// is the geometry; none or several are for the user to settle with -g.
detection detect_geometry(std::span<const unsigned char> prefix);

// When no candidate fits the prefix alone and the image can be read at any
// offset (fd, a regular file): headers are also sought where the content of
// a file ends, which in an image of that geometry is where the next header
// stands. An image that starts with a file larger than the prefix has one
// header in it; following the file finds the next. A candidate then fits
// when the headers so found reach MIN_HEADERS and its prefix still keeps to
// the rule of contradictions.
void follow_files(detection &found, int fd);

// The one fitting geometry, or null when there is none or more than one.
const geometry *detected_geometry(const detection &found);

// The message for a detection that did not find exactly one geometry,
// without the program's name:
//   cannot tell the geometry: none of 2048+64, ..., 512+16 fits; name it with -g CHUNK+SPARE
//   cannot tell the geometry: both 2048+64 and 4096+128 fit; name one with -g
//   cannot tell the geometry: 2048+64, 4096+128 and 512+16 all fit; name one with -g
// Empty when exactly one fits.
std::string detection_problem(const detection &found);

// "2048+64".
std::string geometry_name(geometry g);
