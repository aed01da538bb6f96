// The block map of a device dump: one character per erase block, in dump
// order, for --info --map on standard output, and the same map as a
// standalone SVG for --map=FILE. Both are drawn from the blocks' summaries
// alone (see dump_blocks.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "formats/dump_blocks.h"

// How the newest blocks are shaded on a terminal: not at all, with the
// terminal's dim and bold, or on the 256-colour grey ramp.
enum class map_colour : uint8_t { none, basic, grey_ramp };

struct map_style {
    size_t per_row = 64; // a power of two
    map_colour colour = map_colour::none;
};

constexpr size_t MAP_ROW_BLOCKS = 64;
// The newest blocks by sequence number, shaded from dim to bright; the
// older ones are all dim.
constexpr size_t MAP_NEWEST_SHADED = 16;

// The style for output of the blocks' map on fd: on a terminal (isatty) as
// many blocks to a row as its width takes, a power of two up to 64; anything else rows of 64.
// Colour on a smart terminal for term, never with no_color set and not
// empty, always with clicolor_force set and neither empty nor "0"; each
// value is the environment's, null when unset.
map_style map_style_for(int fd, size_t blocks, const char *term, const char *colorterm, const char *no_color,
                        const char *clicolor_force);

// The block's character: '#' every file-system page live, '1' to '9' that
// many tenths live (rounded down, at least 1), '0' none; '.' erased, 'B' bad
// or retired, 'C' checkpoint, '?' a summary alone or unreadable, ' ' outside
// the partition.
char block_character(const block_summary &b);

// The map's lines: a heading, the rows (the index of each row's first block
// in front), then the legend.
std::vector<std::string> map_lines(const std::vector<block_summary> &blocks, const map_style &style);

// The map as an SVG document, for the dump's blocks from byte start of
// block_bytes each, written to fd in pieces; false (errno set) where a
// write failed.
bool write_map_svg(int fd, const std::vector<block_summary> &blocks, uint64_t start, uint64_t block_bytes,
                   const std::string &heading);

// The blocks as --info --json lists them, the member "blocks" appended to
// an open object.
void json_blocks(std::string &out, const std::vector<block_summary> &blocks);

struct run_state;
// What --map asks before the figures: refused (told, EXIT_USAGE) on an
// image that is no device dump; with FILE, the SVG written, EXIT_FATAL
// where it could not be (told). 0 when the description goes on.
int start_block_map(run_state &run);
// --map without FILE: the map's lines on standard output, after the figures.
void print_block_map(run_state &run);
// --info --json on a device dump: its "blocks" member; nothing for an image.
void json_map_blocks(std::string &out, const run_state &run);
