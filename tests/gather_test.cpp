// nandpeel writes a file's content in gathered writes over the records of a
// block of 1 MiB, each write taking at most 1024 pieces. Wherever a file
// crosses a block or fills more pieces than one write takes, the tree is the
// one the fixed program leaves. How a gathered write ends early (taking part
// of what it is given, failing at a file-size limit) is tested with the
// other copies, in copy_test.cpp.
#include "common.h"

using namespace testimg;

namespace
{

class Gather : public Extract
{
};
FOR_BOTH_PROGRAMS(Gather);

TEST_P(Gather, FilesAcrossBlocks)
{
    // Files that cross one block or several, with empty and
    // headers-as-content records. A block holds fewer records of these
    // geometries than one write takes pieces: the write is split by the
    // refill.
    const std::string pieces = bytes_of(1500 * chunk() + 7, 1);
    const std::string across = bytes_of((5U << 20) + 11, 2);
    add_file(img, 257, ROOT, "pieces", 0644, pieces);
    add_file(img, 258, ROOT, "across", 0600, across);
    add_file_header(img, 259, ROOT, "zeros", 0644, static_cast<uint32_t>(2 * chunk()));
    add_data(img, 259, 1, bytes_of(chunk(), 3));
    add_data(img, 259, 2, "", 0);
    add_data(img, 259, 3, bytes_of(chunk(), 4));
    add_file(img, 260, ROOT, "after", 0644, "made");
    extract_both({}, [&](const run_result &r, bool) {
        EXPECT_EQ(r.status, 0) << r.err;
        auto t = tree();
        EXPECT_EQ(t.size(), 4U);
        EXPECT_TRUE(t["./pieces"].content == pieces);
        EXPECT_TRUE(t["./across"].content == across);
        EXPECT_TRUE(t["./zeros"].content == bytes_of(chunk(), 3) + bytes_of(chunk(), 4));
        EXPECT_EQ(t["./after"].content, "made");
    });
}

// At 512+16 a block of 1 MiB holds 1985 records, more than the 1024 pieces
// one gathered write takes, so a file's write is split inside the block.
class SmallRecords : public testing::Test
{
  protected:
    sandbox box = make_sandbox();
    void TearDown() override { remove_tree(box.root); }
};

TEST_F(SmallRecords, MoreRecordsInOneBlockThanOneWriteTakes)
{
    image img = make_image({512, 16});
    // One record more than one write takes, all in the first block; then a
    // file of 958 records there, all 1985 of the second block and 57 of the
    // third, the last of them a part record.
    const std::string one_more = bytes_of(1025 * 512, 1);
    const std::string longer = bytes_of(3000 * 512 + 7, 2);
    add_file(img, 257, ROOT, "one-more", 0644, one_more);
    add_file(img, 258, ROOT, "longer", 0600, longer);
    add_file(img, 259, ROOT, "after", 0644, "made");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    struct write_case {
        const char *name;
        run_options opt;
    };
    std::vector<write_case> cases{{"whole writes", {}}};
#if !defined(NANDPEEL_SANITIZED)
    // Each write takes half of its first piece: the rest of the pieces are
    // given again, from where it stopped.
    cases.push_back({"short writes", {.preload = NANDPEEL_SHORT_WRITE}});
    // Each write takes half of all it is given, stopping inside a later piece.
    cases.push_back({"half writes", {.preload = NANDPEEL_HALF_GATHER}});
#endif
    for (const write_case &k : cases) {
        SCOPED_TRACE(k.name);
        remove_tree(box.work);
        ASSERT_EQ(mkdir(box.work.c_str(), 0755), 0);
        run_result r =
            run_program(NANDPEEL_CLI, {"-g", "512+16", "--no-progress", box.image}, box.work, k.opt);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nandpeel: 3 objects made, 0 passed over\n");
        auto t = read_tree(box.work);
        EXPECT_EQ(t.size(), 3U);
        EXPECT_TRUE(t["./one-more"].content == one_more) << t["./one-more"].content.size() << " bytes";
        EXPECT_TRUE(t["./longer"].content == longer) << t["./longer"].content.size() << " bytes";
        EXPECT_EQ(t["./longer"].perm, 0600U);
        EXPECT_EQ(t["./after"].content, "made");
    }
}

} // namespace
