// The nandpeel program as a user runs it: help and version, usage and fatal
// errors with their statuses, each mode's main path, a destination made with
// its parents beneath which the whole tree lands, -v, -q and -0, names in the
// locale's character set, an image read from a pipe that delivers it a few
// bytes at a time, and none read from a terminal.
#include "program.h"

#include <cerrno>
#include <clocale>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "capture.h"
#include "run/options.h"

using namespace testimg;

namespace e2e
{
namespace
{

// A tiny tree of every type, with names that need escaping.
image tiny_image(testimg::geometry geo = {2048, 64})
{
    // The records come to 9: five headers, one data record for the 20 bytes of hosts, three for
    // the 5000 bytes of back\slash. The counts that --info is expected to print depend on this, as
    // do the 5 objects the other tests expect from a plain extraction.
    image img = make_image(geo);
    add_header(img, 257, {.name = "etc", .mode = 040755});
    add_file(img, 258, 257, "hosts", 0644, "127.0.0.1 localhost\n");
    add_symlink(img, 259, ROOT, "sh", "busybox");
    // The link lies in directory 257 and points at object 258, so it comes out as ./etc/new\nline
    // and shares the content of ./etc/hosts. The line feed in its name must be escaped in
    // listings, or one path would look like two.
    add_hardlink(img, 260, 257, "new\nline", 258);
    // In 2048-byte chunks the content takes 2048 + 2048 + 904 bytes, so a file of several records
    // with a partly filled last one is covered. Mode 04755 carries the set-user-ID bit, which the
    // long listing shows as rws.
    add_file(img, 261, ROOT, "back\\slash", 04755, std::string(5000, 'x'));
    // Fills the block up with erased records: 9 of 64 are used, which leaves the 55 erased ones
    // --info counts.
    pad_to_block(img);
    return img;
}

TEST_F(Program, HelpAndVersionGoToStdoutWithStatus0)
{
    // The expected texts come from the functions declared in run/options.h, so a change of wording
    // there needs no change here; what is tested is that the program prints them whole, on the
    // right stream and with nothing added.
    const std::string help(usage_text());
    const std::string version(version_text());
    struct info_case {
        std::vector<std::string> args;
        const std::string &out;
    };
    // The last two kinds of case fix the order of evaluation: --help and -V take effect when they
    // are reached, so the bad options after them are not reported and the status stays 0. --he
    // stands for any unambiguous abbreviation of a long option.
    const info_case cases[] = {
        {{"--help"}, help},      {{"-h"}, help},   {{"--version"}, version},
        {{"-V"}, version},       {{"--he"}, help}, {{"-l", "--help", "--bogus"}, help},
        {{"-V", "-x"}, version},
    };
    for (const info_case &c : cases) {
        // The argument count tells the two cases that begin with -V apart in a failure message:
        // "-V 1" and "-V 2".
        SCOPED_TRACE(c.args[0] + " " + std::to_string(c.args.size()));
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST_F(Program, UsageErrorsExitWith2AndMakeNothing)
{
    // A good image, so that a refusal can come from the command line alone. It lies beside
    // box.work, not in it, and so does not show in tree().
    ASSERT_TRUE(write_file(box.image, tiny_image().bytes));
    const std::string &img = box.image;
    struct usage_case {
        std::vector<std::string> args;
        std::string message;
    };
    // Each line breaks one rule. A spare area of 8 is below the least of 16; in "--cat x img img"
    // the x belongs to --cat and the first img is the operand, so the second is the extra one. In
    // {img, "-g"} the option follows the operand and must still be recognized as one.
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
        {{"--cat", "x", img, img}, "extra operand '" + img + "'"},
        {{"-k", "-l", img}, "--keep-old-files cannot be used with --list"},
        {{"-0", img}, "--null needs --list or --verbose"},
        {{"--info", "-0", img}, "--null cannot be used with --info"},
    };
    for (const usage_case &c : cases) {
        // The message names the case, since the first case has no arguments to name it by.
        SCOPED_TRACE(c.message);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // Comparing the whole list also proves that there are exactly two lines: one reason, then
        // the hint at --help. A fatal error, tested below, gives its reason without that hint.
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{c.message, "Try 'nandpeel --help' for more information."}));
        EXPECT_TRUE(tree().empty());
    }
}

TEST_F(Program, FatalErrorsExitWith2)
{
    ASSERT_TRUE(write_file(box.image, tiny_image().bytes));
    // A plain file where a destination directory would have to be. It stands outside box.work, so
    // the check that tree() is empty needs no exception for it.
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
        // Below a file no parent can be made.
        {{"-d", file + "/sub/dir", box.image},
         file + "/sub/dir: cannot make the destination: Not a directory"},
    };
    for (const fatal_case &c : cases) {
        SCOPED_TRACE(c.message);
        run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        // One line, with no hint at --help: the command line was well formed, and the fault lies
        // in what it names.
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
        EXPECT_TRUE(tree().empty());
    }
    // Two cases used this file as a destination or as a parent of one; neither may have replaced
    // or truncated it.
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
         "drwxr-xr-x ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./etc\n"
         "-rw-r--r-- ?/?              20 ?\?\?\?-?\?-?\? ?\?:?\? ./etc/hosts\n"
         "lrwxrwxrwx ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./sh -> busybox\n"
         "hrw-r--r-- ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./etc/new\\nline link to ./etc/hosts\n"
         "-rwsr-xr-x ?/?            5000 ?\?\?\?-?\?-?\? ?\?:?\? ./back\\\\slash\n",
         ""},
        {{"--cat", "etc/hosts", img}, content, ""},
        {{"--cat", "./etc/new\nline", img}, content, ""},
        {{"--info", "-g", "2k", img},
         "geometry: 2048+64 (given with -g)\n"
         "records: 64\n"
         "object headers: 5 (2 files, 1 directory, 1 symbolic link, 1 hard link, 0 other)\n"
         "data records: 4\n"
         "erased records: 55\n"
         "largest object id: 261\n"
         "deepest path: 2 names, ./etc/hosts\n"
         "files cut short: 0\n"
         "object headers in file content: 0\n"
         "files of negative size: 0\n"
         "extended attributes: 0\n"
         "passed over: 0\n"
         "image end: clean\n",
         ""},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        // Clears what an earlier case extracted, since the tree's size is checked after each run.
        // The first case, whose one argument is the image, must leave 5 objects and the others
        // none.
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
    // With the five objects of tiny_image these three links make 8. Objects 301 and 303 have links
    // as parents, so they must be passed over; were the links followed, "escaped" would appear in
    // the destination's parent or in box.outside.
    add_symlink(img, 300, ROOT, "up", "..");
    add_dir(img, 301, 300, "escaped");
    add_symlink(img, 302, ROOT, "out", box.outside);
    add_file(img, 303, 302, "escaped", 0644, "no");
    add_symlink(img, 304, ROOT, "root", "/");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // The reference tree is extracted by the 2k program in its current directory, without -d. What
    // -d does is thus compared with a tree made without it.
    const std::string fixed = box.root + "/fixed";
    ASSERT_EQ(mkdir(fixed.c_str(), 0755), 0);
    run_program(NANDPEEL_2K, {box.image}, fixed);
    const tree_map want = read_tree(fixed);
    // Five objects of tiny_image and three links. Checked first, because an empty reference would
    // match a run that made nothing.
    ASSERT_EQ(want.size(), 8U);

    struct dest_case {
        const char *name;
        std::string dest; // as given
        std::string made; // where the tree must be
    };
    // The order matters: "dest/" counts as existing because the case before it made ./dest, and
    // dest/x//y/ is then made inside that same directory. The doubled and the trailing slash must
    // not change where the tree lands.
    const dest_case cases[] = {
        {"relative, missing", "dest", box.work + "/dest"},
        {"relative with a slash, existing", "dest/", box.work + "/dest"},
        {"absolute, missing", box.root + "/abs", box.root + "/abs"},
        // Missing parents are made, as mkdir -p makes them.
        {"relative, missing parents", "dest/x//y/", box.work + "/dest/x/y"},
        {"absolute, missing parents", box.root + "/new/p/q", box.root + "/new/p/q"},
    };
    for (const dest_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_result r = run({"-d", c.dest, box.image});
        EXPECT_EQ(r.status, 1); // two objects beneath links
        EXPECT_TRUE(same_tree(want, read_tree(c.made)));
        // Beside the destination, nothing.
        tree_map work = tree();
        // Drops ./dest and what lies below it; anything left was made in the working directory
        // although -d named another place. The path streamed on the next line is read only when
        // the check fails, and then the map is not empty.
        std::erase_if(work, [](const auto &e) { return e.first.starts_with("./dest"); });
        EXPECT_TRUE(work.empty()) << work.begin()->first;
        EXPECT_TRUE(read_tree(box.outside).empty());
    }
    // Paths begin with "./", so a search from position 2 finds a slash only in paths of more than
    // one name; those without one are the direct entries of the sandbox's root. This catches
    // strays beside an absolute destination, such as one left by the link up.
    std::vector<std::string> at_root;
    for (const auto &[path, n] : read_tree(box.root))
        if (path.find('/', 2) == std::string::npos)
            at_root.push_back(path);
    // ./abs and ./new come from the two absolute destinations, ./fixed from the reference run; the
    // rest belongs to the sandbox. The order is that of the map, by path.
    EXPECT_EQ(at_root,
              (std::vector<std::string>{"./abs", "./fixed", "./image.img", "./new", "./outside", "./work"}));
}

TEST_F(Program, WhatStandsInTheDestinationIsReplacedAsTarReplacesIt)
{
    // The same entries in each destination before the run: a file that is
    // another name of a file outside, links to the outside, a FIFO, a file
    // with set-user-ID, a directory of its own mode.
    auto plant = [this](const std::string &dir) {
        // ASSERT macros return from the function they stand in, so this lambda must return void,
        // and a failure here ends the planting, not the test.
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        // The image's directory etc meets this one. Mode 0700 differs from what a newly made
        // directory would get, so the check after the run can tell a kept directory from one made
        // again.
        ASSERT_EQ(mkdir((dir + "/etc").c_str(), 0700), 0);
        ASSERT_EQ(mkdir((dir + "/isdir").c_str(), 0755), 0);
        // After this the outside file has two names. Writing into ./f in place would change
        // victim, so the program must take the name away and make a new file.
        ASSERT_EQ(link((box.outside + "/victim").c_str(), (dir + "/f").c_str()), 0);
        ASSERT_TRUE(write_file(dir + "/plain", "plain"));
        ASSERT_TRUE(write_file(dir + "/suid", "old"));
        ASSERT_EQ(chmod((dir + "/suid").c_str(), 04755), 0);
        // The image has a directory p with a file victim in it. If this link were followed, that
        // file would overwrite the one in box.outside.
        ASSERT_EQ(symlink(box.outside.c_str(), (dir + "/p").c_str()), 0);
        ASSERT_EQ(symlink((box.outside + "/victim").c_str(), (dir + "/v").c_str()), 0);
        ASSERT_EQ(mkfifo((dir + "/pipe").c_str(), 0644), 0);
        ASSERT_TRUE(write_file(dir + "/target", "stood there"));
    };
    // The image holds 17 objects, and the counts of both cases add up to that: 13 made and 4
    // passed over, or 3 and 14. With -k the three made are ./etc, ./etc/sub and ./after.
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "etc");
    add_dir(img, 258, 257, "sub");
    add_file(img, 259, ROOT, "f", 0640, "new");
    add_dir(img, 260, ROOT, "p");
    add_file(img, 261, 260, "victim", 0644, "overwritten");
    add_file(img, 262, ROOT, "v", 0644, "written");
    add_file(img, 263, ROOT, "pipe", 0644, "a file now");
    add_file(img, 264, ROOT, "isdir", 0644, "a record");
    // Comes after an object that is refused in both cases, and shows that the run goes on past it.
    add_dir(img, 265, ROOT, "after");
    add_dir(img, 266, ROOT, "plain");
    add_file(img, 267, 266, "below", 0644, "x");
    // Gives object 259 a second name before object 271 takes the path ./f again. The link must
    // still hold "new" at the end, which it could not if ./f were truncated and written again.
    // With -k ./f is the outside file's name, so this link is refused too.
    add_hardlink(img, 268, 257, "link", 259);
    add_symlink(img, 269, ROOT, "plain", "t"); // this run made ./plain: it stays
    add_file(img, 270, ROOT, "suid", 0644, "new");
    add_file(img, 271, ROOT, "f", 0600, "rewritten in place"); // made by this run
    add_header(img, 275, {.type = 7, .name = "target"});       // names ./target, makes nothing
    add_hardlink(img, 274, ROOT, "to-standing", 275);
    // Must be written before plant runs, which links to it. Its content is compared after each
    // case.
    ASSERT_TRUE(write_file(box.outside + "/victim", "precious"));
    struct keep_case {
        const char *name;
        std::vector<std::string> options;
        std::vector<std::string> messages;
    };
    // In the second case a refused directory takes the objects beneath it along in one line, and
    // they count: ./p and ./plain stand for two objects each, the ten other lines for one each, 14
    // in all. Without -k, ./plain is told once, for the symbolic link that meets the directory
    // this run made.
    const keep_case cases[] = {
        {"replaced",
         {},
         {"./isdir: not extracted: a directory stands at this path",
          "./plain: not extracted: something else stands at this path",
          "./target: not extracted: type 7 is not extracted",
          "./to-standing: not extracted: the link's target path holds what this run did not make",
          "13 objects made, 4 passed over"}},
        {"kept with -k",
         {"-k"},
         {"./f: not extracted: something this run did not make stands at this path (kept with -k)",
          "./p: not extracted: something this run did not make stands at this path (kept with -k) (and 1 "
          "object beneath it)",
          "./v: not extracted: something this run did not make stands at this path (kept with -k)",
          "./pipe: not extracted: something this run did not make stands at this path (kept with -k)",
          "./isdir: not extracted: a directory stands at this path",
          "./plain: not extracted: something this run did not make stands at this path (kept with -k) (and 1 "
          "object beneath it)",
          "./etc/link: not extracted: the link's target path holds what this run did not make",
          "./plain: not extracted: something this run did not make stands at this path (kept with -k)",
          "./suid: not extracted: something this run did not make stands at this path (kept with -k)",
          "./f: not extracted: something this run did not make stands at this path (kept with -k)",
          "./target: not extracted: type 7 is not extracted",
          "./to-standing: not extracted: the link's target path holds what this run did not make",
          "3 objects made, 14 passed over"}},
    };
    for (const keep_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dest = box.root + "/dest";
        plant(dest);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-d", dest});
        run_result r = extract(img, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(messages(r.err), c.messages);
        // The outside file keeps its content and its one other name.
        EXPECT_EQ(read_file(box.outside + "/victim"), "precious");
        // The one entry is victim itself: nothing was made in box.outside through the link p.
        EXPECT_EQ(read_tree(box.outside).size(), 1U);
        // Not const, because the checks below use operator[], which may insert.
        tree_map t = read_tree(dest);
        if (c.options.empty()) {
            // Made anew, as ./etc/link names it too, which keeps its content.
            EXPECT_EQ(t["./f"].content, "rewritten in place");
            // One name only: the new file is neither victim's other name nor the one that
            // ./etc/link holds.
            EXPECT_EQ(t["./f"].nlink, 1U);
            EXPECT_EQ(t["./etc/link"].content, "new");
            EXPECT_EQ(t["./p"].type, 'd');
            EXPECT_EQ(t["./p/victim"].content, "overwritten");
            EXPECT_EQ(t["./v"].content, "written");
            EXPECT_EQ(t["./pipe"].type, 'f');
            EXPECT_EQ(t["./plain/below"].content, "x");
            // The old file's set-user-ID bit must not pass to the content from the image, so the
            // mode has to be the header's own 0644.
            EXPECT_EQ(t["./suid"].perm, 0644U);
            EXPECT_EQ(t["./etc"].perm, 0700U); // a directory is kept as it was
            EXPECT_EQ(t["./target"].content, "stood there");
        } else {
            EXPECT_EQ(t["./f"].nlink, 2U); // still the outside file's other name
            EXPECT_EQ(t["./p"].type, 'l');
            EXPECT_EQ(t["./pipe"].type, 'o');
            EXPECT_EQ(t["./suid"].content, "old");
            EXPECT_EQ(t["./suid"].perm, 04755U);
        }
        remove_tree(dest);
    }
}

TEST_F(Program, InTreeSymbolicLinkPlantedInTheDestinationIsNotFollowed)
{
    // l -> d leads nowhere outside, so only the refusal of every link keeps
    // what the image puts below a directory named l out of d: l/sub is d/sub
    // to a walk that follows l. The directory made last makes the walk try
    // the path again, as one piece where openat2 is there.
    image img = make_image({2048, 64});
    add_objects_below_l(img);
    const std::string dest = box.work + "/dest";
    // Runs the same case twice: with openat2 as the system has it, and with the call answered by
    // ENOSYS, as a kernel without it would. Both ways of walking a path must refuse the link and
    // give the same messages.
    for (int refuse : {0, ENOSYS}) {
        SCOPED_TRACE(refuse != 0 ? "one component at a time" : "openat2");
        empty_work();
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d/sub").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dest + "/d/kept", "kept"));
        // The target is relative and stays inside dest, so a check that merely keeps paths within
        // the destination would let it pass.
        ASSERT_EQ(symlink("d", (dest + "/l").c_str()), 0);
        // With -k the link stays, and so every path through it is refused.
        run_result r = extract(img, {"-k", "-d", dest}, {.refuse_openat2 = refuse});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(
            messages(r.err),
            (std::vector<std::string>{
                "./l: not extracted: something this run did not make stands at this path (kept with -k) "
                "(and 6 objects beneath it)",
                "2 objects made, 7 passed over",
            }));
        // The full list of names shows that ./d still holds just what was planted, kept and sub.
        // ./made and ./plain are the 2 objects counted as made.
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
    // Object 259 is the symbolic link sh, so this directory has no real parent and is the second
    // of the two passed over.
    add_dir(img, 301, 259, "beneath a link");
    add_dir(img, 302, ROOT, "tab\there");
    const std::string made = "./etc\n./etc/hosts\n./sh\n./etc/new\\nline\n./back\\\\slash\n./tab\\there\n";
    // The printed paths are the same with and without -d: they start at the destination, not at
    // the working directory.
    for (const char *dest : {"", "dest"}) {
        SCOPED_TRACE(dest);
        empty_work();
        std::vector<std::string> args = {"-v"};
        if (*dest != '\0')
            args.insert(args.end(), {"-d", dest});
        run_result r = extract(img, args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, made);
        // The summary comes last, after the lines for the two objects passed over. Five objects of
        // tiny_image and the directory with a tab in its name make 6.
        EXPECT_EQ(messages(r.err).back(), "6 objects made, 2 passed over");
    }
}

TEST_F(Program, QuietTellsOnlyWhatWentWrong)
{
    image passed_over = tiny_image();
    add_dir(passed_over, 300, 259, "beneath a link");
    image cut = tiny_image();
    // The header promises 6144 bytes, but one data record of 2048 follows: hence "2048 of 6144
    // bytes". The file still counts as made.
    add_file_header(cut, 300, ROOT, "short", 0644, 3 * 2048);
    add_data(cut, 300, 1, std::string(2048, 's'));
    // Three bytes are less than a whole record, which gives the image its damaged end.
    add_raw(cut, "cut");
    const std::string made = "./etc\n./etc/hosts\n./sh\n./etc/new\\nline\n./back\\\\slash\n";
    struct quiet_case {
        const char *name;
        // Some cases bind this to the temporary that tiny_image() returns. It lives as long as the
        // array because the struct is an aggregate initialized with braces; a constructor taking
        // the image by reference would leave it dangling.
        const image &img;
        std::vector<std::string> args;
        int status;
        std::string out;
        std::vector<std::string> messages;
    };
    // The second and third cases show that -q silences the summary but not the paths printed by -v
    // or -l. In the last two the status is 1, and the summary comes back with the reasons.
    const quiet_case cases[] = {
        {"all made", tiny_image(), {"-q"}, 0, "", {}},
        // Standard output is not what -q quiets.
        {"all made, -v", tiny_image(), {"-qv"}, 0, made, {}},
        {"listing", tiny_image(), {"-q", "-l"}, 0, made, {}},
        // Where something went wrong, every line stays, the counts included.
        {"passed over",
         passed_over,
         {"--quiet"},
         1,
         "",
         {"./sh/beneath a link: not extracted: path runs through a symbolic link",
          "5 objects made, 1 passed over"}},
        {"cut short, damaged end",
         cut,
         {"-q"},
         1,
         "",
         {"./short: content cut short: 2048 of 6144 bytes", "the image ends in a cut record",
          "6 objects made, 0 passed over, 1 file cut short, image damaged at its end"}},
    };
    for (const quiet_case &c : cases) {
        SCOPED_TRACE(c.name);
        empty_work();
        run_result r = extract(c.img, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(messages(r.err), c.messages);
    }
    // A fatal error is told.
    run_result missing = run({"-q", box.root + "/missing.img"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_EQ(messages(missing.err),
              std::vector<std::string>{box.root + "/missing.img: cannot open: No such file or directory"});
}

TEST_F(Program, NullEndsEachPrintedPathAndLeavesNamesAsTheyAre)
{
    image img = tiny_image();
    add_dir(img, 300, 259, "a\nb"); // beneath a link: passed over
    using namespace std::string_literals;
    // What would be made, as it is; the rest on standard error, escaped.
    const std::string made = "./etc\0./etc/hosts\0./sh\0./etc/new\nline\0./back\\slash\0"s;
    const std::string told = "./sh/a\\nb: not extracted: path runs through a symbolic link";
    struct null_case {
        std::vector<std::string> args;
        int status;
        std::vector<std::string> messages;
    };
    // The same object is told in all three, but only extraction counts it as a failure: listing
    // ends with 0, extraction with 1 and a summary. The messages escape the line feed although the
    // paths on standard output do not.
    const null_case cases[] = {
        {{"-l", "-0"}, 0, {told}},
        // Paths alone, for other programs to take: no long listing.
        {{"-lv0"}, 0, {told}},
        {{"--null", "-v"}, 1, {told, "5 objects made, 1 passed over"}},
    };
    for (const null_case &c : cases) {
        SCOPED_TRACE(c.args[0]);
        empty_work();
        run_result r = extract(img, c.args);
        EXPECT_EQ(r.status, c.status);
        // The strings are compared by length, embedded NULs included; the s suffix on the literal
        // keeps made from ending at its first NUL.
        EXPECT_EQ(r.out, made);
        EXPECT_EQ(messages(r.err), c.messages);
    }
}

TEST_F(Program, NamesInTheCharacterSetOfTheLocale)
{
    image img = make_image({2048, 64});
    // The names differ in what UTF-8 makes of them: \xc3\xa9 and \xe6\x97\xa5 are printable
    // characters, \xff is not valid at all, and \xc2\x85 is valid but a control character. The
    // last two must therefore be escaped in both locales.
    add_dir(img, 257, ROOT, "utf8-\xc3\xa9");
    add_file(img, 258, 257, "bad-\xff", 0644, "x");
    add_file(img, 259, ROOT, "c1-\xc2\x85", 0644, "x");
    add_symlink(img, 260, ROOT, "\xe6\x97\xa5", "t\xc3\xa9\n");
    add_dir(img, 261, 260, "\xc3\xa9"); // beneath a link: told on stderr
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // In the C locale each byte above 127 becomes a backslash and three octal digits: 0xc3 is
    // \303, 0xa9 is \251.
    const std::string in_c = "./utf8-\\303\\251\n./utf8-\\303\\251/bad-\\377\n./c1-\\302\\205\n"
                             "./\\346\\227\\245\n";
    const std::string in_utf8 =
        "./utf8-\xc3\xa9\n./utf8-\xc3\xa9/bad-\\377\n./c1-\\302\\205\n./\xe6\x97\xa5\n";
    // A link's target is escaped by the same rules as its name: the \n before the last one belongs
    // to the target and is printed as two characters, the last ends the line.
    const std::string link_c =
        "lrwxrwxrwx ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./\\346\\227\\245 -> t\\303\\251\\n\n";
    const std::string link_utf8 =
        "lrwxrwxrwx ?/?               0 ?\?\?\?-?\?-?\? ?\?:?\? ./\xe6\x97\xa5 -> t\xc3\xa9\\n\n";
    const std::string told_c =
        "./\\346\\227\\245/\\303\\251: not extracted: path runs through a symbolic link";
    const std::string told_utf8 = "./\xe6\x97\xa5/\xc3\xa9: not extracted: path runs through a symbolic link";
    struct locale_case {
        const char *name;
        // Program::run puts LC_ALL=C at the front of the list, and LC_ALL overrides the other
        // variables. Cases that test LANG or LC_CTYPE therefore set LC_ALL to the empty string.
        std::vector<std::pair<std::string, std::string>> env;
        bool utf8;
    };
    // An empty variable counts as unset.
    const locale_case cases[] = {
        {"LC_ALL=C", {{"LC_ALL", "C"}, {"LANG", "C.UTF-8"}}, false},
        {"LC_ALL=C.UTF-8", {{"LC_ALL", "C.UTF-8"}}, true},
        {"LANG alone", {{"LC_ALL", ""}, {"LC_CTYPE", ""}, {"LANG", "C.UTF-8"}}, true},
        {"LC_CTYPE over LANG", {{"LC_ALL", ""}, {"LC_CTYPE", "C.UTF-8"}, {"LANG", "C"}}, true},
        {"LC_MESSAGES is not the character set",
         {{"LC_ALL", ""}, {"LC_MESSAGES", "C.UTF-8"}, {"LANG", "C"}},
         false},
        {"no such locale", {{"LC_ALL", "xx_XX.NOSUCH"}}, false},
    };
    // Asks whether the locale exists before relying on it: without it the program would fall back
    // to C and the UTF-8 cases would fail for no fault of its own.
    locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", nullptr);
    if (utf8 == nullptr)
        GTEST_SKIP() << "this machine has no locale C.UTF-8";
    freelocale(utf8);
    for (const locale_case &c : cases) {
        SCOPED_TRACE(c.name);
        run_options opt;
        opt.env = c.env;
        run_result listed = run({"-l", box.image}, opt);
        EXPECT_EQ(listed.status, 0);
        EXPECT_TRUE(listed.out.starts_with(c.utf8 ? in_utf8 : in_c)) << listed.out;
        run_result long_listed = run({"-lv", box.image}, opt);
        // Looks for the link's line alone, since that is the one with a target; the names were
        // compared by the short listing.
        EXPECT_NE(long_listed.out.find(c.utf8 ? link_utf8 : link_c), std::string::npos) << long_listed.out;
        empty_work();
        run_result made = run({"-v", box.image}, opt);
        EXPECT_EQ(made.status, 1);
        EXPECT_EQ(made.out, c.utf8 ? in_utf8 : in_c);
        EXPECT_EQ(messages(made.err),
                  (std::vector<std::string>{c.utf8 ? told_utf8 : told_c, "4 objects made, 1 passed over"}));
    }
}

TEST_F(Program, ImageFromATerminalIsRefused)
{
    SKIP_WITHOUT_PTY();
    pty_capture terminal(80);
    run_options opt;
    opt.stdin_fd = terminal.tty;
    // Standard input is the terminal in each mode that reads an image, so none of them may wait
    // for someone to type one.
    for (const std::vector<std::string> &args : std::vector<std::vector<std::string>>{
             {"-"}, {"-d", "dest", "-"}, {"-l", "-"}, {"-lv", "-"}, {"--info", "-"}, {"--cat", "x", "-"}}) {
        SCOPED_TRACE(args[0]);
        run_result r = run(args, opt);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nandpeel: refusing to read the image from a terminal\n");
        // Holds for "-d dest" too: the refusal must come before the destination is made.
        EXPECT_TRUE(tree().empty());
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
    // Extracted with standard output open, to compare with the runs that have it closed. It is
    // removed again so that the count of the sandbox's entries below stays simple.
    const std::string reference = box.root + "/reference";
    ASSERT_EQ(mkdir(reference.c_str(), 0755), 0);
    run_program(NANDPEEL, {box.image}, reference);
    const tree_map extracted = read_tree(reference);
    remove_tree(reference);
    ASSERT_EQ(extracted.size(), 5U);

    // The run goes on, and its output is told as a failed write at the end.
    const std::string summary = "nandpeel: 5 objects made, 0 passed over\n";
    const std::string failed = "nandpeel: standard output: Bad file descriptor\n";
    struct closed_case {
        std::vector<std::string> args;
        bool extracts;
        int status;
        std::string err;
    };
    // Extraction with -v completes its tree and prints the summary first, then the failed write,
    // which alone makes the status 2. Without -v nothing is written to standard output, so its
    // being closed is no error and the status is 0.
    const closed_case cases[] = {
        {{"-l", box.image}, false, 2, failed},
        {{"-l", "-v", box.image}, false, 2, failed},
        {{"-l", "-"}, false, 2, failed},
        {{"--cat", "etc/hosts", box.image}, false, 2, failed},
        {{"--cat", "etc/hosts", "-"}, false, 2, failed},
        {{"-v", box.image}, true, 2, summary + failed},
        {{"-v", "-"}, true, 2, summary + failed},
        {{box.image}, true, 0, summary}, // extraction alone writes nothing there
    };
    for (const closed_case &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        empty_work();
        // Opened anew for each case so that reading "-" starts at offset 0. O_RDWR matters: on a
        // descriptor open for reading alone a stray write would fail and leave no trace to find.
        int image_fd = open(box.image.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(image_fd, 0);
        // open gives the lowest free descriptor, so with 1 closed the first file the program opens
        // could become its standard output and take in what it prints.
        run_result r = run(c.args, {.close_stdout = true, .stdin_fd = image_fd});
        close(image_fd);
        // Compared with == inside EXPECT_TRUE, so a failure does not print the whole image.
        EXPECT_TRUE(read_file(box.image) == img.bytes);
        if (c.extracts)
            EXPECT_TRUE(same_tree(extracted, tree()));
        else
            EXPECT_TRUE(tree().empty());
        EXPECT_TRUE(read_tree(box.outside).empty());
        // read_tree of the root also goes through work, so the extracted objects are added to the
        // three fixed entries: 3 + 5 after an extraction, 3 after a listing.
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
        // The upper bound of run_piped's occasional larger pieces. 16 keeps them as small as the
        // rest; the bigger images use more, which means fewer pieces and fewer pauses.
        size_t large_piece;
    };
    image built2k = make_image({2048, 64});
    add_tree(built2k, random_tree(21, 50, 3000));
    image built512 = make_image({512, 16});
    add_tree(built512, random_tree(22, 60, 2000));
    image cut = make_image({8192, 448});
    add_tree(cut, random_tree(23, 30, 20000));
    // A record is 8192 + 448 = 8640 bytes. Half the image ends on a record boundary or 4320 bytes
    // past one, so adding 1000 leaves the cut 1000 or 5320 bytes into a record, never on a
    // boundary.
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
        // The two command lines differ in their last argument alone, and both runs get the same
        // bytes, so any difference in the results comes from how they are delivered.
        std::vector<std::string> from_file = c.options, from_pipe = c.options;
        from_file.push_back(box.image);
        from_pipe.push_back("-");
        empty_work();
        run_result want = run(from_file);
        const tree_map want_tree = tree();
        // Without this, two runs that both made nothing would count as equal.
        ASSERT_FALSE(want_tree.empty());
        empty_work();
        run_result got = run_piped(NANDPEEL, from_pipe, box.work, c.bytes, c.large_piece);
        EXPECT_EQ(got.status, want.status);
        // The whole of standard error must agree, including what is told about the cut image, so
        // short reads must not be taken for the image's end.
        EXPECT_EQ(got.err, want.err);
        EXPECT_TRUE(same_tree(want_tree, tree()));

        // Put in front, so that the image stays the last argument. The work directory need not be
        // emptied again, as a listing makes nothing.
        from_file.insert(from_file.begin(), "-l");
        from_pipe.insert(from_pipe.begin(), "-l");
        run_result listed = run_piped(NANDPEEL, from_pipe, box.work, c.bytes, c.large_piece);
        EXPECT_EQ(listed.out, run(from_file).out);
        // Compared with the extraction's status, which suits images where nothing is passed over:
        // for an object beneath a link, listing ends with 0 and extraction with 1.
        EXPECT_EQ(listed.status, want.status);
    }
}

TEST_F(Program, CatFromAPipeIsRefused)
{
    image img = make_image({2048, 64});
    // The file asked for exists and the image is whole, so the pipe is the one thing left to
    // refuse.
    add_file(img, 257, ROOT, "f", 0644, "content");
    add_file(img, 258, ROOT, "g", 0644, "content");
    run_result r = run_piped(NANDPEEL, {"--cat", "f", "-"}, box.work, img.bytes, 16);
    EXPECT_EQ(r.status, 2);
    // The refusal must come before any content is written, or a reader of the output could take a
    // part for the whole file.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"--cat reads the image twice, which a pipe cannot be; save it to a "
                                       "file first"});
}

} // namespace
} // namespace e2e
