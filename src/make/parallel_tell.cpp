// Extraction on several threads: what each object came to, told and
// counted in image order once all are made, as the sequential run tells it.
#include "make/parallel_internal.h"

#include <cstring>

#include "core/objects.h"
#include "out/describe.h"
#include "out/quote.h"

namespace
{

uint32_t type_of(planned_kind kind)
{
    switch (kind) {
    case planned_kind::file:
        return OBJ_TYPE_FILE;
    case planned_kind::directory:
        return OBJ_TYPE_DIRECTORY;
    case planned_kind::symlink:
        return OBJ_TYPE_SYMLINK;
    case planned_kind::hard_link:
        return OBJ_TYPE_HARDLINK;
    default:
        return OBJ_TYPE_SPECIAL;
    }
}

// Tells an object the threads could not make, as the sequential run tells
// it: the words for its type and the error.
void tell_not_made(run_state &run, const planned_object &o, const object_result &res)
{
    object_header h{};
    const uint32_t type = type_of(o.kind);
    for (size_t i = 0; i < 4; i++)
        h.bytes[HDR_TYPE + i] = static_cast<unsigned char>(type >> (8 * i));
    const header_report report{0, &h, nullptr, o.entry->parent, o.entry, res.result, res.error};
    tell_passed_over(run, report, res.header_read ? nullptr : strerror(res.error));
}

} // namespace

// Tells and counts every header as the sequential run does, in image order.
void tell_in_order(run_state &run, restoring &r, const plan &p, const std::vector<object_result> &results)
{
    for (size_t i = 0; i < p.objects.size(); i++) {
        const planned_object &o = p.objects[i];
        const object_result &res = results[i];
        if (o.leading)
            continue;
        // -v's paths of objects made without a word go out many to a write
        // (as out_line gathers them); what is gathered is written before
        // anything goes to standard error, so that the two streams
        // interleave as the sequential run's do.
        const bool without_a_word = o.kind != planned_kind::told && res.result == outcome::made &&
                                    res.notes.messages.empty() && !res.cut_short;
        if (!without_a_word)
            flush_out(run);
        if (o.kind == planned_kind::told) {
            count_outcome(run.counts, o.usable, o.result);
            object_header h;
            tell_passed_over(run, told_report(p, o, h));
        } else if (res.result != outcome::made) {
            count_outcome(run.counts, o.usable, res.result);
            tell_not_made(run, o, res);
        } else {
            count_outcome(run.counts, o.usable, outcome::made);
            if (run.opts.verbose) {
                out_path(run, path_of(o.entry, run.core.start_depth));
                if (!without_a_word || run.status.drawing)
                    flush_out(run);
            }
            tell_notes(run, r, res.notes);
            if (res.cut_short)
                tell_content(run,
                             {o.entry, content_issue::cut_short, res.size, res.written, res.write_error, 0});
        }
        status_update(run.status, run.core.reader.bytes_read, run.counts.made);
    }
    flush_out(run);
}
