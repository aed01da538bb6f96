// Listing, --info and --cat on the real images, held to the description of
// the tree they were made from: each object listed once and escaped, the long
// listing's columns and hard links, the counts of --info, and every regular
// file's content byte for byte.
#include "program.h"

#include <regex>
#include <set>

#include "out/listing.h"
#include "out/quote.h"
#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

// Reads the digits in base 8, so "755" gives 493. std::stoul stops at the first character that is
// no octal digit and throws when there is none to start with, which ends the calling test as
// failed.
uint32_t octal(const std::string &digits)
{
    return static_cast<uint32_t>(std::stoul(digits, nullptr, 8));
}

// Each TEST_P below runs once for every entry of fixed_programs(). GetParam() gives the image's
// name, which is also what -g takes, and its geometry.
class Inspect : public Program, public testing::WithParamInterface<fixed_program>
{
  protected:
    const std::vector<tree_line> want = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    std::string image() const { return real_image(GetParam().name); }

    // A tree description that is missing or cut short would leave the loops below with little or
    // nothing to check, and they would pass. A fatal failure here keeps the test body from
    // running.
    void SetUp() override { ASSERT_GT(want.size(), 100U); }
};

INSTANTIATE_TEST_SUITE_P(RealImages, Inspect, testing::ValuesIn(fixed_programs()),
                         [](const testing::TestParamInfo<fixed_program> &p) { return p.param.name; });

TEST_P(Inspect, ListingNamesEachObjectOnceEscaped)
{
    run_result r = run({"-l", image()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // A multiset keeps repeats, so an object listed twice fails the comparison as surely as one
    // left out. The order of the lines is not checked.
    std::multiset<std::string> expected;
    for (const tree_line &w : want)
        expected.insert(escaped(w.path));
    const std::vector<std::string> got = lines(r.out);
    EXPECT_EQ(std::multiset<std::string>(got.begin(), got.end()), expected);
}

TEST_P(Inspect, LongListingShowsTypeModeSizeAndHardLinks)
{
    // Every line the listing may hold for each object: its own, or for a
    // member of a hard-link group, a hard link to another member.
    struct candidate {
        // link_to is empty for an object's own line and names the other member for a hard link's
        // line. group is "-" for an object outside any hard-link group.
        std::string path, link_to, group;
    };
    // Keyed by the complete text of a line, so a listed line must agree in every column to be
    // found.
    std::map<std::string, candidate> candidates;
    // The pointers lead into want, which is const and outlives them. Their addresses also serve
    // below to tell a member from the others of its group.
    std::map<std::string, std::vector<const tree_line *>> groups;
    for (const tree_line &w : want) {
        if (w.link_group != "-")
            groups[w.link_group].push_back(&w);
    }
    // The expected lines are formatted in this process, so its time zone is fixed before the first
    // of them is made. tzset() makes the C library take up the new TZ.
    setenv("TZ", "UTC", 1);
    tzset();
    listing_widths widths;
    for (const tree_line &w : want) {
        // The image maker gave every object root's owner and the time it
        // read the tree.
        listing_entry e;
        e.uid = e.gid = 0;
        e.mtime = 1797600537;
        e.mtime_known = true;
        e.path = w.path;
        if (w.type == "dir") {
            e.kind = entry_kind::directory;
            // The tree the images were made from had its other directories at 0755.
            const std::string prefix = "./dirmodes/d";
            // The mode is read from the directory's own name: "./dirmodes/d700" gives 0700. A
            // directory whose path has this prefix must go on with octal digits, or octal()
            // throws.
            e.mode = w.path.starts_with(prefix) ? octal(w.path.substr(prefix.size())) : 0755;
        } else if (w.type == "file") {
            // kind stays as listing_entry sets it by default; the other two branches replace it.
            e.mode = octal(w.mode);
            e.size = std::stoul(w.size);
        } else {
            e.kind = entry_kind::symlink;
            e.mode = 0777;
            e.target = w.target;
        }
        std::string line;
        append_long_listing(line, e, widths);
        // lines() yields lines without their ends, so the line end is dropped here for the keys to
        // match.
        line.pop_back();
        candidates[line] = {w.path, "", w.link_group};
        if (w.link_group == "-")
            continue;
        // Which member the image holds as the object itself is not known from the description, so
        // each may be it or a link to any other. A group of 3 gives 3 lines of their own and 6
        // link lines.
        for (const tree_line *other : groups[w.link_group]) {
            if (other == &w)
                continue;
            // The copy keeps mode, owner and time. Size and target are replaced, so a link to a
            // symbolic link shows the other member's path and not the symbolic link's target.
            listing_entry link = e;
            link.kind = entry_kind::hardlink;
            link.size = 0;
            link.target = other->path;
            line.clear();
            append_long_listing(line, link, widths);
            line.pop_back();
            candidates[line] = {w.path, other->path, w.link_group};
        }
    }

    run_result r = run({"-l", "-v", image()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::set<std::string> listed;
    std::map<std::string, int> own; // objects of their own in each group
    for (const std::string &line : lines(r.out)) {
        auto it = candidates.find(line);
        if (it == candidates.end()) {
            ADD_FAILURE() << "unexpected line: " << line;
            // Nothing stands behind end(), so the line is left here before it->second is read.
            continue;
        }
        const candidate &c = it->second;
        EXPECT_TRUE(listed.insert(c.path).second) << "listed twice: " << line;
        // Lines are taken in the order listed, so a link's target must already be in the set when
        // the link comes.
        if (!c.link_to.empty())
            EXPECT_EQ(listed.count(c.link_to), 1U) << "linked before its target: " << line;
        else if (c.group != "-")
            own[c.group]++;
    }
    // Paths get into the set through candidates alone, so equal sizes mean that no object of the
    // tree is missing.
    EXPECT_EQ(listed.size(), want.size());
    // Each group has one object of its own; the others link to it.
    for (const auto &[group, members] : groups)
        EXPECT_EQ(own[group], 1) << "group " << group;
}

TEST_P(Inspect, InfoCountsWhatTheTreeHolds)
{
    const testimg::geometry g = GetParam().geo;
    size_t files = 0, dirs = 0, symlinks = 0, hard_links = 0, data = 0, depth = 0;
    std::set<std::string> seen_groups, deepest;
    for (const tree_line &w : want) {
        // The first member met of a group counts as the object, each later one as a hard link: a
        // group of 3 adds 1 object and 2 links. The test for "-" comes first so that ungrouped
        // objects are not taken for one group.
        const bool linked = w.link_group != "-" && !seen_groups.insert(w.link_group).second;
        // The slashes count the names below the root: "./a/b" has 2.
        const size_t d = static_cast<size_t>(std::count(w.path.begin(), w.path.end(), '/'));
        if (d > depth)
            deepest.clear();
        // Paths that tie for the greatest depth are all kept, since --info may name any of them. A
        // deeper one has just emptied the set.
        if (d >= depth) {
            depth = d;
            deepest.insert(escaped(w.path));
        }
        // Asked before the type, so that a further name of a file or symbolic link does not count
        // as another of them, nor its data twice.
        if (linked) {
            hard_links++;
        } else if (w.type == "dir") {
            dirs++;
        } else if (w.type == "symlink") {
            symlinks++;
        } else {
            files++;
            // Rounds up to whole chunks: with a chunk of 2048, sizes 0, 1 and 2049 take 0, 1 and 2
            // records.
            data += (std::stoul(w.size) + g.chunk - 1) / g.chunk;
        }
    }
    const size_t headers = files + dirs + symlinks + hard_links;
    const size_t records = read_file(image()).size() / g.record();
    const std::string name = std::to_string(g.chunk) + "+" + std::to_string(g.spare);
    for (const bool given : {false, true}) {
        SCOPED_TRACE(given ? "given" : "found");
        std::vector<std::string> args = {"--info", image()};
        if (given)
            args.insert(args.begin(), {"-g", GetParam().name});
        run_result r = run(args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        std::vector<std::string> got = lines(r.out);
        // Fatal, because the lines are read by index up to got[12] below.
        ASSERT_EQ(got.size(), 13U) << r.out;
        const std::vector<std::string> expected = {
            "geometry: " + name + (given ? " (given with -g)" : " (found from the image's records)"),
            "records: " + std::to_string(records),
            "object headers: " + std::to_string(headers) + " (" + std::to_string(files) + " files, " +
                std::to_string(dirs) + " directories, " + std::to_string(symlinks) + " symbolic links, " +
                std::to_string(hard_links) + " hard links, 0 other)",
            "data records: " + std::to_string(data),
            "erased records: " + std::to_string(records - headers - data),
        };
        for (size_t i = 0; i < expected.size(); i++)
            EXPECT_EQ(got[i], expected[i]);
        std::smatch id;
        ASSERT_TRUE(std::regex_match(got[5], id, std::regex("largest object id: ([0-9]+)"))) << got[5];
        // A lower bound: distinct ids above 256 for 10 headers reach at least 266, and gaps
        // between them push the largest higher.
        EXPECT_GE(std::stoul(id[1]), 256 + headers);
        const std::string deepest_prefix = "deepest path: " + std::to_string(depth) + " names, ";
        ASSERT_TRUE(got[6].starts_with(deepest_prefix)) << got[6];
        EXPECT_EQ(deepest.count(got[6].substr(deepest_prefix.size())), 1U) << got[6];
        EXPECT_EQ(got[7], "files cut short: 0");
        EXPECT_EQ(got[8], "object headers in file content: 0");
        EXPECT_EQ(got[9], "files of negative size: 0");
        EXPECT_EQ(got[10], "extended attributes: 0");
        EXPECT_EQ(got[11], "passed over: 0");
        EXPECT_EQ(got[12], "image end: clean");
    }
}

TEST_P(Inspect, CatGivesEveryRegularFileByteForByte)
{
    bool with_dot = true;
    size_t files = 0;
    for (const tree_line &w : want) {
        if (w.type != "file")
            continue;
        files++;
        // Both forms of a path: "./etc/hosts" and "etc/hosts".
        const std::string path = with_dot ? w.path : w.path.substr(2);
        with_dot = !with_dot;
        SCOPED_TRACE(path);
        run_result r = run({"--cat", path, image()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.size(), std::stoul(w.size));
        EXPECT_EQ(sha256_hex(r.out), w.sha256);
    }
    // Counts paths, so each name of a hard-linked file is read too. The number belongs to
    // small.tree and must change with it.
    EXPECT_EQ(files, 78U);
    EXPECT_TRUE(tree().empty());
}

TEST_P(Inspect, CatOfWhatIsNoRegularFile)
{
    const std::string none = ": no regular file at this path in the image";
    struct miss_case {
        const char *path;
        std::string message;
        int status = 1;
    };
    // Most messages show the path in its "./" form, however it was given; a path with '..' is
    // refused as written, with status 2. The "new\\nline" case asks for a backslash and an n, not
    // a line break, and the message doubles the backslash.
    const miss_case cases[] = {
        {"nope", "./nope" + none},
        {"files", "./files: is a directory in the image"},
        {"./links/rel", "./links/rel: is a symbolic link in the image"},
        {"links/sl-hard-b", "./links/sl-hard-b: is a symbolic link in the image"}, // a hard link to one
        {"names/new\\nline", "./names/new\\\\nline" + none},                       // escaped in the message
        {".", ".: is a directory in the image"},
        {"../README",
         "--cat ../README: a path with '..' names nothing in the image; give it from the image's root", 2},
        {"files/../README",
         "--cat files/../README: a path with '..' names nothing in the image; give it from the "
         "image's root",
         2},
    };
    for (const miss_case &c : cases) {
        SCOPED_TRACE(c.path);
        run_result r = run({"--cat", c.path, image()});
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
    }
    // The path is read as a path below the image's root, however written.
    const std::string readme = run({"--cat", "README", image()}).out;
    // An empty result would let the comparisons below pass on runs that print nothing.
    ASSERT_FALSE(readme.empty());
    for (const char *written : {"/README", ".//README", "./././README", "//README"}) {
        SCOPED_TRACE(written);
        run_result r = run({"--cat", written, image()});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, readme);
    }
}

// A FIFO or device node at the path is named as what it is, through a hard
// link too; a device node that another user's extraction would not make
// is not there at all.
TEST_F(Program, CatOfASpecialFileTellsWhatStandsThere)
{
    image img = make_image({2048, 64});
    // The three share one header type; the file type bits of mode tell them apart: 010000 a FIFO,
    // 020000 a character device, 060000 a block device.
    add_header(img, 257, {.type = TYPE_SPECIAL, .name = "fifo", .mode = 010644});
    add_header(img, 258, {.type = TYPE_SPECIAL, .name = "tty", .mode = 020620, .rdev = 0x0401});
    add_header(img, 259, {.type = TYPE_SPECIAL, .name = "sda", .mode = 060660, .rdev = 0x0800});
    add_hardlink(img, 260, ROOT, "fifo-again", 257);
    pad_to_block(img);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // The expected messages for the two device nodes depend on who runs the test; those for the
    // FIFO do not.
    const bool devices = geteuid() == 0;
    const std::string none = ": no regular file at this path in the image";
    const std::pair<const char *, std::string> cases[] = {
        {"fifo", "./fifo: is a FIFO in the image"},
        {"fifo-again", "./fifo-again: is a FIFO in the image"},
        {"tty", devices ? "./tty: is a character device in the image" : "./tty" + none},
        {"sda", devices ? "./sda: is a block device in the image" : "./sda" + none},
    };
    for (const auto &[path, message] : cases) {
        SCOPED_TRACE(path);
        const run_result r = run({"--cat", path, box.image});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err), std::vector<std::string>{message});
    }
}

} // namespace
} // namespace e2e
