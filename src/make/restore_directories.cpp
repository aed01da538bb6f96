// The last pass over directories: each directory made given its mode and
// times once everything beneath it has its own, depth first.
#include "make/restore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "core/walk.h"
#include "make/restore_internal.h"

namespace
{

// ---- the last pass over directories ---------------------------------------------

// The paths the last pass goes down: every kept directory's and its
// ancestors', a node for each entry. A path that several entries name (a
// directory header written twice, with what followed each recorded beneath
// its own entry) is gone down once, its nodes taken together by name among
// their parents' children.
struct directory_node {
    path_entry *entry;
    uint32_t parent;       // the starting directory's node is 0, its own parent
    uint32_t children = 0; // into the pass's child list, then child_count of them
    uint32_t child_count = 0;
    uint32_t kept = 0; // into the pass's kept list, then kept_count of them
    uint32_t kept_count = 0;
};

// A path on the way down: its nodes, and its children's nodes by name.
struct directory_frame {
    uint32_t nodes = 0, nodes_end = 0;                 // in the pass's line
    uint32_t children = 0, next = 0, children_end = 0; // in the line, after everything before them
    int fd = -1;                                       // held, or -1
    bool readable = false; // fd opened for reading: the mode and times go through it
    bool kept = false;     // a kept directory stands for the path
    bool lost = false;     // it could not be reached again: nothing more of it is done
};

struct directory_pass {
    core_run *core = nullptr; // the run whose walk reaches the starting directory
    std::vector<directory_node> nodes;
    std::vector<uint32_t> child_list; // node indices, grouped by parent
    std::vector<uint32_t> kept_list;  // indices into restoring's directories, grouped by node
    // The frames' nodes: a frame's children are put after its own nodes,
    // and taken off once it is done.
    std::vector<uint32_t> line;
    std::vector<directory_frame> frames; // frames[0]: the starting directory, reached through the walk
    std::vector<uint32_t> records;       // the kept directories of the frame in hand, in image order
    // The levels whose frames hold a descriptor, shallowest first, at most
    // window of them, spread along the way down so that a level given up is
    // opened again from one held not far above it.
    std::vector<size_t> held;
    std::vector<size_t> plan; // held as it will be once the frame in hand is opened again
    size_t window = 2;
    bool jumps = true; // openat2 opens several levels in one call
};

// The walk's share of the process's descriptors, as the walk reckons it.
size_t descriptor_window()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 32;
    const rlim_t share = limit.rlim_cur / 16;
    return share < 2 ? 2 : share > 32 ? 32 : static_cast<size_t>(share);
}

// The node of entry, made with those of its ancestors not yet met; the
// entries that stand for the starting directory are node 0.
uint32_t node_of(directory_pass &p, std::unordered_map<const path_entry *, uint32_t> &known,
                 path_entry *entry, uint32_t start_depth)
{
    std::vector<path_entry *> missing;
    uint32_t node = 0;
    for (path_entry *e = entry; e->depth > start_depth; e = e->parent) {
        auto it = known.find(e);
        if (it != known.end()) {
            node = it->second;
            break;
        }
        missing.push_back(e);
    }
    for (size_t i = missing.size(); i-- > 0;) {
        p.nodes.push_back({missing[i], node});
        node = static_cast<uint32_t>(p.nodes.size() - 1);
        known.emplace(missing[i], node);
    }
    return node;
}

void build_pass(directory_pass &p, const restoring &r)
{
    p.core = r.core;
    p.nodes.push_back({&r.core->objects.root, 0});
    std::unordered_map<const path_entry *, uint32_t> known;
    std::vector<uint32_t> kept_node(r.directories.size());
    for (size_t k = 0; k < r.directories.size(); k++) {
        kept_node[k] = node_of(p, known, r.directories[k].entry, r.core->start_depth);
        p.nodes[kept_node[k]].kept_count++;
    }
    uint32_t at = 0, kept_at = 0;
    for (size_t n = 1; n < p.nodes.size(); n++)
        p.nodes[p.nodes[n].parent].child_count++;
    for (directory_node &n : p.nodes) {
        n.children = at;
        n.kept = kept_at;
        at += n.child_count;
        kept_at += n.kept_count;
        n.child_count = n.kept_count = 0;
    }
    p.child_list.resize(at);
    p.kept_list.resize(kept_at);
    for (size_t n = 1; n < p.nodes.size(); n++) {
        directory_node &up = p.nodes[p.nodes[n].parent];
        p.child_list[up.children + up.child_count++] = static_cast<uint32_t>(n);
    }
    // In image order within each node.
    for (size_t k = 0; k < kept_node.size(); k++) {
        directory_node &n = p.nodes[kept_node[k]];
        p.kept_list[n.kept + n.kept_count++] = static_cast<uint32_t>(k);
    }
}

std::string_view name_of(const directory_pass &p, uint32_t node)
{
    const path_entry *e = p.nodes[node].entry;
    return {e->name, e->name_length};
}

path_entry *entry_at(const directory_pass &p, size_t level)
{
    return p.nodes[p.line[p.frames[level].nodes]].entry;
}

// A frame for the nodes at line[first, end): their children, put after
// them by name, those of one name together.
void push_frame(directory_pass &p, uint32_t first, uint32_t end)
{
    directory_frame f{.nodes = first, .nodes_end = end};
    const auto children = static_cast<uint32_t>(p.line.size());
    for (uint32_t i = first; i < end; i++) {
        const directory_node &n = p.nodes[p.line[i]];
        f.kept = f.kept || n.kept_count > 0;
        p.line.insert(p.line.end(), p.child_list.begin() + n.children,
                      p.child_list.begin() + n.children + n.child_count);
    }
    std::sort(p.line.begin() + children, p.line.end(), [&p](uint32_t a, uint32_t b) {
        const int order = name_of(p, a).compare(name_of(p, b));
        return order < 0 || (order == 0 && a < b);
    });
    f.children = f.next = children;
    f.children_end = static_cast<uint32_t>(p.line.size());
    p.frames.push_back(f);
}

// Which of levels gives way when more than the window are held: never the
// deepest, and of the rest the one whose going leaves the smallest gap, so
// that the held spread out evenly along the way down.
void trim(std::vector<size_t> &levels, size_t window)
{
    while (levels.size() > window) {
        size_t pick = 0, gap = SIZE_MAX;
        for (size_t i = 0; i + 1 < levels.size(); i++) {
            const size_t g = levels[i + 1] - (i > 0 ? levels[i - 1] : 0);
            if (g < gap) {
                gap = g;
                pick = i;
            }
        }
        levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(pick));
    }
}

// Closes what the held no longer list.
void give_up_unlisted(directory_pass &p, const std::vector<size_t> &listed)
{
    for (size_t level : p.held) {
        directory_frame &f = p.frames[level];
        if (f.fd >= 0 && !std::binary_search(listed.begin(), listed.end(), level)) {
            close(f.fd);
            f.fd = -1;
        }
    }
}

// Holds no more than most of the levels held, those spread along the way
// down kept and the rest closed.
void hold_at_most(directory_pass &p, size_t most)
{
    p.plan = p.held;
    trim(p.plan, most);
    give_up_unlisted(p, p.plan);
    p.held = p.plan;
}

// Flags known when compiled: with _FORTIFY_SOURCE an openat whose flags are
// not is made a call of __openat_2 instead.
constexpr int PASS_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int READ_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens the directories of levels (from, to] from fd, the one at from, as
// few calls as openat2 allows: the last for reading where a kept directory
// stands there (its figures go through it), else as a path. -1 (errno set)
// where one is not a directory, or is a symbolic link, or is missing.
int open_levels(directory_pass &p, int fd, size_t from, size_t to)
{
    directory_frame &f = p.frames[to];
    char piece[PATH_MAX];
    int at = fd;
    for (size_t level = from + 1; level <= to;) {
        size_t end = level, length = 0;
        for (; end <= to && p.jumps; end++) {
            const path_entry *e = entry_at(p, end);
            if (length + e->name_length + 2 > sizeof piece)
                break;
            if (length > 0)
                piece[length++] = '/';
            memcpy(piece + length, e->name, e->name_length);
            length += e->name_length;
        }
        piece[length] = '\0';
        const bool several = end > level + 1;
        const size_t last = several ? end - 1 : level;
        const char *name = several ? piece : entry_at(p, level)->name;
        int next = -1;
        f.readable = false;
        if (f.kept && last == to) {
            next =
                several ? static_cast<int>(open_beneath(at, name, READ_FLAGS)) : openat(at, name, READ_FLAGS);
            f.readable = next >= 0;
        }
        // Without read permission the directory is still a way down.
        if (!f.readable && (!f.kept || last != to || errno == EACCES))
            next =
                several ? static_cast<int>(open_beneath(at, name, PASS_FLAGS)) : openat(at, name, PASS_FLAGS);
        if (next < 0 && several && (errno == ENOSYS || errno == EPERM || errno == EINVAL)) {
            p.jumps = false;
            continue;
        }
        const int error = errno;
        if (at != fd)
            close(at);
        errno = error;
        if (next < 0)
            return -1;
        at = next;
        level = last + 1;
    }
    return at;
}

// The frame at the bottom holds a descriptor, opened again where it gave
// way, from the nearest level held above it (the starting directory at
// worst), with levels between held again as the window spreads them; false
// where it cannot be reached.
bool hold_bottom(directory_pass &p)
{
    const size_t bottom = p.frames.size() - 1;
    if (p.frames[bottom].fd >= 0)
        return true;
    for (int tries = 0;; tries++) {
        const size_t above = p.held.empty() ? 0 : p.held.back();
        p.plan = p.held;
        for (size_t level = above + 1; level <= bottom; level++) {
            p.plan.push_back(level);
            trim(p.plan, p.window);
        }
        give_up_unlisted(p, p.plan);
        size_t from = 0;
        int fd = -1;
        bool reached = true;
        for (size_t level : p.plan) {
            directory_frame &f = p.frames[level];
            if (f.fd < 0) {
                const int start = from > 0 ? fd : reach_directory(*p.core, entry_at(p, 1)->parent);
                f.fd = start >= 0 ? open_levels(p, start, from, level) : -1;
                if (f.fd < 0) {
                    reached = false;
                    break;
                }
            }
            from = level;
            fd = f.fd;
        }
        p.held.clear();
        for (size_t level : p.plan) {
            if (p.frames[level].fd >= 0)
                p.held.push_back(level);
        }
        if (reached)
            return true;
        if (tries > 0 || !out_of_descriptors(errno))
            return false;
        // Out of descriptors: the walk's are given up, and fewer held here.
        shed_descriptors(p.core->walk, -1);
        p.window = std::max<size_t>(2, p.window / 2);
        hold_at_most(p, p.window);
    }
}

// Opens the frame just pushed from its parent, which holds a descriptor.
bool open_bottom(directory_pass &p)
{
    const size_t bottom = p.frames.size() - 1;
    for (int tries = 0;; tries++) {
        const int parent =
            bottom > 1 ? p.frames[bottom - 1].fd : reach_directory(*p.core, entry_at(p, 1)->parent);
        const int fd = parent >= 0 ? open_levels(p, parent, bottom - 1, bottom) : -1;
        if (fd >= 0) {
            p.frames[bottom].fd = fd;
            p.held.push_back(bottom);
            hold_at_most(p, p.window);
            return true;
        }
        if (tries > 0 || !out_of_descriptors(errno))
            return false;
        shed_descriptors(p.core->walk, -1);
        p.window = std::max<size_t>(2, p.window / 2);
        // The parent stays: it is the deepest held.
        hold_at_most(p, p.window - 1);
    }
}

void finish_frame(run_state &run, restoring &r, directory_pass &p, directory_frame &f)
{
    p.records.clear();
    for (uint32_t i = f.nodes; i < f.nodes_end; i++) {
        const directory_node &n = p.nodes[p.line[i]];
        p.records.insert(p.records.end(), p.kept_list.begin() + n.kept,
                         p.kept_list.begin() + n.kept + n.kept_count);
    }
    // The same path kept twice ends with the later header's figures.
    std::sort(p.records.begin(), p.records.end());
    for (uint32_t k : p.records) {
        const pending_directory &d = r.directories[k];
        restore_notes notes;
        object_problems problems{d.entry, r.core->start_depth, notes};
        if (d.mode_set && fchmod(f.fd, d.mode) != 0)
            problems.tell("mode", errno);
        if (wants_times(r, d.meta)) {
            timespec times[2];
            fill_times(d.meta, times);
            if (futimens(f.fd, times) != 0)
                problems.tell("times", errno);
        }
        tell_notes(run, r, notes);
    }
}

} // namespace

void restore_directories(run_state &run, restoring &r)
{
    directory_pass p;
    build_pass(p, r);
    p.window = descriptor_window();
    p.line.push_back(0);
    push_frame(p, 0, 1);
    // Depth first, each directory's figures once all beneath it have theirs.
    while (!p.frames.empty()) {
        const size_t level = p.frames.size() - 1;
        directory_frame &f = p.frames[level];
        if (f.next < f.children_end && !f.lost) {
            const uint32_t first = f.next;
            uint32_t end = first + 1;
            while (end < f.children_end && name_of(p, p.line[end]) == name_of(p, p.line[first]))
                end++;
            f.next = end;
            if (level > 0 && !hold_bottom(p)) {
                f.lost = true;
                continue;
            }
            push_frame(p, first, end);
            if (!open_bottom(p)) {
                p.line.resize(p.frames.back().children);
                p.frames.pop_back();
            }
            continue;
        }
        if (level > 0 && f.kept && !f.lost && hold_bottom(p) && f.readable)
            finish_frame(run, r, p, p.frames[level]);
        directory_frame &done = p.frames[level];
        if (done.fd >= 0) {
            close(done.fd);
            done.fd = -1;
            p.held.pop_back();
        }
        p.line.resize(done.children);
        p.frames.pop_back();
    }
    for (pending_directory &d : r.directories)
        release_entry(d.entry);
    r.directories.clear();
}
