#include "cli/dump_run.h"

#include <cstring>

#include "cli/dump_source.h"
#include "cli/quote.h"

namespace
{

std::string listed(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : "; ") + names[i];
    return text;
}

std::string object_name(dump_state &d, uint32_t id)
{
    std::vector<unsigned char> header(d.index.layout.record());
    if (!read_dump_header(d, id, header.data()))
        return "?";
    const char *name = reinterpret_cast<const char *>(header.data() + HDR_NAME);
    std::string text;
    append_escaped(text, std::string_view(name, strnlen(name, HDR_NAME_SIZE)));
    return text;
}

// The file system places such objects in lost+found when it mounts; so
// does the tree, and tells it.
void tell_placed(run_state &run, dump_state &d)
{
    for (const placed_object &p : d.tree.orphans) {
        const bool missing = p.parent >= OBJECT_ID_END || d.index.objects[p.parent].state == 0;
        say(run, "object " + std::to_string(p.id) + " (" + object_name(d, p.id) +
                     "): placed in lost+found: its parent " + std::to_string(p.parent) +
                     (missing ? " is not in the tree" : " is no directory"));
    }
    for (const placed_object &p : d.tree.loops)
        say(run, "object " + std::to_string(p.id) + " (" + object_name(d, p.id) +
                     "): placed in lost+found: a loop of parents runs through it");
}

void list_partitions(run_state &run, const dump_state &d)
{
    for (const partition &p : d.index.figures.partitions)
        out_line(run, "partition at byte " + std::to_string(p.offset) + ": " +
                          counted(p.blocks, "file-system block", "file-system blocks"));
    flush_out(run);
}

} // namespace

dump_choice open_dump_run(run_state &run, const struct stat &st)
{
    const options &o = run.opts;
    if (!S_ISREG(st.st_mode)) {
        if (!o.dump_named)
            return dump_choice::not_dump;
        say(run, escaped(o.image) + ": a device dump is read at any offset: give it as a file, not a pipe");
        return dump_choice::refused;
    }
    layout_request request = o.dump;
    if (o.geometry_given) {
        request.page = o.given_geometry.chunk;
        request.spare = o.given_geometry.spare;
        request.spare_given = true;
    }
    auto *d = new dump_state;
    run.dump = d;
    int error = 0;
    const dump_open opened = open_dump(*d, run.image_fd, static_cast<uint64_t>(st.st_size), request,
                                       o.dump_offset, o.dump_length, o.dump_offset_given, error);
    switch (opened) {
    case dump_open::ok:
        break;
    case dump_open::not_found:
        close_dump_run(run);
        if (!o.dump_named)
            return dump_choice::not_dump;
        say(run, escaped(o.image) + ": no device dump layout fits what the options name");
        return dump_choice::refused;
    case dump_open::no_spare:
        say(run, escaped(o.image) + ": object headers without tags: the dump holds no spare areas; "
                                    "dump the flash with its spare (OOB) areas");
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::ambiguous:
        say(run, "cannot tell the dump's layout: " + listed(d->found.fitting) +
                     " all fit; name it with --tags, --tags-ecc, --byte-order or -g");
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::several_partitions:
        if (o.mode == run_mode::info)
            list_partitions(run, *d);
        say(run, "the dump holds " + std::to_string(d->index.figures.partitions.size()) +
                     " YAFFS2 partitions: name one with --offset=BYTES");
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::failed:
        say(run, escaped(o.image) + ": cannot read the dump: " + strerror(error));
        close_dump_run(run);
        return dump_choice::refused;
    }
    run.geo = d->records;
    run.how = "records of a device dump";
    if (o.mode == run_mode::info)
        count_live_pages(d->index, d->tree, d->index.blocks);
    else
        tell_placed(run, *d);
    return dump_choice::opened;
}

void close_dump_run(run_state &run)
{
    if (run.dump == nullptr)
        return;
    close_dump(*run.dump);
    delete run.dump;
    run.dump = nullptr;
}
