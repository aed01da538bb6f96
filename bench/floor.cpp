// nandpeel-bench-floor WORKLOAD SCALE SEED [JOBS]: the least an extractor on
// threads must do to make a workload's tree (bench/workload.h) in the current
// directory: nothing is read, the names, sizes and links are the generator's
// and the content comes from memory. The work is shared out as nandpeel
// shares it: the directories a depth at a time, on the threads where a depth
// holds at least 32 (one parent's on one thread); then each directory's files
// and symbolic links on one thread; the hard links last, on the main thread.
// JOBS defaults to nandpeel's default jobs. Calls: mkdirat per directory, one
// openat per directory a thread fills, openat, write and close per file,
// symlinkat and linkat per link.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <vector>

#include "workload.h"

namespace
{

// As nandpeel: no more than 16 threads by default, a depth shared out from
// 32 directories, less than 64 deep.
constexpr unsigned MOST_JOBS_BY_DEFAULT = 16;
constexpr size_t FEWEST_ON_THREADS = 32;
constexpr uint32_t DEEPEST_ON_THREADS = 64;
constexpr size_t MOST_CONTENT_IN_MEMORY = size_t{1} << 20;

struct floor_run {
    const workload_tree &tree;
    int dest;
    const std::vector<unsigned char> &content;
    // The phase in hand: items (directories or entries) grouped by the
    // directory they are made in, group g being order[groups[g], groups[g + 1]).
    std::vector<uint32_t> order{};
    std::vector<uint32_t> groups{};
    std::atomic<size_t> next_group{0};
    std::atomic<int> error{0};
    std::atomic<uint32_t> failed_item{0};
};

using item_maker = bool (*)(floor_run &, int dir, uint32_t item);
using parent_of_item = uint32_t (*)(const floor_run &, uint32_t item);

void fail(floor_run &f, uint32_t item)
{
    int expected = 0;
    if (f.error.compare_exchange_strong(expected, errno != 0 ? errno : EIO))
        f.failed_item = item;
}

// items grouped by their parent directory, each group in the order its first
// item comes.
void group_by_parent(floor_run &f, const std::vector<uint32_t> &items, parent_of_item parent_of)
{
    std::unordered_map<uint32_t, uint32_t> group_of;
    std::vector<uint32_t> member_group(items.size());
    std::vector<uint32_t> sizes;
    for (size_t i = 0; i < items.size(); i++) {
        auto [it, added] = group_of.try_emplace(parent_of(f, items[i]), static_cast<uint32_t>(sizes.size()));
        if (added)
            sizes.push_back(0);
        sizes[it->second]++;
        member_group[i] = it->second;
    }
    f.groups.assign(sizes.size() + 1, 0);
    for (size_t g = 0; g < sizes.size(); g++)
        f.groups[g + 1] = f.groups[g] + sizes[g];
    std::vector<uint32_t> filled(f.groups.begin(), f.groups.end() - 1);
    f.order.resize(items.size());
    for (size_t i = 0; i < items.size(); i++)
        f.order[filled[member_group[i]]++] = items[i];
}

void make_groups(floor_run &f, parent_of_item parent_of, item_maker make)
{
    const size_t groups = f.groups.size() - 1;
    for (size_t g = f.next_group++; g < groups && f.error == 0; g = f.next_group++) {
        const uint32_t *first = f.order.data() + f.groups[g];
        const uint32_t *end = f.order.data() + f.groups[g + 1];
        const workload_dir &parent = f.tree.dirs[parent_of(f, *first)];
        const int dir = parent.path.empty() ? f.dest
                                            : openat(f.dest, parent.path.c_str(),
                                                     O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (dir < 0) {
            fail(f, *first);
            return;
        }
        for (const uint32_t *i = first; i < end; i++) {
            if (!make(f, dir, *i)) {
                fail(f, *i);
                break;
            }
        }
        if (dir != f.dest)
            close(dir);
    }
}

// The groups of the phase in hand, on no more threads than there are groups,
// the main thread among them.
void run_groups(floor_run &f, unsigned jobs, parent_of_item parent_of, item_maker make)
{
    f.next_group = 0;
    const size_t threads = std::min<size_t>(jobs, f.groups.size() - 1);
    std::vector<std::thread> others;
    for (size_t i = 1; i < threads; i++)
        others.emplace_back(make_groups, std::ref(f), parent_of, make);
    make_groups(f, parent_of, make);
    for (std::thread &t : others)
        t.join();
}

uint32_t parent_of_dir(const floor_run &f, uint32_t dir)
{
    return f.tree.dirs[dir].parent;
}

uint32_t parent_of_entry(const floor_run &f, uint32_t entry)
{
    return f.tree.entries[entry].dir;
}

bool make_dir(floor_run &f, int dir, uint32_t item)
{
    const std::string &path = f.tree.dirs[item].path;
    const size_t slash = path.rfind('/');
    const char *name = path.c_str() + (slash == std::string::npos ? 0 : slash + 1);
    return mkdirat(dir, name, 0755) == 0;
}

bool make_entry(floor_run &f, int dir, uint32_t item)
{
    const workload_entry &e = f.tree.entries[item];
    if (e.kind == workload_kind::symlink)
        return symlinkat(e.symlink_target.c_str(), dir, e.name.c_str()) == 0;
    const int fd = openat(dir, e.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0)
        return false;
    for (uint64_t left = e.size; left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, f.content.size()));
        const ssize_t written = write(fd, f.content.data(), n);
        if (written <= 0) {
            close(fd);
            return false;
        }
        left -= static_cast<uint64_t>(written);
    }
    return close(fd) == 0;
}

unsigned default_jobs()
{
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online < 1)
        return 1;
    return online < MOST_JOBS_BY_DEFAULT ? static_cast<unsigned>(online) : MOST_JOBS_BY_DEFAULT;
}

// Pseudo-random bytes, as much as the largest file takes at once.
std::vector<unsigned char> content_for(const workload_tree &tree)
{
    uint64_t largest = 1;
    for (const workload_entry &e : tree.entries)
        largest = std::max(largest, e.size);
    std::vector<uint64_t> words((std::min<uint64_t>(largest, MOST_CONTENT_IN_MEMORY) + 7) / 8);
    uint64_t state = 2026;
    fill_content(state, words);
    std::vector<unsigned char> bytes(words.size() * sizeof(uint64_t));
    memcpy(bytes.data(), words.data(), bytes.size());
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4 && argc != 5) {
        fprintf(stderr, "usage: nandpeel-bench-floor small|many|large|mixed SCALE SEED [JOBS]\n");
        return 2;
    }
    const workload_tree tree =
        describe_workload(argv[1], std::strtod(argv[2], nullptr), std::strtoull(argv[3], nullptr, 10));
    const unsigned jobs =
        argc == 5 ? static_cast<unsigned>(std::strtoul(argv[4], nullptr, 10)) : default_jobs();
    if (tree.dirs.empty() || jobs == 0) {
        fprintf(stderr, "nandpeel-bench-floor: no workload '%s' on %s jobs\n", argv[1],
                argc == 5 ? argv[4] : "");
        return 2;
    }
    const int dest = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dest < 0) {
        perror("nandpeel-bench-floor: .");
        return 1;
    }
    const std::vector<unsigned char> content = content_for(tree);
    floor_run f{tree, dest, content};

    std::vector<uint32_t> by_depth;
    for (uint32_t d = 1; d < tree.dirs.size(); d++)
        by_depth.push_back(d);
    std::stable_sort(by_depth.begin(), by_depth.end(),
                     [&tree](uint32_t a, uint32_t b) { return tree.dirs[a].depth < tree.dirs[b].depth; });
    std::vector<uint32_t> wave;
    for (size_t at = 0; at < by_depth.size() && f.error == 0;) {
        const uint32_t depth = tree.dirs[by_depth[at]].depth;
        wave.clear();
        for (; at < by_depth.size() && tree.dirs[by_depth[at]].depth == depth; at++)
            wave.push_back(by_depth[at]);
        group_by_parent(f, wave, parent_of_dir);
        const bool shared = wave.size() >= FEWEST_ON_THREADS && depth - 1 < DEEPEST_ON_THREADS;
        run_groups(f, shared ? jobs : 1, parent_of_dir, make_dir);
    }

    std::vector<uint32_t> made_in_place;
    for (uint32_t e = 0; e < tree.entries.size() && f.error == 0; e++) {
        if (tree.entries[e].kind != workload_kind::hard_link)
            made_in_place.push_back(e);
    }
    if (f.error == 0) {
        group_by_parent(f, made_in_place, parent_of_entry);
        run_groups(f, jobs, parent_of_entry, make_entry);
    }
    for (uint32_t e = 0; e < tree.entries.size() && f.error == 0; e++) {
        const workload_entry &link = tree.entries[e];
        if (link.kind != workload_kind::hard_link)
            continue;
        const std::string target = workload_path(tree, tree.entries[link.link_target]);
        if (linkat(dest, target.c_str(), dest, workload_path(tree, link).c_str(), 0) != 0)
            fail(f, e);
    }
    if (f.error != 0) {
        fprintf(stderr, "nandpeel-bench-floor: item %u: %s\n", static_cast<unsigned>(f.failed_item),
                strerror(f.error));
        return 1;
    }
    close(dest);
    return 0;
}
