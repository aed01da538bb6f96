// nandpeel writes a file's content in gathered writes over the records of a
// block. Whatever the writes do (take part of what they are given, fail at a
// file-size limit), and wherever a file crosses a block or fills the most
// pieces one write takes, the tree is the one the fixed program leaves.
#include "common.h"

using namespace testimg;

namespace
{

class Gather : public Extract
{
  protected:
    std::map<std::string, node> extract_with(const std::string &program, std::vector<std::string> args,
                                             const run_options &opt)
    {
        empty_work();
        args.push_back(box.image);
        run_result r = run_program(program, args, box.work, opt);
        EXPECT_LE(r.status, 1) << r.err;
        return tree();
    }
    void expect_same_trees(const run_options &opt)
    {
        ASSERT_TRUE(write_file(box.image, img.bytes));
        const std::string geometry = std::to_string(chunk()) + "+" + std::to_string(record() - chunk());
        auto fixed = extract_with(GetParam().path, {}, opt);
        expect_same_tree(fixed, extract_with(NANDPEEL_CLI, {"-g", geometry, "--no-progress"}, opt));
    }
};
FOR_BOTH_PROGRAMS(Gather);

TEST_P(Gather, FilesAcrossBlocksAndBeyondOneWritesPieces)
{
    // More records than one gathered write takes (1024), and files that
    // cross the 4 MiB blocks, with empty and headers-as-content records.
    add_file(img, 257, ROOT, "pieces", 0644, bytes_of(1500 * chunk() + 7, 1));
    add_file(img, 258, ROOT, "across", 0600, bytes_of((5U << 20) + 11, 2));
    add_file_header(img, 259, ROOT, "zeros", 0644, static_cast<uint32_t>(2 * chunk()));
    add_data(img, 259, 1, bytes_of(chunk(), 3));
    add_data(img, 259, 2, "", 0);
    add_data(img, 259, 3, bytes_of(chunk(), 4));
    add_file(img, 260, ROOT, "after", 0644, "made");
    expect_same_trees({});
}

TEST_P(Gather, WritesThatTakePartOfWhatTheyAreGiven)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    add_file(img, 257, ROOT, "big", 0644, bytes_of(40 * chunk() + 3, 5));
    add_file(img, 258, ROOT, "small", 0644, "abc");
    expect_same_trees({.preload = NANDPEEL_SHORT_WRITE});
    EXPECT_EQ(tree()["./big"].content, bytes_of(40 * chunk() + 3, 5));
}

TEST_P(Gather, FailedWriteAbandonsTheFileAtItsRecord)
{
    // The limit falls inside a record of the first file; a header that the
    // file claims as content after that record is handled as a header by
    // the record loop, as after a failed write of one record.
    const size_t limit = 3 * chunk() + 100;
    add_file_header(img, 257, ROOT, "big", 0644, static_cast<uint32_t>(10 * chunk()));
    for (uint32_t i = 0; i < 5; i++)
        add_data(img, 257, i + 1, bytes_of(chunk(), i));
    add_dir(img, 258, ROOT, "inside-the-run");
    for (uint32_t i = 5; i < 10; i++)
        add_data(img, 257, i + 1, bytes_of(chunk(), i));
    add_file(img, 259, ROOT, "later", 0644, "made");
    for (bool default_signal : {false, true}) {
        SCOPED_TRACE(default_signal);
        expect_same_trees({.fsize = limit, .default_sigxfsz = default_signal});
        auto t = tree();
        EXPECT_EQ(t["./big"].content.size(), limit);
        EXPECT_EQ(t["./inside-the-run"].type, 'd');
        EXPECT_EQ(t["./later"].content, "made");
    }
}

} // namespace
