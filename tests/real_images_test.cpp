// The two images written by the file system's own image maker come out as the
// tree they were made from, every name, mode, byte and link.
#include "common.h"

#include "tree_description.h"

using namespace testimg;

namespace
{

class RealImage : public Extract
{
};
FOR_BOTH_PROGRAMS(RealImage);

TEST_P(RealImage, ExtractsTheWholeTree)
{
    const std::string image =
        std::string(NANDPEEL_TEST_DATA "/small-") + (chunk() == 8192 ? "8k" : "2k") + ".img";
    // The umask handed to the program also feeds the expected modes below: under 022, a mode
    // listed as 666 is read as octal and must come out as 0644.
    const mode_t mask = 022;
    run_result r = run_program(GetParam().path, {image}, box.work, {.umask = mask});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    std::vector<tree_line> want = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    ASSERT_GT(want.size(), 100U);
    auto got = tree();
    // Together with the lookup of each listed path below, equal counts rule out extra names in the
    // extracted tree, as long as no path is listed twice.
    EXPECT_EQ(got.size(), want.size());
    std::map<std::string, ino_t> group_inode;
    for (const tree_line &w : want) {
        SCOPED_TRACE(w.path);
        auto it = got.find(w.path);
        ASSERT_NE(it, got.end());
        const node &n = it->second;
        if (w.type == "dir") {
            EXPECT_EQ(n.type, 'd');
            EXPECT_EQ(n.perm, 0777 & ~mask);
        } else if (w.type == "file") {
            EXPECT_EQ(n.type, 'f');
            EXPECT_EQ(n.perm, std::stoul(w.mode, nullptr, 8) & ~mask);
            EXPECT_EQ(n.content.size(), std::stoul(w.size));
            EXPECT_EQ(sha256_hex(n.content), w.sha256);
        } else {
            EXPECT_EQ(n.type, 'l');
            EXPECT_EQ(n.content, w.target);
        }
        if (w.link_group != "-") {
            // The first name of a link group records its inode. try_emplace leaves that entry
            // alone for later names, which must then share the inode.
            auto [g, fresh] = group_inode.try_emplace(w.link_group, n.ino);
            EXPECT_EQ(g->second, n.ino);
        } else {
            // A directory's count is compared with itself, so only files and symbolic links are
            // held to one name.
            EXPECT_EQ(n.nlink, n.type == 'd' ? n.nlink : 1U);
        }
    }
}

} // namespace
