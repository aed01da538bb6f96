// What is told of an input in which no candidate geometry finds an object
// header: that no YAFFS2 object header is in it, what it looks like where
// its first bytes name a common format, and the advice to name a geometry
// only where header-like bytes stand at a place no candidate reads.
#pragma once

#include <span>
#include <string>

#include "formats/detect.h"

// The format whose signature the first bytes carry ("gzip-compressed
// data", "a tar archive", "an ext2/3/4 file system"...), or empty.
std::string foreign_format(std::span<const unsigned char> first_bytes);

// Whether an object header of a type the file system writes, with a parent
// and a usable name, starts at any byte of bytes.
bool header_anywhere(std::span<const unsigned char> bytes);

// The message, without the program's name, for a detection whose candidates
// saw no header at all, given the first bytes of the input:
//   no YAFFS2 object header in the image (it looks like gzip-compressed data)
//   no YAFFS2 object header in the first 3 MiB
//   cannot tell the geometry: no object header in the image; name it with -g CHUNK+SPARE
std::string no_header_problem(const detection &found, std::span<const unsigned char> first_bytes);
