// nandpeel-bench-gen DIR WORKLOAD SCALE SEED: writes a seeded tree for one
// benchmark workload (small, many, large, mixed), its counts and sizes multiplied by
// SCALE.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "workload.h"

namespace
{

// The state is taken by value, so each call starts at the file's own seed and leaves the entry
// untouched; buf is scratch space whose old contents don't matter.
bool write_content(const std::string &path, uint64_t size, mode_t mode, uint64_t state,
                   std::vector<uint64_t> &buf)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    while (size > 0) {
        // The whole buffer is refilled and the state moves on, so blocks continue one sequence.
        // With the 1 MiB buffer of write_tree, a file of 2.5 MiB takes three rounds and the last
        // writes only half the buffer.
        fill_content(state, buf);
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size() * sizeof(uint64_t)));
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        size -= n;
    }
    return close(fd) == 0;
}

bool write_tree(const std::string &root, const workload_tree &t)
{
    // One pass is enough because add_dirs picks each parent among earlier directories. The top has
    // an empty path and is made by main.
    for (const workload_dir &d : t.dirs) {
        if (!d.path.empty() && mkdir((root + "/" + d.path).c_str(), 0755) != 0)
            return false;
    }
    std::vector<uint64_t> buf(1 << 17);
    // Order matters here: a hard link's target is the index of an earlier file, which must exist
    // before link is called.
    for (const workload_entry &e : t.entries) {
        const std::string path = root + "/" + workload_path(t, e);
        bool made = false;
        switch (e.kind) {
        case workload_kind::file:
            // Mode 0444 still works, since the mode doesn't restrict the descriptor that creates
            // the file.
            made = write_content(path, e.size, e.mode, e.content_seed, buf);
            break;
        case workload_kind::symlink:
            made = symlink(e.symlink_target.c_str(), path.c_str()) == 0;
            break;
        case workload_kind::hard_link:
            made = link((root + "/" + workload_path(t, t.entries[e.link_target])).c_str(), path.c_str()) == 0;
            break;
        }
        if (!made)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: nandpeel-bench-gen DIR small|many|large|mixed SCALE SEED\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string workload = argv[2];
    const workload_tree tree =
        describe_workload(workload, std::strtod(argv[3], nullptr), std::strtoull(argv[4], nullptr, 10));
    if (tree.dirs.empty()) {
        fprintf(stderr, "nandpeel-bench-gen: no workload is named '%s'\n", workload.c_str());
        return 2;
    }
    // An existing root is refused, so every name below it is new.
    if (mkdir(root.c_str(), 0755) != 0) {
        perror(root.c_str());
        return 1;
    }
    if (!write_tree(root, tree)) {
        fprintf(stderr, "nandpeel-bench-gen: %s: %s\n", workload.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
