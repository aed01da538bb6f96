// A dump's damage as the pass met it: pages whose tags could not be taken
// (uncorrectable, against their block's sequence number, a header whose
// data area contradicts its tags), a last page cut, objects placed in
// lost+found. Each is told with what it touches, and each makes the run's
// status 1: what was made stands, but may be older than the device held.
#include <cstdio>
#include <cstring>

#include "cli/dump_run.h"
#include "formats/dump_source.h"
#include "out/quote.h"

namespace
{

std::string hex(uint32_t value)
{
    // The longest text is "0x" with eight digits and a NUL, 11 bytes.
    char text[16];
    (void)snprintf(text, sizeof text, "0x%x", value);
    return text;
}

std::string page_named(const dump_index &x, uint32_t page)
{
    // Widened before multiplying, as a page's offset can pass 32 bits. With records of 2112 bytes,
    // page 3 begins 6336 bytes after the dump's start.
    const uint64_t byte = x.start + uint64_t{page} * x.layout.record();
    return "page " + std::to_string(page) + " (byte " + std::to_string(byte) + ")";
}

bool in_tree(const dump_state &d, uint32_t id)
{
    // The range is tested first because ids from damaged tags can be anything, and this one
    // indexes the object table.
    return id < OBJECT_ID_END && d.index.objects[id].state != 0;
}

std::string object_told(dump_state &d, uint32_t id)
{
    // The root is named without reading its header; any other object costs a read of the dump
    // through dump_object_name.
    if (id == ROOT_OBJECT_ID)
        return "object 1 (the root)";
    return "object " + std::to_string(id) + " (" + dump_object_name(d, id) + ")";
}

// What the page's loss may leave older: the object its tags name, where
// it stands in the tree, and the object whose data stands beside it.
std::string touched(dump_state &d, const damaged_page &p, bool tags_sure)
{
    const packed_tags &t = p.tags;
    const bool header = is_header(t);
    // A header's tags pack the type into the top bits of the object id word, so its id has to come
    // from tags_object; a data chunk's word is the id itself.
    const uint32_t id = header ? tags_object(t) : t.object_id;
    std::string text = tags_sure ? "its tags name " : "its tags, perhaps wrongly, name ";
    text += header ? "a header of " : "chunk " + std::to_string(t.chunk_id) + " of ";
    if (in_tree(d, id))
        text += object_told(d, id) + ", which may hold older content";
    else
        text += "object " + std::to_string(id) + ", which is not in the tree";
    // The neighbours' object is added only when it differs from the one already named, so that no
    // object is told twice. A value of 0 adds nothing.
    if (p.beside != 0 && p.beside != id && in_tree(d, p.beside))
        text += "; the pages beside it hold " + object_told(d, p.beside) + ", which may hold older content";
    return text;
}

void tell_page(run_state &run, dump_state &d, const damaged_page &p)
{
    const std::string where = page_named(d.index, p.page);
    // Only tags that ECC could not mend are told as perhaps wrong. In the other two cases the tags
    // are taken as read, and the message shows which value disagrees.
    switch (p.why) {
    case page_damage::uncorrectable:
        say(run, where + ": tags ECC cannot mend its tags: passed over; " + touched(d, p, false));
        break;
    case page_damage::against_block:
        say(run, where + ": its sequence number " + hex(p.tags.sequence) + " is not its block's " +
                     hex(p.block_sequence) + ": passed over; " + touched(d, p, true));
        break;
    case page_damage::contradicted: {
        const uint32_t id = tags_object(p.tags);
        // A sequence of 0 in the object's table entry means that no other header was kept for it,
        // which decides how the message ends.
        const bool other = d.index.objects[id].header.sequence != 0;
        say(run, where + ": a header of object " + std::to_string(id) +
                     " whose type or parent contradicts its tags (type " +
                     std::to_string(p.tags.object_id >> 28) + ", parent " +
                     std::to_string(p.tags.chunk_id & ID_MASK) + "): passed over; " +
                     (other ? "an older header of it is used" : "no other header of it stands"));
        break;
    }
    }
}

// A cut last page is told as the image's damaged end.
uint64_t damaged_pages(const dump_state &d)
{
    return d.index.damage.size();
}

} // namespace

std::string dump_object_name(dump_state &d, uint32_t id)
{
    // The buffer holds a whole record, since the header is read together with its spare bytes.
    std::vector<unsigned char> header(d.index.layout.record());
    if (!read_dump_header(d, id, header.data()))
        return "?";
    // The name may fill its field without a NUL, so its length is bounded by the field's size.
    const char *name = reinterpret_cast<const char *>(header.data() + HDR_NAME);
    std::string text;
    append_escaped(text, std::string_view(name, strnlen(name, HDR_NAME_SIZE)));
    return text;
}

void tell_dump_damage(run_state &run)
{
    // The caller must have a dump open: unlike dump_undamaged and dump_damage_notes, this does not
    // test for null.
    dump_state &d = *run.dump;
    for (const damaged_page &p : d.index.damage)
        tell_page(run, d, p);
    const dump_index &x = d.index;
    // The division gives the number of whole pages, which is also the cut page's number, as pages
    // count from 0: after 10 whole pages, page 10 is the cut one.
    if (x.cut_bytes != 0)
        say(run,
            "the dump ends " + std::to_string(x.cut_bytes) + " bytes into " +
                page_named(x, static_cast<uint32_t>((x.end - x.start) / x.layout.record())) +
                ": what the page held is lost, and what its chunks' older pages hold stands in its place");
}

bool dump_pages_damaged(const dump_state &d)
{
    // Looks at the pages alone: unreadable ranges count here, while objects placed in lost+found
    // do not.
    const dump_index &x = d.index;
    return damaged_pages(d) != 0 || x.cut_bytes != 0 || x.split_blocks != 0 || !x.unreadable.empty();
}

bool dump_undamaged(const run_state &run)
{
    // A run without a dump has no such damage to report. For a dump, unreadable ranges are not
    // looked at here; write_bodyfile and cat_file test read_through beside this call.
    if (run.dump == nullptr)
        return true;
    const dump_state &d = *run.dump;
    return damaged_pages(d) == 0 && d.index.cut_bytes == 0 && d.index.split_blocks == 0 &&
           d.tree.orphans.empty() && d.tree.loops.empty() && d.past.doubted == 0;
}

std::string dump_damage_notes(const run_state &run)
{
    if (run.dump == nullptr)
        return "";
    const dump_state &d = *run.dump;
    // Each note brings its own leading comma, so the result can be appended to a sentence as it
    // is, and is empty when there is nothing to add. A cut page or a split block gives no note.
    std::string notes;
    if (const uint64_t pages = damaged_pages(d); pages > 0)
        notes += ", " + counted(pages, "damaged page", "damaged pages") + " of the dump";
    if (const size_t placed = d.tree.orphans.size() + d.tree.loops.size(); placed > 0)
        notes += ", " + counted(placed, "object", "objects") + " placed in lost+found";
    return notes;
}

void describe_dump_damage(run_state &run)
{
    const dump_index &x = run.dump->index;
    // Indexed by the value of page_damage, so the order of its values must match the texts printed
    // below, and a fourth reason would need a larger array.
    uint64_t by_why[3] = {};
    for (const damaged_page &p : x.damage)
        by_why[static_cast<size_t>(p.why)]++;
    // The cut page is not in the damage list, so it is added to the total to match the sum of the
    // four figures in parentheses: 5 listed pages and a cut one give 6.
    out_line(run, "damaged pages: " + std::to_string(damaged_pages(*run.dump) + (x.cut_bytes != 0 ? 1 : 0)) +
                      " (" + std::to_string(by_why[0]) + " uncorrectable, " + std::to_string(by_why[1]) +
                      " against their block's sequence number, " + std::to_string(by_why[2]) +
                      " headers contradicting their tags, " + (x.cut_bytes != 0 ? "1 cut" : "0 cut") + ")");
}
