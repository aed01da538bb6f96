// Every failure of the nandpeel program is told and counted in its status,
// as GNU tar tells its own: output that could not be written, a geometry
// that finds nothing, headers lost inside a file's content, sizes beyond
// 31 bits, limits of memory and descriptors, and messages that stay in
// proportion to the image.
#include "program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testimg;

namespace e2e
{
namespace
{

// The tree holds three objects, d, d/f and s, and the tests below count on that number. The 5000
// bytes of f need three records of 2048, the last holding 904 bytes.
image small_tree()
{
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, 257, "f", 0644, std::string(5000, 'f'));
    add_symlink(img, 259, ROOT, "s", "d/f");
    return img;
}

TEST_F(Program, AFullStandardOutputIsToldInEveryModeThatWritesThere)
{
    ASSERT_TRUE(write_file(box.image, small_tree().bytes));
    const std::vector<std::vector<std::string>> cases = {
        {"-l", box.image},           {"-l", "-v", box.image}, {"--info", box.image},
        {"--cat", "d/f", box.image}, {"-v", box.image},
    };
    for (const std::vector<std::string> &args : cases) {
        SCOPED_TRACE(args[0] + " " + args[1]);
        empty_work();
        // The shell hands the program /dev/full as its standard output.
        std::vector<std::string> shell = {"-c", "exec \"$0\" \"$@\" >/dev/full", NANDPEEL};
        // With sh -c the first word after the script becomes $0 and the rest become "$@", so
        // NANDPEEL must stand before the arguments. The exec puts the program in the shell's
        // place, and the status checked below is then the program's own.
        shell.insert(shell.end(), args.begin(), args.end());
        run_result r = run_program("/bin/sh", shell, box.work);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find("nandpeel: standard output: No space left on device\n"), std::string::npos)
            << r.err;
        // Extraction with -v still makes the whole tree.
        if (args[0] == "-v") {
            // The three are d, d/f and s. The work directory was emptied at the top of this round,
            // so no entry of an earlier case can make up the number.
            EXPECT_EQ(tree().size(), 3U);
        }
    }
}

TEST_F(Program, AGivenGeometryThatFindsNoHeaderIsAnError)
{
    const image img = small_tree();
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // "-x" only labels the round for extraction, the mode the program takes when none is named. It
    // is never passed on, unlike the other two, which go in front of -g.
    for (const char *mode : {"-x", "-l", "--info"}) {
        SCOPED_TRACE(mode);
        empty_work();
        std::vector<std::string> args = {"-g", "4k", box.image};
        if (std::string(mode) != "-x")
            args.insert(args.begin(), mode);
        run_result r = run(args);
        EXPECT_EQ(r.status, 2);
        // The message names both the geometry that 4k stood for and the one that does fit, so the
        // user can correct the option. Only the end of the error output is compared, which leaves
        // room for other text before it.
        EXPECT_TRUE(r.err.ends_with("nandpeel: no valid object header at 4096+128; 2048+64 fits\n")) << r.err;
        EXPECT_TRUE(tree().empty());
    }
}

TEST_F(Program, AHeaderTakenInAsContentIsToldAndCounted)
{
    // The file claims three records; the second is the next object's header,
    // which the copy takes in as content, as the fixed programs do.
    image img = make_image({2048, 64});
    add_file_header(img, 257, ROOT, "f", 0644, 3 * 2048);
    add_data(img, 257, 1, std::string(2048, 'a'));
    add_dir(img, 258, ROOT, "swallowed");
    add_data(img, 257, 2, std::string(2048, 'c'));
    add_dir(img, 259, ROOT, "after");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string told = "./f: content runs over an object header (id 258)";

    run_result extracted = run({"-g", "2k", box.image});
    EXPECT_EQ(extracted.status, 1);
    EXPECT_EQ(
        messages(extracted.err),
        (std::vector<std::string>{told, "2 objects made, 0 passed over, 1 object header in file content"}));
    EXPECT_EQ(tree().count("./swallowed"), 0U);
    EXPECT_EQ(tree()["./f"].content.size(), 3U * 2048);

    run_result listed = run({"-l", "-g", "2k", box.image});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(listed.out, "./f\n./after\n");
    EXPECT_EQ(messages(listed.err), std::vector<std::string>{told});

    run_result described = run({"--info", "-g", "2k", box.image});
    EXPECT_EQ(described.status, 1);
    EXPECT_NE(described.out.find("\nobject headers in file content: 1\n"), std::string::npos)
        << described.out;

    // A write that fails before the header hands it back to the record
    // loop, where it is a header again: not told as content.
    empty_work();
    run_result limited = run({"-g", "2k", box.image}, {.fsize = 1024});
    EXPECT_EQ(limited.status, 2);
    EXPECT_EQ(messages(limited.err), (std::vector<std::string>{
                                         "./f: cannot write: File too large (1024 of 6144 bytes written)",
                                         "2 objects made, 0 passed over, 1 file not written",
                                     }));
    EXPECT_EQ(tree().count("./swallowed"), 1U);
}

TEST_F(Program, SizesTakeTheirHighWord)
{
    struct size_case {
        const char *name;
        uint32_t low, high;
        std::string content;
        std::vector<std::string> messages;
    };
    const std::string c(100, 'z');
    // A high word with all bits set means that there is none, and the low word is then read as a
    // signed 32-bit number: 0xFFFFFF9C is 2^32 - 100, so -100. Otherwise the two words form one
    // signed 64-bit number: 0x80000000 above 100 gives -2^63 + 100, which is -9223372036854775708.
    const size_case cases[] = {
        // The image maker writes a high word of 0: the low word alone is the size.
        {"high word 0", 100, 0, c, {"2 objects made, 0 passed over"}},
        {"no high word", 100, 0xFFFFFFFF, c, {"2 objects made, 0 passed over"}},
        {"negative without a high word",
         0xFFFFFF9C,
         0xFFFFFFFF,
         "",
         {"./f: size -100 is negative: made empty",
          "2 objects made, 0 passed over, 1 file of negative size"}},
        {"negative with it",
         100,
         0x80000000,
         "",
         {"./f: size -9223372036854775708 is negative: made empty",
          "2 objects made, 0 passed over, 1 file of negative size"}},
    };
    for (const size_case &k : cases) {
        SCOPED_TRACE(k.name);
        empty_work();
        image img = make_image({2048, 64});
        add_header(
            img, 257,
            {.type = TYPE_FILE, .name = "f", .mode = 0100644, .file_size = k.low, .file_size_high = k.high});
        // The record is filled with 'z' to its end although only 100 bytes count, so a size read
        // too large shows up as extra content. In the negative cases the record must still be
        // passed by for "after" to be found.
        add_data(img, 257, 1, std::string(2048, 'z'), 100);
        add_dir(img, 258, ROOT, "after");
        run_result r = extract(img, {"-g", "2k"});
        // The summary alone means success. A second message, the one about the negative size,
        // turns the status into 1.
        EXPECT_EQ(r.status, k.messages.size() == 1 ? 0 : 1);
        EXPECT_EQ(messages(r.err), k.messages);
        EXPECT_EQ(tree()["./f"].content, k.content);
    }
}

// A file of 2^31 + 5 bytes in 64 KiB records: the image is written sparse
// (only each record's tags and a few marked records hold bytes), and so is
// the file extraction makes of it.
TEST_F(Program, AFileOfTwoGibibytesAndMore)
{
    // SIZE is 2147483653. Rounded up to chunks of 65536 that makes 32769 records: 32768 full ones
    // and a last one with 5 bytes of the file.
    constexpr size_t CHUNK = 65536, SPARE = 16, RECORD = CHUNK + SPARE;
    constexpr uint64_t SIZE = (uint64_t{1} << 31) + 5;
    constexpr uint64_t RECORDS = (SIZE + CHUNK - 1) / CHUNK;
    image head = make_image({CHUNK, SPARE});
    // The low word is 0x80000005 and the high word 0. Read as a signed 32-bit number the low word
    // would be negative, so this size is right only if the high word is taken into account.
    add_header(head, 257,
               {.type = TYPE_FILE,
                .name = "big",
                .mode = 0100644,
                .file_size = static_cast<uint32_t>(SIZE),
                .file_size_high = static_cast<uint32_t>(SIZE >> 32)});
    // This second image exists only to get the spare bytes of one data record, which follow its
    // chunk. The same 16 bytes are then written to all 32769 records, the last included, so the
    // length of the extracted file has to come from the header's size.
    image data = make_image({CHUNK, SPARE});
    add_data(data, 257, 1, std::string(CHUNK, '\0'), CHUNK);
    const std::string tags = data.bytes.substr(CHUNK, SPARE);
    int fd = open(box.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, head.bytes.data(), RECORD, 0), static_cast<ssize_t>(RECORD));
    // These are records 0, 16384 and 32768. The last begins at offset 2^31 of the extracted file,
    // the first offset that a signed 32-bit number cannot hold.
    const uint64_t marked[] = {0, RECORDS / 2, RECORDS - 1};
    for (uint64_t i = 0; i < RECORDS; i++) {
        // Record 0 of the image is the header, so data record i lies one further on. Writing the
        // spare bytes of the last record also gives the image its full length, with the unwritten
        // chunks left as holes that read as zeros.
        const off_t at = static_cast<off_t>((i + 1) * RECORD);
        ASSERT_EQ(pwrite(fd, tags.data(), SPARE, at + static_cast<off_t>(CHUNK)),
                  static_cast<ssize_t>(SPARE));
    }
    for (uint64_t i : marked)
        ASSERT_EQ(pwrite(fd, "mark", 4, static_cast<off_t>((i + 1) * RECORD)), 4);
    close(fd);

    run_result r = run({"-g", "65536+16", box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"1 object made, 0 passed over"});
    const std::string big = box.work + "/big";
    struct stat st {
    };
    ASSERT_EQ(lstat(big.c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), SIZE);
    // Linux counts st_blocks in units of 512 bytes, so the limit is 512 KiB for a file of more
    // than 2 GiB.
    EXPECT_LT(st.st_blocks, 1024); // zeros are holes
    int out = open(big.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    for (uint64_t i : marked) {
        char got[6] = {};
        const off_t at = static_cast<off_t>(i * CHUNK);
        // The last record holds just 5 bytes of the file, "mark" and one zero, so a request for 6
        // would come back short. The zeros after the mark show that nothing else reached the
        // content.
        const size_t want = i == RECORDS - 1 ? 5 : 6;
        EXPECT_EQ(pread(out, got, want, at), static_cast<ssize_t>(want));
        EXPECT_EQ(std::string(got, want), std::string("mark\0\0", want)) << i;
    }
    close(out);
    // The size column must show 2^31 + 5 unshortened. The backslashes between the question marks
    // keep a run such as two of them before a hyphen from being read as a trigraph.
    EXPECT_TRUE(run({"-l", "-v", "-g", "65536+16", box.image})
                    .out.find(" 2147483653 ?\?\?\?-?\?-?\? ?\?:?\? ./big") != std::string::npos);
}

TEST_F(Program, ExtractingAgainAsAnUnprivilegedUserReplacesWhatTheFirstRunMade)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs the program as nobody, which needs root";
    if (const std::string why = nobody_cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    image img = small_tree();
    add_file(img, 260, 257, "read-only", 0400, "r");
    add_hardlink(img, 261, ROOT, "h", 258);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
    const std::string dest = box.work + "/dest";
    ASSERT_EQ(mkdir(dest.c_str(), 0777), 0);
    ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        run_result r = run({"-d", dest, box.image}, {.unprivileged = true});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(messages(r.err), std::vector<std::string>{"5 objects made, 0 passed over"});
    }
    EXPECT_EQ(read_tree(dest)["./d/read-only"].content, "r");
    EXPECT_EQ(read_tree(dest)["./h"].nlink, 2U);
}

// A file, a hard link to it, then the file's name written again, by its own
// id or another: the name is made anew, as tar makes it, so the link keeps
// the first content; on threads as in image order, and --cat tells the
// same. The fixed programs rewrite the file in place, through both names.
TEST_F(Program, ANameWrittenAgainIsMadeAnewWhereItsFileHasOtherNames)
{
    for (const uint32_t again : {300U, 303U}) {
        SCOPED_TRACE(again);
        image img = make_image({2048, 64});
        add_file(img, 300, ROOT, "t", 0644, "first");
        add_dir(img, 301, ROOT, "a");
        add_hardlink(img, 302, 301, "h", 300);
        add_file(img, again, ROOT, "t", 0600, "second");
        ASSERT_TRUE(write_file(box.image, img.bytes));
        for (const char *jobs : {"-j1", "--no-progress"}) {
            SCOPED_TRACE(jobs);
            empty_work();
            const run_result r = run({jobs, box.image});
            EXPECT_EQ(r.status, 0) << r.err;
            const tree_map t = tree();
            EXPECT_EQ(t.at("./t").content, "second");
            EXPECT_EQ(t.at("./t").perm, 0600U);
            EXPECT_EQ(t.at("./a/h").content, "first");
            EXPECT_EQ(t.at("./a/h").nlink, 1U);
        }
        EXPECT_EQ(run({"--cat", "a/h", box.image}).out, "first");
        EXPECT_EQ(run({"--cat", "t", box.image}).out, "second");

        empty_work();
        const run_result fixed = run_program(NANDPEEL_2K, {box.image}, box.work);
        EXPECT_EQ(fixed.status, 0);
        EXPECT_EQ(tree().at("./a/h").content, "second");
        EXPECT_EQ(tree().at("./a/h").nlink, 2U);
    }
}

TEST_F(Program, LimitsOfMemoryAndDescriptors)
{
    image img = make_image({2048, 64});
    // The parent changes from file to file among the directories made so far: for i = 2 the files
    // go to d2, d0, d1, d2 and so on. Some names repeat, as f1 goes into d0 at i = 0 and again at
    // i = 1, but each object counts, giving 40 + 40 * 40 = 1640.
    for (uint32_t i = 0; i < 40; i++) {
        add_dir(img, 300 + i, ROOT, "d" + std::to_string(i));
        for (uint32_t j = 0; j < 40; j++)
            add_file(img, 1000 + i * 40 + j, 300 + (i + j) % (i + 1), "f" + std::to_string(j), 0644, "x");
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // Eight descriptors leave the walk room for few directories: it gives
    // up those it holds and goes on, so nothing is passed over.
    run_result few = run({"-d", "out", box.image}, {.nofile = 8});
    EXPECT_EQ(few.status, 0) << few.err;
    EXPECT_EQ(messages(few.err), std::vector<std::string>{"1640 objects made, 0 passed over"});
}

#ifndef NANDPEEL_SANITIZED
// The sanitizers reserve their shadow memory up front, so an address-space
// limit is for the plain builds.
TEST_F(Program, TooLittleMemoryIsToldNeverADump)
{
    image tiny = make_image({2048, 64});
    add_dir(tiny, 257, ROOT, "d");
    ASSERT_TRUE(write_file(box.root + "/tiny.img", tiny.bytes));
    rlim_t floor = 0;
    // The memory a program needs just to start differs between systems, so it is measured: the
    // smallest whole number of MiB in which the tiny image can be extracted. If 64 are not enough,
    // floor stays 0 and the test stops at the assertion.
    for (rlim_t mib = 1; mib <= 64 && floor == 0; mib++) {
        empty_work();
        if (run({"-g", "2k", box.root + "/tiny.img"}, {.address_space = mib << 20}).status == 0)
            floor = mib << 20;
    }
    ASSERT_NE(floor, 0U);
    image img = make_image({2048, 64});
    // The names alone come to more than 2,000,000 bytes, while the limit below leaves 1,048,576
    // above the measured floor. The first 40 directories lie in the root and the others are spread
    // among them. The longest name has 254 bytes, so none goes beyond the usual limit of 255.
    for (uint32_t i = 0; i < 8000; i++)
        add_dir(img, 300 + i, i < 40 ? ROOT : 300 + i % 40, std::string(250, 'n') + std::to_string(i));
    for (const char *mode : {"-x", "-l", "--info"}) {
        SCOPED_TRACE(mode);
        empty_work();
        std::vector<std::string> args = {"-g", "2k"};
        if (std::string(mode) != "-x")
            args.push_back(mode);
        run_result r = extract(img, args, {.address_space = floor + (1U << 20)});
        // Status 2 and a message with the program's name show that it ended by itself and not by a
        // signal. The output is cut to 300 characters to keep a failure readable.
        EXPECT_EQ(r.status, 2) << r.err.substr(0, 300);
        EXPECT_NE(r.err.find("nandpeel: "), std::string::npos);
    }
}
#endif

TEST_F(Program, ObjectsBeneathOnePassedOverAreCountedOnItsLine)
{
    // 2000 directories of 255-byte names below a symbolic link: one line,
    // not one full path of each.
    image img = make_image({2048, 64});
    add_symlink(img, 257, ROOT, "link", "/");
    uint32_t parent = 257;
    // Each directory lies in the one before it, so the paths grow by 256 bytes a step. Written out
    // in full, all 2000 would take about 512 MB of messages.
    for (uint32_t i = 0; i < 2000; i++) {
        add_dir(img, 1000 + i, parent, std::string(254, 'n') + static_cast<char>('a' + i % 26));
        parent = 1000 + i;
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    run_result r = extract(img, {"-g", "2k"});
    EXPECT_EQ(r.status, 1);
    // The bound grows with the image: for about 4.2 MB it allows some 8,400 bytes, enough for one
    // path and the summary but not for a line per object.
    EXPECT_LT(r.err.size(), 2 * img.bytes.size() / 1000);
    const std::vector<std::string> told = messages(r.err);
    ASSERT_EQ(told.size(), 2U);
    // The first directory is named on the line and the 1999 below it are only counted, which
    // agrees with the 2000 passed over in the summary. The one object made is the link itself.
    EXPECT_TRUE(
        told[0].ends_with(": not extracted: path runs through a symbolic link (and 1999 objects beneath it)"))
        << told[0].substr(told[0].size() - 100);
    EXPECT_EQ(told[1], "1 object made, 2000 passed over");
}

// 3000 nested headers of a type that makes nothing, 255-byte names, with a
// directory, a file and a symbolic link passed over beneath them too: one
// line whatever the reason each is passed over for, and neither the
// messages nor the memory grow with the square of the depth, on one thread
// or many.
TEST_F(Program, ADeepChainPassedOverIsOneLineAndSmallOnAnyJobs)
{
    image img = make_image({2048, 64});
    uint32_t parent = ROOT;
    for (uint32_t i = 0; i < 3000; i++) {
        add_header(img, 1000 + i,
                   {.type = 7,
                    .parent_id = parent,
                    .name = std::string(254, 'n') + static_cast<char>('a' + i % 26)});
        parent = 1000 + i;
    }
    add_dir(img, 5000, parent, "dir");
    add_file(img, 5001, 5000, "file", 0644, "x");
    add_symlink(img, 5002, parent, "link", "t");
    add_file(img, 5003, ROOT, "beside", 0644, "made");
    for (const char *jobs : {"-j1", "-j8", ""}) {
        SCOPED_TRACE(*jobs != '\0' ? jobs : "default jobs");
        empty_work();
        std::vector<std::string> args = {"-g", "2k"};
        if (*jobs != '\0')
            args.push_back(jobs);
        const run_result r = extract(img, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_LT(r.err.size(), 4096U);
        const std::vector<std::string> told = messages(r.err);
        ASSERT_EQ(told.size(), 2U) << r.err.substr(0, 300);
        EXPECT_TRUE(
            told[0].ends_with(": not extracted: type 7 is not extracted (and 3002 objects beneath it)"))
            << told[0].substr(told[0].size() - 100);
        EXPECT_EQ(told[1], "1 object made, 3003 passed over");
#ifndef NANDPEEL_SANITIZED
        EXPECT_LT(r.peak_kib, 64 * 1024);
#endif
        EXPECT_EQ(tree().size(), 1U);
    }
}

TEST_F(Program, CatReadsTheImageFromWhereStandardInputStands)
{
    image img = make_image({2048, 64});
    for (uint32_t i = 0; i < 10; i++)
        add_file(img, 300 + i, ROOT, "later" + std::to_string(i), 0644, std::string(3000, 'l'));
    // Standard input positioned after a prefix of other bytes.
    const std::string prefix(1000, 'p');
    ASSERT_TRUE(write_file(box.root + "/prefixed", prefix + img.bytes));
    int in = open((box.root + "/prefixed").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(in, 0);
    // The prefix of 1000 bytes is not a whole number of records, so a program that went back to
    // the start of the file would find every record out of place. The position belongs to the open
    // file and so passes to the child with the descriptor.
    ASSERT_EQ(lseek(in, static_cast<off_t>(prefix.size()), SEEK_SET), static_cast<off_t>(prefix.size()));
    run_result from_stdin = run({"--cat", "later7", "-g", "2k", "-"}, {.stdin_fd = in});
    close(in);
    EXPECT_EQ(from_stdin.status, 0) << from_stdin.err;
    EXPECT_EQ(from_stdin.out, std::string(3000, 'l'));
}

} // namespace
} // namespace e2e

namespace e2e
{
namespace
{

TEST_F(Program, TheListingsMarkIsToldApartFromAnyName)
{
    image img = make_image({2048, 64});
    // This name imitates the mark but has a space where the real one has a tab. The three objects
    // after it each fail for a different reason: a missing parent, an unknown type and a missing
    // link target.
    add_file(img, 257, ROOT, "f (not extracted: forged)", 0644, "x");
    add_dir(img, 258, 999, "orphan");
    add_header(img, 259, {.type = 7, .name = "odd", .mode = 0100644});
    add_hardlink(img, 260, ROOT, "h", 998);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    run_result listed = run({"-l", "-g", "2k", box.image});
    EXPECT_EQ(lines(listed.out), (std::vector<std::string>{
                                     "./f (not extracted: forged)",
                                     "(parent id 999)/orphan\tnot extracted: parent id 999 has no path",
                                     "./odd\tnot extracted: type 7 is not extracted",
                                     "./h\tnot extracted: hard link target id 998 has no path",
                                 }));
    // The long form keeps its columns on every line, "?" for what is not
    // known, the header's own bits for the rest.
    run_result long_form = run({"-l", "-v", "-g", "2k", box.image});
    // The orphan's header has all twelve permission bits set, shown as rwsrwsrwt. The hard link
    // takes its mode from its target, so with no target the whole mode is unknown, whereas type 7
    // lacks only the letter for its type.
    EXPECT_EQ(lines(long_form.out),
              (std::vector<std::string>{
                  "-rw-r--r-- ?/?               1 ?\?\?\?-?\?-?\? ?\?:?\? ./f (not extracted: forged)",
                  "drwsrwsrwt ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? (parent id 999)/orphan\tnot "
                  "extracted: parent id 999 has no path",
                  "?rw-r--r-- ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./odd\tnot extracted: type 7 is "
                  "not extracted",
                  "h????????? ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./h link to ?\tnot extracted: "
                  "hard link target id 998 has no path",
              }));
}

} // namespace
} // namespace e2e
