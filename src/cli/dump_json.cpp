// --info --json on a device dump: the figures of the text's dump lines, as
// members of one object, so that nothing but JSON reaches standard output.
#include "cli/dump_run.h"
#include "cli/history.h"
#include "formats/dump_source.h"
#include "out/json.h"

namespace
{

// Key and value must follow each other directly, so the helper keeps the pair together. An object
// must be open in line.
void unsigned_member(std::string &line, const char *key, uint64_t value)
{
    json_key(line, key);
    json_unsigned(line, value);
}

void string_member(std::string &line, const char *key, std::string_view value)
{
    json_key(line, key);
    json_string(line, value);
}

// Appends the layout as a complete object. It writes no key of its own: the caller puts one first,
// so the dump and each partition can use the same form.
void json_layout(std::string &line, const dump_layout &l)
{
    json_open(line);
    string_member(line, "name", layout_name(l));
    unsigned_member(line, "page", l.page);
    unsigned_member(line, "spare", l.spare);
    json_key(line, "tags_ecc");
    json_bool(line, l.tags.ecc);
    string_member(line, "byte_order", l.order == byte_order::big ? "big-endian" : "little-endian");
    unsigned_member(line, "pages_per_block", l.block_pages);
    json_key(line, "options");
    line.push_back('[');
    const std::vector<std::string> options = layout_options(l);
    for (size_t i = 0; i < options.size(); i++) {
        // Elements of an array get their comma by hand, before each one but the first. Members of
        // an object need none here, since each starts through json_key.
        if (i > 0)
            line.push_back(',');
        json_string(line, options[i]);
    }
    line.push_back(']');
    json_close(line);
}

} // namespace

// Appends a member named partitions to the object open in line, one element for each partition in
// the order of d.partitions. With no partition it is an empty array, not a missing member.
void json_dump_partitions(std::string &line, const dump_state &d, bool one_read)
{
    json_key(line, "partitions");
    line.push_back('[');
    for (size_t i = 0; i < d.partitions.size(); i++) {
        const dump_partition &p = d.partitions[i];
        if (i > 0)
            line.push_back(',');
        json_open(line);
        unsigned_member(line, "offset", p.offset);
        unsigned_member(line, "length", p.length);
        unsigned_member(line, "file_system_blocks", p.blocks);
        json_key(line, "layout");
        json_layout(line, p.layout);
        json_key(line, "described");
        // Tells which partition the other figures belong to. With one_read that is the first;
        // without it every element says false.
        json_bool(line, one_read && i == 0);
        json_close(line);
    }
    line.push_back(']');
}

// Appends a single member named dump to an object that the caller has opened and will close. Each
// json_open below needs its json_close on every path, or the members after it land in the wrong
// object. run.dump must be set and its tree built, since the figures are only copied here.
void json_dump_figures(std::string &line, const run_state &run)
{
    dump_state &d = *run.dump;
    const dump_layout &l = d.index.layout;
    const dump_figures &f = d.index.figures;
    json_key(line, "dump");
    json_open(line);
    json_key(line, "layout");
    json_layout(line, l);
    json_key(line, "layout_source");
    // The same test as for the text's layout line, with fixed words that a program can compare.
    // The free wording of how the layout was found goes into its own member below.
    json_string(line, run.opts.dump_named || run.opts.geometry_given ? "narrowed by the options" : "found");
    string_member(line, "layout_found", d.found.how);
    // True because the figures here come from one partition, so the first element is marked as the
    // one described.
    json_dump_partitions(line, d, true);
    string_member(line, "byte_order", l.order == byte_order::big ? "big-endian" : "little-endian");
    json_key(line, "tags_ecc");
    json_open(line);
    json_key(line, "present");
    json_bool(line, l.tags.ecc);
    // Both counts are written even where the layout has no tags ECC, unlike in the text, so
    // readers find the same members in each case.
    unsigned_member(line, "pages_corrected", f.corrected);
    unsigned_member(line, "uncorrectable", f.uncorrectable);
    json_close(line);
    json_key(line, "pages_per_block");
    json_open(line);
    unsigned_member(line, "count", l.block_pages);
    // The order of the tests decides: a count from the options comes before one found in the dump,
    // and what is left was assumed.
    string_member(line, "source",
                  run.opts.dump.block_pages != 0 ? "given"
                  : d.found.block_pages_found    ? "found"
                                                 : "assumed");
    json_close(line);
    json_key(line, "blocks");
    json_open(line);
    unsigned_member(line, "data", f.blocks_data);
    unsigned_member(line, "erased", f.blocks_erased);
    unsigned_member(line, "bad", f.blocks_bad);
    unsigned_member(line, "checkpoint", f.blocks_checkpoint);
    unsigned_member(line, "dead", f.blocks_dead);
    unsigned_member(line, "foreign", f.blocks_foreign);
    json_close(line);
    json_key(line, "sequence_numbers");
    // Without a valid page there is no range. null says so, where a low and high of 0 would look
    // like real numbers.
    if (f.sequence_high == 0) {
        json_null(line);
    } else {
        json_open(line);
        unsigned_member(line, "low", f.sequence_low);
        unsigned_member(line, "high", f.sequence_high);
        json_close(line);
    }
    json_dump_positions(line, run.dump->past);
    json_as_of_objects(line, *run.dump);
    json_key(line, "pages");
    json_open(line);
    unsigned_member(line, "total", f.pages);
    unsigned_member(line, "live", f.live);
    unsigned_member(line, "obsolete", f.obsolete);
    unsigned_member(line, "erased", f.erased);
    unsigned_member(line, "torn", f.torn);
    unsigned_member(line, "block_summaries", f.summaries);
    json_close(line);
    json_key(line, "objects_in_the_tree");
    json_open(line);
    unsigned_member(line, "files", f.by_type[OBJ_TYPE_FILE]);
    unsigned_member(line, "directories", f.by_type[OBJ_TYPE_DIRECTORY]);
    unsigned_member(line, "symlinks", f.by_type[OBJ_TYPE_SYMLINK]);
    unsigned_member(line, "hard_links", f.by_type[OBJ_TYPE_HARDLINK]);
    unsigned_member(line, "special", f.by_type[OBJ_TYPE_SPECIAL]);
    json_close(line);
    unsigned_member(line, "deleted_objects", f.deleted);
    unsigned_member(line, "unlinked_objects", f.unlinked);
    unsigned_member(line, "replaced_by_a_rename", f.shadowed);
    unsigned_member(line, "files_with_holes", f.holes);
    unsigned_member(line, "recoverable", f.recoverable);
    // The member is there only when a recovery directory was given. Readers must take its absence
    // as not asked for, and an empty array as nothing to recover.
    if (run.opts.recover_dir != nullptr) {
        std::string dir = run.opts.recover_dir;
        // Drops trailing slashes because one is added before each name: with out// the path is
        // out/name. The size test keeps a directory of one character as it is and keeps back() off
        // an empty string.
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        json_key(line, "recoverable_files");
        line.push_back('[');
        for (size_t i = 0; i < d.tree.recoverable.size(); i++) {
            const uint32_t id = d.tree.recoverable[i];
            if (i > 0)
                line.push_back(',');
            json_open(line);
            unsigned_member(line, "id", id);
            // recovered_name gives the last part of the path, and the id beside it ties the file
            // to its object in the dump.
            json_bytes(line, "path", dir + "/" + recovered_name(d, id));
            json_close(line);
        }
        line.push_back(']');
    }
    json_key(line, "orphans");
    json_open(line);
    unsigned_member(line, "placed_in_lost_found", f.orphans);
    unsigned_member(line, "from_loops_of_parents", f.loops);
    json_close(line);
    // Closes dump itself; the close before it ended orphans.
    json_close(line);
}
