// The nandpeel program as a user runs it: help and version, usage and fatal
// errors with their statuses, each mode's main path, a destination made
// beneath which the whole tree lands, -v, and an image read from a pipe that
// delivers it a few bytes at a time.
#include "program.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/options.h"

using namespace testimg;

namespace e2e
{
namespace
{

// A tiny tree of every type, with names that need escaping.
image tiny_image(testimg::geometry geo = {2048, 64})
{
    image img = make_image(geo);
    add_header(img, 257, {.name = "etc", .mode = 040755});
    add_file(img, 258, 257, "hosts", 0644, "127.0.0.1 localhost\n");
    add_symlink(img, 259, ROOT, "sh", "busybox");
    add_hardlink(img, 260, 257, "new\nline", 258);
    add_file(img, 261, ROOT, "back\\slash", 04755, std::string(5000, 'x'));
    pad_to_block(img);
    return img;
}

TEST_F(Program, HelpAndVersionGoToStdoutWithStatus0)
{
    const std::string help(usage_text());
    const std::string version = "nandpeel " NANDPEEL_VERSION "\n";
    struct info_case {
        std::vector<std::string> args;
        const std::string &out;
    };
    const info_case cases[] = {
        {{"--help"}, help},      {{"-h"}, help},   {{"--version"}, version},
        {{"-V"}, version},       {{"--he"}, help}, {{"-l", "--help", "--bogus"}, help},
        {{"-V", "-x"}, version},
    };
    for (const info_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Program, UsageErrorsExitWith2AndMakeNothing)
{
    ASSERT_TRUE(write_file(box.image, tiny_image().bytes));
    const std::string &img = box.image;
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    const usage_case cases[] = {
        {{}, "missing IMAGE operand"},
        {{"-x", img}, "invalid option -- 'x'"},
        {{"--bogus", img}, "unrecognized option '--bogus'"},
        {{"-g", "3k", img}, "invalid geometry '3k': expected 2k, 4k, 8k or CHUNK+SPARE"},
        {{"-g", "2048+8", img}, "invalid geometry '2048+8': the spare area must be 16 to 4096 bytes"},
        {{img, "-g"}, "option requires an argument -- 'g'"},
        {{"-l", "--info", img}, "--list and --info cannot be used together"},
        {{"-d", "made", "-l", img}, "--dest cannot be used with --list"},
        {{"-v", "--cat", "etc/hosts", img}, "--verbose cannot be used with --cat"},
        {{img, img}, "extra operand '" + img + "'"},
    };
    for (const usage_case &c : cases) {
        SCOPED_TRACE(c.message);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{c.message, "Try 'nandpeel --help' for more information."}));
        EXPECT_TRUE(tree().empty());
    }
}

TEST_F(Program, FatalErrorsExitWith2)
{
    ASSERT_TRUE(write_file(box.image, tiny_image().bytes));
    const std::string file = box.root + "/file";
    ASSERT_TRUE(write_file(file, "not a directory"));
    struct fatal_case {
        std::vector<std::string> args;
        std::string message;
    };
    const std::string missing = box.root + "/missing.img";
    const fatal_case cases[] = {
        {{missing}, missing + ": cannot open: No such file or directory"},
        {{"-l", missing}, missing + ": cannot open: No such file or directory"},
        {{"--info", missing}, missing + ": cannot open: No such file or directory"},
        {{"--cat", "etc/hosts", missing}, missing + ": cannot open: No such file or directory"},
        // Opened, but not read: not a question of geometry.
        {{box.outside}, box.outside + ": cannot read: Is a directory"},
        {{"-l", box.outside}, box.outside + ": cannot read: Is a directory"},
        {{"-d", file, box.image}, file + ": cannot open the destination: Not a directory"},
        {{"-d", box.root + "/no/such", box.image},
         box.root + "/no/such: cannot make the destination: No such file or directory"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.message);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
        EXPECT_TRUE(tree().empty());
    }
    EXPECT_EQ(read_file(file), "not a directory");
}

TEST_F(Program, EachModeOnACleanImage)
{
    ASSERT_TRUE(write_file(box.image, tiny_image().bytes));
    const std::string img = box.image;
    const std::string content = "127.0.0.1 localhost\n";
    struct mode_case {
        std::vector<std::string> args;
        std::string out;
        std::string err;
    };
    const mode_case cases[] = {
        {{img}, "", "nandpeel: 5 objects made, 0 passed over\n"},
        {{"-l", img}, "./etc\n./etc/hosts\n./sh\n./etc/new\\nline\n./back\\\\slash\n", ""},
        {{"-l", "-v", img},
         "drwxr-xr-x          0 ./etc\n"
         "-rw-r--r--         20 ./etc/hosts\n"
         "lrwxrwxrwx          0 ./sh -> busybox\n"
         "hrw-r--r--          0 ./etc/new\\nline link to ./etc/hosts\n"
         "-rwsr-xr-x       5000 ./back\\\\slash\n",
         ""},
        {{"--cat", "etc/hosts", img}, content, ""},
        {{"--cat", "./etc/new\nline", img}, content, ""},
        {{"--info", "-g", "2k", img},
         "geometry: 2048+64 (given with -g)\n"
         "records: 64\n"
         "object headers: 5 (2 files, 1 directories, 1 symbolic links, 1 hard links, 0 other)\n"
         "data records: 4\n"
         "erased records: 55\n"
         "largest object id: 261\n"
         "deepest path: 2 names, ./etc/hosts\n"
         "files cut short: 0\n"
         "passed over: 0\n"
         "image end: clean\n",
         ""},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        empty_work();
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        // Only extraction makes anything.
        EXPECT_EQ(tree().size(), c.args.size() == 1 ? 5U : 0U);
    }
}

TEST_F(Program, DestinationIsMadeAndTheTreeLandsBeneathIt)
{
    // Links that lead out of the destination, and objects beneath them.
    image img = tiny_image();
    add_symlink(img, 300, ROOT, "up", "..");
    add_dir(img, 301, 300, "escaped");
    add_symlink(img, 302, ROOT, "out", box.outside);
    add_file(img, 303, 302, "escaped", 0644, "no");
    add_symlink(img, 304, ROOT, "root", "/");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string fixed = box.root + "/fixed";
    ASSERT_EQ(mkdir(fixed.c_str(), 0755), 0);
    run_program(NANDPEEL_2K, {box.image}, fixed);
    const tree_map want = read_tree(fixed);
    ASSERT_EQ(want.size(), 8U);

    struct dest_case {
        const char *name;
        std::string dest; // as given
        std::string made; // where the tree must be
    };
    const dest_case cases[] = {
        {"relative, missing", "dest", box.work + "/dest"},
        {"relative with a slash, existing", "dest/", box.work + "/dest"},
        {"absolute, missing", box.root + "/abs", box.root + "/abs"},
    };
    for (const dest_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run({"-d", c.dest, box.image});
        EXPECT_EQ(r.status, 1); // two objects beneath links
        EXPECT_TRUE(same_tree(want, read_tree(c.made)));
        // Beside the destination, nothing.
        tree_map work = tree();
        std::erase_if(work, [](const auto &e) { return e.first.starts_with("./dest"); });
        EXPECT_TRUE(work.empty()) << work.begin()->first;
        EXPECT_TRUE(read_tree(box.outside).empty());
    }
    std::vector<std::string> at_root;
    for (const auto &[path, n] : read_tree(box.root))
        if (path.find('/', 2) == std::string::npos)
            at_root.push_back(path);
    EXPECT_EQ(at_root, (std::vector<std::string>{"./abs", "./fixed", "./image.img", "./outside", "./work"}));
}

TEST_F(Program, ExistingEntriesAreTreatedAsTheFixedProgramsTreatThem)
{
    // The same entries in both destinations before the runs.
    auto plant = [this](const std::string &dir) {
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/isdir").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dir + "/f", std::string(10000, 'o')));
        ASSERT_EQ(chmod((dir + "/f").c_str(), 0600), 0);
        ASSERT_TRUE(write_file(dir + "/plain", "plain"));
        ASSERT_EQ(symlink(box.outside.c_str(), (dir + "/p").c_str()), 0);
        ASSERT_EQ(symlink((box.outside + "/victim").c_str(), (dir + "/v").c_str()), 0);
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
    };
    ASSERT_TRUE(write_file(box.outside + "/victim", "precious"));
    for (const fixed_program &fixed : fixed_programs()) {
        SCOPED_TRACE(fixed.name);
        image img = make_image(fixed.geo);
        add_dir(img, 257, ROOT, "etc");
        add_dir(img, 258, 257, "sub");
        add_file(img, 259, ROOT, "f", 0755, "new");
        add_dir(img, 260, ROOT, "p");
        add_file(img, 261, 260, "victim", 0644, "overwritten");
        add_file(img, 262, ROOT, "v", 0644, "overwritten");
        add_file(img, 263, ROOT, "pipe", 0644, "never written");
        add_file(img, 264, ROOT, "isdir", 0644, "a record");
        add_dir(img, 265, ROOT, "dropped"); // read as the content of isdir
        add_dir(img, 266, ROOT, "plain");
        add_file(img, 267, 266, "below", 0644, "x");
        add_hardlink(img, 268, 257, "link", 259);
        add_symlink(img, 269, ROOT, "plain", "t");
        ASSERT_TRUE(write_file(box.image, img.bytes));
        const std::string a = box.root + "/a", b = box.root + "/b";
        plant(a);
        plant(b);
        run_program(fixed.path, {box.image}, a);
        run_result r = run({"-d", b, box.image});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(same_tree(read_tree(a), read_tree(b)));
        EXPECT_EQ(read_tree(b)["./f"].content, "new");
        EXPECT_EQ(read_file(box.outside + "/victim"), "precious");
        EXPECT_EQ(read_tree(box.outside).size(), 1U);
        remove_tree(a);
        remove_tree(b);
    }
}

TEST_F(Program, InTreeSymbolicLinkPlantedInTheDestinationIsNotFollowed)
{
    // l -> d leads nowhere outside, so only the refusal of every link keeps
    // what the image puts below a directory named l out of d: l/sub is d/sub
    // to a walk that follows l. The directory made last makes the walk try
    // the path again, as one piece where openat2 is there.
    image img = make_image({2048, 64});
    add_file(img, 257, ROOT, "plain", 0644, "x");
    add_dir(img, 258, ROOT, "l");
    add_dir(img, 259, 258, "sub");
    add_file(img, 260, 258, "f", 0644, "new");
    add_symlink(img, 261, 258, "s", "t");
    add_hardlink(img, 262, 258, "h", 257);
    add_dir(img, 263, ROOT, "made");
    add_file(img, 264, 259, "deeper", 0644, "new");
    add_dir(img, 265, 259, "deeper-dir");
    const std::string dest = box.work + "/dest";
    for (int refuse : {0, ENOSYS}) {
        SCOPED_TRACE(refuse != 0 ? "one component at a time" : "openat2");
        empty_work();
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d/sub").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dest + "/d/kept", "kept"));
        ASSERT_EQ(symlink("d", (dest + "/l").c_str()), 0);
        run_result r = extract(img, {"-d", dest}, {.refuse_openat2 = refuse});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(messages(r.err), (std::vector<std::string>{
                                       "./l: not extracted: File exists",
                                       "./l/sub: not extracted: path runs through a symbolic link",
                                       "./l/f: not extracted: path runs through a symbolic link",
                                       "./l/s: not extracted: path runs through a symbolic link",
                                       "./l/h: not extracted: path runs through a symbolic link",
                                       "./l/sub/deeper: not extracted: path runs through a symbolic link",
                                       "./l/sub/deeper-dir: not extracted: path runs through a symbolic link",
                                       "2 objects made, 7 passed over",
                                   }));
        const tree_map t = read_tree(dest);
        std::vector<std::string> names;
        for (const auto &[path, n] : t)
            names.push_back(path);
        EXPECT_EQ(names,
                  (std::vector<std::string>{"./d", "./d/kept", "./d/sub", "./l", "./made", "./plain"}));
        EXPECT_EQ(read_tree(box.outside).size(), 0U);
    }
}

TEST_F(Program, VerbosePrintsEachCreatedPathAsItIsMade)
{
    image img = tiny_image();
    add_dir(img, 300, ROOT, ".."); // passed over: not printed
    add_dir(img, 301, 259, "beneath a link");
    add_dir(img, 302, ROOT, "tab\there");
    const std::string made = "./etc\n./etc/hosts\n./sh\n./etc/new\\nline\n./back\\\\slash\n./tab\\there\n";
    for (const char *dest : {"", "dest"}) {
        SCOPED_TRACE(dest);
        empty_work();
        std::vector<std::string> args = {"-v"};
        if (*dest != '\0')
            args.insert(args.end(), {"-d", dest});
        run_result r = extract(img, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, made);
        EXPECT_EQ(messages(r.err).back(), "6 objects made, 2 passed over");
    }
}

TEST_F(Program, ClosedStandardOutputPutsTheOutputInNoFile)
{
    // Started with standard output closed, the output goes nowhere: never
    // into the image, a file of the tree or anything else in the sandbox,
    // whichever descriptor the image or a file would otherwise take. An image
    // given as "-" is standard input opened for reading and writing, so that
    // output written to the image's descriptor would show in it.
    const image img = tiny_image();
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string reference = box.root + "/reference";
    ASSERT_EQ(mkdir(reference.c_str(), 0755), 0);
    run_program(NANDPEEL, {box.image}, reference);
    const tree_map extracted = read_tree(reference);
    remove_tree(reference);
    ASSERT_EQ(extracted.size(), 5U);

    // What the runs give today, where nothing refuses to run without a
    // standard output.
    const std::string summary = "nandpeel: 5 objects made, 0 passed over\n";
    struct closed_case {
        std::vector<std::string> args;
        bool extracts;
        int status;      // today
        std::string err; // today
    };
    const closed_case cases[] = {
        {{"-l", box.image}, false, 0, ""},
        {{"-l", "-v", box.image}, false, 0, ""},
        {{"-l", "-"}, false, 0, ""},
        {{"--cat", "etc/hosts", box.image}, false, 0, ""},
        {{"--cat", "etc/hosts", "-"}, false, 0, ""},
        {{"-v", box.image}, true, 0, summary},
        {{"-v", "-"}, true, 0, summary},
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        empty_work();
        int image_fd = open(box.image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(image_fd, 0);
        run_result r = run(c.args, {.close_stdout = true, .stdin_fd = image_fd});
        close(image_fd);
        EXPECT_TRUE(read_file(box.image) == img.bytes);
        if (c.extracts)
            EXPECT_TRUE(same_tree(extracted, tree()));
        else
            EXPECT_TRUE(tree().empty());
        EXPECT_TRUE(read_tree(box.outside).empty());
        EXPECT_EQ(read_tree(box.root).size(), 3U + tree().size()); // the image, outside, work and the tree
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(Program, ImageFromAPipeThatDeliversAFewBytesAtATime)
{
    struct pipe_case {
        const char *name;
        std::string bytes;
        std::vector<std::string> options;
        size_t large_piece;
    };
    image built2k = make_image({2048, 64});
    add_tree(built2k, random_tree(21, 50, 3000));
    image built512 = make_image({512, 16});
    add_tree(built512, random_tree(22, 60, 2000));
    image cut = make_image({8192, 448});
    add_tree(cut, random_tree(23, 30, 20000));
    cut.bytes.resize(cut.bytes.size() / 2 + 1000);
    const pipe_case cases[] = {
        {"built 2048+64", built2k.bytes, {}, 16},
        {"built 512+16", built512.bytes, {}, 16},
        {"built 8192+448, cut inside a record", cut.bytes, {"-g", "8k"}, 2000},
        // Longer than what detection looks at.
        {"small-2k", read_file(real_image("2k")), {}, 8192},
        {"small-8k", read_file(real_image("8k")), {"-g", "8k"}, 8192},
    };
    for (const pipe_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        std::vector<std::string> from_file = c.options, from_pipe = c.options;
        from_file.push_back(box.image);
        from_pipe.push_back("-");
        empty_work();
        run_result want = run(from_file);
        const tree_map want_tree = tree();
        ASSERT_FALSE(want_tree.empty());
        empty_work();
        run_result got = run_piped(NANDPEEL, from_pipe, box.work, c.bytes, c.large_piece);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_TRUE(same_tree(want_tree, tree()));

        from_file.insert(from_file.begin(), "-l");
        from_pipe.insert(from_pipe.begin(), "-l");
        run_result listed = run_piped(NANDPEEL, from_pipe, box.work, c.bytes, c.large_piece);
        EXPECT_EQ(listed.out, run(from_file).out);
        EXPECT_EQ(listed.status, want.status);
    }
}

TEST_F(Program, CatFromAPipeIsRefused)
{
    image img = make_image({2048, 64});
    add_file(img, 257, ROOT, "f", 0644, "content");
    add_file(img, 258, ROOT, "g", 0644, "content");
    run_result r = run_piped(NANDPEEL, {"--cat", "f", "-"}, box.work, img.bytes, 16);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"--cat reads the image twice, which a pipe cannot be; save it to a "
                                       "file first"});
}

} // namespace
} // namespace e2e
