#include "cli/inputs.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <string>
#include <unistd.h>

#include "cli/dump_run.h"
#include "formats/detect.h"
#include "formats/dump_source.h"
#include "formats/foreign.h"
#include "formats/mapped_image.h"
#include "make/parallel.h"
#include "out/quote.h"

namespace
{

// ---- an image maker's image -------------------------------------------------

std::span<const unsigned char> first_bytes(record_reader &reader)
{
    const unsigned char *prefix = nullptr;
    const size_t n = peek_blocks(reader, DETECTION_PREFIX_SIZE, &prefix);
    return {prefix, n};
}

// Where no candidate saw a single header, the input may be no YAFFS2 image
// at all, and naming a geometry would not help.
std::string nothing_fits(record_reader &reader, const detection &found)
{
    const bool any_header = std::any_of(std::begin(found.scores), std::end(found.scores),
                                        [](const geometry_score &s) { return s.headers > 0; });
    if (any_header || found.past_kept || found.looked_at == 0 || found.erased == found.looked_at ||
        (found.whole_image && found.looked_at < SMALLEST_CANDIDATE_RECORD))
        return detection_problem(found);
    return no_header_problem(found, first_bytes(reader));
}

// Whether any record's tags, read where the image maker puts them, mark an
// object header, valid or not.
bool header_tags_at(std::span<const unsigned char> bytes, geometry g)
{
    for (size_t at = 0; bytes.size() - at >= g.record(); at += g.record()) {
        if (get_u32(bytes.data() + at + g.chunk + TAG_BYTE_COUNT) == HEADER_BYTE_COUNT)
            return true;
    }
    return false;
}

// -g names an image maker's records, or a device dump's page and spare size
// whose tags stand elsewhere in the spare: no record's tags read where the
// image maker puts them mark a header where it names a dump. Without -g the
// geometry is the one detection finds; what detection peeks stays in the
// block reader, whose first records it is, so that a pipe is read once.
int image_maker_bid(run_state &run, input_probe &probe)
{
    // Options that name a dump's layout say what the image is.
    if (run.opts.dump_named)
        return BID_NONE;
    record_reader &reader = run.core.reader;
    if (run.opts.geometry_given) {
        const geometry given = run.opts.given_geometry;
        const std::span<const unsigned char> prefix = first_bytes(reader);
        if (!prefix.empty() && score_geometry(prefix, given).headers == 0 && !header_tags_at(prefix, given))
            return BID_UNLESS;
        return BID_CLAIMED;
    }
    image_source source;
    source.peek = [&reader](size_t want) {
        const unsigned char *bytes = nullptr;
        size_t n = peek_blocks(reader, want, &bytes);
        return peeked{std::span<const unsigned char>(bytes, n), peeked_to_end(reader)};
    };
    source.keep_limit = PEEK_LIMIT;
    source.fd = S_ISREG(probe.st.st_mode) ? run.image_fd : -1;
    detection found = find_geometry(source);
    if (const geometry *one = detected_geometry(found); one != nullptr) {
        probe.found = *one;
        return BID_CLAIMED;
    }
    // What could not be read was not looked at: that is the problem, unless
    // it is a dump's, whose index reads past what cannot be read.
    const bool unread = reader.end == image_end::read_error;
    if (unread && !S_ISREG(probe.st.st_mode)) {
        say(run, escaped(run.opts.image) + ": cannot read: " + strerror(reader.error));
        return BID_REFUSED;
    }
    probe.unclaimed = unread ? escaped(run.opts.image) + ": cannot read: " + strerror(reader.error)
                             : nothing_fits(reader, found);
    return BID_NONE;
}

// A geometry given with -g that reads no valid header where another fits
// is refused before anything is made or told of records read across.
// cppcheck-suppress constParameterCallback
bool take_image_maker(run_state &run, input_probe &probe)
{
    if (!run.opts.geometry_given) {
        run.geo = probe.found;
        run.how = "found from the image's records";
        return true;
    }
    const geometry given = run.opts.given_geometry;
    const std::span<const unsigned char> prefix = first_bytes(run.core.reader);
    if (!prefix.empty() && score_geometry(prefix, given).headers == 0) {
        const detection found = detect_geometry(prefix);
        const geometry *one = detected_geometry(found);
        if (one != nullptr && (one->chunk != given.chunk || one->spare != given.spare)) {
            say(run,
                "no valid object header at " + geometry_name(given) + "; " + geometry_name(*one) + " fits");
            return false;
        }
    }
    run.geo = given;
    run.how = "given with -g";
    return true;
}

void start_image_maker(run_state &run)
{
    start_blocks(run.core.reader, run.geo);
}

// The image's records where they lie in the page cache, so that the content
// the pass passes over is never copied; read in blocks where it cannot be
// mapped.
bool start_image_maker_plan(run_state &run, mapped_image &m)
{
    if (start_mapped(run.core.reader, m, run.image_fd, run.image_start, run.geo, jobs_asked(run.opts) - 1))
        return true;
    start_blocks(run.core.reader, run.geo);
    return false;
}

bool end_image_maker_plan(run_state &run, mapped_image &m)
{
    return end_mapped(run.core.reader, m);
}

// The block reader holds the image's descriptor from here, and closes it at
// the end of the run. What the descriptor reads is a regular file (a pipe
// cannot be read again), whose offset can always be set.
bool read_image_maker_again(run_state &run, int fd)
{
    (void)lseek(fd, run.image_start, SEEK_SET);
    close_blocks(run.core.reader);
    run.image_fd = fd;
    if (!open_blocks(run.core.reader, fd)) {
        errno = ENOMEM;
        return false;
    }
    return true;
}

// A file's block reader opened again on a descriptor of its own, at where
// the image starts.
bool rewind_image_maker(run_state &run)
{
    const int again = fcntl(run.image_fd, F_DUPFD_CLOEXEC, 3);
    if (again < 0)
        return false;
    if (lseek(again, run.image_start, SEEK_SET) < 0) {
        const int error = errno;
        close(again);
        errno = error;
        return false;
    }
    return read_image_maker_again(run, again);
}

// The header in hand, where it lies in the image.
uint64_t image_maker_offset_in_hand(const run_state &run)
{
    return static_cast<uint64_t>(run.image_start) + (run.core.reader.records_read - 1) * run.geo.record();
}

uint64_t image_maker_header_place(const run_state &run, const header_report &)
{
    return image_maker_offset_in_hand(run);
}

// A record's bytes lie where the record does.
input_place image_maker_content_place(const run_state &run, const unsigned char *within, size_t count)
{
    const auto into = static_cast<uint64_t>(within - run.core.reader.chunk_data);
    return {image_maker_offset_in_hand(run) + into, static_cast<uint32_t>(count), false};
}

size_t image_maker_record_stride(const run_state &run)
{
    return run.geo.record();
}

int image_maker_reread_fd(const run_state &run)
{
    return run.image_fd;
}

// A header is its record's data area.
size_t image_maker_header_bytes(const run_state &run)
{
    return run.geo.chunk;
}

bool read_image_maker_header_at(const run_state &run, uint64_t place, unsigned char *out)
{
    return read_at(run.image_fd, out, run.geo.chunk, place);
}

// ---- a device dump ------------------------------------------------------------

// Opening the dump is what tells whether it is one: its layout found and
// its index read.
int device_dump_bid(run_state &run, input_probe &probe)
{
    switch (open_dump_run(run, probe.st)) {
    case dump_choice::opened:
        return BID_CLAIMED;
    case dump_choice::refused:
        return BID_REFUSED;
    case dump_choice::not_dump:
        break;
    }
    return BID_NONE;
}

// Opening it set the geometry of its records.
bool take_device_dump(run_state &, input_probe &)
{
    return true;
}

void start_device_dump(run_state &run)
{
    start_dump_records(run.core.reader, *run.dump);
}

// Its data pages are not read: each record keeps where its data lies.
bool start_device_dump_plan(run_state &run, mapped_image &)
{
    start_dump_records(run.core.reader, *run.dump, false, true);
    return false;
}

bool end_device_dump_plan(run_state &, mapped_image &)
{
    return true;
}

// A dump's pages are read where they lie, through its own descriptor.
bool rewind_device_dump(run_state &)
{
    return true;
}

bool read_device_dump_again(run_state &run, int fd)
{
    close(fd);
    start_dump_records(run.core.reader, *run.dump);
    return true;
}

// A dump's headers are made from its pages, read again by the object's id.
uint64_t device_dump_header_place(const run_state &, const header_report &report)
{
    return report.object_id;
}

// The dump's page holds the bytes it stores; the rest of the chunk reads as
// zeros.
input_place device_dump_content_place(const run_state &run, const unsigned char *within, size_t)
{
    const dump_place at = dump_place_of(*run.dump, within);
    return {at.offset, at.stored, at.zeros};
}

size_t device_dump_record_stride(const run_state &run)
{
    return run.dump->index.layout.record();
}

int device_dump_reread_fd(const run_state &run)
{
    return run.dump->fd;
}

// A header is made in a record of the dump's.
size_t device_dump_header_bytes(const run_state &run)
{
    return run.dump->index.layout.record();
}

bool read_device_dump_header_at(const run_state &run, uint64_t place, unsigned char *out)
{
    return read_dump_header(*run.dump, static_cast<uint32_t>(place), out);
}

} // namespace

const input_kind IMAGE_MAKER_INPUT = {.name = "image maker's image",
                                      .bid = image_maker_bid,
                                      .take = take_image_maker,
                                      .start = start_image_maker,
                                      .start_plan = start_image_maker_plan,
                                      .end_plan = end_image_maker_plan,
                                      .rewind = rewind_image_maker,
                                      .read_again = read_image_maker_again,
                                      .header_place = image_maker_header_place,
                                      .content_place = image_maker_content_place,
                                      .record_stride = image_maker_record_stride,
                                      .reread_fd = image_maker_reread_fd,
                                      .header_bytes = image_maker_header_bytes,
                                      .read_header_at = read_image_maker_header_at,
                                      .rereads_at_offsets = true,
                                      .objects_in_stretches = true};

const input_kind DEVICE_DUMP_INPUT = {.name = "device dump",
                                      .bid = device_dump_bid,
                                      .take = take_device_dump,
                                      .start = start_device_dump,
                                      .start_plan = start_device_dump_plan,
                                      .end_plan = end_device_dump_plan,
                                      .rewind = rewind_device_dump,
                                      .read_again = read_device_dump_again,
                                      .header_place = device_dump_header_place,
                                      .content_place = device_dump_content_place,
                                      .record_stride = device_dump_record_stride,
                                      .reread_fd = device_dump_reread_fd,
                                      .header_bytes = device_dump_header_bytes,
                                      .read_header_at = read_device_dump_header_at,
                                      .rereads_at_offsets = false,
                                      .objects_in_stretches = false};

bool choose_input(run_state &run, const struct stat &st)
{
    static constexpr const input_kind *kinds[] = {&IMAGE_MAKER_INPUT, &DEVICE_DUMP_INPUT};
    input_probe probe{st, {}, {}};
    const input_kind *best = nullptr;
    int best_bid = BID_NONE;
    for (const input_kind *kind : kinds) {
        // Nothing outbids a claim, and a kind after it may read the whole
        // input to bid.
        if (best_bid == BID_CLAIMED)
            break;
        const int bid = kind->bid(run, probe);
        if (bid == BID_REFUSED)
            return false;
        if (bid > best_bid) {
            best_bid = bid;
            best = kind;
        }
    }
    if (best == nullptr) {
        if (!probe.unclaimed.empty())
            say(run, probe.unclaimed);
        return false;
    }
    run.input = best;
    return best->take(run, probe);
}
