#include "formats/dump_history.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/image.h"
#include "formats/dump_tags.h"

namespace
{

bool read_number(const char *&p, int base, uint64_t max, uint64_t &out)
{
    const char *start = p;
    uint64_t value = 0;
    for (; *p != '\0'; p++) {
        int digit = -1;
        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (base == 16 && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (base == 16 && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;
        if (digit < 0)
            break;
        value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
        if (value > max)
            return false;
    }
    out = value;
    return p != start;
}

bool fixed_digits(const char *&p, size_t digits, int &out)
{
    out = 0;
    for (size_t i = 0; i < digits; i++, p++) {
        if (*p < '0' || *p > '9')
            return false;
        out = out * 10 + (*p - '0');
    }
    return true;
}

} // namespace

std::string position_text(dump_position p)
{
    char text[32];
    (void)snprintf(text, sizeof text, "0x%x:%u", p.sequence, p.page);
    return text;
}

bool parse_position(const char *text, dump_position &out)
{
    const char *p = text;
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X'))
        p += 2;
    uint64_t sequence = 0, page = 0;
    if (!read_number(p, 16, UINT32_MAX, sequence) || *p != ':')
        return false;
    p++;
    if (!read_number(p, 10, UINT32_MAX, page) || *p != '\0')
        return false;
    out = {static_cast<uint32_t>(sequence), static_cast<uint32_t>(page)};
    return true;
}

bool parse_moment(const char *text, int64_t &out)
{
    const char *p = text;
    uint64_t seconds = 0;
    if (read_number(p, 10, INT64_MAX / 2, seconds) && *p == '\0') {
        out = static_cast<int64_t>(seconds);
        return true;
    }
    p = text;
    int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
    if (!fixed_digits(p, 4, year) || *p++ != '-' || !fixed_digits(p, 2, month) || *p++ != '-' ||
        !fixed_digits(p, 2, day))
        return false;
    if (*p == ' ' || *p == 'T') {
        p++;
        if (!fixed_digits(p, 2, hour) || *p++ != ':' || !fixed_digits(p, 2, minute))
            return false;
        if (*p == ':' && (++p, !fixed_digits(p, 2, second)))
            return false;
    }
    if (*p != '\0' || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return false;
    struct tm t {
    };
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    out = static_cast<int64_t>(timegm(&t));
    return true;
}

void start_past(dump_past &past, uint64_t pages)
{
    past.as_of_met = false;
    past.first = past.last = {};
    past.sequences.clear();
    past.pages.clear();
    past.after.clear();
    past.incomplete.clear();
    past.erased_blocks = past.settled = 0;
    past.latest_time = 0;
    past.nothing_stands = false;
    if (past.recording)
        past.pages.reserve(static_cast<size_t>(pages));
    // Room for every page at once rather than twice the pages in a growth:
    // only what is written of it is ever touched.
    if (past.filtered)
        past.after.reserve(static_cast<size_t>(pages));
}

bool filter_block(dump_past &past, std::vector<page_read> &reads, uint32_t block_sequence,
                  uint32_t first_page)
{
    if (block_sequence != 0)
        past.sequences.push_back(block_sequence);
    bool own_stands = false;
    for (size_t i = 0; past.filtered && i < reads.size() && !own_stands; i++) {
        const page_read &r = reads[i];
        own_stands =
            (r.kind == page_kind::header || r.kind == page_kind::data || r.kind == page_kind::summary) &&
            r.tags.sequence == block_sequence &&
            !later_than({block_sequence, static_cast<uint32_t>(i)}, past.as_of);
    }
    for (size_t i = 0; i < reads.size(); i++) {
        page_read &r = reads[i];
        if (r.kind != page_kind::header && r.kind != page_kind::data && r.kind != page_kind::summary)
            continue;
        const dump_position at{r.tags.sequence, static_cast<uint32_t>(i)};
        if (r.tags.sequence == block_sequence && r.kind != page_kind::summary) {
            if (past.first.sequence == 0 || later_than(past.first, at))
                past.first = at;
            if (later_than(at, past.last))
                past.last = at;
        }
        if (!past.filtered)
            continue;
        if (at.sequence == past.as_of.sequence && at.page == past.as_of.page && r.kind != page_kind::summary)
            past.as_of_met = true;
        if (!later_than(at, past.as_of) || (own_stands && r.tags.sequence != block_sequence))
            continue;
        const uint32_t object = r.kind == page_kind::header ? tags_object(r.tags) : r.tags.object_id;
        if (r.kind != page_kind::summary && r.tags.sequence == block_sequence)
            past.after.push_back({at.sequence, first_page + static_cast<uint32_t>(i), object,
                                  r.kind == page_kind::header ? 0 : r.tags.chunk_id, 0});
        // Not yet written then: the page was erased flash.
        r.kind = page_kind::erased;
        past.hidden = block_sequence;
    }
    return !past.filtered || own_stands;
}

void note_page(dump_past &past, const page_read &r, const unsigned char *data, byte_order order,
               uint32_t page)
{
    const bool header = r.kind == page_kind::header;
    const uint32_t mtime = header ? dump_word(data + HDR_MTIME, order) : 0;
    if (past.filtered && header && mtime != 0xFFFFFFFFU)
        past.latest_time = std::max(past.latest_time, mtime);
    if (!past.recording)
        return;
    past.pages.push_back({r.tags.sequence, page, header ? tags_object(r.tags) : r.tags.object_id,
                          header ? 0 : r.tags.chunk_id, mtime});
}

uint64_t erased_between(const std::vector<uint32_t> &sorted, uint32_t low, uint32_t high)
{
    low = std::max(low, FIRST_SEQUENCE - 1);
    if (high <= low)
        return 0;
    const auto from = std::upper_bound(sorted.begin(), sorted.end(), low);
    const auto to = std::upper_bound(sorted.begin(), sorted.end(), high);
    const auto standing = static_cast<uint64_t>(to - from);
    return high - low - std::min<uint64_t>(high - low, standing);
}
