/*
 * Turns the text of option values into numbers and layouts. parse_geometry and parse_tags split
 * their text and hand the pieces to read_decimal, whose three results keep a malformed number
 * apart from one too large. Both set out only on success, so a refused value changes nothing, and
 * return the problem as static text that the caller must not free.
 */
#include "run/option_values.h"

#include <algorithm>
#include <iterator>
#include <numeric>

#include "run/options.h"

number_read read_decimal(std::string_view digits, size_t max, size_t &value)
{
    if (digits.empty())
        return number_read::not_digits;
    size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return number_read::not_digits;
        // Past max, n stops growing but the loop still checks the rest: with max 256, "2999" stays
        // at 299 and is too_large, while "2999x" is not_digits.
        if (n <= max)
            n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > max)
        return number_read::too_large;
    value = n;
    return number_read::ok;
}

struct named_geometry {
    std::string_view name;
    geometry value;
};
static const named_geometry NAMED_GEOMETRIES[] = {
    {"2k", {2048, 64}}, {"4k", {4096, 128}}, {"8k", {8192, 448}}};

const char *parse_geometry(std::string_view text, geometry &out)
{
    const named_geometry *end = std::end(NAMED_GEOMETRIES);
    const named_geometry *named = std::find_if(std::begin(NAMED_GEOMETRIES), end,
                                               [text](const named_geometry &n) { return n.name == text; });
    if (named != end) {
        out = named->value;
        return nullptr;
    }
    static const char form[] = "expected 2k, 4k, 8k or CHUNK+SPARE";
    size_t plus = text.find('+');
    if (plus == std::string_view::npos)
        return form;
    geometry read{};
    number_read chunk = read_decimal(text.substr(0, plus), MAX_CHUNK, read.chunk);
    number_read spare = read_decimal(text.substr(plus + 1), MAX_SPARE, read.spare);
    if (chunk == number_read::not_digits || spare == number_read::not_digits)
        return form;
    if (chunk == number_read::too_large || read.chunk < MIN_CHUNK)
        return "the chunk must be 512 to 65536 bytes";
    if (spare == number_read::too_large || read.spare < MIN_SPARE)
        return "the spare area must be 16 to 4096 bytes";
    out = read;
    return nullptr;
}

const char *parse_tags(std::string_view text, layout_request &out)
{
    // The copy keeps what other options put in the request; the tags' own fields are reset so that
    // a repeated --tags replaces the earlier one instead of adding to its ranges.
    layout_request read = out;
    read.tags_offset = -1;
    read.inband = false;
    read.ranges.clear();
    if (text == "0" || text == "2") {
        read.tags_offset = text[0] - '0';
    } else if (text == "inband") {
        read.inband = true;
    } else {
        static const char form[] = "expected 0, 2, inband or ranges of spare bytes such as 2-17,30-41";
        // The bound is <= so that an empty text or a trailing comma still gives an empty range,
        // refused for its missing dash. The last range sets at to size + 1, which ends the loop.
        for (size_t at = 0; at <= text.size();) {
            size_t comma = text.find(',', at);
            if (comma == std::string_view::npos)
                comma = text.size();
            const std::string_view range = text.substr(at, comma - at);
            const size_t dash = range.find('-');
            size_t first = 0, last = 0;
            if (dash == std::string_view::npos ||
                read_decimal(range.substr(0, dash), MAX_SPARE, first) != number_read::ok ||
                read_decimal(range.substr(dash + 1), MAX_SPARE, last) != number_read::ok)
                return form;
            // read_decimal lets MAX_SPARE itself through, but offsets count from 0, so 4096 is
            // refused here. Ranges may touch, as 2-9,10-17 do, but not overlap.
            if (last < first || last >= MAX_SPARE ||
                (!read.ranges.empty() && first <= read.ranges.back().last))
                return "the ranges must rise, each first to last within the spare";
            if (read.ranges.size() == MAX_SPARE_RANGES)
                return "at most 8 ranges";
            read.ranges.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
            at = comma + 1;
        }
        // Both ends count, hence the + 1: 2-17,30-41 gives 16 + 12 = 28 bytes.
        const size_t bytes = std::accumulate(
            read.ranges.begin(), read.ranges.end(), size_t{0},
            [](size_t n, const spare_range &r) { return n + static_cast<size_t>(r.last - r.first) + 1; });
        if (bytes < 16)
            return "the ranges must hold the 16 bytes of the tags";
    }
    out = read;
    return nullptr;
}
