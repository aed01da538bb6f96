#include "make/plan.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/simulate.h"
#include "core/target.h"
#include "formats/mapped_image.h"
#include "out/describe.h"

namespace
{

constexpr uint64_t NO_OFFSET = UINT64_MAX;

struct planning {
    run_state &run;
    plan &p;
    bool leading = false; // the header in hand only leads to members taken
    // A link made as the file its target was: where that file's header
    // lies, which the threads read in place of the link's.
    uint64_t file_header_at = NO_OFFSET;
    std::vector<unsigned char> file_record; // that header's record
};

void put_u32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

planned_kind kind_of(uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_FILE:
        return planned_kind::file;
    case OBJ_TYPE_DIRECTORY:
        return planned_kind::directory;
    case OBJ_TYPE_SYMLINK:
        return planned_kind::symlink;
    case OBJ_TYPE_HARDLINK:
        return planned_kind::hard_link;
    default:
        return planned_kind::special;
    }
}

// What only the header decides is told the same whatever stands around
// it; every other outcome came from what an earlier object left.
bool told_alike_in_any_order(outcome result)
{
    switch (result) {
    case outcome::unusable_name:
    case outcome::no_parent:
    case outcome::no_target:
    case outcome::bad_target:
    case outcome::no_object:
    case outcome::needs_root:
    case outcome::socket:
    case outcome::stripped_target:
        return true;
    default:
        return false;
    }
}

// Into an empty destination the simulated tree meets what the sequential
// run meets, and an object passed over makes nothing that another could
// meet: its outcome is told from the plan too, whatever comes before or
// after it. Into one that is not empty, only what the header alone decides.
bool told_from_plan(const plan &p, outcome result)
{
    if (told_alike_in_any_order(result))
        return true;
    return p.empty_destination && (result == outcome::unreachable || result == outcome::failed);
}

void planned_header(void *context, const header_report &r)
{
    auto &pl = *static_cast<planning *>(context);
    plan &p = pl.p;
    const size_t bound = sim_bound_count(pl.run.core.sim);
    const bool bound_one = bound > p.bound;
    p.bound = bound;
    if (p.in_order)
        return;
    planned_object o;
    o.result = r.result;
    o.usable = usable_header(r);
    o.leading = pl.leading;
    pl.leading = false;
    // What only leads is never told, whatever became of it.
    if (o.leading && r.result != outcome::made) {
        p.in_order = true;
        return;
    }
    if (r.result != outcome::made) {
        // Without privilege a device node is refused before its name is
        // looked at; in the destination a name taken comes first, and what
        // stands in a destination not empty is replaced or kept first.
        core_run &core = pl.run.core;
        const bool name_taken = r.result == outcome::needs_root && r.entry != nullptr && [&r, &p, &core] {
            if (!p.empty_destination)
                return true;
            const int dir = sim_reach(core, r.entry->parent);
            return dir >= 0 && sim_bound(core.sim, dir, r.entry);
        }();
        // A name refused for what this run made there before is written a
        // second time, and meets at the making what stands there then.
        const bool written_again = r.entry != nullptr && [&r, &core] {
            const int dir = sim_reach(core, r.entry->parent);
            return dir >= 0 && sim_bound(core.sim, dir, r.entry);
        }();
        if (!told_from_plan(p, r.result) || name_taken || written_again) {
            p.in_order = true;
            return;
        }
        o.line = static_cast<uint32_t>(p.told.size());
        planned_told t;
        t.error = r.error;
        t.type = header_u32(*r.header, HDR_TYPE);
        t.parent_id = header_u32(*r.header, HDR_PARENT_ID);
        t.equiv_id = header_u32(*r.header, HDR_EQUIV_ID);
        o.entry = r.entry;
        if (r.entry != nullptr)
            hold_entry(r.entry);
        if (r.entry == nullptr) {
            // The name as its field holds it: up to its end, or the whole
            // field where it has none.
            const char *name = reinterpret_cast<const char *>(r.header->bytes + HDR_NAME);
            t.name_at = static_cast<uint32_t>(p.names.size());
            t.name_length = static_cast<uint16_t>(strnlen(name, HDR_NAME_SIZE));
            p.names.append(name, t.name_length);
            t.parent = r.parent;
            if (r.parent != nullptr)
                hold_entry(r.parent);
        }
        p.told.push_back(t);
        p.objects.push_back(o);
        return;
    }
    // A name made that was bound before is written a second time.
    if (!bound_one) {
        p.in_order = true;
        return;
    }
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    o.kind = kind_of(type);
    o.header_offset =
        pl.file_header_at != NO_OFFSET ? pl.file_header_at : pl.run.input->header_place(pl.run, r);
    o.first_piece = static_cast<uint32_t>(p.pieces.size());
    if (o.kind == planned_kind::hard_link) {
        o.target = lookup_path(pl.run.core.objects, header_u32(*r.header, HDR_EQUIV_ID));
        // Made, yet to an id the object table no longer names: its target
        // is what image order left at it.
        if (o.target == nullptr) {
            p.in_order = true;
            return;
        }
        hold_entry(o.target);
    }
    if (o.kind == planned_kind::directory) {
        o.first_piece = static_cast<uint32_t>(p.directories.size());
        p.directories.push_back({header_u32(*r.header, HDR_MODE), read_meta(*r.header)});
    }
    o.entry = r.entry;
    hold_entry(o.entry);
    p.objects.push_back(o);
}

// The selection's choice, but a directory that only leads to members taken
// is told to the plan as well, so that it is made with the rest.
choice planned_choice(void *context, const header_report &r)
{
    auto &pl = *static_cast<planning *>(context);
    const choice chosen = choose_object(&pl.run.selected, r);
    pl.leading = chosen == choice::leading;
    return pl.leading ? choice::taken : chosen;
}

void add_stretch(plan &p, planned_object &o, uint64_t offset, size_t length);

// The content of the passed file whose header record lies at header_at, as
// its copy takes it from the records after it: each record's bytes up to
// the size the header gives. false where that copy would tell something of
// it (a header among its records, the image's end before its size, a size
// below zero) or the records cannot be read.
bool add_passed_content(planning &pl, planned_object &o, uint64_t header_at, const object_header &h)
{
    const geometry g = pl.run.geo;
    const size_t record = g.record();
    int64_t remaining = header_large_file_size(h);
    if (remaining < 0)
        return false;
    constexpr size_t batch_bytes = size_t{1} << 20;
    std::vector<unsigned char> batch;
    uint64_t at = header_at + record; // the next record's place
    while (remaining > 0) {
        // As many records as the size takes in full ones, more where
        // records hold less.
        const auto wanted = static_cast<uint64_t>(remaining - 1) / g.chunk + 1;
        const size_t records =
            static_cast<size_t>(std::min<uint64_t>(wanted, std::max<size_t>(1, batch_bytes / record)));
        batch.resize(records * record);
        size_t got = 0;
        while (got < batch.size()) {
            const ssize_t n =
                pread(pl.run.image_fd, batch.data() + got, batch.size() - got, static_cast<off_t>(at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        if (got < record)
            return false;
        for (size_t i = 0; i + record <= got && remaining > 0; i++) {
            const uint32_t byte_count = get_u32(batch.data() + i * record + g.chunk + TAG_BYTE_COUNT);
            if (byte_count == HEADER_BYTE_COUNT)
                return false;
            int64_t count = std::min<int64_t>(byte_count, remaining);
            count = std::min<int64_t>(count, static_cast<int64_t>(g.chunk));
            if (count > 0)
                add_stretch(pl.p, o, at + i * record, static_cast<size_t>(count));
            remaining -= count;
        }
        at += got / record * record;
    }
    return true;
}

// A link the selection parts from its target: the first name taken of it
// is planned as the file the target was, its header and content where the
// target's lie, and the names after it as links to that one. The creation
// is the one the file's copy makes; where it is not made the next name is
// made as the file again, and that is left to image order.
path_entry *planned_link_target(void *context, header_report &report, path_entry *target)
{
    auto &pl = *static_cast<planning *>(context);
    plan &p = pl.p;
    split_links &links = pl.run.selected.links;
    if (p.in_order || !splits_link(links, report))
        return target;
    const uint32_t id = header_u32(*report.header, HDR_EQUIV_ID);
    const auto passed = links.passed_files.find(id);
    if (links.stand_ins.count(id) != 0 || passed == links.passed_files.end()) {
        // Whether the name that became the file was made, in a destination
        // not empty, only its making finds out.
        if (!p.empty_destination)
            p.in_order = true;
        return split_link_target(links, report, target);
    }
    const uint64_t header_at = passed->second;
    const size_t record = pl.run.geo.record();
    pl.file_record.resize(record);
    object_header header;
    if (!read_at(pl.run.image_fd, pl.file_record.data(), record, header_at)) {
        p.in_order = true;
        return target;
    }
    memcpy(header.bytes, pl.file_record.data(), OBJECT_HEADER_SIZE);
    report.header = &header;
    report.record = pl.file_record.data();
    core_run &core = pl.run.core;
    const int dir = parent_directory(core, report.entry, report);
    if (dir >= 0) {
        int out = -1;
        mode_t opened_bits = 0;
        const auto mode = static_cast<mode_t>(header_u32(header, HDR_MODE));
        const int result =
            open_file_at(core, dir, report.entry, mode, core.reader.records_read, &out, &opened_bits);
        if (result == KEPT_EXISTING) {
            report.result = outcome::kept;
        } else if (result != 0) {
            report.result = outcome::failed;
            report.error = errno;
        }
    }
    const size_t planned = p.objects.size();
    pl.file_header_at = header_at;
    planned_header(&pl, report);
    pl.file_header_at = NO_OFFSET;
    if (report.result != outcome::made || p.in_order || p.objects.size() != planned + 1 ||
        !add_passed_content(pl, p.objects.back(), header_at, header)) {
        p.in_order = true;
        return nullptr;
    }
    links.stand_ins.insert_or_assign(id, stand_in{report.object_id, report.entry});
    links.passed_files.erase(passed);
    return nullptr;
}

void content_problem(void *context, const content_report &)
{
    static_cast<planning *>(context)->p.in_order = true;
}

void add_stretch(plan &p, planned_object &o, uint64_t offset, size_t length)
{
    // Full records one after another make one piece; zeros lie nowhere.
    if (o.piece_count > 0) {
        content_piece_at &last = p.pieces.back();
        if (!zeros_piece(last) && last.length == length && last.count < UINT32_MAX &&
            last.offset + last.count * p.stride == offset) {
            last.count++;
            return;
        }
    }
    p.pieces.push_back({offset, static_cast<uint32_t>(length), 1});
    o.piece_count++;
}

// Zeros of any count, as pieces of at most 2^31 bytes times a count.
void add_zeros(plan &p, planned_object &o, uint64_t count, uint64_t kind)
{
    constexpr uint64_t largest = uint64_t{1} << 31;
    while (count > UINT32_MAX) {
        const uint64_t times = std::min<uint64_t>(count / largest, UINT32_MAX);
        p.pieces.push_back({kind, static_cast<uint32_t>(largest), static_cast<uint32_t>(times)});
        o.piece_count++;
        count -= times * largest;
    }
    if (count > 0) {
        p.pieces.push_back({kind, static_cast<uint32_t>(count), 1});
        o.piece_count++;
    }
}

bool content_piece(void *context, const unsigned char *bytes, size_t count)
{
    auto &pl = *static_cast<planning *>(context);
    plan &p = pl.p;
    if (p.in_order || count == 0)
        return true;
    planned_object &o = p.objects.back();
    // What the input does not store of the record reads as zeros.
    const input_place at = pl.run.input->content_place(pl.run, bytes, count);
    const size_t stored = at.zeros ? 0 : std::min<size_t>(count, at.stored);
    if (stored > 0)
        add_stretch(p, o, at.offset, stored);
    if (stored < count)
        add_zeros(p, o, count - stored, stored > 0 ? ZEROS_AFTER_PAGE : ZEROS);
    return true;
}

bool content_zeros(void *context, uint64_t count)
{
    plan &p = static_cast<planning *>(context)->p;
    if (!p.in_order)
        add_zeros(p, p.objects.back(), count, ZEROS);
    return true;
}

} // namespace

void make_plan(run_state &run, plan &p)
{
    planning pl{run, p, false, NO_OFFSET, {}};
    p.stride = run.input->record_stride(run);
    hooks h = inspecting(&pl);
    h.header_done = planned_header;
    h.content_problem = content_problem;
    h.content_piece = content_piece;
    h.content_zeros = content_zeros;
    if (selects(run.selected)) {
        h.choose = planned_choice;
        h.choose_context = &pl;
        h.link_target = planned_link_target;
        h.link_context = &pl;
    }
    // Only the headers and tags are looked at: a dump's data pages are not
    // read, and a mapped image's content is never copied.
    mapped_image m;
    run.first_pass = true;
    const bool mapped = run.input->start_plan(run, m);
    read_image_from_source(run, h);
    if (mapped && !run.input->end_plan(run, m))
        p.in_order = true;
    run.first_pass = false;
    // Records passed over for a read error leave the count of records
    // behind the image's places.
    if (!read_through(run.counts))
        p.in_order = true;
    if (p.objects.size() >= UINT32_MAX || p.pieces.size() >= UINT32_MAX || p.directories.size() >= UINT32_MAX)
        p.in_order = true;
}

header_report told_report(const plan &p, const planned_object &o, object_header &h)
{
    const planned_told &t = p.told[o.line];
    memset(h.bytes, 0, sizeof h.bytes);
    put_u32(h.bytes + HDR_TYPE, t.type);
    put_u32(h.bytes + HDR_PARENT_ID, t.parent_id);
    put_u32(h.bytes + HDR_EQUIV_ID, t.equiv_id);
    if (o.entry == nullptr)
        memcpy(h.bytes + HDR_NAME, p.names.data() + t.name_at, t.name_length);
    path_entry *parent = o.entry != nullptr ? o.entry->parent : t.parent;
    return {0, &h, nullptr, parent, o.entry, o.result, t.error};
}

void release_plan(plan &p)
{
    for (const planned_told &t : p.told) {
        if (t.parent != nullptr)
            release_entry(t.parent);
    }
    for (planned_object &o : p.objects) {
        if (o.entry != nullptr)
            release_entry(o.entry);
        if (o.target != nullptr)
            release_entry(o.target);
    }
    p = plan{};
}
