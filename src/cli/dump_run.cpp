#include "cli/dump_run.h"

#include <algorithm>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "cli/history.h"
#include "formats/dump_source.h"
#include "make/parallel.h"
#include "out/json.h"
#include "out/quote.h"

namespace
{

std::string listed(const std::vector<std::string> &names)
{
    std::string text;
    for (size_t i = 0; i < names.size(); i++)
        text += (i == 0 ? "" : "; ") + names[i];
    return text;
}

// The file system places such objects in lost+found when it mounts; so
// does the tree, and tells it.
void tell_placed(run_state &run, dump_state &d)
{
    for (const placed_object &p : d.tree.orphans) {
        const bool missing = p.parent >= OBJECT_ID_END || d.index.objects[p.parent].state == 0;
        say(run, "object " + std::to_string(p.id) + " (" + dump_object_name(d, p.id) +
                     "): placed in lost+found: its parent " + std::to_string(p.parent) +
                     (missing ? " is not in the tree" : " is no directory"));
    }
    for (const placed_object &p : d.tree.loops)
        say(run, "object " + std::to_string(p.id) + " (" + dump_object_name(d, p.id) +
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

// A layout the options name is the best of what they leave, however few
// pages it reads: where almost none of the pages that hold anything read
// as valid tags, it is not the image's, and what it would make is noise.
bool named_layout_fits(run_state &run, const dump_state &d)
{
    const layout_found &f = d.found;
    const layout_request &q = run.opts.dump;
    const bool named = run.opts.geometry_given || q.tags_offset >= 0 || q.inband || !q.ranges.empty() ||
                       q.ecc >= 0 || q.order >= 0;
    if (!named)
        return true;
    if (f.valid_pages * 8 >= f.contradicting_pages)
        return true;
    say(run, escaped(run.opts.image) + ": under the layout the options name (" + layout_name(f.layout) +
                 ") only " + std::to_string(f.valid_pages) + " of " + std::to_string(f.pages_looked_at) +
                 " pages looked at read as valid tags, " + std::to_string(f.contradicting_pages) +
                 " against it: it is not the image's layout (a partition of a whole-chip dump is named "
                 "with --offset)");
    return false;
}

// Every page of a block carries the block's sequence number: where it
// changes partway through blocks, they are smaller than taken. A size the
// user named is refused then; one found is doubted, and told; either way
// the status is 1 at least.
bool block_pages_fit(run_state &run, const dump_state &d)
{
    const dump_index &x = d.index;
    if (x.split_blocks == 0)
        return true;
    const std::string fits = std::to_string(x.fitting_block_pages);
    const std::string where = "the sequence number changes partway through " +
                              counted(x.split_blocks, "block", "blocks") + " of " +
                              std::to_string(x.layout.block_pages) + " pages";
    // At no boundary of a block size: damage within those blocks, whose
    // pages are told one by one.
    if (x.fitting_block_pages < 32) {
        say(run, where + ", at no boundary of a smaller block");
        return true;
    }
    if (run.opts.dump.block_pages != 0) {
        say(run, "--block-pages=" + std::to_string(x.layout.block_pages) +
                     " does not fit the dump: " + where + "; blocks of " + fits + " pages fit it");
        return false;
    }
    say(run, "the dump's blocks may be smaller than taken: " + where + "; blocks of " + fits +
                 " pages fit it (name it with --block-pages)");
    return true;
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

// A dump is read at any offset: a file or a device, which pread reads,
// whatever its type, and not a pipe or a socket.
bool read_at_offsets(int fd)
{
    unsigned char byte = 0;
    return pread(fd, &byte, 0, 0) >= 0;
}

// Where the input cannot be read at offsets, the first bytes kept of it
// still show a dump's layout.
bool first_bytes_are_dump(run_state &run, const layout_request &request)
{
    const unsigned char *bytes = nullptr;
    const size_t n = peek_blocks(run.core.reader, size_t{1} << 20, &bytes);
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
    layout_request request = o.dump;
    if (o.geometry_given) {
        request.page = o.given_geometry.chunk;
        request.spare = o.given_geometry.spare;
        request.spare_given = true;
    }
    if (!read_at_offsets(run.image_fd)) {
        if (!o.dump_named && !first_bytes_are_dump(run, request))
            return dump_choice::not_dump;
        say(run, escaped(o.image) + ": a device dump is read at any offset: give it as a file, not a pipe");
        return dump_choice::refused;
    }
    auto *d = new dump_state;
    run.dump = d;
    int error = 0;
    d->past.recording = o.history || o.as_of_is_time || o.all_versions;
    d->past.filtered = o.as_of_given && !o.as_of_is_time;
    d->past.as_of = o.as_of;
    d->jobs = jobs_asked(o);
    dump_open opened = open_dump(*d, run.image_fd, input_size(run, st), request, o.dump_offset, o.dump_length,
                                 o.dump_offset_given, error);
    run.core.reader.bytes_read += d->index.bytes_read;
    if (opened == dump_open::ok && o.as_of_is_time) {
        // The time names a position only once the headers are read: the
        // dump is read again, filtered at it.
        dump_position at{};
        if (!position_of_time(run, *d, at)) {
            close_dump_run(run);
            return dump_choice::refused;
        }
        close_dump(*d);
        *d = dump_state{};
        d->past.recording = o.history || o.all_versions;
        d->past.filtered = true;
        d->past.as_of = at;
        d->jobs = jobs_asked(o);
        opened = open_dump(*d, run.image_fd, input_size(run, st), request, o.dump_offset, o.dump_length,
                           o.dump_offset_given, error);
        run.core.reader.bytes_read += d->index.bytes_read;
    }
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
    if (!named_layout_fits(run, *d) || !block_pages_fit(run, *d) || !as_of_held(run, *d)) {
        close_dump_run(run);
        return dump_choice::refused;
    }
    run.geo = d->records;
    run.how = "records of a device dump";
    if (o.mode == run_mode::info)
        count_live_pages(d->index, d->tree, d->index.summaries);
    else {
        tell_dump_damage(run);
        // The history reads every header as written: nothing is placed.
        if (!o.history)
            tell_placed(run, *d);
    }
    tell_erased_since(run, *d);
    return dump_choice::opened;
}

// Releases what open_dump_run allocated and clears the pointer, so a second call, or one without a
// dump, does nothing.
void close_dump_run(run_state &run)
{
    if (run.dump == nullptr)
        return;
    close_dump(*run.dump);
    delete run.dump;
    run.dump = nullptr;
}
