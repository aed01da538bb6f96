#include "cli/dump_run.h"

#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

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

// A dump is read at any offset: a file or a device, which pread reads,
// whatever its type, and not a pipe or a socket.
bool read_at_offsets(int fd)
{
    unsigned char byte = 0;
    return pread(fd, &byte, 0, 0) >= 0;
}

// Where the input cannot be read at offsets, the first bytes kept of it
// still show a dump's layout.
bool first_bytes_are_dump(const layout_request &request)
{
    const unsigned char *bytes = nullptr;
    const size_t n = peek_blocks(size_t{1} << 20, &bytes);
    const int fd = memfd_create("nandpeel-first-bytes", MFD_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = n > 0 && write(fd, bytes, n) == static_cast<ssize_t>(n);
    const bool dump = written && find_layout(fd, 0, n, request).found;
    close(fd);
    return dump;
}

// A device's size is where its end is; one that has none (/dev/zero) ends
// where --length says.
uint64_t input_size(const run_state &run, const struct stat &st)
{
    if (S_ISREG(st.st_mode))
        return static_cast<uint64_t>(st.st_size);
    const off_t at = lseek(run.image_fd, 0, SEEK_CUR);
    const off_t end = lseek(run.image_fd, 0, SEEK_END);
    if (at >= 0)
        (void)lseek(run.image_fd, at, SEEK_SET);
    if (end > 0)
        return static_cast<uint64_t>(end);
    return run.opts.dump_length != 0 ? run.opts.dump_offset + run.opts.dump_length : 0;
}

} // namespace

dump_choice open_dump_run(run_state &run, const struct stat &st)
{
    const options &o = run.opts;
    layout_request request = o.dump;
    if (o.geometry_given) {
        request.page = o.given_geometry.chunk;
        request.spare = o.given_geometry.spare;
        request.spare_given = true;
    }
    if (!read_at_offsets(run.image_fd)) {
        if (!o.dump_named && !first_bytes_are_dump(request))
            return dump_choice::not_dump;
        say(run, escaped(o.image) + ": a device dump is read at any offset: give it as a file, not a pipe");
        return dump_choice::refused;
    }
    auto *d = new dump_state;
    run.dump = d;
    int error = 0;
    const dump_open opened = open_dump(*d, run.image_fd, input_size(run, st), request, o.dump_offset,
                                       o.dump_length, o.dump_offset_given, error);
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
