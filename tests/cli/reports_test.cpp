// What extraction passes over is told: each kind of object not made gives its
// line on stderr with its path and why, a cut-short file and a damaged end
// give theirs, the summary line counts them all and the status is 1; --info
// counts the same from the image alone. A clean image gives the summary alone
// and status 0.
#include "program.h"

#include <algorithm>
#include <iterator>

using namespace testimg;

namespace e2e
{
namespace
{

// One image fault and everything the program should say about it. The members after info_line have
// defaults, so a row lists them only when it needs a resource limit, a file already in the
// destination or further options. No row states its exit status: the loop derives it from the
// ending of summary.
struct report_case {
    const char *name;
    // A plain function pointer, so the lambdas in the table cannot capture anything. That is why
    // they spell out sizes such as 3 * 2048 while the expected lines use c and c3.
    void (*add)(image &img);
    std::vector<std::string> lines; // before the summary
    std::string summary;
    // Compared as one whole line of --info's output. It is empty, for instance, where the outcome
    // hangs on the destination, as with -k or a size limit, which --info cannot know from the
    // image.
    std::string info_line; // what --info tells of the image alone; empty: nothing to compare
    // With .fsize at 4096, a file of 6144 bytes gets two chunks written before the third fails,
    // which gives the "4096 of 6144 bytes written" that the last row expects.
    run_options opt = {};
    const char *existing = nullptr; // a file in the destination before the run
    std::vector<std::string> options = {};
};

// Each image starts with directory "keep", id 257, so every count of objects made includes it.
// Rows also lean on it directly: one writes a symbolic link over its name, another hard-links to
// id 257. Changing its name or id breaks those rows.
TEST_F(Program, EachPassedOverObjectIsReportedAndCounted)
{
    // The decimal texts "2048" and "6144", one chunk and three, as the messages print them.
    const std::string c = std::to_string(2048), c3 = std::to_string(3 * 2048);
    const report_case cases[] = {
        {"unusable name",
         [](image &img) { add_dir(img, 300, ROOT, ".."); },
         {"./..: not extracted: name is not one path component"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 unusable name)"},
        {"name without an end",
         [](image &img) { add_header(img, 300, {.name = "u", .name_unterminated = true}); },
         {"./u" + std::string(255, 'n') + ": not extracted: name has no end in its field"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 unusable name)"},
        {"parent without a path",
         [](image &img) { add_dir(img, 300, 999, "x"); },
         {"(parent id 999)/x: not extracted: parent id 999 has no path"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 parent without a path)"},
        {"path through a symbolic link",
         [](image &img) {
             // The link leads to the directory above the destination, so following it would put
             // "d" and "f" outside the tree. The link itself is made and counts with "keep" as the
             // 2 objects made; each object below it gets a line of its own.
             add_symlink(img, 300, ROOT, "up", "..");
             add_dir(img, 301, 300, "d");
             add_file(img, 302, 300, "f", 0644, "x");
         },
         {"./up/d: not extracted: path runs through a symbolic link",
          "./up/f: not extracted: path runs through a symbolic link"},
         "2 objects made, 2 passed over",
         "passed over: 2 (2 unreachable)"},
        {"parent not a directory",
         [](image &img) {
             // Object 300 exists and has a path, but is a regular file, so the link naming it as
             // parent has nowhere to go. The file is still made: 2 made, 1 passed over.
             add_file(img, 300, ROOT, "f", 0644, "x");
             add_symlink(img, 301, 300, "s", "t");
         },
         {"./f/s: not extracted: parent is not a directory"},
         "2 objects made, 1 passed over",
         "passed over: 1 (1 unreachable)"},
        {"parent not made",
         [](image &img) {
             // The link fails because of its own empty target, and the directory below it fails
             // with it. Only the link gets a line, which counts the other in brackets, yet both
             // enter the total of 2. --info files them under different reasons: the link as
             // creation failed, the directory as unreachable.
             add_symlink(img, 300, ROOT, "empty", "");
             add_dir(img, 301, 300, "d");
         },
         {"./empty: not extracted: symbolic link target is empty (and 1 object beneath it)"},
         "1 object made, 2 passed over",
         "passed over: 2 (1 unreachable, 1 creation failed)"},
        // The directory made at ./d is where the later object goes.
        {"parent made after an object below it",
         [](image &img) {
             // Id 300 never becomes a directory, but its path is ./d. "early" comes while nothing
             // stands there and is passed over with its parent. Id 302 then makes ./d, so "late",
             // which also names parent 300, can be made inside it. Made: keep, d and late; passed
             // over: id 300 and early.
             add_header(img, 300, {.type = 7, .name = "d"});
             add_file(img, 301, 300, "early", 0644, "x");
             add_dir(img, 302, ROOT, "d");
             add_file(img, 303, 300, "late", 0644, "x");
         },
         {"./d: not extracted: type 7 is not extracted (and 1 object beneath it)"},
         "3 objects made, 2 passed over",
         ""},
        {"a name this run made, written again",
         [](image &img) { add_symlink(img, 300, ROOT, "keep", "x"); },
         {"./keep: not extracted: something else stands at this path"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 creation failed)"},
        {"a non-directory that stood there, with -k",
         [](image &img) { add_dir(img, 300, ROOT, "taken"); },
         {"./taken: not extracted: something this run did not make stands at this path (kept with -k)"},
         "1 object made, 1 passed over",
         "",
         {},
         "taken",
         {"-k"}},
        {"hard link to a directory",
         [](image &img) { add_hardlink(img, 300, ROOT, "h", 257); },
         {"./h: not extracted: the link's target is a directory"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 creation failed)"},
        {"hard link without target",
         [](image &img) { add_hardlink(img, 300, ROOT, "h", 999); },
         {"./h: not extracted: hard link target id 999 has no path"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 no link target)"},
        {"symbolic link target without NUL",
         [](image &img) {
             add_header(img, 300,
                        {.type = TYPE_SYMLINK, .name = "s", .alias = "x", .alias_unterminated = true});
         },
         {"./s: not extracted: symbolic link target has no end in its field"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 bad link target)"},
        {"type that makes nothing",
         [](image &img) { add_header(img, 300, {.type = 7, .name = "t"}); },
         {"./t: not extracted: type 7 is not extracted"},
         "1 object made, 1 passed over",
         "passed over: 1 (1 type not extracted)"},
        {"cut-short file",
         [](image &img) {
             // The header claims 6144 bytes and only chunk 1 follows, so 2048 are there. A file
             // cut short still counts as made, which is why nothing is passed over here.
             add_file_header(img, 300, ROOT, "f", 0644, 3 * 2048);
             add_data(img, 300, 1, std::string(2048, 'a'));
         },
         {"./f: content cut short: " + c + " of " + c3 + " bytes"},
         "2 objects made, 0 passed over, 1 file cut short",
         "files cut short: 1"},
        {"damaged end",
         [](image &img) { add_raw(img, std::string(100, 'x')); },
         {"the image ends in a cut record"},
         "1 object made, 0 passed over, image damaged at its end",
         "image end: cut record"},
        {"cut-short file at a damaged end",
         [](image &img) {
             // Two faults at once: the file's line must come before the line on the image's end,
             // and the summary must name both.
             add_file_header(img, 300, ROOT, "f", 0644, 3 * 2048);
             add_data(img, 300, 1, std::string(2048, 'a'));
             // 100 bytes are less than the 2112 of a 2048+64 record, so the image cannot end on a
             // record boundary.
             add_raw(img, std::string(100, 'x'));
         },
         {"./f: content cut short: " + c + " of " + c3 + " bytes", "the image ends in a cut record"},
         "2 objects made, 0 passed over, 1 file cut short, image damaged at its end",
         "image end: cut record"},
        {"write refused",
         [](image &img) { add_file(img, 300, ROOT, "big", 0644, std::string(3 * 2048, 'b')); },
         {"./big: cannot write: File too large (" + std::to_string(2 * 2048) + " of " + c3 +
          " bytes written)"},
         "1 object made, 0 passed over, 1 file not written",
         "",
         {.fsize = 2 * 2048}},
    };
    // Each row runs on an emptied destination, first to extract, then, if it has an info_line,
    // through --info on the same image.
    for (const report_case &k : cases) {
        SCOPED_TRACE(k.name);
        empty_work();
        // Has to follow empty_work(), which would otherwise remove the file before the program
        // meets it.
        if (k.existing != nullptr) {
            ASSERT_TRUE(write_file(box.work + "/" + k.existing, "kept"));
        }
        image img = make_image({2048, 64});
        add_dir(img, 257, ROOT, "keep");
        k.add(img);
        std::vector<std::string> args = k.options;
        // The geometry is named so that the expected messages come from extraction alone and not
        // from recognising such small, damaged images.
        args.insert(args.end(), {"-g", "2k"});
        run_result r = extract(img, args, k.opt);
        // A file the destination refused is the destination's failure.
        EXPECT_EQ(r.status, k.summary.ends_with(" not written") ? 2 : 1);
        EXPECT_EQ(r.out, "");
        // The summary must be the last message. Comparing whole vectors also fails on a line too
        // many or in another order.
        std::vector<std::string> expected = k.lines;
        expected.push_back(k.summary);
        EXPECT_EQ(messages(r.err), expected);
        // The expected messages are written without the program's name, so its prefix is checked
        // here, at the very start of stderr.
        EXPECT_EQ(r.err.find("nandpeel: "), 0U);
        if (!k.info_line.empty()) {
            empty_work();
            run_result info = run({"--info", "-g", "2k", box.image});
            // Objects passed over and files cut short leave --info's status at 0; only a damaged
            // image end raises it to 1.
            EXPECT_EQ(info.status, k.info_line.starts_with("image end") ? 1 : 0);
            // The newlines on both sides make this a match of a full line, so "files cut short: 1"
            // is not found inside "files cut short: 12".
            EXPECT_NE(info.out.find("\n" + k.info_line + "\n"), std::string::npos) << info.out;
        }
    }
}

// File "f" always has exactly one chunk of content in the image, so stdout is the same in every
// row. What varies is whether the header claims more, whether a cut record follows and whether
// another file is short, and with these the messages and the status.
TEST_F(Program, CatTellsWhatCutsItsOutputShort)
{
    const std::string part(2048, 'a');
    const std::string cut_short = "./f: content cut short: 2048 of 6144 bytes";
    const std::string damaged = "the image ends in a cut record";
    // The messages are listed in the order --cat gives them, the damaged end before the short
    // file. Extraction tells the same two the other way round.
    struct cat_case {
        const char *name;
        bool whole; // the file's content is all there
        bool cut;   // a cut record ends the image
        std::vector<std::string> messages;
        bool other_cut_short = false; // another file, after it, is cut short
    };
    const cat_case cases[] = {
        {"file cut short", false, false, {cut_short}},
        {"file cut short by a damaged end", false, true, {damaged, cut_short}},
        {"whole file, damaged end", true, true, {damaged}},
        {"whole file", true, false, {}},
        // What befalls another file is not this output's concern.
        {"whole file, another cut short", true, false, {}, true},
    };
    for (const cat_case &k : cases) {
        SCOPED_TRACE(k.name);
        image img = make_image({2048, 64});
        add_dir(img, 257, ROOT, "d");
        // Claiming 2048 makes the single chunk below the whole file; claiming 6144 leaves two
        // chunks absent, hence "2048 of 6144 bytes".
        add_file_header(img, 258, ROOT, "f", 0644, k.whole ? 2048 : 3 * 2048);
        add_data(img, 258, 1, part);
        // "g" is short in the same way, but --cat was asked for "f": the row expects no message
        // and status 0.
        if (k.other_cut_short) {
            add_file_header(img, 259, 257, "g", 0644, 3 * 2048);
            add_data(img, 259, 1, std::string(2048, 'g'));
        }
        // Three bytes cannot fill a 2112-byte record, so the image ends inside one.
        if (k.cut)
            add_raw(img, "cut");
        ASSERT_TRUE(write_file(box.image, img.bytes));
        run_result r = run({"--cat", "f", "-g", "2k", box.image});
        EXPECT_EQ(r.out, part);
        EXPECT_EQ(messages(r.err), k.messages);
        // Status 1 goes with any message at all, even when the file itself came out whole and only
        // the image's end is damaged.
        EXPECT_EQ(r.status, k.messages.empty() ? 0 : 1);
    }
}

// A read that fails is a damaged image in every mode, never the image's end:
// what came before it is made or shown, the failure is told, the status is 1.
TEST_F(Program, ReadErrorWithAGivenGeometryIsToldInEveryMode)
{
    // The first three records are d's header, f's header and f's content, so a source readable
    // that far gives ./d and ./d/f whole: 2 headers and 1 data record. "beyond" and "g" lie after
    // that point and must not show up in any output.
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");
    add_file(img, 258, 257, "f", 0644, "content");
    add_dir(img, 259, ROOT, "beyond");
    add_file(img, 260, ROOT, "g", 0644, "beyond");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    struct source {
        const char *name;
        std::string image;
        std::string error;
        // Picks between the two sets of expectations in the modes table: what is told after three
        // good records, or after none.
        bool three_records; // the first three records are read
        run_options opt;
    };
    // Reading a directory fails with EISDIR at the first read, so no record is seen and nothing is
    // made.
    const source sources[] = {
        {"a directory", box.outside, "Is a directory", false, {}},
    };
    for (const source &src : sources) {
#if defined(NANDPEEL_SANITIZED)
        if (!src.opt.preload.empty())
            continue; // the sanitizers' runtime must be the first library loaded
#endif
        const std::string failed = "reading the image failed: " + src.error;
        const bool seen = src.three_records;
        // One way of running the program on the source, with its exact stdout, its messages and
        // the number of objects left in the destination, which is 0 for the modes that only show.
        struct mode_case {
            std::vector<std::string> args;
            std::string out;
            std::vector<std::string> messages;
            size_t made;
        };
        // The modes tell the failure differently. Extraction adds its summary, --info stays silent
        // on stderr and ends its report with "image end: read error", and --cat adds that the path
        // was not found when the failure came before the file.
        const mode_case modes[] = {
            {{"-g", "2k"},
             "",
             {failed,
              std::string(seen ? "2" : "0") + " objects made, 0 passed over, image damaged at its end"},
             seen ? 2U : 0U},
            {{"-l", "-g", "2k"}, seen ? "./d\n./d/f\n" : "", {failed}, 0},
            {{"--info", "-g", "2k"},
             seen ? "geometry: 2048+64 (given with -g)\n"
                    "records: 3\n"
                    "object headers: 2 (1 file, 1 directory, 0 symbolic links, 0 hard links, 0 other)\n"
                    "data records: 1\n"
                    "erased records: 0\n"
                    "largest object id: 258\n"
                    "deepest path: 2 names, ./d/f\n"
                    "files cut short: 0\n"
                    "object headers in file content: 0\n"
                    "files of negative size: 0\n"
                    "extended attributes: 0\n"
                    "passed over: 0\n"
                    "image end: read error\n"
                  : "geometry: 2048+64 (given with -g)\n"
                    "records: 0\n"
                    "object headers: 0 (0 files, 0 directories, 0 symbolic links, 0 hard links, 0 other)\n"
                    "data records: 0\n"
                    "erased records: 0\n"
                    "largest object id: 0\n"
                    "deepest path: none\n"
                    "files cut short: 0\n"
                    "object headers in file content: 0\n"
                    "files of negative size: 0\n"
                    "extended attributes: 0\n"
                    "passed over: 0\n"
                    "image end: read error\n",
             {},
             0},
            {{"--cat", "d/f", "-g", "2k"},
             seen ? "content" : "",
             seen ? std::vector<std::string>{failed}
                  : std::vector<std::string>{failed, "./d/f: no regular file at this path in the image"},
             0},
        };
        for (const mode_case &m : modes) {
            SCOPED_TRACE(std::string(src.name) + ", " + m.args[0]);
            empty_work();
            std::vector<std::string> args = m.args;
            args.push_back(src.image);
            run_result r = run(args, src.opt);
            // The status is 1 in each mode, even where nothing at all could be read.
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, m.out);
            EXPECT_EQ(messages(r.err), m.messages);
            EXPECT_EQ(tree().size(), m.made);
        }
    }
}

// A stretch of an image file that cannot be read is passed over in every
// mode, the records after it read on: it is told with its bytes, as are the
// objects it touches (a file it cuts short, what lies beneath a header it
// held), the status is 1, and the default jobs tell and make what -j 1 does.
TEST_F(Program, AStretchThatCannotBeReadIsPassedOverInEveryMode)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    // A record takes 2048 + 64 = 2112 bytes, so record n starts at n * 2112 and the 12 records end
    // at byte 25343. The offsets, byte ranges and counts in the cases below follow from this
    // layout; adding or moving an object here shifts them all.
    image img = make_image({2048, 64});
    add_dir(img, 257, ROOT, "d");                                      // record 0
    add_file(img, 258, 257, "f", 0644, "content");                     // 1, 2
    add_dir(img, 259, ROOT, "beyond");                                 // 3
    add_file(img, 260, ROOT, "g", 0644, "beyond");                     // 4, 5
    add_file(img, 261, 259, "h", 0644, "beneath");                     // 6, 7
    add_file(img, 262, ROOT, "big", 0644, std::string(3 * 2048, 'b')); // 8 to 11
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // Record 10 holds the second of big's three chunks. The third, in record 11, is read and
    // counted as a data record, but the file ends at the gap with 2048 bytes and is not continued
    // behind a hole.
    const std::string cut = "./big: content cut short: 2048 of 6144 bytes: the image cannot be read there";
    // With record 3 gone, id 259 has no name, so the path can only show the number that h's header
    // gives as its parent.
    const std::string orphan = "(parent id 259)/h: not extracted: parent id 259 has no path";
    // One unreadable stretch and what each mode makes of it. The program passes over whole
    // records, so the range told can be wider than the stretch: ten bytes at offset 21220 lose all
    // of record 10, bytes 21120 to 23231.
    struct stretch_case {
        const char *name;
        uint64_t from;
        // Kept as text because it is handed on unchanged in an environment variable.
        const char *length;                     // nullptr: to the image's end
        std::string told;                       // the stretch's message
        std::vector<std::string> before, after; // extraction's messages before and after it
        // In the order of the image, with a tab before the reason on lines for objects that are
        // not made. The extraction check reuses these lines to work out which paths must exist.
        std::vector<std::string> listed;        // -l's lines
        std::string summary;
        std::string info; // --info's lines from "records:" to "deepest path:"
        // The values of --info's last lines, as text. cut_short also decides how much of big is
        // expected: 2048 bytes when it is "1", otherwise 6144.
        std::string cut_short, passed, unreadable;
    };
    // In the first case the stretch runs from 6336 to 25343, 19008 bytes or 9 records of 2112.
    // Only records 0 to 2 are left, yet the image end is still "clean", since the loss is told as
    // an unreadable range.
    const stretch_case cases[] = {
        {"the fourth record to the end",
         3 * 2112,
         nullptr,
         "bytes 6336 to 25343 of the image cannot be read (Input/output error): 9 records passed over",
         {},
         {},
         {"./d", "./d/f"},
         "2 objects made, 0 passed over, 19008 bytes of the image unreadable",
         "records: 3\nobject headers: 2 (1 file, 1 directory, 0 symbolic links, 0 hard links, 0 other)\n"
         "data records: 1\nerased records: 0\nlargest object id: 258\ndeepest path: 2 names, ./d/f\n",
         "0",
         "0",
         "19008 bytes in 1 range"},
        {"a directory's header",
         3 * 2112,
         "2112",
         "bytes 6336 to 8447 of the image cannot be read (Input/output error): 1 record passed over",
         {},
         {orphan},
         {"./d", "./d/f", "./g", "(parent id 259)/h\tnot extracted: parent id 259 has no path", "./big"},
         "4 objects made, 1 passed over, 2112 bytes of the image unreadable",
         "records: 11\nobject headers: 5 (4 files, 1 directory, 0 symbolic links, 0 hard links, 0 other)\n"
         "data records: 6\nerased records: 0\nlargest object id: 262\ndeepest path: 2 names, ./d/f\n",
         "0",
         "1 (1 parent without a path)",
         "2112 bytes in 1 range"},
        {"ten bytes inside a file's content",
         10 * 2112 + 100,
         "10",
         "bytes 21120 to 23231 of the image cannot be read (Input/output error): 1 record passed over",
         {cut},
         {},
         {"./d", "./d/f", "./beyond", "./g", "./beyond/h", "./big"},
         "6 objects made, 0 passed over, 1 file cut short, 2112 bytes of the image unreadable",
         "records: 11\nobject headers: 6 (4 files, 2 directories, 0 symbolic links, 0 hard links, 0 other)\n"
         "data records: 5\nerased records: 0\nlargest object id: 262\ndeepest path: 2 names, ./d/f\n",
         "1",
         "0",
         "2112 bytes in 1 range"},
    };
    // A device may fail a read that reaches the stretch whole, or give the
    // bytes before it: the records before it are read either way.
    for (const stretch_case &k : cases) {
        for (const bool whole : {false, true}) {
            SCOPED_TRACE(std::string(k.name) + (whole ? ", reads failed whole" : ""));
            // The preloaded library makes the reads fail, driven by these variables: the limit is
            // the byte offset at which the failing stretch begins.
            run_options opt{.preload = NANDPEEL_FAIL_READ,
                            .env = {{"NANDPEEL_READ_LIMIT", std::to_string(k.from)}}};
            // Leaving the length unset makes the stretch run to the end of the image.
            if (k.length != nullptr)
                opt.env.push_back({"NANDPEEL_READ_FAIL_LENGTH", k.length});
            if (whole)
                opt.env.push_back({"NANDPEEL_READ_FAIL_WHOLE", "1"});
            // The stretch's own line stands between the messages that come before it and those
            // that come after, and this order is checked exactly.
            std::vector<std::string> told = k.before;
            told.push_back(k.told);
            told.insert(told.end(), k.after.begin(), k.after.end());
            // Both runs are held to the same expectations, so the order of the messages may not
            // depend on how many jobs run.
            for (const char *jobs : {"-j1", "-j4"}) {
                SCOPED_TRACE(jobs);
                empty_work();
                run_result r = run({jobs, "-g", "2k", box.image}, opt);
                EXPECT_EQ(r.status, 1);
                // A copy, so that told stays without the summary for the next number of jobs.
                std::vector<std::string> want = told;
                want.push_back(k.summary);
                EXPECT_EQ(messages(r.err), want);
                std::vector<std::string> made;
                for (const auto &[path, n] : tree())
                    made.push_back(path);
                std::vector<std::string> listed;
                // Lines with a tab describe objects that were not made, such as h without its
                // parent, and so have no path in the tree.
                std::copy_if(k.listed.begin(), k.listed.end(), std::back_inserter(listed),
                             [](const std::string &line) { return line.find('\t') == std::string::npos; });
                // The listing is in image order while tree() gives its paths sorted, so the
                // listing is sorted before the two are compared.
                std::sort(listed.begin(), listed.end());
                EXPECT_EQ(made, listed);
                // In the first case big's header lies in the stretch and the file does not exist,
                // so there is no content to compare.
                if (tree().count("./big") != 0) {
                    EXPECT_EQ(tree().at("./big").content, std::string(k.cut_short == "1" ? 2048 : 6144, 'b'));
                }
            }
            empty_work();
            run_result l = run({"-l", "-g", "2k", box.image}, opt);
            EXPECT_EQ(l.status, 1);
            // Compared unsorted: -l must keep the order of the image and include the lines for
            // objects not made.
            EXPECT_EQ(lines(l.out), k.listed);
            // A listing shows what it passes over in its lines.
            std::vector<std::string> listing_told = k.before;
            listing_told.push_back(k.told);
            // k.after is left out because its one message, about h, already stands in the listing
            // on stdout. A cut-short file is listed like any other, so its message is still
            // expected on stderr.
            EXPECT_EQ(messages(l.err), listing_told);
            run_result info = run({"--info", "-g", "2k", box.image}, opt);
            EXPECT_EQ(info.status, 1);
            // --info tells the stretch in its report on stdout, on the "unreadable:" line, and
            // nothing on stderr.
            EXPECT_EQ(info.err, "");
            run_result json = run({"--info", "--json", "-g", "2k", box.image}, opt);
            EXPECT_EQ(json.status, 1);
            // The text up to the first space of "19008 bytes in 1 range" is the bare number the
            // JSON field holds. The closing brace in the pattern pins these fields to the end of
            // the object.
            EXPECT_NE(
                json.out.find(",\"unreadable_bytes\":" + k.unreadable.substr(0, k.unreadable.find(' ')) +
                              ",\"unreadable_ranges\":1,\"image_end\":\"clean\"}"),
                std::string::npos)
                << json.out;
            // One search for the joined text, so the lines must follow each other without a gap
            // from "records:" to the image end.
            EXPECT_NE(info.out.find(k.info + "files cut short: " + k.cut_short +
                                    "\nobject headers in file content: 0\nfiles of negative size: 0\n"
                                    "extended attributes: 0\npassed over: " +
                                    k.passed + "\nunreadable: " + k.unreadable +
                                    ", passed over\nimage end: clean\n"),
                      std::string::npos)
                << info.out;
            // A file after the stretch is read past it, one before it is not
            // held up by it.
            for (const char *path : {"d/f", "big"}) {
                run_result c = run({"--cat", path, "-g", "2k", box.image}, opt);
                // --cat can only find a file whose header was read. In the first case big's header
                // is lost, so its output is not compared and only the status counts.
                const bool found =
                    std::find(k.listed.begin(), k.listed.end(), std::string("./") + path) != k.listed.end();
                // Even d/f, complete before the stretch, gives status 1: the damage belongs to the
                // image, not only to the file asked for.
                EXPECT_EQ(c.status, 1);
                if (found) {
                    EXPECT_EQ(c.out, path[0] == 'd' ? "content"
                                                    : std::string(k.cut_short == "1" ? 2048 : 6144, 'b'));
                }
            }
        }
    }
}

// The counterpart to the tests above: with nothing wrong, the program must not print a line too
// many or raise its status.
TEST_F(Program, CleanImageGivesTheSummaryAloneAndStatus0)
{
    // No -g is passed, so the geometry is found from the records, and doing so must not leave a
    // message either.
    image img = make_image({8192, 448});
    add_tree(img, random_tree(40, 100, 20000));
    run_result r = extract(img);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    // The whole of stderr is compared, prefix and newline included, so an extra line or an added
    // "cut short" or "damaged" clause fails the test. The 100 is the number of entries asked of
    // random_tree.
    EXPECT_EQ(r.err, "nandpeel: 100 objects made, 0 passed over\n");
}

} // namespace
} // namespace e2e
