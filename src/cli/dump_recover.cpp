// Recovery for examiners: the deleted and unlinked files of a dump, whose
// pages stay on the flash until their blocks are erased, written beneath a
// directory of their own through the same creation core as the tree.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/dump_run.h"
#include "core/objects.h"
#include "core/walk.h"
#include "formats/dump_source.h"
#include "out/describe.h"
#include "out/quote.h"

namespace
{

// The hooks get this as their context, so one run's counts and its messages stay together. It
// lives on the stack of recover_deleted and must outlast process_image.
struct recovery {
    run_state &run;
    uint64_t made = 0;
    uint64_t passed_over = 0;
};

void recovered_header(void *context, const header_report &r)
{
    auto &x = *static_cast<recovery *>(context);
    if (r.result == outcome::made) {
        x.made++;
        return;
    }
    x.passed_over++;
    say(x.run,
        "--recover: " + asked_path(r, x.run.core.start_depth) + ": not recovered: " + outcome_sentence(r));
}

void recovered_content(void *context, const content_report &c)
{
    auto &x = *static_cast<recovery *>(context);
    // A deleted file the destination would not take whole is not counted as
    // recovered; the tree's count of objects made is not the place for it.
    const uint64_t tree_made = x.run.counts.made;
    tell_content(x.run, c);
    if (x.run.counts.made != tree_made) {
        x.run.counts.made = tree_made;
        if (x.made > 0)
            x.made--;
    }
}

// The chunks of a recovered file whose pages are gone read as zeros; a
// file whose data is gone altogether is not made. Each is told; the count.
uint64_t tell_unrecovered(run_state &run, const std::string &dir)
{
    dump_state &d = *run.dump;
    const dump_index &x = d.index;
    uint64_t told = 0;
    for (uint32_t id : d.tree.unrecoverable) {
        say(run, "--recover: " + escaped(dir + "/" + recovered_name(d, id)) +
                     ": not recovered: its data was erased already");
        told++;
    }
    const uint64_t chunk = x.layout.chunk();
    for (uint32_t id : d.tree.recoverable) {
        const uint64_t chunks = (x.objects[id].named_size + chunk - 1) / chunk;
        uint64_t standing = 0;
        for (size_t i = first_chunk_of(x, id); i < x.chunk_count && chunk_object(x.chunks[i]) == id; i++)
            standing += chunk_number(x.chunks[i]) <= chunks ? 1U : 0U;
        if (standing == chunks)
            continue;
        say(run, "--recover: " + escaped(dir + "/" + recovered_name(d, id)) + ": " +
                     std::to_string(chunks - standing) + " of " + counted(chunks, "chunk", "chunks") +
                     " erased already: they read as zeros");
        told++;
    }
    return told;
}

// True means the run has no dump and the user has been told; both callers then stop, and
// recover_deleted counts that as success.
bool no_dump(run_state &run)
{
    if (run.dump != nullptr)
        return false;
    say(run, "--recover: the image is no device dump: nothing deleted stands in it");
    return true;
}

} // namespace

bool recover_through_core(run_state &run, void (*start)(record_reader &, dump_state &, void *), void *context,
                          recovered_counts &counts)
{
    const char *dir = run.opts.recover_dir;
    if (mkdir(dir, 0700) != 0 && errno != EEXIST) {
        say(run, "--recover: " + escaped(dir) + ": cannot make the directory: " + strerror(errno));
        return false;
    }
    const int fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(run, "--recover: " + escaped(dir) + ": cannot open the directory: " + strerror(errno));
        return false;
    }
    recovery x{run};
    reset_objects(run.core);
    set_start_directory(run.core.walk, fd);
    hooks h;
    h.context = &x;
    h.header_done = recovered_header;
    h.content_problem = recovered_content;
    h.replace_existing = true;
    h.large_sizes = true;
    // Versions of one file may each claim a size far beyond what the dump
    // holds: what no page gives costs no writes.
    h.sparse_files = sizes_unlimited();
    run.core.run_hooks = h;
    start(run.core.reader, *run.dump, context);
    record_root(run.core);
    process_image(run.core);
    reset_objects(run.core);
    counts.made = x.made;
    counts.passed_over = x.passed_over;
    return true;
}

std::string recover_dir_shown(const run_state &run)
{
    std::string shown = run.opts.recover_dir;
    while (shown.size() > 1 && shown.back() == '/')
        shown.pop_back();
    return shown;
}

bool recover_deleted(run_state &run)
{
    if (no_dump(run))
        return true;
    recovered_counts x;
    auto deleted_files = [](record_reader &reader, dump_state &d, void *) {
        start_dump_records(reader, d, true);
    };
    if (!recover_through_core(run, deleted_files, nullptr, x))
        return false;
    const char *dir = run.opts.recover_dir;
    const uint64_t unrecovered = tell_unrecovered(run, recover_dir_shown(run));
    std::string summary =
        counted(x.made, "deleted file", "deleted files") + " recovered beneath " + escaped(dir);
    if (unrecovered > 0)
        summary += ", " + std::to_string(unrecovered) + " not recovered whole";
    // As extraction's summary: -q leaves out what tells only that all went well.
    const bool whole = x.passed_over == 0 && unrecovered == 0;
    if (!whole || !run.opts.quiet)
        say(run, summary);
    return whole;
}

void list_recoverable(run_state &run)
{
    if (no_dump(run))
        return;
    const std::string dir = recover_dir_shown(run);
    for (uint32_t id : run.dump->tree.recoverable)
        out_path(run, dir + "/" + recovered_name(*run.dump, id));
    flush_out(run);
}
