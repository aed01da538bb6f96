// --info: what the image holds and what extraction into an empty directory
// would pass over, in counts.
#include "cli/dump_map.h"
#include "cli/dump_run.h"
#include "cli/json_listing.h"
#include "core/objects.h"
#include "formats/detect.h"
#include "make/metadata.h"
#include "out/describe.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

// Each header falls into exactly one of these counts, so total() equals the number of headers
// counted_header() was handed. The data record figure is worked out from that sum, so a new field
// here must be added to total() too.
struct header_counts {
    uint64_t files = 0;
    uint64_t symlinks = 0;
    uint64_t directories = 0;
    uint64_t hard_links = 0;
    uint64_t other = 0;
    uint64_t total() const { return files + symlinks + directories + hard_links + other; }
};

// What the hooks gather while read_image() runs; they reach it through their context pointer. It
// only borrows the run, but it owns a hold on the deepest entry, which described() gives up.
struct description {
    run_state *run;
    header_counts headers;
    uint64_t erased_records = 0;
    uint32_t largest_id = 0;
    path_entry *deepest = nullptr; // held
    uint64_t xattrs = 0;
};

// A record counts as erased only where its data area and its spare are both blank, since the test
// spans the whole record and not just the chunk.
void counted_record(void *context)
{
    auto &d = *static_cast<description *>(context);
    const record_reader &reader = d.run->core.reader;
    if (all_erased(reader.chunk_data, reader.geo.record()))
        d.erased_records++;
}

// Gives back a reference so that the caller can add to the count in place. Special files and type
// values the switch does not know both end up under other.
uint64_t &type_count(header_counts &h, uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_FILE:
        return h.files;
    case OBJ_TYPE_SYMLINK:
        return h.symlinks;
    case OBJ_TYPE_DIRECTORY:
        return h.directories;
    case OBJ_TYPE_HARDLINK:
        return h.hard_links;
    default:
        return h.other;
    }
}

// Adds to two sets of figures: the run's own counts, through count_header(), and the ones by type
// kept in the description. A header without an entry still counts towards its type, the attributes
// and the largest id; only the deepest path needs an entry.
void counted_header(void *context, const header_report &r)
{
    auto &d = *static_cast<description *>(context);
    count_header(d.run->counts, r);
    type_count(d.headers, header_u32(*r.header, HDR_TYPE))++;
    d.xattrs += count_xattrs(r.record, d.run->core.reader.geo.chunk);
    if (r.object_id > d.largest_id)
        d.largest_id = r.object_id;
    // Strictly deeper, so the first of several equally deep entries stays: depths 3, 5, 5 leave
    // the second one.
    if (r.entry != nullptr && (d.deepest == nullptr || r.entry->depth > d.deepest->depth)) {
        // The new entry is held before the old one is released, so the pass is never without a
        // hold on a deepest entry it has found.
        hold_entry(r.entry);
        if (d.deepest != nullptr)
            release_entry(d.deepest);
        d.deepest = r.entry;
    }
}

// Only counts, and tells nothing by itself. Two of these counts, over_header and negative_size,
// later decide the exit status in described(); cut_short is only reported.
void counted_content(void *context, const content_report &c)
{
    run_counts &counts = static_cast<description *>(context)->run->counts;
    switch (c.issue) {
    case content_issue::cut_short:
        counts.cut_short++;
        break;
    case content_issue::negative_size:
        counts.negative_size++;
        break;
    case content_issue::over_header:
        counts.over_header++;
        break;
    }
}

std::string passed_over_line(const run_counts &c)
{
    std::string line = "passed over: " + std::to_string(c.passed_over);
    // Opens the bracket at the first outcome that has a count and turns into a comma after it:
    // counts of 2 and 1 give "passed over: 3 (2 ..., 1 ...)", and no counts give just "passed
    // over: 0".
    const char *separator = " (";
    for (int i = 0; i < OUTCOME_COUNT; i++) {
        if (c.passed_by_outcome[i] == 0)
            continue;
        line +=
            separator + std::to_string(c.passed_by_outcome[i]) + " " + outcome_name(static_cast<outcome>(i));
        separator = ", ";
    }
    // The bracket is closed by the total but opened by the counts for each outcome, so the two
    // must agree: the total has to be the sum of those counts.
    if (c.passed_over > 0)
        line += ")";
    return line;
}

// Either form of the description ends alike: the deepest entry given up,
// and the status that the image's end and its content decide.
int described(run_state &run, description &d)
{
    flush_out(run);
    if (d.deepest != nullptr)
        release_entry(d.deepest);
    const run_counts &c = run.counts;
    // Objects passed over do not enter into this: an image with four of them and nothing else
    // amiss still hands 0 to finish().
    const bool whole = run.core.reader.end == image_end::clean && c.over_header == 0 &&
                       c.negative_size == 0 && read_through(c) && dump_undamaged(run);
    return finish(run, whole ? 0 : EXIT_PASSED_OVER);
}

} // namespace

int describe_image(run_state &run)
{
    // The map is drawn from what opening the dump found.
    if (const int status = start_block_map(run); status != 0)
        return finish(run, status);
    // Members not named here start from their defaults. The hooks keep the address of this local,
    // so it has to outlive read_image().
    description d{&run, {}};
    hooks h = inspecting(&d);
    h.header_done = counted_header;
    h.content_problem = counted_content;
    h.record_taken = counted_record;
    read_image(run, h);
    const header_counts &t = d.headers;
    // The JSON form replaces all the text lines below with one line, made from the same totals,
    // and ends through described() as they do.
    if (run.opts.json) {
        out_line(run, json_info_line(run, {t.files, t.directories, t.symlinks, t.hard_links, t.other,
                                           d.erased_records, d.largest_id, d.deepest, d.xattrs}));
        return described(run, d);
    }
    out_line(run, "geometry: " + geometry_name(run.geo) + " (" + run.how + ")");
    if (run.dump != nullptr)
        describe_dump(run);
    // Read once the pass is over, when it is final. The data records are what remains of it: 100
    // records with 12 headers told, 3 untold and 5 erased leave 80.
    const uint64_t records_read = run.core.reader.records_read;
    out_line(run, "records: " + std::to_string(records_read));
    out_line(run, "object headers: " + std::to_string(t.total()) + " (" + counted(t.files, "file", "files") +
                      ", " + counted(t.directories, "directory", "directories") + ", " +
                      counted(t.symlinks, "symbolic link", "symbolic links") + ", " +
                      counted(t.hard_links, "hard link", "hard links") + ", " + std::to_string(t.other) +
                      " other)");
    // Erased records hold no data: they are counted on their own; nor do the
    // headers of objects not taken, which are not told.
    out_line(run, "data records: " +
                      std::to_string(records_read - t.total() - run.selected.untold - d.erased_records));
    out_line(run, "erased records: " + std::to_string(d.erased_records));
    out_line(run, "largest object id: " + std::to_string(d.largest_id));
    // Depth is counted from where the run's paths start: an entry at depth 5 with a start depth of
    // 2 is told as 3 names. There is no entry when no header had a path.
    out_line(run, d.deepest != nullptr
                      ? "deepest path: " + counted(d.deepest->depth - run.core.start_depth, "name", "names") +
                            ", " + escaped(path_of(d.deepest, run.core.start_depth))
                      : "deepest path: none");
    out_line(run, "files cut short: " + std::to_string(run.counts.cut_short));
    out_line(run, "object headers in file content: " + std::to_string(run.counts.over_header));
    out_line(run, "files of negative size: " + std::to_string(run.counts.negative_size));
    // Counted whether or not extraction would set them (--xattrs).
    out_line(run, "extended attributes: " + std::to_string(d.xattrs));
    out_line(run, passed_over_line(run.counts));
    const image_end image_end_met = run.core.reader.end;
    const char *end = image_end_met == image_end::cut          ? "cut record"
                      : image_end_met == image_end::read_error ? "read error"
                                                               : "clean";
    if (!read_through(run.counts))
        out_line(run, "unreadable: " + counted(run.counts.unreadable_bytes, "byte", "bytes") + " in " +
                          counted(run.counts.unreadable_ranges, "range", "ranges") + ", passed over");
    out_line(run, std::string("image end: ") + end);
    print_block_map(run);
    return described(run, d);
}
