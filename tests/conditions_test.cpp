// The conditions a program may be started in: standard descriptors closed, a
// file-size limit, a reader that went away, a FIFO where a file goes, a user
// without privilege, a kernel or filter without openat2. None of them may
// kill the run, hang it or put data where it does not belong.
#include "common.h"

#include <cerrno>
#include <chrono>
#include <thread>

using namespace testimg;

namespace
{

class Conditions : public Extract
{
};
FOR_BOTH_PROGRAMS(Conditions);

TEST_P(Conditions, ClosedStandardDescriptorsNeverReceiveAFile)
{
    add_file(img, 257, ROOT, "first", 0644, "content of first");
    add_file(img, 258, ROOT, "second", 0644, "content of second");
    add_raw(img, "cut"); // so a message goes to standard error too
    struct closed_case {
        const char *name;
        run_options opt;
    };
    const closed_case cases[] = {
        {"stdin", {.close_stdin = true}},
        {"stdout", {.close_stdout = true}},
        {"stderr", {.close_stderr = true}},
        {"all three", {.close_stdin = true, .close_stdout = true, .close_stderr = true}},
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = extract(c.opt);
        EXPECT_EQ(r.status, 0);
        auto t = tree();
        EXPECT_EQ(t["./first"].content, "content of first");
        EXPECT_EQ(t["./second"].content, "content of second");
        EXPECT_EQ(t.size(), 2U);
        empty_work();
    }
}

TEST_P(Conditions, FileSizeLimitAbandonsOneFileAndTheRunGoesOn)
{
    add_file(img, 257, ROOT, "big", 0644, bytes_of(3 * chunk(), 1));
    add_file(img, 258, ROOT, "later", 0644, "made");
    run_result r = extract({.fsize = chunk(), .default_sigxfsz = true});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    EXPECT_EQ(t["./big"].content, bytes_of(3 * chunk(), 1).substr(0, chunk()));
    EXPECT_EQ(t["./later"].content, "made");
}

TEST_P(Conditions, StandardOutputWhoseReaderWentAway)
{
    add_file(img, 257, ROOT, "f", 0644, "made");
    add_file(img, 258, ROOT, "g", 0600, std::string(2 * chunk() - 5, 'g'));
    add_raw(img, std::string(record(), '\0')); // ends inside g: two messages
    run_result r = extract({.stdout_reader_gone = true});
    EXPECT_EQ(r.status, 0);
    auto t = tree();
    EXPECT_EQ(t["./f"].content, "made");
    EXPECT_EQ(t["./g"].content.size(), 2 * chunk() - 5);
}

TEST_P(Conditions, FifoAtAFilesPathIsLeftAloneWithoutWaiting)
{
    ASSERT_EQ(mkfifo((box.work + "/pipe").c_str(), 0644), 0);
    add_file(img, 257, ROOT, "pipe", 0644, "never written");
    add_file(img, 258, ROOT, "after", 0644, "made");
    run_result r = extract();
    EXPECT_EQ(r.status, 0);
    auto t = tree();
    EXPECT_EQ(t["./pipe"].type, 'o');
    EXPECT_EQ(t["./pipe"].perm, 0644U);
    EXPECT_EQ(t["./after"].content, "made");
}

TEST_P(Conditions, SetIdBitsSurviveTheWriteOfAnUnprivilegedUser)
{
    add_file(img, 257, ROOT, "suid", 04755, "#!/bin/sh\n");
    add_file(img, 258, ROOT, "sgid", 02750, "content");
    add_file(img, 259, ROOT, "empty", 04700, "");
    add_file(img, 260, ROOT, "plain", 0640, "content");
    ASSERT_EQ(chmod(box.work.c_str(), 0777), 0);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    ASSERT_EQ(chmod(box.image.c_str(), 0644), 0);
    const std::string program = program_for_nobody();
    if (const std::string why = why_nobody_cannot_run(program, box.work); !why.empty())
        GTEST_SKIP() << why;
    run_result r = run_program(program, {box.image}, box.work, {.umask = 0, .unprivileged = true});
    EXPECT_EQ(r.status, 0);
    auto t = tree();
    EXPECT_EQ(t["./suid"].perm, 04755U);
    EXPECT_EQ(t["./suid"].content, "#!/bin/sh\n");
    EXPECT_EQ(t["./sgid"].perm, 02750U);
    EXPECT_EQ(t["./empty"].perm, 04700U);
    EXPECT_EQ(t["./plain"].perm, 0640U);
}

TEST_P(Conditions, WithoutOpenat2TheTreeAndItsConfinementAreTheSame)
{
    add_tree(img, random_tree(3, 120, 2 * chunk()));
    add_symlink(img, 5000, ROOT, "out", box.outside);
    add_file(img, 5001, 5000, "escaped", 0644, "no");
    add_symlink(img, 5002, ROOT, "up", "..");
    add_dir(img, 5003, 5002, "escaped");
    run_result plain = extract();
    auto want = tree();
    for (int error : {ENOSYS, EPERM, EINVAL}) {
        SCOPED_TRACE(error);
        empty_work();
        run_result r = extract({.refuse_openat2 = error});
        EXPECT_EQ(r.out, plain.out);
        expect_same_tree(want, tree());
        expect_nothing_escaped();
        EXPECT_TRUE(around().empty());
    }
}

TEST_P(Conditions, InTreeSymbolicLinkPlantedBeforeTheRunIsNotFollowed)
{
    // l -> d leads nowhere outside, so only the refusal of every link keeps
    // what the image puts below a directory named l out of d: l/sub is d/sub
    // to a walk that follows l. The directory made last makes the walk try
    // the path again, as one piece where openat2 is there.
    // The directory l's path is taken: refused, its entry recorded.
    add_objects_below_l(img);
    for (int refuse : {0, ENOSYS}) {
        SCOPED_TRACE(refuse != 0 ? "one component at a time" : "openat2");
        empty_work();
        ASSERT_EQ(mkdir((box.work + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((box.work + "/d/sub").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(box.work + "/d/kept", "kept"));
        ASSERT_EQ(symlink("d", (box.work + "/l").c_str()), 0);
        run_result r = extract({.refuse_openat2 = refuse});
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(names(),
                  (std::vector<std::string>{"./d", "./d/kept", "./d/sub", "./l", "./made", "./plain"}));
        EXPECT_EQ(tree()["./l"].content, "d");
        EXPECT_EQ(tree()["./plain"].nlink, 1U);
        expect_nothing_escaped();
    }
}

TEST_P(Conditions, SymbolicLinksWhoseTargetCannotBeStoredLeaveNothing)
{
    add_header(img, 257,
               {.type = TYPE_SYMLINK, .name = "unterminated", .alias = "x", .alias_unterminated = true});
    add_symlink(img, 258, ROOT, "empty", "");
    add_file(img, 259, ROOT, "after", 0644, "made");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(names(), (std::vector<std::string>{"./after"}));
}

TEST_P(Conditions, ImageThroughASymbolicLink)
{
    add_file(img, 257, ROOT, "f", 0644, "made");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string link = box.root + "/link.img";
    ASSERT_EQ(symlink(box.image.c_str(), link.c_str()), 0);
    run_result r = run_program(GetParam().path, {link}, box.work, {.close_stdin = true});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(read_file(box.work + "/f"), "made");
    unlink(link.c_str());
}

} // namespace
