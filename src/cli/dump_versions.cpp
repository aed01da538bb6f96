// --all-versions for examiners: each header of a file that still stands on
// the flash is a version of it, written beneath --recover's directory or
// listed with the content the file had right after that header, through the
// same creation core and listing as the tree.
#include "formats/dump_versions.h"

#include <cstring>

#include "cli/dump_run.h"
#include "out/describe.h"
#include "out/quote.h"
#include "run/select.h"

namespace
{

void versions_source(record_reader &reader, dump_state &d, void *context)
{
    start_listed_records(reader, d, next_listed_version, context);
}

bool no_dump(run_state &run)
{
    if (run.dump != nullptr)
        return false;
    say(run, "--all-versions: the image is no device dump: one header of each object stands in it");
    return true;
}

// Each version that misses chunks of its time, its name after prefix and
// the directory, of those the selection takes where one is given: those
// chunks read as zeros. The count.
uint64_t tell_lost(run_state &run, const version_walk &w, const std::string &prefix, const std::string &dir,
                   selection *taken = nullptr)
{
    uint64_t told = 0;
    for (const file_version &v : w.incomplete) {
        if (taken != nullptr && selects(*taken) && choose_path(*taken, "./" + v.name, 1) != choice::taken)
            continue;
        std::string path = dir;
        path += '/';
        path += v.name;
        std::string line = prefix;
        line += escaped(path);
        line += ": ";
        line += std::to_string(v.lost);
        line += " of ";
        line += counted(v.chunks, "chunk", "chunks");
        line += " of that version lost, erased since or not to be told from older ones: they read as zeros";
        say(run, line);
        told++;
    }
    return told;
}

// Pages of the dump that could not be read again, and a read that ended
// the versions early.
bool read_through_versions(run_state &run, const version_walk &w)
{
    if (w.unread > 0)
        say(run,
            "--all-versions: " + counted(w.unread, "page", "pages") +
                " of the dump could not be read again as the pass read " + (w.unread == 1 ? "it" : "them") +
                (w.unread_error != 0 ? std::string(" (") + strerror(w.unread_error) + ")" : std::string()) +
                (w.unread == 1 ? ": what it held is" : ": what they held is") + " taken as lost");
    if (run.core.reader.end != image_end::read_error)
        return w.unread == 0;
    say(run, "--all-versions: cannot read the dump: " + std::string(strerror(run.core.reader.error)) +
                 ": the versions after it are not shown");
    return false;
}

} // namespace

bool recover_versions(run_state &run)
{
    if (no_dump(run))
        return true;
    version_walk w;
    start_versions(w, *run.dump);
    recovered_counts x;
    if (!recover_through_core(run, versions_source, &w, x))
        return false;
    const bool read = read_through_versions(run, w);
    const uint64_t lost = tell_lost(run, w, "--recover: ", recover_dir_shown(run));
    std::string summary = counted(x.made, "version of a file", "versions of files") + " written beneath " +
                          escaped(run.opts.recover_dir);
    if (lost > 0)
        summary += ", " + std::to_string(lost) + " not whole";
    const bool whole = read && x.passed_over == 0 && lost == 0;
    if (!whole || !run.opts.quiet)
        say(run, summary);
    return whole;
}

bool list_versions(run_state &run, const hooks &h)
{
    if (no_dump(run))
        return true;
    version_walk w;
    start_versions(w, *run.dump);
    start_listed_records(run.core.reader, *run.dump, next_listed_version, &w);
    read_image_from_source(run, h);
    flush_out(run);
    const bool read = read_through_versions(run, w);
    // The members the listing found stay its own.
    selection taken = run.selected;
    return tell_lost(run, w, "", ".", &taken) == 0 && read;
}
