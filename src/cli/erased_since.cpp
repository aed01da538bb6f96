// What garbage collection took of the state --as-of reads: each object
// some page of that time of which may stand only in blocks erased since,
// told, and counted for --info.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <numeric>
#include <unistd.h>

#include "cli/dump_run.h"
#include "cli/history.h"
#include "formats/dump_erased.h"
#include "formats/dump_source.h"
#include "out/json.h"
#include "out/quote.h"

namespace
{

// The name a header page gives, escaped; "?" where it cannot be read.
std::string name_at(const dump_state &d, uint32_t page)
{
    // The name is read from the dump itself, at its fixed offset in the header page, so a page the
    // tree never took in can be named too. A failed or short read both give "?".
    const dump_layout &l = d.index.layout;
    char name[HDR_NAME_SIZE];
    // The page number is widened before the product, which would otherwise wrap at 4 GiB in 32
    // bits.
    const uint64_t at = d.index.start + uint64_t{page} * l.record() + HDR_NAME;
    if (pread(d.fd, name, sizeof name, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof name))
        return "?";
    std::string text;
    // The last byte of the field is left out of the search, so a name with no terminator still
    // ends inside the buffer.
    append_escaped(text, std::string_view(name, strnlen(name, sizeof name - 1)));
    return text;
}

} // namespace

void tell_erased_since(run_state &run, dump_state &d)
{
    dump_past &p = d.past;
    // Without a position to read as of there is no past state that erasure could have cut into.
    if (!p.filtered)
        return;
    // A failed read is told and counted as a doubt, but does not end the telling: whatever was
    // accounted for up to then is still told below.
    if (!account_erased(d.index, d.tree, p, d.fd)) {
        say(run, "--as-of=" + position_text(p.as_of) + ": cannot read the dump: " + strerror(errno));
        p.doubted++;
    }
    // With nothing of that time left there is no object to go through, so this one line and one
    // doubt stand for all of them.
    if (p.erased_blocks > 0 && p.nothing_stands) {
        say(run, "--as-of=" + position_text(p.as_of) + ": every write by then stood in the " +
                     counted(p.erased_blocks, "block", "blocks") +
                     " erased since: nothing of that time is shown");
        p.doubted++;
        return;
    }
    // Erased blocks alone are not worth a message; only objects that may have lost something are.
    if (p.incomplete.empty())
        return;
    say(run, "--as-of=" + position_text(p.as_of) + ": " + counted(p.erased_blocks, "block", "blocks") +
                 " written by then have been erased since, and " +
                 counted(p.incomplete.size(), "object", "objects") +
                 " of that time may have had pages there: what stood only there is not shown");
    for (const erased_object &e : p.incomplete) {
        const bool root = e.id == ROOT_OBJECT_ID;
        // The label asks the tree for a name only where a header stands by then. A headless or
        // unseen object gets "?", and the root its fixed name.
        const std::string object = "object " + std::to_string(e.id) + " (" +
                                   (root                     ? "the root"
                                    : e.headless || e.unseen ? "?"
                                                             : dump_object_name(d, e.id)) +
                                   ")";
        // The three cases exclude one another, and the order matters: an unseen object is named
        // from a later copy of its header, at page e.named, as the shared label has only "?" for
        // it.
        if (e.unseen)
            say(run, "object " + std::to_string(e.id) + " (" + name_at(d, e.named) +
                         "): every page of it of that time has been erased since: it is not shown; a later "
                         "copy of its header stands");
        else if (e.headless)
            say(run, object +
                         ": no header of it stands by then, one of that time may have been erased since: " +
                         counted(e.chunks, "chunk", "chunks") + " of it not shown");
        else if (e.header)
            say(run,
                object + ": its header of that time may have been erased since: " +
                    (d.index.objects[e.id].header.sequence != 0 ? "an older one is shown" : "none stands"));
        // Lost chunks are told apart from the header's fate, so one object may get two lines.
        if (e.lost > 0)
            say(run, object + ": " + std::to_string(e.lost) + " of " + std::to_string(e.chunks) +
                         " chunks of that time may have been erased since: older content or a hole is shown");
        // One doubt for each object, however many lines it got.
        p.doubted++;
    }
}

namespace
{

// The objects of the state at the position, and of them those some page of
// that time of which may have been erased since.
struct as_of_counts {
    // The two need not add up to the tree's objects: incomplete also counts those that are not in
    // the tree at all.
    uint64_t complete, incomplete;
};

// Takes the incomplete objects that the tree shows away from the tree's total. With 9 objects by
// type the total is 10 with the root; of 4 incomplete ones, 1 unseen and 1 headless, 2 are shown,
// which gives 8 complete and 4 incomplete.
as_of_counts count_as_of(const dump_state &d)
{
    // The root, and every object of the tree by its type.
    const uint64_t in_tree =
        std::accumulate(std::begin(d.index.figures.by_type), std::end(d.index.figures.by_type), uint64_t{1});
    // Unseen and headless objects were never in the total, so taking them away as well would make
    // complete too small.
    const auto shown =
        static_cast<uint64_t>(std::count_if(d.past.incomplete.begin(), d.past.incomplete.end(),
                                            [](const erased_object &e) { return !e.unseen && !e.headless; }));
    // The minimum keeps the unsigned difference from wrapping below zero.
    return {in_tree - std::min(in_tree, shown), d.past.incomplete.size()};
}

} // namespace

// The key is written in either case, with null where no position was asked for, so that a reader
// of the JSON finds it each time.
void json_as_of_objects(std::string &line, const dump_state &d)
{
    json_key(line, "as_of_objects");
    if (!d.past.filtered) {
        json_null(line);
        return;
    }
    const as_of_counts n = count_as_of(d);
    json_open(line);
    json_key(line, "complete");
    json_unsigned(line, n.complete);
    json_key(line, "incomplete");
    json_unsigned(line, n.incomplete);
    json_close(line);
}

std::string as_of_objects_line(const dump_state &d)
{
    if (!d.past.filtered)
        return "";
    const as_of_counts n = count_as_of(d);
    // Told before the counts are used: the total starts at one for the root, so the numbers could
    // speak of a complete object where no write stands.
    if (d.past.nothing_stands && d.past.erased_blocks > 0)
        return "objects as of " + position_text(d.past.as_of) +
               ": none stands, every write by then erased since";
    return "objects as of " + position_text(d.past.as_of) + ": " + std::to_string(n.complete) +
           " complete, " + std::to_string(n.incomplete) +
           " incomplete (pages of that time may have been erased since)";
}
