#include "make/restore.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <unordered_map>

#include "core/walk.h"
#include "make/made_object.h"
#include "out/quote.h"

namespace
{

// Something of an object could not be given: noted, and the object counted
// once however many of its figures failed.
struct object_problems {
    const path_entry *entry;
    restore_notes &notes;

    void tell(const std::string &what, int error)
    {
        notes.messages.push_back(escaped(path_of(entry)) + ": " + what + " not restored: " + strerror(error));
        notes.not_restored = true;
    }

    // Another process put something else at the name once it was made.
    void tell_replaced()
    {
        notes.messages.push_back(escaped(path_of(entry)) +
                                 ": replaced by another process as it was made; left alone");
        notes.not_restored = true;
    }
};

// Set-user-ID and set-group-ID bits, which a change of owner clears, given
// back as the object had them when it was made.
void keep_set_id_bits_of(int fd, mode_t made_bits, object_problems &problems)
{
    if ((made_bits & (S_ISUID | S_ISGID)) == 0)
        return;
    struct stat st {
    };
    if (fstat(fd, &st) == 0 && (st.st_mode & 07777) == made_bits)
        return;
    if (give_mode(fd, made_bits) != 0)
        problems.tell("mode", errno);
}

timespec time_or_omit(bool set, int64_t seconds)
{
    timespec t{};
    t.tv_sec = static_cast<time_t>(seconds);
    t.tv_nsec = set ? 0 : UTIME_OMIT;
    return t;
}

bool wants_times(const restoring &r, const object_meta &m)
{
    return r.times && (m.atime_set || m.mtime_set);
}

void fill_times(const object_meta &m, timespec (&times)[2])
{
    times[0] = time_or_omit(m.atime_set, m.atime);
    times[1] = time_or_omit(m.mtime_set, m.mtime);
}

// The kernel lets a user without privilege set only the user namespace.
bool settable(const restoring &r, std::string_view name)
{
    return r.privileged || name.starts_with("user.");
}

// Each attribute through set(name, value), which returns 0 or -1 with errno.
template <typename Set>
void set_xattrs(const restoring &r, object_problems &problems, const unsigned char *records, size_t size,
                Set set)
{
    xattr_reader reader{records, records + size};
    xattr_view x;
    while (next_xattr(reader, x)) {
        if (!settable(r, x.name)) {
            problems.notes.xattrs_need_root++;
            continue;
        }
        const std::string name(x.name);
        if (set(name.c_str(), x.value) != 0)
            problems.tell("extended attribute " + escaped(name), errno);
    }
    if (reader.damaged) {
        problems.notes.messages.push_back(xattrs_damaged_message(escaped(path_of(problems.entry)), reader));
        problems.notes.xattrs_damaged = true;
    }
}

std::string xattr_records(const restoring &r, const header_report &report, size_t chunk)
{
    if (!r.xattrs || chunk <= OBJECT_HEADER_SIZE)
        return {};
    return std::string(reinterpret_cast<const char *>(report.record) + OBJECT_HEADER_SIZE,
                       chunk - OBJECT_HEADER_SIZE);
}

void restore_named(run_state &run, restoring &r, const header_report &report, const object_meta &m)
{
    restore_notes notes;
    const int dir = reach_directory(report.entry->parent);
    if (dir < 0) {
        object_problems{report.entry, notes}.tell("owner and times", errno);
    } else if (!restore_named_in(r, m, report.record, run.geo.chunk, dir, report.entry, false, notes)) {
        // Out of descriptors: the walk's go, the directory's own stays; then
        // that one too, and the object is reached from the destination.
        shed_descriptors(dir);
        if (!restore_named_in(r, m, report.record, run.geo.chunk, dir, report.entry, false, notes)) {
            shed_descriptors(-1);
            (void)restore_named_in(r, m, report.record, run.geo.chunk, -1, report.entry, true, notes);
        }
    }
    tell_notes(run, r, notes);
}

int open_directory_at(int dir, const char *name)
{
    return openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Owner and attributes now; mode and times once its contents are made.
void restore_directory(const run_state &run, restoring &r, const header_report &report, const object_meta &m,
                       restore_notes &notes)
{
    const int parent = reach_directory(report.entry->parent);
    int fd = parent >= 0 ? open_directory_at(parent, report.entry->name) : -1;
    if (fd < 0 && parent >= 0 && (errno == EMFILE || errno == ENFILE)) {
        shed_descriptors(parent);
        fd = open_directory_at(parent, report.entry->name);
        if (fd < 0 && (errno == EMFILE || errno == ENFILE)) {
            shed_descriptors(-1);
            fd = open_from_start(report.entry, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
        }
    }
    if (!restore_directory_in(r, m, report.record + OBJECT_HEADER_SIZE, run.geo.chunk - OBJECT_HEADER_SIZE,
                              report.entry, fd, notes))
        return;
    close(fd);
    keep_directory(r, report.entry, header_u32(*report.header, HDR_MODE), m);
}

} // namespace

bool restore_named_in(const restoring &r, const object_meta &m, const unsigned char *record, size_t chunk,
                      int dir, const path_entry *entry, bool last_try, restore_notes &notes)
{
    if (!r.owners && !r.xattrs && !wants_times(r, m))
        return true;
    object_problems problems{entry, notes};
    const mode_t type = m.mode & S_IFMT;
    const bool device_node = type == S_IFCHR || type == S_IFBLK;
    struct stat made {
    };
    const dev_t device = device_node ? makedev(m.major, m.minor) : 0;
    const int fd = dir >= 0 ? open_made(dir, entry->name, type, device, made)
                            : open_made_from_start(entry, type, device, made);
    if (fd == NOT_AS_MADE) {
        problems.tell_replaced();
        return true;
    }
    if (fd < 0 && out_of_descriptors(errno) && !last_try)
        return false;
    if (fd < 0) {
        problems.tell("owner and times", errno);
        return true;
    }
    if (r.owners) {
        if (give_owner(fd, m.uid, m.gid) != 0)
            problems.tell("owner", errno);
        else if (type != S_IFLNK)
            keep_set_id_bits_of(fd, made.st_mode & 07777, problems);
    }
    if (r.xattrs) {
        set_xattrs(r, problems, record + OBJECT_HEADER_SIZE, chunk - OBJECT_HEADER_SIZE,
                   [fd](const char *key, std::string_view value) {
                       return give_xattr(fd, key, value.data(), value.size());
                   });
    }
    if (wants_times(r, m)) {
        timespec times[2];
        fill_times(m, times);
        if (give_times(fd, times) != 0)
            problems.tell("times", errno);
    }
    close(fd);
    return true;
}

void restore_file_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                     const path_entry *entry, int fd, restore_notes &notes)
{
    object_problems problems{entry, notes};
    // Before the attributes: a change of owner clears a file's capabilities.
    if (r.owners && fchown(fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    if (r.xattrs && size > 0) {
        set_xattrs(r, problems, xattrs, size, [fd](const char *key, std::string_view value) {
            return fsetxattr(fd, key, value.data(), value.size(), 0);
        });
    }
    if (wants_times(r, m)) {
        timespec times[2];
        fill_times(m, times);
        if (futimens(fd, times) != 0)
            problems.tell("times", errno);
    }
}

// A directory kept from an earlier run may bar its owner from filling it
// (0555): it is opened up until its mode is set at the end.
bool restore_directory_in(const restoring &r, const object_meta &m, const unsigned char *xattrs, size_t size,
                          const path_entry *entry, int fd, restore_notes &notes)
{
    object_problems problems{entry, notes};
    // Made a moment ago, opened without following it: what is no directory
    // now was put there by another process.
    if (fd < 0 && (errno == ELOOP || errno == ENOTDIR)) {
        problems.tell_replaced();
        return false;
    }
    if (fd < 0) {
        problems.tell("owner and mode", errno);
        return false;
    }
    if (r.owners && fchown(fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    if (r.xattrs) {
        set_xattrs(r, problems, xattrs, size, [fd](const char *key, std::string_view value) {
            return fsetxattr(fd, key, value.data(), value.size(), 0);
        });
    }
    struct stat st {
    };
    if (!r.privileged && fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU)
        (void)fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
    return true;
}

// Its attributes are set through a descriptor, and without privilege a
// creation mask that takes the owner's bits away is undone on one; the
// owner alone is given on the name, which is never followed.
bool directory_needs_descriptor(const restoring &r)
{
    return r.xattrs || (!r.privileged && (r.creation_mask & S_IRWXU) != 0);
}

bool restore_directory_at(const restoring &r, const object_meta &m, int parent, const path_entry *entry,
                          bool last_try, restore_notes &notes)
{
    if (!r.owners)
        return true;
    object_problems problems{entry, notes};
    struct stat made {
    };
    const int fd = open_made(parent, entry->name, S_IFDIR, 0, made);
    if (fd == NOT_AS_MADE) {
        problems.tell_replaced();
        return true;
    }
    if (fd < 0 && out_of_descriptors(errno) && !last_try)
        return false;
    if (fd < 0 || give_owner(fd, m.uid, m.gid) != 0)
        problems.tell("owner", errno);
    if (fd >= 0)
        close(fd);
    return true;
}

void keep_directory(restoring &r, path_entry *entry, uint32_t mode, const object_meta &m)
{
    hold_entry(entry);
    r.directories.push_back(
        {entry, static_cast<mode_t>(mode & 07777 & ~r.creation_mask), mode != UINT32_MAX, m});
}

void tell_notes(run_state &run, restoring &r, const restore_notes &notes)
{
    for (const std::string &message : notes.messages)
        say(run, message);
    if (notes.not_restored)
        r.not_restored++;
    if (notes.xattrs_damaged)
        r.xattrs_damaged++;
    r.xattrs_need_root += notes.xattrs_need_root;
}

restoring start_restoring(const options &opts)
{
    restoring r;
    r.privileged = geteuid() == 0;
    r.owners =
        opts.owners == owner_policy::same || (opts.owners == owner_policy::by_privilege && r.privileged);
    r.times = !opts.touch;
    r.xattrs = opts.xattrs;
    r.creation_mask = umask(0);
    umask(r.creation_mask);
    return r;
}

void restore_made(run_state &run, restoring &r, const header_report &report)
{
    const object_meta m = read_meta(*report.header);
    switch (header_u32(*report.header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        r.file = report.entry;
        r.file_meta = m;
        r.file_xattrs = xattr_records(r, report, run.geo.chunk);
        return;
    case OBJ_TYPE_DIRECTORY: {
        restore_notes notes;
        restore_directory(run, r, report, m, notes);
        tell_notes(run, r, notes);
        return;
    }
    case OBJ_TYPE_SYMLINK:
    case OBJ_TYPE_SPECIAL:
        restore_named(run, r, report, m);
        return;
    default:
        // A hard link is its target once more, which has its figures.
        return;
    }
}

void restore_file(run_state &run, restoring &r, path_entry *entry, int fd)
{
    if (entry != r.file)
        return;
    r.file = nullptr;
    restore_notes notes;
    restore_file_in(r, r.file_meta, reinterpret_cast<const unsigned char *>(r.file_xattrs.data()),
                    r.file_xattrs.size(), entry, fd, notes);
    tell_notes(run, r, notes);
}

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
                 path_entry *entry)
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
    p.nodes.push_back({&root_entry, 0});
    std::unordered_map<const path_entry *, uint32_t> known;
    std::vector<uint32_t> kept_node(r.directories.size());
    for (size_t k = 0; k < r.directories.size(); k++) {
        kept_node[k] = node_of(p, known, r.directories[k].entry);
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
                const int start = from > 0 ? fd : reach_directory(entry_at(p, 1)->parent);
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
        shed_descriptors(-1);
        p.window = std::max<size_t>(2, p.window / 2);
        hold_at_most(p, p.window);
    }
}

// Opens the frame just pushed from its parent, which holds a descriptor.
bool open_bottom(directory_pass &p)
{
    const size_t bottom = p.frames.size() - 1;
    for (int tries = 0;; tries++) {
        const int parent = bottom > 1 ? p.frames[bottom - 1].fd : reach_directory(entry_at(p, 1)->parent);
        const int fd = parent >= 0 ? open_levels(p, parent, bottom - 1, bottom) : -1;
        if (fd >= 0) {
            p.frames[bottom].fd = fd;
            p.held.push_back(bottom);
            hold_at_most(p, p.window);
            return true;
        }
        if (tries > 0 || !out_of_descriptors(errno))
            return false;
        shed_descriptors(-1);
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
        object_problems problems{d.entry, notes};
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
