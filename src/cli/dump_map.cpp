/*
 * Draws the erase blocks of a dump as a map in three forms: text rows for standard output, an SVG
 * file and a JSON array. All three start from the same block summaries. newest_ranks orders the
 * blocks by age, which sets the text's shade and the SVG's outline, while live_tenths gives the
 * digit or the depth of blue. start_block_map checks the request and writes the file if one was
 * named; otherwise print_block_map prints the rows, so a run gives the map in one of these two
 * places.
 */
#include "cli/dump_map.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <unistd.h>

#include "cli/output_file.h"
#include "formats/dump_source.h"
#include "out/json.h"
#include "out/message.h"
#include "out/progress.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

// The largest value, so a plain test for a rank below the number of shaded blocks also leaves out
// blocks without a rank.
constexpr uint32_t NOT_RANKED = UINT32_MAX;

// Blocks of the file system that carry a sequence number, ranked from the
// newest (0); the others NOT_RANKED.
std::vector<uint32_t> newest_ranks(const std::vector<block_summary> &blocks)
{
    std::vector<uint32_t> order;
    for (size_t i = 0; i < blocks.size(); i++) {
        const block_use u = blocks[i].use;
        if ((u == block_use::data || u == block_use::summary_only) && blocks[i].sequence != 0)
            order.push_back(static_cast<uint32_t>(i));
    }
    // A later block of one sequence (damage) counts as the newer.
    std::sort(order.begin(), order.end(), [&blocks](uint32_t a, uint32_t b) {
        return blocks[a].sequence != blocks[b].sequence ? blocks[a].sequence > blocks[b].sequence : a > b;
    });
    std::vector<uint32_t> ranks(blocks.size(), NOT_RANKED);
    for (size_t r = 0; r < order.size(); r++)
        ranks[order[r]] = static_cast<uint32_t>(r);
    return ranks;
}

// Tenths of the file-system pages live: 10 all, 0 none, else 1 to 9.
unsigned live_tenths(const block_summary &b)
{
    // Comes first because it also takes a block with nothing written, which would divide by zero
    // below.
    if (b.live >= b.written)
        return 10;
    if (b.live == 0)
        return 0;
    // One live page of 64 works out as 0 and is raised to 1; 63 of 64 give 9.
    return static_cast<unsigned>(std::clamp<uint64_t>(uint64_t{b.live} * 10 / b.written, 1, 9));
}

// The escape that shades a block of the rank: the terminal's plain text for
// one without a sequence number, which has no age to show.
std::string shade(map_colour colour, uint32_t rank)
{
    if (rank == NOT_RANKED || colour == map_colour::none)
        return "\x1b[0m";
    // With few colours there are three steps: bold for the newest block, plain for the rest of the
    // shaded ones, dim for the older.
    if (colour == map_colour::basic)
        return rank == 0 ? "\x1b[0;1m" : rank < MAP_NEWEST_SHADED ? "\x1b[0m" : "\x1b[0;2m";
    // Grey 239 for the older blocks, then 240 up to 255 for the newest.
    const uint32_t shaded = static_cast<uint32_t>(MAP_NEWEST_SHADED);
    // Spreads the shaded ranks over 16 greys: rank 0 gets 255 and the last shaded rank 240,
    // whatever their number, which must be above 1 for the division.
    const uint32_t grey = rank < shaded ? 255 - rank * 15 / (shaded - 1) : 239;
    return std::string(rank == 0 ? "\x1b[0;1;38;5;" : "\x1b[0;38;5;") + std::to_string(grey) + "m";
}

// Right-aligns a number. One wider than width is returned whole; the comparison keeps the unsigned
// subtraction from wrapping round.
std::string padded(size_t n, size_t width)
{
    std::string text = std::to_string(n);
    return std::string(width > text.size() ? width - text.size() : 0, ' ') + text;
}

// Words for the SVG's tooltips. They go into the document unescaped, so they must hold no markup
// characters.
const char *kind_words(block_use use)
{
    switch (use) {
    case block_use::data:
        return "data";
    case block_use::summary_only:
        return "a block summary alone";
    case block_use::erased:
        return "erased";
    case block_use::bad:
        return "bad";
    case block_use::dead:
        return "retired by the file system";
    case block_use::checkpoint:
        return "checkpoint";
    case block_use::outside:
        return "outside the partition";
    case block_use::unreadable:
        return "unreadable";
    }
    return "unknown";
}

std::string hex(uint32_t value)
{
    char text[16];
    (void)snprintf(text, sizeof text, "0x%x", value);
    return text;
}

// Fill colours: data on a blue ramp by tenths live (the text's digits),
// the rest by kind.
std::string fill_of(const block_summary &b)
{
    switch (b.use) {
    case block_use::data: {
        // From #deebf7 (none live) to #08306b (all live).
        const unsigned t = live_tenths(b);
        // A weighted mean in whole numbers. At 5 tenths the red part is (222 * 5 + 8 * 5) / 10 =
        // 115, and the whole colour is #738db1.
        auto mix = [t](unsigned from, unsigned to) {
            return static_cast<unsigned>((from * (10 - t) + to * t) / 10);
        };
        char text[16];
        (void)snprintf(text, sizeof text, "#%02x%02x%02x", mix(0xde, 0x08), mix(0xeb, 0x30), mix(0xf7, 0x6b));
        return text;
    }
    case block_use::summary_only:
    case block_use::unreadable:
        return "#f0a30a";
    case block_use::erased:
        return "#ffffff";
    case block_use::bad:
        return "#000000";
    case block_use::dead:
        return "#636363";
    case block_use::checkpoint:
        return "#9e4fc2";
    case block_use::outside:
        return "#eeeeee";
    }
    // A loud magenta makes a kind that the switch does not know stand out.
    return "#ff00ff";
}

// Pieces of the document gathered and written a large piece at a time.
struct svg_writer {
    int fd;
    std::string text;
    bool failed = false;
};

// After a failure nothing more is written, but the text is still cleared, so the rest of the
// document does not pile up in memory. Callers can therefore go on with put and look at failed
// once, at the end.
void flush_svg(svg_writer &w)
{
    if (!w.failed && !w.text.empty()) {
        const std::string_view part = w.text;
        w.failed = !write_parts(w.fd, &part, 1);
    }
    w.text.clear();
}

// Writes out at 256 KiB. What is below that waits, so the document is complete only after a last
// flush_svg.
void put(svg_writer &w, std::string_view piece)
{
    w.text += piece;
    if (w.text.size() >= (size_t{256} << 10))
        flush_svg(w);
}

// The gap of 2 between cells is what an outline of width 2 needs: it reaches 1 past each edge, so
// neighbouring outlines touch but do not overlap. LEFT holds the row's index, TOP the heading.
constexpr unsigned CELL = 10, PITCH = 12, LEFT = 64, TOP = 40;
constexpr uint64_t LEGEND_ENTRIES = 10, LEGEND_LINE = 16;

// One line of the legend: a square and its words. fill, extra and words are put in as they are, so
// they must be valid markup already; extra begins with a blank when it is not empty.
void legend_entry(svg_writer &w, uint64_t y, const std::string &fill, const char *extra, const char *words)
{
    put(w, "<rect class=\"key\" x=\"" + std::to_string(LEFT) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
               std::to_string(CELL) + "\" height=\"" + std::to_string(CELL) + "\" fill=\"" + fill + "\"" +
               extra + "/><text x=\"" + std::to_string(LEFT + PITCH + 4) + "\" y=\"" +
               std::to_string(y + CELL - 1) + "\">" + words + "</text>\n");
}

// The summaries the run's map is drawn from: those of the dump as it
// stands. A reading of the dump at an earlier position hands its own here.
const std::vector<block_summary> &summaries_of(const run_state &run)
{
    return run.dump->index.summaries;
}

} // namespace

// Decides on colour and row length from the descriptor and the environment, whose values may be
// null. A non-empty no_color beats everything else. clicolor_force, unless empty or 0, asks for
// colour even where the output is not a terminal.
map_style map_style_for(int fd, size_t blocks, const char *term, const char *colorterm, const char *no_color,
                        const char *clicolor_force)
{
    map_style style;
    const bool terminal = isatty(fd) == 1;
    const bool forced =
        clicolor_force != nullptr && *clicolor_force != '\0' && strcmp(clicolor_force, "0") != 0;
    const bool refused = no_color != nullptr && *no_color != '\0';
    if (!refused && (forced || is_smart_terminal(fd, term))) {
        // The ramp needs a sign of 256 colours: a TERM that names them or any COLORTERM. Otherwise
        // bold and dim have to do.
        const bool ramp = (term != nullptr && strstr(term, "256color") != nullptr) ||
                          (colorterm != nullptr && *colorterm != '\0');
        style.colour = ramp ? map_colour::grey_ramp : map_colour::basic;
    }
    if (terminal) {
        // The row's index, a blank and the blocks fit the width.
        const size_t columns = terminal_width(fd);
        const size_t index_width = std::to_string(blocks == 0 ? 0 : blocks - 1).size();
        // Halving keeps the row's length a simple step to count by. With 1000 blocks and 80
        // columns, a row of 128 would take 3 + 1 + 128 = 132 and is cut to 64, which takes 68. It
        // stops at 1 on a very narrow terminal. Output to a pipe or file keeps the default length.
        while (style.per_row > 1 && index_width + 1 + style.per_row > columns)
            style.per_row /= 2;
    }
    return style;
}

char block_character(const block_summary &b)
{
    switch (b.use) {
    case block_use::data: {
        const unsigned t = live_tenths(b);
        // Ten tenths would need two characters, and each block has just one column, so a full
        // block gets its own sign.
        return t == 10 ? '#' : static_cast<char>('0' + t);
    }
    case block_use::summary_only:
    case block_use::unreadable:
        return '?';
    case block_use::erased:
        return '.';
    case block_use::bad:
    case block_use::dead:
        return 'B';
    case block_use::checkpoint:
        return 'C';
    case block_use::outside:
        return ' ';
    }
    return '?';
}

// Returns a heading, the rows and three legend lines, without line ends. style.per_row must be
// above 0, or the loop over the rows would not move on.
std::vector<std::string> map_lines(const std::vector<block_summary> &blocks, const map_style &style)
{
    std::vector<std::string> lines;
    lines.push_back("block map: " + std::to_string(blocks.size()) + " blocks, " +
                    std::to_string(style.per_row) + " to a row, each row after the index of its first block");
    const size_t width = std::to_string(blocks.empty() ? 0 : blocks.size() - 1).size();
    // Empty without colour, so ranks may be read only under the colour test in the loop.
    const std::vector<uint32_t> ranks =
        style.colour == map_colour::none ? std::vector<uint32_t>() : newest_ranks(blocks);
    for (size_t row = 0; row < blocks.size(); row += style.per_row) {
        std::string line = padded(row, width) + " ";
        // Each row starts in plain text, so leading blocks that need no shade cost no escape.
        std::string last = "\x1b[0m";
        for (size_t i = row; i < blocks.size() && i < row + style.per_row; i++) {
            if (style.colour != map_colour::none) {
                std::string escape = shade(style.colour, ranks[i]);
                // Writes an escape only where the shade changes, which keeps long runs of older
                // blocks short.
                if (escape != last)
                    line += escape;
                last = std::move(escape);
            }
            line.push_back(block_character(blocks[i]));
        }
        // Puts the terminal back to plain before the line ends, so the next row's index is not
        // shaded.
        if (last != "\x1b[0m")
            line += "\x1b[0m";
        lines.push_back(std::move(line));
    }
    lines.push_back(
        "legend: # every page live, 1-9 that many tenths of its pages live, 0 none (all obsolete),");
    lines.push_back("  . erased, B bad or retired, C checkpoint, ? a block summary alone or unreadable,");
    lines.push_back(std::string("  blank: outside the partition") +
                    (style.colour == map_colour::none
                         ? ""
                         : "; the newest " + std::to_string(MAP_NEWEST_SHADED) +
                               " blocks by sequence number the brighter the newer"));
    return lines;
}

// Writes the whole document to fd and leaves it open. Returns false if a write failed, in which
// case the file may hold a part of it. start and block_bytes serve only for the byte offsets in
// the tooltips.
bool write_map_svg(int fd, const std::vector<block_summary> &blocks, uint64_t start, uint64_t block_bytes,
                   const std::string &heading)
{
    svg_writer w{fd, {}};
    const size_t columns = std::min(MAP_ROW_BLOCKS, std::max<size_t>(blocks.size(), 1));
    // Rounds up, so a last row that is not full still gets its height. Without blocks there are 0
    // rows and the legend moves up.
    const size_t rows = (blocks.size() + MAP_ROW_BLOCKS - 1) / MAP_ROW_BLOCKS;
    const uint64_t legend_top = TOP + rows * PITCH + 16;
    // Room for the heading and the legend's longest line.
    const uint64_t width = std::max<uint64_t>(LEFT + columns * PITCH + 16, 720);
    const uint64_t height = legend_top + LEGEND_ENTRIES * LEGEND_LINE + 8;
    put(w, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
               std::to_string(width) + "\" height=\"" + std::to_string(height) + "\" viewBox=\"0 0 " +
               std::to_string(width) + " " + std::to_string(height) +
               "\" font-family=\"sans-serif\" font-size=\"11\">\n");
    std::string shown;
    // Escapes the three characters that matter in element text. Quotes are left alone, so shown
    // must not be used inside an attribute.
    for (char c : heading)
        shown += c == '&' ? "&amp;" : c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    put(w, "<title>" + shown + "</title>\n<text x=\"8\" y=\"20\" font-size=\"13\">" + shown + "</text>\n");
    const std::vector<uint32_t> ranks = newest_ranks(blocks);
    put(w, "<g id=\"blocks\" stroke-width=\"2\">\n");
    for (size_t i = 0; i < blocks.size(); i++) {
        const block_summary &b = blocks[i];
        // The remainder is taken before the multiplication: column number times pitch.
        const size_t x = LEFT + i % MAP_ROW_BLOCKS * PITCH;
        const size_t y = TOP + i / MAP_ROW_BLOCKS * PITCH;
        if (i % MAP_ROW_BLOCKS == 0)
            put(w, "<text x=\"" + std::to_string(LEFT - 6) + "\" y=\"" + std::to_string(y + CELL - 1) +
                       "\" text-anchor=\"end\">" + std::to_string(i) + "</text>\n");
        std::string rect = "<rect x=\"" + std::to_string(x) + "\" y=\"" + std::to_string(y) + "\" width=\"" +
                           std::to_string(CELL) + "\" height=\"" + std::to_string(CELL) + "\" fill=\"" +
                           fill_of(b) + "\"";
        // Only data and lone summary blocks have a rank, so an erased block always reaches the
        // other branch. Its grey edge is needed because a white cell on a white page would not
        // show.
        if (ranks[i] < MAP_NEWEST_SHADED) {
            // From 1 for the newest down to 0.25.
            const uint32_t hundredths = 100 - ranks[i] * 75 / (static_cast<uint32_t>(MAP_NEWEST_SHADED) - 1);
            char opacity[16];
            (void)snprintf(opacity, sizeof opacity, "%u.%02u", hundredths / 100, hundredths % 100);
            rect += std::string(" stroke=\"#e6550d\" stroke-opacity=\"") + opacity + "\"";
        } else if (b.use == block_use::erased)
            rect += " stroke=\"#cccccc\" stroke-width=\"1\"";
        // A title inside the rectangle is what viewers show as its tooltip.
        rect += "><title>block " + std::to_string(i) + " (byte " + std::to_string(start + i * block_bytes) +
                "): " + kind_words(b.use);
        // 0 means that no sequence is known, so the tooltip leaves it out.
        if (b.sequence != 0)
            rect += ", sequence " + hex(b.sequence);
        rect += "; pages: " + std::to_string(b.live) + " live, " + std::to_string(b.obsolete()) +
                " obsolete, " + std::to_string(b.erased) + " erased, of " + std::to_string(b.pages) +
                "</title></rect>\n";
        put(w, rect);
    }
    put(w, "</g>\n<g id=\"legend\">\n");
    // Samples with 10, 5 and 0 of 10 pages live go through fill_of, so the legend follows the ramp
    // if its colours change.
    const block_summary all{.use = block_use::data, .written = 10, .live = 10};
    const block_summary half{.use = block_use::data, .written = 10, .live = 5};
    const block_summary none{.use = block_use::data, .written = 10, .live = 0};
    // There must be exactly LEGEND_ENTRIES rows, in the order drawn: one too few would leave null
    // words, and the image's height is worked out from the same number. The last row spells out
    // 16, so it has to be changed along with MAP_NEWEST_SHADED.
    const struct {
        std::string fill;
        const char *extra;
        const char *words;
    } entries[LEGEND_ENTRIES] = {
        {fill_of(all), "", "every page live"},
        {fill_of(half), "", "half of the pages live (darker: more)"},
        {fill_of(none), "", "no page live: all obsolete"},
        {"#ffffff", " stroke=\"#cccccc\"", "erased"},
        {"#000000", "", "bad"},
        {"#636363", "", "retired by the file system"},
        {"#9e4fc2", "", "checkpoint"},
        {"#f0a30a", "", "a block summary alone, or unreadable"},
        {"#eeeeee", "", "outside the partition"},
        {"#ffffff", " stroke=\"#e6550d\" stroke-width=\"2\"",
         "outlined: the newest 16 blocks by sequence number, the newer the stronger"},
    };
    for (uint64_t e = 0; e < LEGEND_ENTRIES; e++)
        legend_entry(w, legend_top + e * LEGEND_LINE, entries[e].fill, entries[e].extra, entries[e].words);
    put(w, "</g>\n</svg>\n");
    // Sends the rest below 256 KiB. failed is final only after this.
    flush_svg(w);
    return !w.failed;
}

// Appends a member named blocks to the object open in out, one element per block in the dump's
// order.
void json_blocks(std::string &out, const std::vector<block_summary> &blocks)
{
    json_key(out, "blocks");
    out.push_back('[');
    for (size_t i = 0; i < blocks.size(); i++) {
        const block_summary &b = blocks[i];
        if (i > 0)
            out.push_back(',');
        json_open(out);
        json_key(out, "index");
        json_unsigned(out, i);
        json_key(out, "kind");
        json_string(out, block_use_key(b.use));
        json_key(out, "sequence");
        // null marks a block without a sequence number, so that readers do not take 0 for the
        // oldest one.
        if (b.sequence != 0)
            json_unsigned(out, b.sequence);
        else
            json_null(out);
        json_key(out, "pages");
        json_open(out);
        json_key(out, "live");
        json_unsigned(out, b.live);
        json_key(out, "obsolete");
        json_unsigned(out, b.obsolete());
        json_key(out, "erased");
        json_unsigned(out, b.erased);
        json_close(out);
        json_close(out);
    }
    out.push_back(']');
}

// Returns 0 when there is nothing to do or the file was written, otherwise the exit status for the
// run. Without a map file it only checks that a map is possible and leaves the printing to
// print_block_map.
int start_block_map(run_state &run)
{
    const options &o = run.opts;
    if (!o.map)
        return 0;
    if (run.dump == nullptr) {
        say(run, "--map: " + escaped(o.image) +
                     " is an image of the image maker, not a device dump: it has no erase blocks to map");
        return EXIT_USAGE;
    }
    if (o.map_file == nullptr)
        return 0;
    const std::string shown = escaped(o.map_file);
    const int fd = open_output_file(run, o.map_file, shown, "the map");
    if (fd < 0)
        return EXIT_FATAL;
    const dump_index &x = run.dump->index;
    const std::vector<block_summary> &blocks = summaries_of(run);
    // Widened before the multiplication, so the product is worked out in 64 bits.
    const uint64_t block_bytes = uint64_t{x.layout.block_pages} * x.layout.record();
    const std::string heading =
        "device dump, " + layout_name(x.layout) + ": " + std::to_string(blocks.size()) + " blocks of " +
        std::to_string(x.layout.block_pages) + " pages from byte " + std::to_string(x.start);
    bool written = write_map_svg(fd, blocks, x.start, block_bytes, heading);
    // Saved at once, because close may change errno.
    int error = errno;
    // close comes first in the test so that it runs after a failed write too. Its own error counts
    // only if the writing went well, so the first failure is the one reported.
    if (close(fd) != 0 && written) {
        written = false;
        error = errno;
    }
    if (written)
        return 0;
    say(run, shown + ": " + strerror(error));
    return EXIT_FATAL;
}

// Prints the text map unless a file was named, since start_block_map has then written the map
// already.
void print_block_map(run_state &run)
{
    if (!run.opts.map || run.opts.map_file != nullptr || run.dump == nullptr)
        return;
    const std::vector<block_summary> &blocks = summaries_of(run);
    const map_style style = map_style_for(STDOUT_FILENO, blocks.size(), getenv("TERM"), getenv("COLORTERM"),
                                          getenv("NO_COLOR"), getenv("CLICOLOR_FORCE"));
    for (const std::string &line : map_lines(blocks, style))
        out_line(run, line);
}

// Adds nothing without a dump. Whether a map was asked for is not tested here, so the caller has
// to decide that.
void json_map_blocks(std::string &out, const run_state &run)
{
    if (run.dump != nullptr)
        json_blocks(out, summaries_of(run));
}
