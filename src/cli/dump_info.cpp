// --info on a device dump: the layout found and the figures of its pass
// and its tree.
#include <cstdio>

#include "cli/dump_run.h"
#include "cli/history.h"
#include "formats/dump_source.h"

namespace
{

// At most ten characters and the terminator, so 16 bytes hold any value.
std::string hex(uint32_t value)
{
    char text[16];
    (void)snprintf(text, sizeof text, "0x%x", value);
    return text;
}

} // namespace

// Prints one line per group of figures, in a fixed order. run.dump must be set, and the tree must
// be built already, as the object, orphan and recovery counts describe it.
void describe_dump(run_state &run)
{
    const dump_state &d = *run.dump;
    const dump_layout &l = d.index.layout;
    const dump_figures &f = d.index.figures;
    // Ends in a semicolon and a blank because it is joined straight to how the layout was found,
    // inside the same brackets.
    const char *named =
        run.opts.dump_named || run.opts.geometry_given ? "the options narrowed the search; " : "";
    out_line(run, "dump layout: " + layout_name(l) + " (" + named + d.found.how + ")");
    list_partition_lines(run, d, d.partitions.size() > 1);
    out_line(run,
             std::string("byte order: ") + (l.order == byte_order::big ? "big-endian" : "little-endian"));
    // The two counts appear only for a layout with tags ECC.
    out_line(run, l.tags.ecc ? "tags ECC: yes, " + std::to_string(f.corrected) + " pages corrected, " +
                                   std::to_string(f.uncorrectable) + " uncorrectable"
                             : "tags ECC: no");
    // A page count given as an option wins over one found in the dump; 0 in the options means none
    // was given. The last case warns the reader that the number is a guess.
    const char *block_how = run.opts.dump.block_pages != 0 ? "given"
                            : d.found.block_pages_found    ? "found from the runs of sequence numbers"
                                                           : "assumed: the dump does not show it";
    out_line(run, "pages per block: " + std::to_string(l.block_pages) + " (" + block_how + ")");
    out_line(run, "blocks: " + std::to_string(f.blocks_data) + " data, " + std::to_string(f.blocks_erased) +
                      " erased, " + std::to_string(f.blocks_bad) + " bad, " +
                      std::to_string(f.blocks_checkpoint) + " checkpoint, " + std::to_string(f.blocks_dead) +
                      " dead, " + std::to_string(f.blocks_foreign) + " foreign");
    // The high end starts at 0 and rises with each valid page, so 0 here means that the pass met
    // no sequence number at all.
    out_line(run, f.sequence_high == 0
                      ? "sequence numbers: none"
                      : "sequence numbers: " + hex(f.sequence_low) + " to " + hex(f.sequence_high));
    out_line(run, positions_line(d.past));
    // An empty text means that there is nothing to say, and an empty line must not be printed for
    // it.
    if (const std::string objects = as_of_objects_line(d); !objects.empty())
        out_line(run, objects);
    // The parts need not add up to the total: foreign and uncorrectable pages are not listed here,
    // and read_block counts no pages of a block it leaves early, such as a checkpoint.
    out_line(run, "pages: " + std::to_string(f.pages) + " (" + std::to_string(f.live) + " live, " +
                      std::to_string(f.obsolete) + " obsolete, " + std::to_string(f.erased) + " erased, " +
                      std::to_string(f.torn) + " torn, " + std::to_string(f.summaries) + " block summaries)");
    out_line(run, "objects in the tree: " + counted(f.by_type[OBJ_TYPE_FILE], "file", "files") + ", " +
                      counted(f.by_type[OBJ_TYPE_DIRECTORY], "directory", "directories") + ", " +
                      counted(f.by_type[OBJ_TYPE_SYMLINK], "symbolic link", "symbolic links") + ", " +
                      counted(f.by_type[OBJ_TYPE_HARDLINK], "hard link", "hard links") + ", " +
                      std::to_string(f.by_type[OBJ_TYPE_SPECIAL]) + " special");
    out_line(run, "deleted objects: " + std::to_string(f.deleted) + ", unlinked objects: " +
                      std::to_string(f.unlinked) + ", replaced by a rename: " + std::to_string(f.shadowed));
    out_line(run, "files with holes: " + std::to_string(f.holes));
    out_line(run, "deleted files that can be recovered: " + std::to_string(f.recoverable));
    // The count above is printed on every run, the list only when a directory to recover into was
    // given.
    if (run.opts.recover_dir != nullptr)
        list_recoverable(run);
    describe_dump_damage(run);
    out_line(run, "orphans placed in lost+found: " + std::to_string(f.orphans) + " (" +
                      std::to_string(f.loops) + " from loops of parents)");
}
