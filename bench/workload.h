// A benchmark workload's tree as values: its directories and the entries in
// them, drawn from one seed, so that the generator writes it to disk and the
// tree floor makes it again from memory, the same names, sizes and links.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <sys/types.h>
#include <vector>

struct workload_dir {
    std::string path; // beneath the tree's top, "" for the top itself
    uint32_t parent;  // index into the dirs (the top is its own)
    uint32_t depth;   // 0 for the top
};

enum class workload_kind { file, symlink, hard_link };

struct workload_entry {
    workload_kind kind;
    uint32_t dir; // index into the dirs
    std::string name;
    uint64_t size = 0;          // a file's
    mode_t mode = 0;            // a file's
    uint64_t content_seed = 0;  // a file's: where its content's sequence starts
    std::string symlink_target; // a symbolic link's
    uint32_t link_target = 0;   // a hard link's: index into the entries, a file
};

struct workload_tree {
    std::vector<workload_dir> dirs;
    std::vector<workload_entry> entries;
};

inline std::string workload_path(const workload_tree &t, const workload_entry &e)
{
    const std::string &dir = t.dirs[e.dir].path;
    return dir.empty() ? e.name : dir + "/" + e.name;
}

namespace workload_detail
{

inline uint64_t pick(std::mt19937_64 &rng, uint64_t lo, uint64_t hi)
{
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

// Directories nested a few levels, each under a random earlier one.
inline void add_dirs(workload_tree &t, std::mt19937_64 &rng, size_t count)
{
    t.dirs.push_back({"", 0, 0});
    for (size_t i = 0; i < count; i++) {
        auto parent = static_cast<uint32_t>(pick(rng, 0, t.dirs.size() - 1));
        if (t.dirs[parent].depth >= 5)
            parent = 0;
        const std::string name = "dir" + std::to_string(i);
        const std::string &above = t.dirs[parent].path;
        t.dirs.push_back({above.empty() ? name : above + "/" + name, parent, t.dirs[parent].depth + 1});
    }
}

inline void add_files(workload_tree &t, std::mt19937_64 &rng, size_t count, uint64_t lo, uint64_t hi,
                      bool log_sizes)
{
    static constexpr mode_t modes[] = {0644, 0644, 0644, 0755, 0600, 0444};
    std::vector<uint32_t> files;
    for (size_t i = 0; i < count; i++) {
        workload_entry e{};
        e.dir = static_cast<uint32_t>(pick(rng, 0, t.dirs.size() - 1));
        e.name = "file" + std::to_string(i);
        if (i % 100 == 50 && !files.empty()) {
            e.kind = workload_kind::symlink;
            e.symlink_target = "../target" + std::to_string(i);
        } else if (i % 100 == 99 && !files.empty()) {
            e.kind = workload_kind::hard_link;
            e.link_target = files[static_cast<size_t>(pick(rng, 0, files.size() - 1))];
        } else {
            e.kind = workload_kind::file;
            e.size = log_sizes
                         ? static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(
                               std::log(static_cast<double>(lo)), std::log(static_cast<double>(hi)))(rng)))
                         : pick(rng, lo, hi);
            e.mode = modes[i % std::size(modes)];
            e.content_seed = rng() | 1;
            files.push_back(static_cast<uint32_t>(t.entries.size()));
        }
        t.entries.push_back(std::move(e));
    }
}

} // namespace workload_detail

// The tree of workload (small, many, large, mixed), its counts and sizes
// multiplied by scale; no directories at all where the workload is unknown.
inline workload_tree describe_workload(const std::string &workload, double scale, uint64_t seed)
{
    using namespace workload_detail;
    std::mt19937_64 rng(seed);
    auto scaled = [scale](double n) { return static_cast<size_t>(std::max(1.0, n * scale)); };
    workload_tree t;
    if (workload == "small") {
        // Many small files: 30 000 of 0 to 4 KiB in 1 500 directories.
        add_dirs(t, rng, scaled(1500));
        add_files(t, rng, scaled(30000), 0, 4096, false);
    } else if (workload == "large") {
        // Two files of 256 MiB in the top directory: 512 MiB at scale 1.
        t.dirs.push_back({"", 0, 0});
        for (int i = 0; i < 2; i++) {
            workload_entry e{};
            e.kind = workload_kind::file;
            e.name = "large" + std::to_string(i);
            e.size = scaled(256.0 * 1024 * 1024);
            e.mode = 0644;
            e.content_seed = rng() | 1;
            t.entries.push_back(std::move(e));
        }
    } else if (workload == "many") {
        // Many small files in few directories: 12 000 of 0 to 4 KiB in 40.
        add_dirs(t, rng, scaled(40));
        add_files(t, rng, scaled(12000), 0, 4096, false);
    } else if (workload == "mixed") {
        // A system partition: a few thousand files from 4 KiB to 2 MiB, most small.
        add_dirs(t, rng, scaled(200));
        add_files(t, rng, scaled(2000), 4096, 2 << 20, true);
    }
    return t;
}

// A file's content, from its seed: a xorshift sequence of 64-bit words.
inline void fill_content(uint64_t &state, std::vector<uint64_t> &words)
{
    for (uint64_t &w : words) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        w = state;
    }
}
