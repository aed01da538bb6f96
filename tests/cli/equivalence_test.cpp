// nandpeel -g 2k (or 8k) in an empty directory leaves exactly the tree that
// nandpeel-2k (or nandpeel-8k) leaves, over the kinds of image the suite
// builds: random trees, costly shapes, refused names, links that lead out,
// hard links, repeated and unknown headers, odd byte counts, cut, erased and
// damaged images, the other geometry. Only the messages differ, and neither
// program puts anything outside its directory.
#include "program.h"

#include <algorithm>
#include <random>
#include <set>

#include "double_fit.h"

using namespace testimg;

namespace e2e
{
namespace
{

struct image_case {
    std::string name;
    std::string bytes;
    mode_t umask = 022;
    // Two headers claim one path, or content reaches a file through another
    // of its names: what the listing, --info and --cat follow by path.
    bool shares_paths = false;
    // A file's name written again where the file has other names: nandpeel
    // makes it anew, so they keep their content, where the fixed programs
    // write through every name; the same names of the same types all the same.
    bool names_made_anew = false;
};

// A chain of directories below parent, ids from first; returns the deepest.
uint32_t chain(image &img, uint32_t first, uint32_t parent, uint32_t depth, const std::string &name)
{
    for (uint32_t i = 0; i < depth; i++) {
        add_dir(img, first + i, parent, name);
        parent = first + i;
    }
    return parent;
}

// Every kind of object beneath each of the given parents.
void add_children(image &img, uint32_t base, uint32_t parent, uint32_t link_target)
{
    add_dir(img, base, parent, "d");
    add_dir(img, base + 1, base, "deeper");
    add_file(img, base + 2, parent, "f", 0644, "new");
    add_symlink(img, base + 3, parent, "s", "target");
    add_hardlink(img, base + 4, parent, "h", link_target);
}

std::vector<image_case> images_of(testimg::geometry g, const std::string &outside)
{
    const size_t c = g.chunk;
    std::vector<image_case> cases;
    auto built = [&cases, g](std::string name, const std::function<void(image &)> &add, mode_t mask = 022,
                             bool shares_paths = false) {
        image img = make_image(g);
        add(img);
        cases.push_back({std::move(name), img.bytes, mask, shares_paths});
    };
    auto sharing = [&built](std::string name, const std::function<void(image &)> &add) {
        built(std::move(name), add, 022, true);
    };

    for (uint32_t seed : {1U, 2U, 3U, 4U})
        built(
            "random tree " + std::to_string(seed),
            [&](image &img) { add_tree(img, random_tree(seed, 150, 3 * c + 5)); }, seed == 3 ? 0 : 022);
    built(
        "random tree under umask 077", [&](image &img) { add_tree(img, random_tree(5, 100, c + 1)); }, 077);

    // Shapes that make extraction costly.
    built("zig-zag between deep branches", [](image &img) {
        uint32_t a = chain(img, 1000, ROOT, 60, "a"), b = chain(img, 2000, ROOT, 60, "ab");
        for (uint32_t i = 0; i < 60; i++)
            add_file(img, 3000 + i, i % 2 == 0 ? a : b, "f" + std::to_string(i), 0644, std::to_string(i));
    });
    built("many objects below a file", [](image &img) {
        add_file(img, 2000, chain(img, 1000, ROOT, 30, "d"), "file", 0644, "x");
        for (uint32_t i = 0; i < 200; i++)
            add_dir(img, 3000 + i, 2000, "c" + std::to_string(i));
    });
    built("nested headers that make nothing, and repeats", [](image &img) {
        for (uint32_t i = 0; i < 300; i++)
            add_header(img, 257 + i, {.type = 7, .parent_id = i == 0 ? ROOT : 256 + i, .name = "n"});
        for (int i = 0; i < 200; i++)
            add_header(img, 257, {.type = 7, .name = std::string(255, 'r')});
        add_file(img, 100000, ROOT, "after", 0644, "made");
    });
    built("large ids and ids at the table's ends", [](image &img) {
        for (uint32_t i = 0; i < 65; i++)
            add_dir(img, 0x80000000U + i * 7919U, ROOT, "d" + std::to_string(i));
        add_dir(img, 5000, 0x7FFFFFFFU, "orphan");
        add_dir(img, 5001, 0x80000000U + 64 * 7919U, "child");
        for (uint32_t id : {0U, 2U, 9999U, 10000U, 0xFFFFFFFEU, 0xFFFFFFFFU}) {
            add_dir(img, id, ROOT, "id" + std::to_string(id));
            add_file(img, id ^ 0x5A5A0000U, id, "f", 0644, std::to_string(id));
            add_hardlink(img, id ^ 0x00A50000U, ROOT, "h" + std::to_string(id), id ^ 0x5A5A0000U);
        }
    });

    built("names that are not one component", [](image &img) {
        add_dir(img, 257, ROOT, "keep");
        for (const char *name : {"", ".", "..", "a/b", "/abs", "/", "../up", "x/"}) {
            add_dir(img, 257, ROOT, name);
            add_symlink(img, 258, 257, name, "t");
        }
        add_header(img, 257, {.name = "u", .name_unterminated = true});
        add_dir(img, 260, 257, "inside");
        add_dir(img, 261, ROOT, std::string(255, 'L'));
        add_dir(img, 262, 261, "c");
    });
    sharing("links that lead out, and objects beneath them", [&outside](image &img) {
        add_file(img, 256, ROOT, "plain", 0644, "x");
        add_symlink(img, 257, ROOT, "abs", outside);
        add_symlink(img, 258, ROOT, "up", "..");
        add_symlink(img, 259, ROOT, "self", "self");
        add_symlink(img, 260, ROOT, "dot", ".");
        add_symlink(img, 261, ROOT, "root", "/");
        for (uint32_t parent : {257U, 258U, 259U, 260U})
            add_children(img, 300 + parent * 10, parent, 256);
        add_file(img, 262, 257, "victim", 0644, "");
        add_hardlink(img, 263, ROOT, "through", 262);
        add_dir(img, 257, ROOT, "abs"); // a directory header at the link's path
        add_file(img, 264, 257, "f2", 0644, "no");
    });
    const auto made_anew = [&cases] { cases.back().names_made_anew = true; };
    sharing("hard links", [](image &img) {
        add_dir(img, 257, ROOT, "a");
        add_file(img, 258, 257, "file", 0644, "content");
        add_symlink(img, 259, 257, "sym", "file");
        // To a file, to a link of it, to a symbolic link, to an id not seen
        // yet, to a directory, to the root, to itself.
        const uint32_t targets[] = {258, 261, 259, 270, 257, ROOT, 267};
        uint32_t id = 261;
        for (uint32_t target : targets) {
            add_hardlink(img, id, id % 2 == 0 ? 257 : ROOT, "h" + std::to_string(id), target);
            id++;
        }
        add_file(img, 270, ROOT, "late", 0644, "late");
        add_dir(img, 280, 264, "probe");
        add_file(img, 258, 257, "file", 0600, "rewritten, through every link by the fixed programs");
    });
    made_anew();
    sharing("repeated headers, two ids for one path, the root's header", [](image &img) {
        add_dir(img, 257, ROOT, "old");
        add_dir(img, 258, 257, "child");
        add_dir(img, 257, ROOT, "new");
        add_dir(img, 259, 257, "child2");
        add_dir(img, 260, 258, "grand");
        add_symlink(img, 261, ROOT, "new", "elsewhere");
        add_dir(img, 262, 261, "c1");
        add_file(img, 263, ROOT, "same", 0644, "first");
        add_file(img, 264, ROOT, "same", 0600, "second");
        add_dir(img, 265, ROOT, "same");
        add_dir(img, ROOT, ROOT, "");
        add_dir(img, ROOT, ROOT, "newroot");
        add_dir(img, 266, ROOT, "below");
    });
    sharing("content through another name of a file", [](image &img) {
        add_file(img, 258, ROOT, "a", 0644, "one");
        add_hardlink(img, 259, ROOT, "b", 258);
        add_file(img, 258, ROOT, "a", 0644, "two"); // the same id again: through b too, in the fixed programs
        add_file(img, 260, ROOT, "b", 0644, "three"); // another id at b: through a too, in the fixed programs
    });
    made_anew();
    sharing("a directory, a file and a link at taken paths", [](image &img) {
        add_file(img, 258, ROOT, "a", 0644, "stays");
        add_dir(img, 259, ROOT, "a");
        add_file(img, 260, 259, "c", 0644, "beneath a file");
        add_symlink(img, 261, ROOT, "s", "x");
        add_file(img, 262, ROOT, "s", 0644, "into the link");
        add_dir(img, 263, ROOT, "d");
        add_symlink(img, 264, ROOT, "d", "x");
        add_file(img, 265, 264, "f", 0644, "in the directory");
    });
    built("the same path written twice by other ids", [](image &img) {
        add_file(img, 258, ROOT, "f", 0644, "first, longer than the second");
        add_file(img, 259, ROOT, "f", 0600, "second");
    });
    built("unknown types, parents without a path, symbolic link targets", [&outside](image &img) {
        uint32_t id = 257;
        for (uint32_t type : {0U, 5U, 6U, 0xFFFFFFFFU, 0x103U}) {
            add_header(img, id,
                       {.type = type, .name = "t" + std::to_string(id), .mode = 0100644, .file_size = 0});
            add_dir(img, id + 100, id, "probe");
            id++;
        }
        for (uint32_t parent : {0U, 2U, 500U, 10000U, 0xFFFFFFFFU})
            add_dir(img, 257, parent, "moved");
        const std::string targets[] = {
            outside + "/abs",       "../rel/x",           "", ".", "..", "/", "a//b/./c/",
            "\xC3\xA9\x01\x7F\xFE", std::string(159, 'T')};
        for (const std::string &target : targets) {
            add_symlink(img, id, ROOT, "l" + std::to_string(id), target);
            id++;
        }
        add_header(img, id, {.type = TYPE_SYMLINK, .name = "noterm", .alias_unterminated = true});
        add_dir(img, id + 1, id, "probe");
    });

    // Byte counts and sizes that end a file's content early or late.
    built("odd byte counts and sizes", [c](image &img) {
        const auto cc = static_cast<uint32_t>(c);
        struct run {
            int64_t size;
            std::vector<uint32_t> counts;
        };
        const run runs[] = {
            {100, {cc}}, {150, {100, 0, 50}},      {70, {0x80000000U}}, {cc + 10, {0xFFFFFFFFU, 10}},
            {-1, {10}},  {0x80000000LL, {10, 10}}, {0, {10}},           {2 * cc + 700, {cc, 100}}};
        uint32_t id = 257;
        for (const run &r : runs) {
            add_file_header(img, id, ROOT, "f" + std::to_string(id), 0644, static_cast<uint32_t>(r.size));
            char ch = 'a';
            for (uint32_t count : r.counts)
                add_data(img, id, 1, std::string(c, ch++), count);
            add_dir(img, id + 1, ROOT, "next" + std::to_string(id));
            id += 2;
        }
        add_file(img, id, ROOT, "read-only", 0400, "still written");
    });
    built("erased records between objects and inside content", [c](image &img) {
        for (uint32_t i = 0; i < 40; i++) {
            add_erased(img, i % 3);
            if (i % 4 == 0)
                add_dir(img, 257 + i, ROOT, "d" + std::to_string(i));
            else
                add_file(img, 257 + i, 257 + i / 4 * 4, "f", 0644,
                         std::string(i * c / 7, static_cast<char>('a' + i % 26)));
        }
        add_file_header(img, 400, ROOT, "holed", 0644, static_cast<uint32_t>(3 * c));
        add_data(img, 400, 1, std::string(c, 'a'));
        add_erased(img, 1);
        add_data(img, 400, 3, std::string(c, 'c'));
        add_dir(img, 401, ROOT, "after");
    });
    built("byte order reversed", [](image &img) {
        img.big_endian = true;
        add_tree(img, random_tree(6, 30, 5000));
    });
    if (g.chunk == 2048)
        cases.push_back({"made to fit two geometries", double_fit_image().bytes});

    // A sound image cut at record boundaries, inside records and inside a
    // file's content; and the same with bits flipped.
    image sound = make_image(g);
    add_tree(sound, random_tree(11, 60, 3 * c));
    std::mt19937 rng(5);
    for (int i = 0; i < 8; i++) {
        size_t cut =
            i % 2 == 0 ? rng() % (sound.bytes.size() / g.record()) * g.record() : rng() % sound.bytes.size();
        cases.push_back({"cut at " + std::to_string(cut), sound.bytes.substr(0, cut)});
    }
    for (int round = 0; round < 6; round++) {
        std::string bytes = sound.bytes;
        for (int flips = 0; flips < 50; flips++) {
            size_t pos = rng() % bytes.size();
            bytes[pos] = static_cast<char>(bytes[pos] ^ (1 << (rng() % 8)));
        }
        cases.push_back({"flipped bits " + std::to_string(round), bytes});
    }
    for (const char *real : {"2k", "8k"})
        cases.push_back({std::string("real image small-") + real, read_file(real_image(real))});
    cases.push_back({"empty", ""});
    cases.push_back({"one byte short of a record", sound.bytes.substr(0, g.record() - 1)});
    return cases;
}

// The lines of the form "PATH<separator>REASON<end>" as "PATH|REASON", with
// as many of each as there are lines.
std::multiset<std::string> marks(const std::vector<std::string> &lines_read, const std::string &separator,
                                 const std::string &end = "")
{
    std::multiset<std::string> found;
    for (const std::string &line : lines_read) {
        // A name may hold the separator's text; no reason does.
        size_t at = line.rfind(separator);
        if (at == std::string::npos)
            continue;
        std::string reason = line.substr(at + separator.size());
        if (!end.empty() && reason.ends_with(end))
            reason.resize(reason.size() - end.size());
        found.insert(line.substr(0, at) + "|" + reason);
    }
    return found;
}

// The "passed over" line of --info.
std::string passed_over_line(const std::string &info)
{
    for (const std::string &line : lines(info))
        if (line.starts_with("passed over: "))
            return line;
    return "";
}

class Equivalence : public Program, public testing::WithParamInterface<fixed_program>
{
  protected:
    // What the listing and --cat tell of the image alone is what extraction
    // into an empty directory does: the same objects passed over, and the
    // content left at each path (of the first max_cats regular files).
    void inspection_follows_extraction(const image_case &k, size_t max_cats)
    {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_file(box.image, k.bytes));
        empty_work();
        const std::string g = GetParam().name;
        run_result extracted = run({"-g", g, box.image});
        run_result listed = run({"-l", "-g", g, box.image});
        // Extraction tells the first of the objects passed over beneath it
        // with a count of the rest; the listing marks every one.
        uint64_t beneath = 0;
        std::multiset<std::string> told;
        for (std::string mark : marks(messages(extracted.err), ": not extracted: ")) {
            if (size_t at = mark.rfind(" (and "); at != std::string::npos && mark.ends_with(" beneath it)")) {
                beneath += std::stoull(mark.substr(at + 6));
                mark.resize(at);
            }
            told.insert(mark);
        }
        const std::multiset<std::string> listed_marks = marks(lines(listed.out), "\tnot extracted: ");
        EXPECT_EQ(listed_marks.size(), told.size() + beneath);
        EXPECT_TRUE(std::includes(listed_marks.begin(), listed_marks.end(), told.begin(), told.end()));
        run_result described = run({"--info", "-g", g, box.image});
        // A geometry that reads no header where another fits is refused
        // alike in every mode, before anything is told.
        if (described.status == 2 && described.err.ends_with(" fits\n")) {
            EXPECT_EQ(messages(described.err).size(), 1U) << described.err;
            EXPECT_EQ(listed.err, described.err);
            EXPECT_EQ(extracted.err, described.err);
            EXPECT_EQ(listed.status, 2);
            EXPECT_EQ(extracted.status, 2);
        } else {
            EXPECT_TRUE(passed_over_line(described.out)
                            .starts_with("passed over: " + std::to_string(listed_marks.size())))
                << passed_over_line(described.out);
        }
        size_t cats = 0;
        for (const auto &[path, n] : tree()) {
            if (n.type != 'f')
                continue;
            if (cats++ == max_cats)
                break;
            run_result cat = run({"--cat", path, "-g", g, box.image});
            EXPECT_EQ(cat.out, n.content) << path;
        }
    }
};

INSTANTIATE_TEST_SUITE_P(Fixed, Equivalence, testing::ValuesIn(fixed_programs()),
                         [](const testing::TestParamInfo<fixed_program> &p) { return p.param.name; });

TEST_P(Equivalence, SameTreeAsTheFixedProgram)
{
    const fixed_program &fixed = GetParam();
    const std::string fixed_dir = box.root + "/fixed";
    for (const image_case &k : images_of(fixed.geo, box.outside)) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_file(box.image, k.bytes));
        remove_tree(fixed_dir);
        ASSERT_EQ(mkdir(fixed_dir.c_str(), 0755), 0);
        empty_work();
        run_result want = run_program(fixed.path, {box.image}, fixed_dir, {.umask = k.umask});
        EXPECT_EQ(want.status, 0);
        run_result got = run({"-g", fixed.name, box.image}, {.umask = k.umask});
        // A geometry that finds no valid header is a usage error, the tree
        // left all the same.
        const bool none_found = got.err.find("nandpeel: no valid object header at ") != std::string::npos;
        EXPECT_TRUE(got.status == 0 || got.status == 1 || (got.status == 2 && none_found))
            << got.status << got.err;
        if (k.names_made_anew) {
            std::map<std::string, char> want_types, got_types;
            for (const auto &[path, n] : read_tree(fixed_dir))
                want_types[path] = n.type;
            for (const auto &[path, n] : tree())
                got_types[path] = n.type;
            EXPECT_EQ(got_types, want_types);
        } else {
            EXPECT_TRUE(same_tree(read_tree(fixed_dir), tree(), false));
        }
        EXPECT_TRUE(read_tree(box.outside).empty());
        EXPECT_EQ(got.out, "");
    }
    remove_tree(fixed_dir);
}

TEST_P(Equivalence, ListingAndCatTellWhatExtractionDoes)
{
    for (const image_case &k : images_of(GetParam().geo, box.outside)) {
        if (!k.shares_paths)
            inspection_follows_extraction(k, 4);
    }
}

// The simulated tree of a run that makes nothing is kept by directory and
// name, so a header at a path an earlier object holds fails as extraction
// fails there (EEXIST, ELOOP, EISDIR), objects beneath it follow what stands
// at the path, and content that reaches a file through another of its names
// is what --cat gives.
TEST_P(Equivalence, ListingAndCatFollowObjectsThatShareAPath)
{
    for (const image_case &k : images_of(GetParam().geo, box.outside)) {
        if (k.shares_paths)
            inspection_follows_extraction(k, 1000);
    }
}

// -j 1 makes the tree in image order; -j 4 and the default jobs make it on
// threads wherever the order makes no difference, and in order elsewhere:
// either way the same tree with the same owners, link counts and device
// numbers, the same messages in the same order, and the same status.
TEST_P(Equivalence, OneJobAndManyMakeTheSameTreeAndTellTheSame)
{
    const std::string g = GetParam().name;
    const std::string one = box.root + "/one";
    for (const image_case &k : images_of(GetParam().geo, box.outside)) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_file(box.image, k.bytes));
        remove_tree(one);
        ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
        const run_result want = run({"-g", g, "-j", "1", "-d", one, box.image}, {.umask = k.umask});
        const tree_map want_tree = read_tree(one);
        // The default: as many jobs as processors online.
        for (const std::vector<std::string> &jobs :
             {std::vector<std::string>{"-j4"}, std::vector<std::string>{}}) {
            SCOPED_TRACE(jobs.empty() ? "default jobs" : jobs[0]);
            empty_work();
            std::vector<std::string> args = jobs;
            args.insert(args.end(), {"-g", g, box.image});
            const run_result got = run(args, {.umask = k.umask});
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, want.err);
            EXPECT_EQ(got.out, want.out);
            const tree_map got_tree = tree();
            EXPECT_TRUE(same_tree(want_tree, got_tree));
            EXPECT_TRUE(same_figures(want_tree, got_tree));
            EXPECT_TRUE(read_tree(box.outside).empty());
        }
    }
    remove_tree(one);
}

// The same with -v, -k, members, --exclude and --strip-components, into an
// empty destination and into one that holds an earlier run's tree (with
// its links that lead out, its FIFOs and its files of other modes): the
// threads make what they can of it, and the rest is made in image order.
TEST_P(Equivalence, OptionsAndEarlierTreesComeOutAlikeOnOneJobAndMany)
{
    const std::string g = GetParam().name;
    struct variant {
        std::vector<std::string> args;
        std::vector<std::string> members = {};
        bool earlier = false; // an earlier run's tree in the destination
    };
    const variant variants[] = {
        {{"-v"}},
        {{"-v", "--exclude=*1*", "--exclude=d"}},
        {{"-v"}, {"d", "a/file", "n", "missing"}},
        {{}, {}, true},
        {{"-k", "-v"}, {}, true},
        {{"--strip-components=1", "-v"}, {}, true},
    };
    const std::string one = box.root + "/one";
    const std::string many = box.root + "/many";
    for (const image_case &k : images_of(GetParam().geo, box.outside)) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(write_file(box.image, k.bytes));
        for (const variant &v : variants) {
            SCOPED_TRACE(testing::PrintToString(v.args) + testing::PrintToString(v.members) +
                         (v.earlier ? " over an earlier tree" : ""));
            auto args_for = [&](const char *jobs, const std::string &dest) {
                std::vector<std::string> args = {"-g", g, jobs, "-d", dest};
                args.insert(args.end(), v.args.begin(), v.args.end());
                args.push_back(box.image);
                args.insert(args.end(), v.members.begin(), v.members.end());
                return args;
            };
            for (const std::string &dest : {one, many}) {
                remove_tree(dest);
                ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
                if (v.earlier)
                    (void)run({"-g", g, "-j1", "-d", dest, box.image}, {.umask = k.umask});
            }
            const run_result want = run(args_for("-j1", one), {.umask = k.umask});
            const run_result got = run(args_for("-j4", many), {.umask = k.umask});
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, want.err);
            EXPECT_EQ(got.out, want.out);
            const tree_map want_tree = read_tree(one);
            const tree_map got_tree = read_tree(many);
            EXPECT_TRUE(same_tree(want_tree, got_tree));
            EXPECT_TRUE(same_figures(want_tree, got_tree));
            EXPECT_TRUE(read_tree(box.outside).empty());
        }
    }
    remove_tree(one);
    remove_tree(many);
}

} // namespace
} // namespace e2e
