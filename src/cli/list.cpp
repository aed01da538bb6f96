// The listing: one line per header, as extraction into an empty directory
// would name it, marked where extraction would pass it over; with -v a long
// listing.
#include <cstring>

#include "cli/describe.h"
#include "cli/listing.h"
#include "cli/quote.h"
#include "cli/run.h"
#include "objects.h"

namespace
{

entry_kind kind_of(uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_DIRECTORY:
        return entry_kind::directory;
    case OBJ_TYPE_SYMLINK:
        return entry_kind::symlink;
    case OBJ_TYPE_HARDLINK:
        return entry_kind::hardlink;
    default:
        return entry_kind::file;
    }
}

// In the long listing, an entry's mark holds the bits it was listed with
// and this; without it, the bits are not known: the object was not listed
// (the run did not take it), or it links to one that was not.
constexpr uint64_t LISTED = uint64_t{1} << 32;

// The permission bits a listing shows for a header. A hard link's header
// leaves its mode unused (all ones in images made by the image maker); the
// link is the linked object once more, so it shows that object's bits, which
// its entry's mark holds.
uint32_t listed_mode(const header_report &r, uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_SYMLINK:
        return 0777;
    case OBJ_TYPE_HARDLINK: {
        const path_entry *existing = lookup_path(header_u32(*r.header, HDR_EQUIV_ID));
        return existing != nullptr ? static_cast<uint32_t>(existing->mark & 07777) : 0;
    }
    default:
        return header_u32(*r.header, HDR_MODE) & 07777;
    }
}

// The long form's columns for every header, made or not: what the header
// does not tell (a type that makes nothing, the bits of a link to an object
// without a path) is "?".
std::string long_line(const header_report &r, uint32_t type)
{
    const bool known_type = type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_HARDLINK;
    std::string target;
    const path_entry *existing = nullptr;
    if (type == OBJ_TYPE_SYMLINK) {
        const char *alias = reinterpret_cast<const char *>(r.header->bytes + HDR_ALIAS);
        target.assign(alias, strnlen(alias, HDR_ALIAS_SIZE));
    } else if (type == OBJ_TYPE_HARDLINK) {
        existing = lookup_path(header_u32(*r.header, HDR_EQUIV_ID));
        // A target whose names are all stripped has no path to show.
        if (existing != nullptr && existing->depth <= start_depth)
            existing = nullptr;
        target = existing != nullptr ? path_of(existing) : "?";
    }
    const int64_t size = header_large_file_size(*r.header);
    listing_entry e;
    e.kind = kind_of(type);
    e.mode = listed_mode(r, type);
    e.size = type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0;
    e.target = target;
    const std::string path = r.entry != nullptr ? path_of(r.entry) : asked_path(r);
    e.path = path;
    e.path_escaped = r.entry == nullptr;
    std::string line;
    append_long_listing(line, e);
    line.pop_back();
    if (!known_type)
        line[0] = '?';
    if (type == OBJ_TYPE_HARDLINK && (existing == nullptr || (existing->mark & LISTED) == 0))
        line.replace(1, 9, "?????????");
    return line;
}

void listed_header(void *context, const header_report &r)
{
    auto &run = *static_cast<run_state *>(context);
    count_header(run.counts, r);
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    if (run.opts.verbose && r.entry != nullptr) {
        const path_entry *existing =
            type == OBJ_TYPE_HARDLINK ? lookup_path(header_u32(*r.header, HDR_EQUIV_ID)) : nullptr;
        const bool known =
            type != OBJ_TYPE_HARDLINK || (existing != nullptr && (existing->mark & LISTED) != 0);
        r.entry->mark = known ? LISTED | listed_mode(r, type) : 0;
    }
    if (run.opts.null_terminated) {
        // Paths for other programs to take as they are: only what would be
        // made, each ended by a NUL; what would not is told on stderr.
        if (r.result == outcome::made) {
            run.out.append(path_of(r.entry));
            run.out.push_back('\0');
            if (run.out.size() >= 64U << 10)
                flush_out(run);
        } else {
            say(run, asked_path(r) + ": not extracted: " + outcome_sentence(r));
        }
        return;
    }
    std::string line = run.opts.verbose ? long_line(r, type) : asked_path(r);
    // A tab cannot stand in an escaped name, so the mark cannot be taken
    // for part of one.
    if (r.result != outcome::made)
        line += "\tnot extracted: " + outcome_sentence(r);
    out_line(run, line);
}

void content_problem(void *context, const content_report &c)
{
    tell_content(*static_cast<run_state *>(context), c);
}

} // namespace

int list_image(run_state &run)
{
    hooks h = inspecting(&run);
    h.header_done = listed_header;
    h.content_problem = content_problem;
    read_image(run, h);
    flush_out(run);
    const bool clean = image_ended_cleanly(run);
    const run_counts &c = run.counts;
    const bool whole = clean && c.cut_short == 0 && c.over_header == 0 && c.negative_size == 0;
    return finish(run, whole ? 0 : EXIT_PASSED_OVER);
}
