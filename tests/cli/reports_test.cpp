// What extraction passes over is told: each kind of object not made gives its
// line on stderr with its path and why, a cut-short file and a damaged end
// give theirs, the summary line counts them all and the status is 1; --info
// counts the same from the image alone. A clean image gives the summary alone
// and status 0.
#include "program.h"

using namespace testimg;

namespace e2e
{
namespace
{

struct report_case {
    const char *name;
    void (*add)(image &img);
    std::vector<std::string> lines; // before the summary
    std::string summary;
    std::string info_line; // what --info tells of the image alone; empty: nothing to compare
    run_options opt = {};
    const char *existing = nullptr; // a file in the destination before the run
    std::vector<std::string> options = {};
};

TEST_F(Program, EachPassedOverObjectIsReportedAndCounted)
{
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
             add_file(img, 300, ROOT, "f", 0644, "x");
             add_symlink(img, 301, 300, "s", "t");
         },
         {"./f/s: not extracted: parent is not a directory"},
         "2 objects made, 1 passed over",
         "passed over: 1 (1 unreachable)"},
        {"parent not made",
         [](image &img) {
             add_symlink(img, 300, ROOT, "empty", "");
             add_dir(img, 301, 300, "d");
         },
         {"./empty: not extracted: symbolic link target is empty (and 1 object beneath it)"},
         "1 object made, 2 passed over",
         "passed over: 2 (1 unreachable, 1 creation failed)"},
        // The directory made at ./d is where the later object goes.
        {"parent made after an object below it",
         [](image &img) {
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
             add_file_header(img, 300, ROOT, "f", 0644, 3 * 2048);
             add_data(img, 300, 1, std::string(2048, 'a'));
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
    for (const report_case &k : cases) {
        SCOPED_TRACE(k.name);
        empty_work();
        if (k.existing != nullptr) {
            ASSERT_TRUE(write_file(box.work + "/" + k.existing, "kept"));
        }
        image img = make_image({2048, 64});
        add_dir(img, 257, ROOT, "keep");
        k.add(img);
        std::vector<std::string> args = k.options;
        args.insert(args.end(), {"-g", "2k"});
        run_result r = extract(img, args, k.opt);
        // A file the destination refused is the destination's failure.
        EXPECT_EQ(r.status, k.summary.ends_with(" not written") ? 2 : 1);
        EXPECT_EQ(r.out, "");
        std::vector<std::string> expected = k.lines;
        expected.push_back(k.summary);
        EXPECT_EQ(messages(r.err), expected);
        EXPECT_EQ(r.err.find("nandpeel: "), 0U);
        if (!k.info_line.empty()) {
            empty_work();
            run_result info = run({"--info", "-g", "2k", box.image});
            EXPECT_EQ(info.status, k.info_line.starts_with("image end") ? 1 : 0);
            EXPECT_NE(info.out.find("\n" + k.info_line + "\n"), std::string::npos) << info.out;
        }
    }
}

TEST_F(Program, CatTellsWhatCutsItsOutputShort)
{
    const std::string part(2048, 'a');
    const std::string cut_short = "./f: content cut short: 2048 of 6144 bytes";
    const std::string damaged = "the image ends in a cut record";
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
        add_file_header(img, 258, ROOT, "f", 0644, k.whole ? 2048 : 3 * 2048);
        add_data(img, 258, 1, part);
        if (k.other_cut_short) {
            add_file_header(img, 259, 257, "g", 0644, 3 * 2048);
            add_data(img, 259, 1, std::string(2048, 'g'));
        }
        if (k.cut)
            add_raw(img, "cut");
        ASSERT_TRUE(write_file(box.image, img.bytes));
        run_result r = run({"--cat", "f", "-g", "2k", box.image});
        EXPECT_EQ(r.out, part);
        EXPECT_EQ(messages(r.err), k.messages);
        EXPECT_EQ(r.status, k.messages.empty() ? 0 : 1);
    }
}

// A read that fails is a damaged image in every mode, never the image's end:
// what came before it is made or shown, the failure is told, the status is 1.
TEST_F(Program, ReadErrorWithAGivenGeometryIsToldInEveryMode)
{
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
        bool three_records; // the first three records are read
        run_options opt;
    };
    const source sources[] = {
        {"a directory", box.outside, "Is a directory", false, {}},
        {"EIO from the fourth record on",
         box.image,
         "Input/output error",
         true,
         {.preload = NANDPEEL_FAIL_READ, .env = {{"NANDPEEL_READ_LIMIT", std::to_string(3 * 2112)}}}},
    };
    for (const source &src : sources) {
#if defined(NANDPEEL_SANITIZED)
        if (!src.opt.preload.empty())
            continue; // the sanitizers' runtime must be the first library loaded
#endif
        const std::string failed = "reading the image failed: " + src.error;
        const bool seen = src.three_records;
        struct mode_case {
            std::vector<std::string> args;
            std::string out;
            std::vector<std::string> messages;
            size_t made;
        };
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
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, m.out);
            EXPECT_EQ(messages(r.err), m.messages);
            EXPECT_EQ(tree().size(), m.made);
        }
    }
}

TEST_F(Program, CleanImageGivesTheSummaryAloneAndStatus0)
{
    image img = make_image({8192, 448});
    add_tree(img, random_tree(40, 100, 20000));
    run_result r = extract(img);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "nandpeel: 100 objects made, 0 passed over\n");
}

} // namespace
} // namespace e2e
