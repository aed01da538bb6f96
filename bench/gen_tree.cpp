// nandpeel-bench-gen DIR WORKLOAD SCALE SEED: writes a seeded tree for one
// benchmark workload (small, many, large, mixed), its counts and sizes multiplied by
// SCALE.
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace
{

// Every random draw of the run comes from this one generator, so the tree for a seed depends on
// the order of the calls: adding, dropping or moving a draw changes all that follows it.
std::mt19937_64 rng;

// Draws one number from the shared generator whatever the size, even for an empty file, and
// stretches it into the content.
bool write_content(const std::string &path, uint64_t size, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return false;
    static std::vector<uint64_t> buf(1 << 17);
    // The shifts and XORs below would keep a zero state at zero for ever, so the lowest bit is set
    // to give a nonzero start.
    uint64_t state = rng() | 1;
    while (size > 0) {
        // The state carries over from one pass to the next, so a file longer than the 1 MiB buffer
        // does not just repeat its first block.
        for (uint64_t &w : buf) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            w = state;
        }
        size_t n = static_cast<size_t>(std::min<uint64_t>(size, buf.size() * sizeof(uint64_t)));
        // A short write counts as a failure too.
        if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) {
            close(fd);
            return false;
        }
        size -= n;
    }
    return close(fd) == 0;
}

// Both ends are included, and lo must not exceed hi.
uint64_t pick(uint64_t lo, uint64_t hi)
{
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng);
}

// Directories nested a few levels, each under a random earlier one.
std::vector<std::string> make_dirs(const std::string &root, size_t count)
{
    // dirs and depth run in parallel, with the root at index 0 and depth 0.
    std::vector<std::string> dirs{root};
    std::vector<int> depth{0};
    for (size_t i = 0; i < count; i++) {
        size_t parent = static_cast<size_t>(pick(0, dirs.size() - 1));
        // A parent already five levels down is swapped for the root, so no directory lies deeper
        // than level 5.
        if (depth[parent] >= 5)
            parent = 0;
        std::string path = dirs[parent] + "/dir" + std::to_string(i);
        // An empty list can only mean failure, since a successful one holds at least the root.
        if (mkdir(path.c_str(), 0755) != 0)
            return {};
        dirs.push_back(path);
        depth.push_back(depth[parent] + 1);
    }
    return dirs;
}

bool make_files(const std::vector<std::string> &dirs, size_t count, uint64_t lo, uint64_t hi, bool log_sizes,
                bool links)
{
    static const mode_t modes[] = {0644, 0644, 0644, 0755, 0600, 0444};
    std::vector<std::string> files;
    for (size_t i = 0; i < count; i++) {
        const std::string &dir = dirs[static_cast<size_t>(pick(0, dirs.size() - 1))];
        std::string path = dir + "/file" + std::to_string(i);
        if (links && i % 100 == 50 && !files.empty()) {
            if (symlink(("../target" + std::to_string(i)).c_str(), path.c_str()) != 0)
                return false;
            continue;
        }
        // files holds regular files only, as both link branches skip the push_back, so a hard link
        // never points at a symlink. Of 30000 entries, 300 are symlinks and 300 hard links.
        if (links && i % 100 == 99 && !files.empty()) {
            if (link(files[static_cast<size_t>(pick(0, files.size() - 1))].c_str(), path.c_str()) != 0)
                return false;
            continue;
        }
        // With log_sizes each doubling is equally likely: from 4096 to 2 MiB, half the files fall
        // below about 90 KiB. lo must then be above 0, for its logarithm is taken.
        uint64_t size = log_sizes
                            ? static_cast<uint64_t>(std::exp(std::uniform_real_distribution<double>(
                                  std::log(static_cast<double>(lo)), std::log(static_cast<double>(hi)))(rng)))
                            : pick(lo, hi);
        if (!write_content(path, size, modes[i % std::size(modes)]))
            return false;
        files.push_back(path);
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
    const double scale = std::strtod(argv[3], nullptr);
    rng.seed(std::strtoull(argv[4], nullptr, 10));
    // Never less than 1: 1500 at scale 0.0001 gives 0.15, raised to 1.
    auto scaled = [scale](double n) { return static_cast<size_t>(std::max(1.0, n * scale)); };
    // DIR must not exist yet, or mkdir fails and the run ends here.
    if (mkdir(root.c_str(), 0755) != 0) {
        perror(root.c_str());
        return 1;
    }
    bool ok = false;
    if (workload == "small") {
        // Many small files: 30 000 of 0 to 4 KiB in 1 500 directories.
        std::vector<std::string> dirs = make_dirs(root, scaled(1500));
        // make_files picks from 0 to dirs.size() - 1, which would wrap round on an empty list, so
        // the check must come first.
        ok = !dirs.empty() && make_files(dirs, scaled(30000), 0, 4096, false, true);
    } else if (workload == "large") {
        // Four files of 256 MiB: 1 GiB at scale 1.
        ok = true;
        for (int i = 0; i < 4 && ok; i++)
            ok = write_content(root + "/large" + std::to_string(i), scaled(256.0 * 1024 * 1024), 0644);
    } else if (workload == "many") {
        // Many small files in few directories: 12 000 of 0 to 4 KiB in 40.
        std::vector<std::string> dirs = make_dirs(root, scaled(40));
        ok = !dirs.empty() && make_files(dirs, scaled(12000), 0, 4096, false, true);
    } else if (workload == "mixed") {
        // A system partition: a few thousand files from 4 KiB to 2 MiB, most small.
        std::vector<std::string> dirs = make_dirs(root, scaled(200));
        ok = !dirs.empty() && make_files(dirs, scaled(2000), 4096, 2 << 20, true, true);
    }
    if (!ok) {
        fprintf(stderr, "nandpeel-bench-gen: %s: %s\n", workload.c_str(), strerror(errno));
        return 1;
    }
    return 0;
}
