// The command line, the exit status and the order of messages.
#include "common.h"

using namespace testimg;

// Adds nothing to Extract: TEST_P names a suite after its fixture class, so these tests need a
// type of their own.
class Driver : public Extract
{
};
FOR_BOTH_PROGRAMS(Driver);

TEST_P(Driver, WrongArgumentCountPrintsBannerAndUsage)
{
    // The image is a good one: a program that went on with its first argument despite the wrong
    // count would make ./d, and the check for an empty tree would catch it.
    add_dir(img, 257, ROOT, "d");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::vector<std::vector<std::string>> arg_lists = {
        {}, {box.image, box.image}, {box.image, "x", "y"}};
    for (const auto &args : arg_lists) {
        run_result r = run_program(GetParam().path, args, box.work);
        EXPECT_EQ(r.out, std::string(GetParam().banner) + "Usage: nandpeel image_file_name\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(tree().empty());
    }
}

TEST_P(Driver, ImageThatCannotBeOpened)
{
    // "-h" and "--help" count as relative paths that name nothing in the working directory, so
    // they fail to open as the missing path does.
    for (const char *path : {"/nonexistent/image", "-h", "--help", ""}) {
        run_result r = run_program(GetParam().path, {path}, box.work);
        EXPECT_EQ(r.out, "open image file failed\n") << path;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.status, 1);
    }
    EXPECT_TRUE(tree().empty());
}

TEST_P(Driver, UnreadableImage)
{
    ASSERT_TRUE(write_file(box.image, ""));
    // Mode 0 keeps out an ordinary user but not root, so the program must run without privileges
    // for the open to fail.
    ASSERT_EQ(chmod(box.image.c_str(), 0), 0);
    ASSERT_EQ(chmod(box.work.c_str(), 0777), 0);
    const std::string program = program_for_nobody();
    if (const std::string why = why_nobody_cannot_run(program, box.work); !why.empty())
        GTEST_SKIP() << why;
    run_result r = run_program(program, {box.image}, box.work, {.unprivileged = true});
    EXPECT_EQ(r.out, "open image file failed\n");
    EXPECT_EQ(r.status, 1);
}

TEST_P(Driver, HyphenArgumentIsAPath)
{
    add_dir(img, 257, ROOT, "made");
    ASSERT_TRUE(write_file(box.work + "/-x", img.bytes));
    run_result r = run_program(GetParam().path, {"-x"}, box.work);
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree()["./made"].type, 'd');
}

TEST_P(Driver, MessagesComeInTheOrderOfTheirEvents)
{
    // A file whose data runs into the end of the image: the copy reports the
    // end, then the main loop's next read does too.
    add_dir(img, 257, ROOT, "d");
    // The header promises three chunks and one follows, so the copy meets the end of the image
    // where it wants the second.
    add_file_header(img, 258, 257, "f", 0644, static_cast<uint32_t>(3 * chunk()));
    add_data(img, 258, 1, std::string(chunk(), 'a'));
    run_result r = extract({.merge = true});
    EXPECT_EQ(r.out, "end of image\nend of image\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree()["./d/f"].content, std::string(chunk(), 'a'));

    // The same with the image cut inside the second data record.
    img.bytes += std::string(chunk() / 2, 'b');
    // The half record changes only the first message; the file keeps its one whole chunk and
    // nothing of the cut one.
    r = extract({.merge = true});
    EXPECT_EQ(r.out, "broken image file\nend of image\n");
    EXPECT_EQ(tree()["./d/f"].content, std::string(chunk(), 'a'));
}

TEST_P(Driver, UnwritableWorkingDirectoryStillWalksToTheEnd)
{
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, ROOT, "f", 0644, "abc");
    add_file(img, 259, ROOT, "g", 0644, "abc");
    // Mode 0555 lets an ordinary user enter and list the directory but make nothing in it.
    ASSERT_EQ(chmod(box.work.c_str(), 0555), 0);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string program = program_for_nobody();
    if (const std::string why = why_nobody_cannot_run(program, box.work); !why.empty())
        GTEST_SKIP() << why;
    run_result r = run_program(program, {box.image}, box.work, {.unprivileged = true});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(tree().empty());
}
