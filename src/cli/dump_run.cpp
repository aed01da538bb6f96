#include "cli/dump_run.h"

#include <algorithm>
#include <cstring>

#include "cli/dump_source.h"
#include "cli/json.h"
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

// "2048+64, tags at spare 2, little-endian (--geometry=2048+64 --tags=2
// --tags-ecc=no --byte-order=le)": what the user passes to read it so.
std::string named_with_options(const dump_layout &l)
{
    std::string text = layout_name(l) + " (";
    const std::vector<std::string> options = layout_options(l);
    for (size_t i = 0; i < options.size(); i++)
        text += (i == 0 ? "" : " ") + options[i];
    return text + ")";
}

std::string offsets_to_name(const std::vector<dump_partition> &partitions)
{
    std::string text;
    for (size_t i = 0; i < partitions.size(); i++) {
        text += i == 0 ? "" : i + 1 == partitions.size() ? " or " : ", ";
        text += "--offset=" + std::to_string(partitions[i].offset);
    }
    return text;
}

void list_partitions(run_state &run, const dump_state &d)
{
    if (run.opts.json) {
        std::string line;
        json_open(line);
        json_key(line, "dump");
        json_open(line);
        json_dump_partitions(line, d, false);
        json_close(line);
        json_close(line);
        out_line(run, line);
    } else {
        list_partition_lines(run, d, false);
    }
    flush_out(run);
}

} // namespace

void list_partition_lines(run_state &run, const dump_state &d, bool one_read)
{
    for (size_t i = 0; i < d.partitions.size(); i++) {
        const dump_partition &p = d.partitions[i];
        out_line(run, "partition at byte " + std::to_string(p.offset) + ", " + std::to_string(p.length) +
                          " bytes: " + counted(p.blocks, "file-system block", "file-system blocks") + ", " +
                          layout_name(p.layout) + (one_read && i == 0 ? " (described here)" : ""));
    }
}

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
    case dump_open::ambiguous: {
        std::vector<std::string> fitting(d->found.fitting_layouts.size());
        std::transform(d->found.fitting_layouts.begin(), d->found.fitting_layouts.end(), fitting.begin(),
                       named_with_options);
        say(run, "cannot tell the dump's layout: " + listed(fitting) + " all fit; name one with its options");
        close_dump_run(run);
        return dump_choice::refused;
    }
    case dump_open::offset_past_end:
        say(run, escaped(o.image) + ": --offset=" + std::to_string(o.dump_offset) +
                     " is not within the dump, which holds " + std::to_string(st.st_size) + " bytes");
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::offset_not_on_page: {
        const dump_layout &l = d->found.layout;
        say(run, escaped(o.image) + ": --offset=" + std::to_string(o.dump_offset) +
                     " falls inside a page: the dump's pages take " + std::to_string(l.record()) +
                     " bytes (" + std::to_string(l.page) + "+" + std::to_string(l.spare) +
                     "), so a partition starts at a multiple of " + std::to_string(l.record()));
        close_dump_run(run);
        return dump_choice::refused;
    }
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::several_partitions:
        if (o.mode == run_mode::info)
            list_partitions(run, *d);
        say(run, "the dump holds " + std::to_string(d->partitions.size()) +
                     " YAFFS2 partitions: name one with " + offsets_to_name(d->partitions));
        close_dump_run(run);
        return dump_choice::refused;
    case dump_open::failed:
        say(run, escaped(o.image) + ": cannot read the dump: " + strerror(error));
        close_dump_run(run);
        return dump_choice::refused;
    }
    run.geo = d->records;
    run.how = "records of a device dump";
    if (o.mode != run_mode::info)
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
