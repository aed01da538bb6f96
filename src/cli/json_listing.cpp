/*
 * Builds the JSON forms of the listing and of --info, each as one object on one line. For the
 * listing, the pass calls the hooks set up here with a json_listing as context; each finished
 * header is counted, turned into a line and written at once. That listing remembers by object id
 * the metadata it showed, so that a later hard link can show its target's; one listing must
 * therefore serve the whole pass. The --info line instead needs the finished totals, so it is made
 * after the pass.
 */
#include "cli/json_listing.h"

#include <cstring>
#include <iterator>
#include <sys/stat.h>

#include "cli/dump_map.h"
#include "cli/dump_run.h"
#include "core/objects.h"
#include "make/metadata.h"
#include "out/describe.h"
#include "out/json.h"
#include "out/listing.h"

namespace
{

// In the enum's order; a name for each outcome, made included.
constexpr const char *OUTCOME_KEYS[] = {
    "made",
    "unusable_name",
    "parent_without_a_path",
    "no_memory",
    "unreachable",
    "creation_failed",
    "no_link_target",
    "bad_link_target",
    "type_not_extracted",
    "kept_what_stood_there",
    "link_to_what_stood_there",
    "device_node",
    "socket",
    "link_target_stripped",
};
// Catches a missing or extra key, but not two keys in the wrong order: the table is indexed by the
// enum's value, so a new outcome needs its key at the same position.
static_assert(std::size(OUTCOME_KEYS) == OUTCOME_COUNT, "one key for each outcome");

// The header's type decides, and the mode is looked at only for special files: there a mode of
// 020600 gives "char". Anything else unrecognised is "unknown", so the member always has a string.
const char *type_name(uint32_t type, mode_t mode)
{
    switch (type) {
    case OBJ_TYPE_FILE:
        return "file";
    case OBJ_TYPE_DIRECTORY:
        return "directory";
    case OBJ_TYPE_SYMLINK:
        return "symlink";
    case OBJ_TYPE_HARDLINK:
        return "hardlink";
    case OBJ_TYPE_SPECIAL:
        switch (mode & S_IFMT) {
        case S_IFIFO:
            return "fifo";
        case S_IFCHR:
            return "char";
        case S_IFBLK:
            return "block";
        case S_IFSOCK:
            return "socket";
        default:
            return "unknown";
        }
    default:
        return "unknown";
    }
}

// The path as -l names it, unescaped: also where nothing was recorded, from
// the parent's path (or its id) and the name as the header holds it.
std::string listed_path(const header_report &r, uint32_t start_depth)
{
    if (r.entry != nullptr)
        return path_of(r.entry, start_depth);
    // A name may fill its whole field with no zero byte after it, so its length is bounded by the
    // field's size. With no parent entry, a parent id of 300 and the name "a" give "(parent id
    // 300)/a".
    const char *name = reinterpret_cast<const char *>(r.header->bytes + HDR_NAME);
    std::string path = r.parent != nullptr
                           ? path_of(r.parent, start_depth)
                           : "(parent id " + std::to_string(header_u32(*r.header, HDR_PARENT_ID)) + ")";
    path += '/';
    path.append(name, strnlen(name, HDR_NAME_SIZE));
    return path;
}

void unsigned_member(std::string &out, const char *key, uint64_t n)
{
    json_key(out, key);
    json_unsigned(out, n);
}

// Making the line also updates what the listing remembers for later hard links, so it must be
// called for each header, in the order the pass reports them.
void listed(void *context, const header_report &r)
{
    auto &listing = *static_cast<json_listing *>(context);
    count_header(listing.run->counts, r);
    out_line(*listing.run, json_listing_line(listing, r));
}

// Content problems get no JSON object here; they are passed to tell_content() with the run.
void content_problem(void *context, const content_report &c)
{
    tell_content(*static_cast<json_listing *>(context)->run, c);
}

} // namespace

// The hooks keep the listing's address as their context, so the listing must stay in place until
// the pass has ended.
hooks json_listing_hooks(json_listing &listing)
{
    hooks h = inspecting(&listing);
    h.header_done = listed;
    h.content_problem = content_problem;
    h.special_files = true;
    return h;
}

// Returns the line without writing it, but changes the listing: the metadata shown for this object
// is stored or dropped under its id. Some members appear only for certain types or outcomes; the
// others are written for every header, as null or 0 where there is no value.
std::string json_listing_line(json_listing &listing, const header_report &r)
{
    const object_header &h = *r.header;
    const uint32_t type = header_u32(h, HDR_TYPE);
    const object_meta meta = read_meta(h);
    // Starts from the header's own metadata, which stands unless this is a hard link. Only the
    // permission bits are kept, as the file type has its own member: 0100644 becomes 0644, which
    // JSON shows as the number 420.
    linked_meta shown{static_cast<uint32_t>(meta.mode & 07777), meta.uid, meta.gid, meta.mtime,
                      meta.mtime_set};
    bool known = true;
    const path_entry *linked = nullptr;
    if (type == OBJ_TYPE_HARDLINK) {
        // The path comes from the run's objects and the metadata from this listing, and each may
        // be missing. Without both, the owner, group, mode and time are null, as the link's own
        // header is not used for them.
        const uint32_t equiv = header_u32(h, HDR_EQUIV_ID);
        linked = lookup_path(listing.run->core.objects, equiv);
        const auto found = listing.linked.find(equiv);
        // The root has a path but no header.
        known = linked != nullptr && found != listing.linked.end();
        if (known)
            shown = found->second;
    }
    // Storing a link's metadata under its own id lets a link to that link find it: if 301 links to
    // file 300, then 302 linking to 301 shows the figures of 300. An unknown result erases the id,
    // so that figures from an earlier header with the same id are not shown for later links.
    if (r.entry != nullptr) {
        if (known)
            listing.linked[r.object_id] = shown;
        else
            listing.linked.erase(r.object_id);
    }

    std::string line;
    json_open(line);
    json_bytes(line, "path", listed_path(r, listing.run->core.start_depth));
    json_key(line, "type");
    json_string(line, type_name(type, meta.mode));
    // An owner, group or time that the header leaves unset (all ones) is
    // none, as -lv shows it.
    const char *const shown_keys[] = {"mode", "uid", "gid"};
    const uint32_t shown_values[] = {shown.mode, shown.uid, shown.gid};
    for (size_t i = 0; i < std::size(shown_keys); i++) {
        json_key(line, shown_keys[i]);
        // The mode, at index 0, is not compared with UNKNOWN_ID: it was masked to the permission
        // bits and has no unset value.
        if (known && (i == 0 || shown_values[i] != UNKNOWN_ID))
            json_unsigned(line, shown_values[i]);
        else
            json_null(line);
    }
    // A size below zero is written as 0, as is that of anything but a file, so the cast to
    // unsigned never sees a negative number.
    const int64_t size = header_large_file_size(h);
    unsigned_member(line, "size", type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0);
    json_key(line, "mtime");
    // Whether a time is set comes from its own flag, not from its value. It is written signed, as
    // a time before 1970 is negative.
    if (known && shown.mtime_set)
        json_signed(line, shown.mtime);
    else
        json_null(line);
    if (type == OBJ_TYPE_SYMLINK) {
        const char *alias = reinterpret_cast<const char *>(h.bytes + HDR_ALIAS);
        json_bytes(line, "target", std::string_view(alias, strnlen(alias, HDR_ALIAS_SIZE)));
    } else if (type == OBJ_TYPE_HARDLINK) {
        // Depends on the path alone, not on known: a link to the root names its target here
        // although its mode, owner and time are null.
        if (linked != nullptr) {
            json_bytes(line, "link", path_of(linked, listing.run->core.start_depth));
        } else {
            json_key(line, "link");
            json_null(line);
        }
    }
    // Only character and block devices have device numbers to show; a fifo or socket gets no rdev
    // member at all.
    const mode_t file_type = meta.mode & S_IFMT;
    if (type == OBJ_TYPE_SPECIAL && (file_type == S_IFCHR || file_type == S_IFBLK)) {
        json_key(line, "rdev");
        json_open(line);
        unsigned_member(line, "major", meta.major);
        unsigned_member(line, "minor", meta.minor);
        json_close(line);
    }
    unsigned_member(line, "xattrs", count_xattrs(r.record, listing.run->core.reader.geo.chunk));
    json_key(line, "extracted");
    json_bool(line, r.result == outcome::made);
    // The reason is present only where extracted is false, so a reader of the line must not expect
    // it otherwise.
    if (r.result != outcome::made) {
        json_key(line, "reason");
        json_string(line, outcome_sentence(r));
    }
    json_close(line);
    return line;
}

// The value is used as an index unchecked, so it must be one of the enum's outcomes and not
// OUTCOME_COUNT.
const char *json_outcome_key(outcome result)
{
    return OUTCOME_KEYS[static_cast<size_t>(result)];
}

// Expects a finished pass, and f.deepest still held by the caller, since its path is built here.
// describe_image() therefore makes this line before described() releases the entry.
std::string json_info_line(const run_state &run, const info_figures &f)
{
    const run_counts &c = run.counts;
    // Must cover each type's count, as it is both the total shown and what is taken off the
    // records to find the data records.
    const uint64_t headers = f.files + f.directories + f.symlinks + f.hard_links + f.other;
    std::string line;
    json_open(line);
    json_key(line, "geometry");
    json_open(line);
    unsigned_member(line, "chunk", run.geo.chunk);
    unsigned_member(line, "spare", run.geo.spare);
    json_close(line);
    json_key(line, "geometry_source");
    json_string(line, run.opts.geometry_given ? "given" : "found");
    const uint64_t records_read = run.core.reader.records_read;
    unsigned_member(line, "records", records_read);
    json_key(line, "object_headers");
    json_open(line);
    unsigned_member(line, "total", headers);
    unsigned_member(line, "files", f.files);
    unsigned_member(line, "directories", f.directories);
    unsigned_member(line, "symlinks", f.symlinks);
    unsigned_member(line, "hard_links", f.hard_links);
    unsigned_member(line, "other", f.other);
    json_close(line);
    // Erased records hold no data: they are counted on their own; nor do the
    // headers of objects not taken, which are not told.
    unsigned_member(line, "data_records", records_read - headers - run.selected.untold - f.erased_records);
    unsigned_member(line, "erased_records", f.erased_records);
    unsigned_member(line, "largest_object_id", f.largest_id);
    json_key(line, "deepest_path");
    if (f.deepest != nullptr) {
        json_open(line);
        unsigned_member(line, "depth", f.deepest->depth - run.core.start_depth);
        json_bytes(line, "path", path_of(f.deepest, run.core.start_depth));
        json_close(line);
    } else {
        json_null(line);
    }
    unsigned_member(line, "files_cut_short", c.cut_short);
    unsigned_member(line, "headers_in_file_content", c.over_header);
    unsigned_member(line, "files_of_negative_size", c.negative_size);
    unsigned_member(line, "made", c.made);
    json_key(line, "passed_over");
    json_open(line);
    unsigned_member(line, "total", c.passed_over);
    // Outcomes with no objects are written as 0, so the object has the same keys for every image.
    // The key for made is left out, as that count has its own member above.
    for (int i = 0; i < OUTCOME_COUNT; i++) {
        if (static_cast<outcome>(i) != outcome::made)
            unsigned_member(line, OUTCOME_KEYS[i], c.passed_by_outcome[i]);
    }
    json_close(line);
    unsigned_member(line, "xattrs", f.xattrs);
    // These two members are there only when something could not be read; their absence means that
    // no such bytes were counted.
    if (!read_through(c)) {
        unsigned_member(line, "unreadable_bytes", c.unreadable_bytes);
        unsigned_member(line, "unreadable_ranges", c.unreadable_ranges);
    }
    json_key(line, "image_end");
    const image_end image_end_met = run.core.reader.end;
    json_string(line, image_end_met == image_end::cut          ? "cut_record"
                      : image_end_met == image_end::read_error ? "read_error"
                                                               : "clean");
    // Adds members to the object still open, so it must come before the last json_close().
    if (run.dump != nullptr)
        json_dump_figures(line, run);
    json_map_blocks(line, run);
    json_close(line);
    return line;
}
