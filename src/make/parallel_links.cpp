// Extraction on several threads: the hard links, made once every file is,
// one directory's links on one thread, and what a thread cannot make made
// afterwards on the main thread in image order.
#include "make/parallel_internal.h"

#include <cerrno>
#include <unistd.h>
#include <unordered_map>

#include "core/walk.h"

namespace
{

// A directory a thread holds for the links in hand, or why it cannot.
struct held_directory {
    const path_entry *entry = nullptr;
    int fd = -1;
    int error = 0;
};

void let_go(const shared_run &s, held_directory &held)
{
    if (held.fd >= 0 && held.fd != s.dest_fd)
        close(held.fd);
    held = held_directory{};
}

const held_directory &hold(const shared_run &s, held_directory &held, const path_entry *dir)
{
    if (held.entry == dir)
        return held;
    let_go(s, held);
    held.entry = dir;
    held.fd = open_directory_beneath(s.dest_fd, s.start_depth, dir);
    held.error = held.fd < 0 ? errno : 0;
    return held;
}

// The links of one directory, in image order; a target's directory is held
// while the links after it share it, as a directory's links to one file or
// to its neighbours do.
// cppcheck-suppress constParameterCallback
void make_link_group(worker &w, size_t group)
{
    shared_run &s = *w.s;
    const uint32_t *first = s.order.data() + s.groups[group];
    const uint32_t *end = s.order.data() + s.groups[group + 1];
    const path_entry *parent = s.p.objects[*first].entry->parent;
    held_directory own;
    held_directory targets;
    for (const uint32_t *i = first; i < end; i++) {
        const planned_object &o = s.p.objects[*i];
        object_result &res = s.results[*i];
        // The target's directory first, as the main thread reaches it.
        const held_directory &target =
            o.target->parent == parent ? hold(s, own, parent) : hold(s, targets, o.target->parent);
        if (target.fd < 0) {
            if (out_of_descriptors(target.error))
                res.deferred = true;
            else
                link_not_made(*s.run, o, outcome::failed, target.error, res);
            continue;
        }
        if (s.target_made[*i] == 0 && stands_at(target.fd, o.target->name)) {
            res.result = outcome::foreign_target;
            continue;
        }
        const held_directory &dir = hold(s, own, parent);
        if (dir.fd < 0) {
            if (out_of_descriptors(dir.error))
                res.deferred = true;
            else
                link_not_made(*s.run, o, outcome::unreachable, dir.error, res);
            continue;
        }
        made_at made;
        const int linked =
            hard_link_at_name(target.fd, o.target->name, dir.fd, o.entry->name, thread_rule(s), made);
        const int error = errno;
        note_replaced(s, made);
        if (linked == KEPT_EXISTING)
            res.result = outcome::kept;
        else if (linked != 0)
            link_not_made(*s.run, o, outcome::failed, error, res);
    }
    let_go(s, own);
    let_go(s, targets);
}

} // namespace

void make_links(const run_state &run, shared_run &s, std::vector<worker> &workers)
{
    const plan &p = s.p;
    std::vector<object_result> &results = s.results;
    // Which object of the plan made each link's target: only the targets
    // are looked for, a few among the many objects.
    constexpr uint32_t none = UINT32_MAX;
    std::unordered_map<const path_entry *, uint32_t> made_by;
    for (const planned_object &o : p.objects) {
        if (o.kind == planned_kind::hard_link)
            made_by.emplace(o.target, none);
    }
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (p.objects[i].kind == planned_kind::told)
            continue;
        const auto target = made_by.find(p.objects[i].entry);
        if (target != made_by.end() && target->second == none)
            target->second = static_cast<uint32_t>(i);
    }
    s.target_made.assign(p.objects.size(), 0);
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (p.objects[i].kind != planned_kind::hard_link)
            continue;
        const uint32_t maker = made_by.find(p.objects[i].target)->second;
        // A link to another link is made after it, and whether that one
        // stands by then image order alone decides: both are left to the
        // main thread.
        const bool to_link = maker != none && p.objects[maker].kind == planned_kind::hard_link;
        if (to_link) {
            results[i].deferred = true;
            results[maker].deferred = true;
        }
        s.target_made[i] = maker == none || to_link || results[maker].result == outcome::made ? 1 : 0;
    }
    std::vector<uint32_t> on_threads;
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (p.objects[i].kind == planned_kind::hard_link && !results[i].deferred)
            on_threads.push_back(static_cast<uint32_t>(i));
    }
    if (!on_threads.empty()) {
        group_by_parent(s, on_threads, [&p](uint32_t i) { return p.objects[i].entry->parent; });
        run_groups(s, workers, make_link_group);
        name_made(s.core->walk);
    }
    for (size_t i = 0; i < p.objects.size(); i++) {
        if (p.objects[i].kind != planned_kind::hard_link || !results[i].deferred)
            continue;
        results[i] = object_result{};
        walk_after_replacing(s);
        make_hard_link(run, s, p.objects[i], s.target_made[i] != 0, results[i]);
    }
    walk_after_replacing(s);
}
