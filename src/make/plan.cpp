#include "make/plan.h"

#include <algorithm>
#include <cstring>

#include "core/simulate.h"
#include "formats/mapped_image.h"
#include "out/describe.h"

namespace
{

struct planning {
    run_state &run;
    plan &p;
    bool leading = false; // the header in hand only leads to members taken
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
    o.header_offset = pl.run.input->header_place(pl.run, r);
    o.first_piece = static_cast<uint32_t>(p.pieces.size());
    if (o.kind == planned_kind::hard_link) {
        o.target = lookup_path(pl.run.core.objects, header_u32(*r.header, HDR_EQUIV_ID));
        // A link whose target the selection passed by is made as the file,
        // its content read again from the target's records.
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

// A link the selection parts from its target is made as that file, its
// content read again from the image, which the plan's pass does not do: it
// leaves the run to image order, and the link as it found it.
path_entry *planned_link_target(void *context, header_report &report, path_entry *target)
{
    auto &pl = *static_cast<planning *>(context);
    if (splits_link(pl.run.selected.links, report))
        pl.p.in_order = true;
    return target;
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
    planning pl{run, p};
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
