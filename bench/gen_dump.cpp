// nandpeel-bench-dump DUMP TREE MIB SEED: writes a device dump of about MIB
// MiB (2048+64 pages, tags at spare offset 2 with tags ECC) of a data-heavy
// tree that a running file system wrote, garbage collection included, and
// the tree a mount of it shows into the directory TREE, for tar to pack.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "dump_model.h"

namespace
{

bool write_all(int fd, const std::string &bytes)
{
    for (size_t done = 0; done < bytes.size();) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool make_tree(const std::string &root, const dump_model::tree &t)
{
    if (mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return false;
    // The map's order puts each directory before what it holds.
    for (const auto &[path, n] : t.nodes) {
        const std::string at = root + "/" + path.substr(2);
        if (n.type == 'd') {
            if (mkdir(at.c_str(), n.perm) != 0)
                return false;
            continue;
        }
        if (n.type != 'f')
            continue;
        int fd = open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, n.perm);
        if (fd < 0)
            return false;
        const bool ok = write_all(fd, n.content);
        if (close(fd) != 0 || !ok)
            return false;
    }
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: nandpeel-bench-dump DUMP TREE MIB SEED\n");
        return 2;
    }
    dump_model::physical_form form;
    form.name = "2048+64 at 2 ECC";
    form.tags_ecc = true;
    const size_t record = form.page + form.spare;
    dump_model::logical_options opt;
    opt.chunk_bytes = dump_model::chunk_bytes(form);
    opt.block_pages = form.block_pages;
    opt.blocks = std::stoul(argv[3]) * 1024 * 1024 / (record * form.block_pages);
    opt.checkpoint = false;
    opt.power_cut = false;
    // Files of a megabyte, or smaller where the flash holds few of those.
    const size_t file_bytes = std::min<size_t>(1024 * 1024, std::stoul(argv[3]) * 1024 * 1024 / 64);
    const dump_model::run r =
        dump_model::run_bulk(static_cast<uint32_t>(std::stoul(argv[4])), opt, file_bytes);

    int fd = open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
        fprintf(stderr, "nandpeel-bench-dump: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    bool ok = true;
    for (const dump_model::block &b : r.chip.blocks) {
        std::string bytes;
        for (size_t i = 0; i < form.block_pages; i++)
            bytes += dump_model::encode_page(form, i < b.pages.size() ? b.pages[i] : dump_model::page{},
                                             b.sequence);
        ok = ok && write_all(fd, bytes);
    }
    if (close(fd) != 0 || !ok) {
        fprintf(stderr, "nandpeel-bench-dump: %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    if (!make_tree(argv[2], r.expected)) {
        fprintf(stderr, "nandpeel-bench-dump: %s: %s\n", argv[2], strerror(errno));
        return 1;
    }
    fprintf(stderr, "nandpeel-bench-dump: %zu blocks collected\n", r.collections);
    return 0;
}
