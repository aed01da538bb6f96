// The listing: one line per header, as extraction into an empty directory
// would name it, marked where extraction would pass it over; with -v a long
// listing.
#include <cstring>

#include "cli/describe.h"
#include "cli/listing.h"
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
        return existing != nullptr ? static_cast<uint32_t>(existing->mark) : 0;
    }
    default:
        return header_u32(*r.header, HDR_MODE) & 07777;
    }
}

std::string long_line(const header_report &r, uint32_t type, name_style style)
{
    std::string target;
    if (type == OBJ_TYPE_SYMLINK) {
        const char *alias = reinterpret_cast<const char *>(r.header->bytes + HDR_ALIAS);
        target.assign(alias, strnlen(alias, HDR_ALIAS_SIZE));
    } else if (type == OBJ_TYPE_HARDLINK) {
        const path_entry *existing = lookup_path(header_u32(*r.header, HDR_EQUIV_ID));
        if (existing != nullptr)
            target = path_of(existing);
    }
    const int32_t size = header_file_size(*r.header);
    const std::string path = path_of(r.entry);
    listing_entry e;
    e.kind = kind_of(type);
    e.mode = listed_mode(r, type);
    e.size = type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0;
    e.path = path;
    e.target = target;
    e.style = style;
    std::string line;
    append_long_listing(line, e);
    line.pop_back();
    return line;
}

void listed_header(void *context, const header_report &r)
{
    auto &run = *static_cast<run_state *>(context);
    count_header(run.counts, r);
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    if (run.opts.verbose && r.entry != nullptr)
        r.entry->mark = listed_mode(r, type);
    const bool long_form =
        run.opts.verbose && r.entry != nullptr && type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_HARDLINK;
    const name_style style = output_names(run);
    std::string line = long_form ? long_line(r, type, style) : asked_path(r, style);
    if (r.result != outcome::made)
        line += " (not extracted: " + outcome_sentence(r) + ")";
    out_line(run, line);
}

} // namespace

int list_image(run_state &run)
{
    hooks h;
    h.context = &run;
    h.header_done = listed_header;
    h.creating = false;
    read_image(run, h);
    flush_out(run);
    return image_ended_cleanly(run) ? 0 : EXIT_PASSED_OVER;
}
