// The listing: one line per header, as extraction into an empty directory
// would name it, marked where extraction would pass it over; with -v a long
// listing.
#include <algorithm>
#include <cstring>
#include <sys/stat.h>
#include <unordered_map>

#include "cli/dump_run.h"
#include "cli/hashed_listing.h"
#include "cli/json_listing.h"
#include "core/objects.h"
#include "make/metadata.h"
#include "out/describe.h"
#include "out/listing.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

// What a long line shows of an object; a hard link shows its target's.
struct figures {
    object_meta meta;
    bool has_xattrs;
};

struct listing {
    run_state &run;
    listing_widths widths;
    // By object id, for the hard links that name them later.
    std::unordered_map<uint32_t, figures> listed;
};

// The long form's columns for every header, made or not: what the header
// does not tell (a type that makes nothing, the figures of a link to an
// object without a path) is "?". A hard link's header leaves its mode,
// owner and times unused (all ones in images made by the image maker); the
// link is the linked object once more, so it shows that object's.
std::string long_line(listing &l, const header_report &r, uint32_t type)
{
    const object_meta own = read_meta(*r.header);
    const bool known_type = type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_SPECIAL;
    std::string target;
    const figures *linked = nullptr;
    if (type == OBJ_TYPE_SYMLINK) {
        const char *alias = reinterpret_cast<const char *>(r.header->bytes + HDR_ALIAS);
        target.assign(alias, strnlen(alias, HDR_ALIAS_SIZE));
    } else if (type == OBJ_TYPE_HARDLINK) {
        const uint32_t equiv = header_u32(*r.header, HDR_EQUIV_ID);
        const core_run &core = l.run.core;
        const path_entry *existing = lookup_path(core.objects, equiv);
        // A target whose names are all stripped has no path to show.
        if (existing != nullptr && existing->depth <= core.start_depth)
            existing = nullptr;
        target = existing != nullptr ? path_of(existing, core.start_depth) : "?";
        auto it = existing != nullptr ? l.listed.find(equiv) : l.listed.end();
        linked = it != l.listed.end() ? &it->second : nullptr;
    }
    figures shown{own, count_xattrs(r.record, l.run.geo.chunk) > 0};
    if (type == OBJ_TYPE_HARDLINK)
        shown = linked != nullptr ? *linked : figures{{}, false};
    const int64_t size = header_large_file_size(*r.header);
    listing_entry e;
    e.kind = entry_kind_of(type, own.mode);
    e.mode = type == OBJ_TYPE_SYMLINK ? 0777 : shown.meta.mode & 07777;
    e.size = type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0;
    e.target = target;
    const uint32_t start_depth = l.run.core.start_depth;
    const std::string path = r.entry != nullptr ? path_of(r.entry, start_depth) : asked_path(r, start_depth);
    e.path = path;
    e.path_escaped = r.entry == nullptr;
    const bool known_figures = type != OBJ_TYPE_HARDLINK || linked != nullptr;
    if (known_figures) {
        e.uid = shown.meta.uid;
        e.gid = shown.meta.gid;
        e.mtime = shown.meta.mtime;
        e.mtime_known = shown.meta.mtime_set;
    }
    e.major = own.major;
    e.minor = own.minor;
    e.has_xattrs = shown.has_xattrs;
    std::string line;
    append_long_listing(line, e, l.widths);
    line.pop_back();
    if (!known_type)
        line[0] = '?';
    if (!known_figures)
        line.replace(1, 9, "?????????");
    if (r.entry != nullptr && type != OBJ_TYPE_HARDLINK)
        l.listed[r.object_id] = shown;
    return line;
}

void listed_header(void *context, const header_report &r)
{
    auto &l = *static_cast<listing *>(context);
    run_state &run = l.run;
    count_header(run.counts, r);
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    if (run.opts.null_terminated) {
        // Paths for other programs to take as they are: only what would be
        // made, each ended by a NUL; what would not is told on stderr.
        if (r.result == outcome::made) {
            run.out.append(path_of(r.entry, run.core.start_depth));
            run.out.push_back('\0');
            if (run.out.size() >= 64U << 10)
                flush_out(run);
        } else {
            say(run, asked_path(r, run.core.start_depth) + ": not extracted: " + outcome_sentence(r));
        }
        return;
    }
    std::string line = run.opts.verbose ? long_line(l, r, type) : asked_path(r, run.core.start_depth);
    // A tab cannot stand in an escaped name, so the mark cannot be taken
    // for part of one.
    if (r.result != outcome::made)
        line += "\tnot extracted: " + outcome_sentence(r);
    out_line(run, line);
}

void content_problem(void *context, const content_report &c)
{
    tell_content(static_cast<listing *>(context)->run, c);
}

} // namespace

int list_image(run_state &run)
{
    listing l{run, {}, {}};
    hooks h = inspecting(&l);
    h.header_done = listed_header;
    h.content_problem = content_problem;
    json_listing json{&run};
    if (run.opts.json)
        h = json_listing_hooks(json);
    hashed_listing hashed;
    hashed.json.run = &run;
    if (run.opts.json && run.opts.hash != digest_kind::none) {
        if (!open_hashed_listing(hashed, run.opts.hash))
            return finish(run, EXIT_FATAL);
        h = hashed_listing_hooks(hashed);
    }
    // The versions stand in the tree's place.
    bool versions_whole = true;
    if (run.opts.all_versions)
        versions_whole = list_versions(run, h);
    else
        read_image(run, h);
    const int digest_status = end_hashed_listing(hashed);
    if (run.opts.recover_dir != nullptr && !run.opts.all_versions)
        list_recoverable(run);
    flush_out(run);
    const bool clean = image_ended_cleanly(run);
    const run_counts &c = run.counts;
    const bool whole = clean && c.cut_short == 0 && c.over_header == 0 && c.negative_size == 0 &&
                       read_through(c) && dump_undamaged(run) && versions_whole;
    return finish(run, std::max(digest_status, whole ? 0 : EXIT_PASSED_OVER));
}
