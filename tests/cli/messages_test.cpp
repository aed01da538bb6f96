// What the nandpeel program tells a new user, line by line and status by
// status: a geometry given for a dump or given wrongly, input that is no
// YAFFS2 image, a reader of standard output that went away, the wording of
// counts, and the options tar users reach for.
#include "program.h"

#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dump_pages.h"

using namespace testimg;

namespace e2e
{
namespace
{

dumptest::dump small_dump()
{
    dumptest::dump d = dumptest::make_dump(2048, 64, spare_tags_at(2, true));
    dumptest::add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
    dumptest::add_content(d, 301, "127.0.0.1 localhost\n");
    dumptest::add_header(d, 301, {.parent = 300, .name = "hosts", .size = 20});
    return d;
}

// -g names a dump's page and spare size, the rest of its layout found; a dump
// that can only be read once is refused for that, with or without options
// that name it; a device that can be read at offsets is no pipe; a geometry
// that reads across an image maker's records is refused in one line.
TEST_F(Program, AGivenGeometryReadsADumpAndAWrongOneIsToldInOneLine)
{
    const std::string dump_bytes = dumptest::finished(small_dump());
    struct given_case {
        const char *name;
        std::string bytes; // empty: the image is given by its name alone
        std::vector<std::string> args;
        bool piped;
        int status;
        std::vector<std::string> out;
        std::vector<std::string> told;
    };
    // Headers the image maker wrote, each refused (a name and a target
    // without their end, a type that makes nothing), and a file whose
    // header's tags are damaged: still the image maker's records at -g,
    // never a dump's.
    image refused_headers = make_image({2048, 64});
    add_dir(refused_headers, 257, ROOT, "n");
    add_symlink(refused_headers, 258, ROOT, "s", "a");
    add_dir(refused_headers, 259, ROOT, "t");
    add_file(refused_headers, 260, ROOT, "neg", 0644, "abc");
    std::string &rb = refused_headers.bytes;
    rb.replace(10, 256, std::string(256, 'n'));
    rb.replace(2112 + 300, 160, std::string(160, 'a'));
    rb[2 * 2112] = 7;
    rb.replace(3 * 2112 + 292, 4, std::string("\0\0\0\x80", 4));
    rb.replace(3 * 2112 + 2060, 4, std::string("\xff\0\xff\0", 4));
    const std::string pipe_refused = "-: a device dump is read at any offset: give it as a file, not a pipe";
    const given_case cases[] = {
        {"a dump with -g", dump_bytes, {"-l", "-g", "2048+64"}, false, 0, {"./etc", "./etc/hosts"}, {}},
        {"a dump with -g 2k", dump_bytes, {"-l", "-g", "2k"}, false, 0, {"./etc", "./etc/hosts"}, {}},
        {"a dump from a pipe", dump_bytes, {"-l"}, true, 2, {}, {pipe_refused}},
        {"a dump from a pipe with -g", dump_bytes, {"-l", "-g", "2048+64"}, true, 2, {}, {pipe_refused}},
        {"a device read at offsets",
         "",
         {"-l", "--length=1048576", "/dev/zero"},
         false,
         2,
         {},
         {"/dev/zero: no device dump layout fits what the options name"}},
        {"an image maker's refused headers at -g",
         rb,
         {"-l", "-g", "2k"},
         false,
         0,
         {"./" + std::string(256, 'n') + "\tnot extracted: name has no end in its field",
          "./s\tnot extracted: symbolic link target has no end in its field",
          "./t\tnot extracted: type 7 is not extracted"},
         {}},
        {"an image maker's 8k at 2k",
         read_file(real_image("8k")),
         {"-l", "-g", "2k"},
         false,
         2,
         {},
         {"no valid object header at 2048+64; 8192+448 fits"}},
        {"an image maker's 8k at 2k, extracted",
         read_file(real_image("8k")),
         {"-g", "2k"},
         false,
         2,
         {},
         {"no valid object header at 2048+64; 8192+448 fits"}},
        {"an image maker's 8k at 2k, described",
         read_file(real_image("8k")),
         {"--info", "-g", "2k"},
         false,
         2,
         {},
         {"no valid object header at 2048+64; 8192+448 fits"}},
    };
    for (const given_case &c : cases) {
        SCOPED_TRACE(c.name);
        empty_work();
        std::vector<std::string> args = c.args;
        if (!c.bytes.empty()) {
            ASSERT_TRUE(write_file(box.image, c.bytes));
            args.push_back(c.piped ? "-" : box.image);
        }
        const run_result r = c.piped ? run_piped(NANDPEEL, args, box.work, c.bytes, 4096) : run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_EQ(lines(r.out), c.out);
        EXPECT_EQ(messages(r.err), c.told);
        if (c.status == 2) {
            EXPECT_TRUE(tree().empty());
        }
    }
}

// Input that is no YAFFS2 image is told so, with what it looks like where
// its first bytes say; only header-like bytes where no geometry tried reads
// them leave naming one as the advice.
TEST_F(Program, InputThatIsNoYaffsImageIsToldSo)
{
    std::string gzip = std::string("\x1f\x8b\x08\x00", 4) + std::string(40000, '\x5a');
    std::string tar(10240, '\0');
    tar.replace(0, 8, "etc/motd");
    tar.replace(257, 6, std::string("ustar\0", 6));
    std::string ext4(4U << 20, '\0');
    ext4.replace(1080, 2, "\x53\xef");
    std::string noise(1U << 16, '\0');
    uint32_t x = 12345;
    for (char &c : noise) {
        x = x * 1103515245 + 12345;
        c = static_cast<char>(x >> 24);
    }
    // A directory's header where no record of a candidate begins.
    std::string odd(70000, '\0');
    odd.replace(100, 4, std::string("\x03\0\0\0", 4));
    odd.replace(104, 4, std::string("\x01\0\0\0", 4));
    odd.replace(110, 4, std::string("etc\0", 4));
    struct foreign_case {
        const char *name;
        std::string bytes;
        std::string told;
    };
    const foreign_case cases[] = {
        {"gzip", gzip, "no YAFFS2 object header in the image (it looks like gzip-compressed data)"},
        {"tar", tar, "no YAFFS2 object header in the image (it looks like a tar archive)"},
        {"ext4", ext4, "no YAFFS2 object header in the first 3 MiB (it looks like an ext2/3/4 file system)"},
        {"random bytes", noise, "no YAFFS2 object header in the image"},
        {"a header off every candidate's grid", odd,
         "cannot tell the geometry: no object header in the image; name it with -g CHUNK+SPARE"},
    };
    for (const foreign_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        for (const char *mode : {"-x", "-l", "--info"}) {
            SCOPED_TRACE(mode);
            std::vector<std::string> args = {box.image};
            if (std::string(mode) != "-x")
                args.insert(args.begin(), mode);
            const run_result r = run(args);
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(messages(r.err), std::vector<std::string>{c.told});
        }
    }
}

// As tar, which SIGPIPE ends: a reader of standard output that went away
// ends the run there, without a word, in every mode that writes there.
TEST_F(Program, AReaderThatWentAwayEndsTheRunQuietly)
{
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, 257, "f", 0644, std::string(5000, 'f'));
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::vector<std::vector<std::string>> cases = {
        {"-l"},           {"-lv"},   {"-l", "--json"}, {"--info"}, {"--info", "--json"},
        {"--cat", "d/f"}, {"--tar"}, {"--tar=-"},      {"-v"},
    };
    for (std::vector<std::string> args : cases) {
        SCOPED_TRACE(args[0]);
        empty_work();
        args.push_back(box.image);
        const run_result r = run(args, {.stdout_reader_gone = true});
        EXPECT_EQ(r.status, 128 + SIGPIPE);
        EXPECT_EQ(r.err, "");
    }
}

// Counts read as written, and -q leaves out every line that says only that
// all went well.
TEST_F(Program, CountsAndQuietRunsReadAsWritten)
{
    image img = make_image({2048, 64});
    add_file(img, 257, ROOT, "f", 0644, "x");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const run_result info = run({"--info", box.image});
    EXPECT_EQ(info.status, 0);
    EXPECT_NE(info.out.find("\ndeepest path: 1 name, ./f\n"), std::string::npos) << info.out;

    dumptest::dump d = small_dump();
    dumptest::add_content(d, 302, "old");
    dumptest::add_header(d, 302, {.name = "gone", .size = 3});
    dumptest::add_header(d, 302, {.parent = DELETED_ID, .name = "deleted"});
    ASSERT_TRUE(write_file(box.image, dumptest::finished(d)));
    struct quiet_case {
        std::vector<std::string> args;
        std::vector<std::string> told;
    };
    const quiet_case cases[] = {
        {{"--recover=found"}, {"1 deleted file recovered beneath found", "2 objects made, 0 passed over"}},
        {{"-q", "--recover=found"}, {}},
    };
    for (const quiet_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        empty_work();
        std::vector<std::string> args = c.args;
        args.push_back(box.image);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(messages(r.err), c.told);
        EXPECT_EQ(tree().count("./found/302.gone"), 1U);
    }
}

// -C is tar's name for -d; -p gives the modes as they are, the creation mask
// not taken from them, and --no-same-permissions takes it, as by default.
TEST_F(Program, TarsDirectoryAndPermissionOptions)
{
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, 257, "f", 0777, "x");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    struct permission_case {
        std::vector<std::string> args;
        mode_t file, dir;
    };
    const permission_case cases[] = {
        {{}, 0750, 0750},
        {{"-p"}, 0777, 0777},
        {{"--preserve-permissions"}, 0777, 0777},
        {{"-p", "--no-same-permissions"}, 0750, 0750},
    };
    for (const permission_case &c : cases) {
        SCOPED_TRACE(c.args.empty() ? "default" : c.args.back());
        const std::string dest = box.root + "/out";
        remove_tree(dest);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-C", dest, box.image});
        const run_result r = run(args, {.umask = 027});
        EXPECT_EQ(r.status, 0) << r.err;
        const tree_map t = read_tree(dest);
        ASSERT_EQ(t.count("./d/f"), 1U);
        EXPECT_EQ(t.at("./d/f").perm, c.file);
        EXPECT_EQ(t.at("./d").perm, c.dir);
    }
}

// Whether the user nobody may run the program at all: a build tree only its
// owner can enter keeps it out.
bool nobody_runs_the_program()
{
    const pid_t child = fork();
    if (child == 0)
        _exit(setgid(65534) == 0 && setuid(65534) == 0 && access(NANDPEEL.c_str(), X_OK) == 0 ? 0 : 1);
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A destination that takes no new names is the destination's failure, told
// once, with nothing tried: status 2, as tar gives.
TEST_F(Program, ADestinationThatRefusesWritesIsToldOnce)
{
    const bool root = geteuid() == 0;
    if (root && !nobody_runs_the_program())
        GTEST_SKIP() << "runs the program as nobody, who cannot reach it in this build tree";
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, 257, "f", 0644, "x");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
    ASSERT_EQ(chmod(box.image.c_str(), 0644), 0);
    const std::string dest = box.root + "/closed";
    ASSERT_EQ(mkdir(dest.c_str(), 0555), 0);
    const run_result r = run({"-d", dest, box.image}, {.unprivileged = root});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{dest + ": cannot write in the destination: Permission denied"});
    EXPECT_TRUE(read_tree(dest).empty());
}

// A full disk is the destination's failure: each file it refused is told
// as such and not counted as made, status 2.
TEST_F(Program, AFullDiskIsToldAsTheDestinationsFailure)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    image img = make_image({2048, 64});
    add_file(img, 257, ROOT, "a", 0644, std::string(3000, 'a'));
    add_file(img, 258, ROOT, "b", 0644, std::string(2000, 'b'));
    add_file(img, 259, ROOT, "empty", 0644, "");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const run_result r =
        run({"-j1", box.image}, {.preload = NANDPEEL_DISK_FULL, .env = {{"NANDPEEL_DISK_BYTES", "2048"}}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{
                                   "./a: cannot write: No space left on device (2048 of 3000 bytes written)",
                                   "./b: cannot write: No space left on device (0 of 2000 bytes written)",
                                   "1 object made, 0 passed over, 2 files not written",
                               }));
}

// As tar extracts it with six descriptors, standard streams included: the
// image, the destination and one more. The walk's and the threads' held
// directories are given up and each object reached from the destination
// itself, so nothing is passed over, at every -j.
TEST_F(Program, SixDescriptorsMakeTheWholeTree)
{
    image img = make_image({2048, 64});
    uint32_t id = 257;
    for (uint32_t d = 0; d < 6; d++) {
        const uint32_t top = id++;
        add_dir(img, top, ROOT, "d" + std::to_string(d));
        const uint32_t mid = id++;
        add_dir(img, mid, top, "s");
        const uint32_t deep = id++;
        add_dir(img, deep, mid, "t");
        for (uint32_t f = 0; f < 4; f++) {
            add_file(img, id++, deep, "f" + std::to_string(f), 0640, std::string(3000 + f, 'a'));
            add_file(img, id++, top, "g" + std::to_string(f), 0644, "g");
        }
        add_symlink(img, id++, deep, "up", "../..");
        add_hardlink(img, id++, deep, "h", deep + 1);
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const run_result whole = run({"-d", "want", box.image});
    ASSERT_EQ(whole.status, 0) << whole.err;
    const tree_map want = read_tree(box.work + "/want");
    for (const char *jobs : {"-j1", "-j4", "-j16"}) {
        SCOPED_TRACE(jobs);
        const std::string dest = box.work + "/got";
        remove_tree(dest);
        const run_result r = run({jobs, "-d", dest, box.image}, {.nofile = 6});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(messages(r.err), messages(whole.err));
        EXPECT_TRUE(same_tree(want, read_tree(dest)));
    }
}

} // namespace
} // namespace e2e
