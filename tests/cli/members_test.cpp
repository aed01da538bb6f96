// Members, --exclude and --strip-components as a user runs them: on the real
// images, each selection's tree as extraction makes it, as -l lists it and as
// --info counts it, held to the description of the images' tree; the content
// of a file passed by never read as headers; one file through --cat; and
// stripping and exclusions on an image whose links try to lead out.
#include "program.h"

#include <algorithm>
#include <functional>
#include <set>

#include "out/quote.h"
#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

// The real images' hard links, each with the object it links to: which of
// a group's names is the object is the image's order, not the tree's.
const std::map<std::string, std::string> HARD_LINKS = {
    {"./deep/d1/d2/trio-c", "./trio-b"},        {"./hard/trio-a", "./trio-b"},
    {"./hard/suid-a", "./names/suid link"},     {"./hard/ro-b", "./hard/ro-a"},
    {"./hard/pair-b", "./hard/pair-a"},         {"./hard/empty-b", "./hard/empty-a"},
    {"./links/sl-hard-b", "./links/sl-hard-a"},
};

// "./a/b" gives 2 and "." gives 0, so the depth is the number of names after the dot.
size_t depth_of(const std::string &path)
{
    return static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

// The slash is added before comparing so that "./hard" does not take in a sibling such as
// "./harder".
bool at_or_beneath(const std::string &path, const std::string &dir)
{
    return path == dir || path.starts_with(dir + "/");
}

// Whether any name of path passes the test.
bool any_name(const std::string &path, const std::function<bool(const std::string &)> &test)
{
    // The scan starts after "./" and takes one name a round: "./hard/ro-b" tests "hard", then
    // "ro-b". At the last name end becomes path.size(), so at moves past it and the loop stops.
    // The path "." is too short to enter the loop.
    for (size_t at = 2; at <= path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (test(path.substr(at, end - at)))
            return true;
        at = end + 1;
    }
    return false;
}

// "./a/b/c" less its first n names.
std::string stripped(const std::string &path, size_t n)
{
    // at begins on the slash after the dot and moves one slash on for each name dropped: "./a/b"
    // with n of 1 stops at index 3 and gives "./b". The path must have more than n names, or find
    // runs out of slashes and there is no valid position to cut at. expect checks the depth of
    // tree paths first, and the leading paths in the table must be deep enough too.
    size_t at = 1;
    for (size_t i = 0; i < n; i++)
        at = path.find('/', at + 1);
    return "." + path.substr(at);
}

// taken, leading and the lookup of hard links work on paths before stripping; expect does the
// stripping. missing holds the text as the messages print it, so a member with a newline appears
// there with a backslash and an n.
struct select_case {
    const char *name;
    std::vector<std::string> options;
    std::vector<std::string> members;
    size_t strip;
    std::function<bool(const std::string &)> taken; // by the image's path
    std::vector<std::string> leading;               // made, by the image's path, but never told
    std::vector<std::string> missing;               // members not found, as told
};

std::vector<select_case> select_cases()
{
    // The inner lambda keeps its own copy of dir, because it is called long after beneath has
    // returned.
    auto beneath = [](std::string dir) {
        return [dir](const std::string &p) { return at_or_beneath(p, dir); };
    };
    // Nothing is refused here; with stripping, the depth check in expect is what drops the shallow
    // paths.
    auto all = [](const std::string &) { return true; };
    // Several rows also cut hard links from their targets. Taking only "hard" leaves out ./trio-b,
    // the target of ./hard/trio-a, and excluding "names" leaves out the target of ./hard/suid-a.
    // Those links are expected as passed over rather than made.
    return {
        {"a directory", {}, {"hard"}, 0, beneath("./hard"), {}, {}},
        {"a file", {}, {"files/size-130"}, 0, beneath("./files/size-130"), {"./files"}, {}},
        {"a trailing slash", {}, {"links/"}, 0, beneath("./links"), {}, {}},
        {"the ./ form", {}, {"./modes"}, 0, beneath("./modes"), {}, {}},
        // The image's paths, not the tree's: nothing lies beneath a link.
        {"beneath a symbolic link",
         {},
         {"links/to-dir/at-1", "README"},
         0,
         beneath("./README"),
         // Made as it comes, before the image shows it holds no such member.
         {"./links"},
         {"links/to-dir/at-1"}},
        {"not in the image",
         {},
         {"names/x", "no\nsuch"},
         0,
         beneath("./names/x"),
         {"./names"},
         {"no\\nsuch"}},
        {"one beneath the other",
         {},
         {"deep/d1/d2/d3/d4", "deep/d1/d2/d3"},
         0,
         beneath("./deep/d1/d2/d3"),
         {"./deep", "./deep/d1", "./deep/d1/d2"},
         {}},
        {"name patterns in several directories",
         {"--exclude=at-*", "--exclude", "*-b"},
         {},
         0,
         [](const std::string &p) {
             // Each name on the path is tested, not just the last, so whatever lies beneath an
             // excluded directory is excluded with it.
             return !any_name(p,
                              [](const std::string &n) { return n.starts_with("at-") || n.ends_with("-b"); });
         },
         {},
         {}},
        {"a directory's name",
         {"--exclude=names"},
         {},
         0,
         [](const std::string &p) { return !any_name(p, [](const std::string &n) { return n == "names"; }); },
         {},
         {}},
        {"a pattern with a slash",
         {"--exclude=deep/*/d3"},
         {},
         0,
         [](const std::string &p) { return !at_or_beneath(p, "./deep/d1/d2/d3"); },
         {},
         {}},
        {"strip 1", {"--strip-components=1"}, {}, 1, all, {}, {}},
        {"strip 2", {"--strip-components", "2"}, {}, 2, all, {}, {}},
        {"strip more than the depth", {"--strip-components=9"}, {}, 9, all, {}, {}},
        {"strip and a member",
         {"--strip-components=1"},
         {"deep/d1/d2"},
         1,
         beneath("./deep/d1/d2"),
         {"./deep/d1"},
         {}},
    };
}

// What a selection comes to, by the paths the run gives (after stripping).
struct expected_run {
    // The pointers go into the vector given to expect, which must outlive this result and must not
    // be changed meanwhile.
    std::map<std::string, const tree_line *> made;       // and each made object's line
    std::map<std::string, std::string> passed;           // hard links passed over, with the reason
    std::set<std::string> leading;                       // made, never told
    size_t files = 0, dirs = 0, symlinks = 0, links = 0; // told headers by type
};

expected_run expect(const std::vector<tree_line> &tree, const select_case &c)
{
    expected_run e;
    std::set<std::string> parted; // targets passed by, of which a link is taken
    for (const tree_line &w : tree) {
        if (!c.taken(w.path) || depth_of(w.path) <= c.strip)
            continue;
        const std::string path = stripped(w.path, c.strip);
        auto link = HARD_LINKS.find(w.path);
        if (link == HARD_LINKS.end()) {
            e.made[path] = &w;
            (w.type == "dir" ? e.dirs : w.type == "file" ? e.files : e.symlinks)++;
            continue;
        }
        // The first name taken of a target passed by becomes the file, and
        // the names after it are linked to it.
        const std::string &target = link->second;
        const bool target_taken = depth_of(target) > c.strip && c.taken(target);
        if (!target_taken && parted.insert(target).second)
            e.files++;
        else
            e.links++;
        e.made[path] = &w;
    }
    for (const std::string &p : c.leading)
        e.leading.insert(stripped(p, c.strip));
    return e;
}

// Only 1 takes the singular, so an empty selection reads "0 objects".
std::string objects(size_t n)
{
    return std::to_string(n) + (n == 1 ? " object" : " objects");
}

// One description serves all the images: the parameter changes the image file and its geometry,
// while tree_lines stays the same. GoogleTest builds a new fixture for each test, so the
// description is read anew each time.
class Select : public Program, public testing::WithParamInterface<fixed_program>
{
  protected:
    const std::vector<tree_line> tree_lines = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    std::string image() const { return real_image(GetParam().name); }

    // The options, -g, the image and the members, after what the mode asks.
    std::vector<std::string> args(const select_case &c, std::vector<std::string> mode) const
    {
        // mode is a copy, so it can be extended in place. The members go last, after the image,
        // since the first plain argument is the image. The geometry is written as chunk plus
        // spare, as in 2048+64.
        mode.insert(mode.end(), c.options.begin(), c.options.end());
        const geometry g = GetParam().geo;
        mode.insert(mode.end(), {"-g", std::to_string(g.chunk) + "+" + std::to_string(g.spare), image()});
        mode.insert(mode.end(), c.members.begin(), c.members.end());
        return mode;
    }

    // A description that failed to load would leave next to nothing to expect. A fatal failure
    // here keeps GoogleTest from running the test body on it.
    void SetUp() override { ASSERT_GT(tree_lines.size(), 100U); }
};

// The name becomes part of the test's name, so the images' names must be distinct and hold only
// characters GoogleTest accepts there.
INSTANTIATE_TEST_SUITE_P(RealImages, Select, testing::ValuesIn(fixed_programs()),
                         [](const testing::TestParamInfo<fixed_program> &p) { return p.param.name; });

TEST_P(Select, ExtractionMakesWhatIsSelectedAndNamesItStripped)
{
    // The same mask is given to the run and applied to the expected modes below: a file described
    // as 0666 must come out as 0644.
    const mode_t mask = 022;
    for (const select_case &c : select_cases()) {
        SCOPED_TRACE(c.name);
        // Without a fresh start, files left by the case before would show up in this case's tree.
        empty_work();
        const expected_run e = expect(tree_lines, c);
        run_result r = run(args(c, {"-v"}), {.umask = mask});
        // A link passed over or a member not found is enough for status 1. Directories made only
        // to lead to a member do not affect it.
        EXPECT_EQ(r.status, e.passed.empty() && c.missing.empty() ? 0 : 1);
        std::vector<std::string> want_messages;
        for (const auto &[path, reason] : e.passed)
            want_messages.push_back(escaped(path) + ": not extracted: " + reason);
        want_messages.push_back(objects(e.made.size()) + " made, " + std::to_string(e.passed.size()) +
                                " passed over");
        for (const std::string &m : c.missing)
            want_messages.push_back(m + ": not found in the image");
        // Both sides are sorted because the messages come in the order of the image, which the
        // description does not give. Sorting keeps duplicates, so a message printed twice still
        // fails.
        std::vector<std::string> got_messages = messages(r.err);
        std::sort(want_messages.begin(), want_messages.end());
        std::sort(got_messages.begin(), got_messages.end());
        EXPECT_EQ(got_messages, want_messages);
        // -v prints what is made and told, each once; not what leads to it.
        std::vector<std::string> printed = lines(r.out);
        std::vector<std::string> want_printed;
        for (const auto &[path, w] : e.made)
            want_printed.push_back(escaped(path));
        std::sort(printed.begin(), printed.end());
        std::sort(want_printed.begin(), want_printed.end());
        EXPECT_EQ(printed, want_printed);

        const tree_map got = tree();
        // The disk holds more than -v prints: the leading directories are there too. For the
        // member files/size-130, ./files exists although only the file is printed.
        std::set<std::string> want_paths(e.leading);
        for (const auto &[path, w] : e.made)
            want_paths.insert(path);
        std::set<std::string> got_paths;
        for (const auto &[path, n] : got)
            got_paths.insert(path);
        EXPECT_EQ(got_paths, want_paths);
        // Maps each link group to the inode of its first member met. Later members must share it,
        // which tells a real hard link from a copy with equal content.
        std::map<std::string, ino_t> group_inode;
        for (const auto &[path, w] : e.made) {
            SCOPED_TRACE(path);
            auto it = got.find(path);
            // A missing path has already failed the comparison of path sets, so it is skipped here
            // rather than dereferenced.
            if (it == got.end())
                continue;
            const node &n = it->second;
            if (w->type == "dir") {
                EXPECT_EQ(n.type, 'd');
            } else if (w->type == "file") {
                EXPECT_EQ(n.type, 'f');
                EXPECT_EQ(n.perm, std::stoul(w->mode, nullptr, 8) & ~mask);
                EXPECT_EQ(sha256_hex(n.content), w->sha256);
            } else {
                EXPECT_EQ(n.type, 'l');
                EXPECT_EQ(n.content, w->target);
            }
            if (w->link_group != "-") {
                // try_emplace leaves an existing entry alone, so g holds the first member's inode
                // whether or not this path added it.
                auto [g, fresh] = group_inode.try_emplace(w->link_group, n.ino);
                EXPECT_EQ(g->second, n.ino);
            }
        }
        // The count is checked before at(), which would throw on a missing path; the question mark
        // makes that an ordinary failure naming the path.
        for (const std::string &path : e.leading)
            EXPECT_EQ(got.count(path) == 1 ? got.at(path).type : '?', 'd') << path;
    }
}

TEST_P(Select, ListingAndInfoTellWhatIsSelectedAndNothingLeadingToIt)
{
    // The records are the image's, whatever is taken of its objects.
    const std::vector<std::string> whole = lines(run({"--info", image()}).out);
    // Lines are read by index below, as far as 11, so the count must hold before the loop starts.
    ASSERT_EQ(whole.size(), 13U);
    for (const select_case &c : select_cases()) {
        SCOPED_TRACE(c.name);
        const expected_run e = expect(tree_lines, c);
        // Unlike extraction, these modes expect 0 when links are passed over; only a member not
        // found gives 1.
        const int status = c.missing.empty() ? 0 : 1;
        std::vector<std::string> want_messages;
        for (const std::string &m : c.missing)
            want_messages.push_back(m + ": not found in the image");

        run_result r = run(args(c, {"-l"}));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(messages(r.err), want_messages);
        // A multiset ignores the order but not repeats, so an object listed twice is caught.
        std::multiset<std::string> listed;
        for (const std::string &line : lines(r.out))
            listed.insert(line);
        std::multiset<std::string> want_listed;
        for (const auto &[path, w] : e.made)
            want_listed.insert(escaped(path));
        for (const auto &[path, reason] : e.passed)
            want_listed.insert(escaped(path) + "\tnot extracted: " + reason);
        EXPECT_EQ(listed, want_listed);

        r = run(args(c, {"--info"}));
        EXPECT_EQ(r.status, status);
        EXPECT_EQ(messages(r.err), want_messages);
        const std::vector<std::string> info = lines(r.out);
        ASSERT_EQ(info.size(), 13U) << r.out;
        for (size_t i : {1U, 3U, 4U})
            EXPECT_EQ(info[i], whole[i]);
        // Links passed over are included, so this can exceed the number of objects made. Leading
        // directories are not, though extraction would create them.
        const size_t headers = e.files + e.dirs + e.symlinks + e.links;
        EXPECT_EQ(info[2],
                  "object headers: " + std::to_string(headers) + " (" + std::to_string(e.files) +
                      (e.files == 1 ? " file, " : " files, ") + std::to_string(e.dirs) +
                      (e.dirs == 1 ? " directory, " : " directories, ") + std::to_string(e.symlinks) +
                      (e.symlinks == 1 ? " symbolic link, " : " symbolic links, ") + std::to_string(e.links) +
                      (e.links == 1 ? " hard link" : " hard links") + ", 0 other)");
        EXPECT_TRUE(info[11].starts_with("passed over: " + std::to_string(e.passed.size()))) << info[11];
    }
}

TEST_P(Select, CatNamesTheStrippedTreeAndFindsNothingExcluded)
{
    // The path is looked up in the description so that the content from --cat can be held to the
    // hash recorded there.
    const tree_line *at_1 = nullptr;
    for (const tree_line &w : tree_lines)
        at_1 = w.path == "./deep/d1/at-1" ? &w : at_1;
    ASSERT_NE(at_1, nullptr);
    struct cat_case {
        std::vector<std::string> args;
        bool found;
    };
    // The path asked for is the one after stripping: with one name stripped, d1/at-1 is found and
    // deep/d1/at-1 no longer is. The last row has an exclusion that does not match the file, so it
    // must not hide it.
    const cat_case cases[] = {
        {{"--cat", "d1/at-1", "--strip-components=1"}, true},
        {{"--cat", "deep/d1/at-1", "--strip-components=1"}, false},
        {{"--cat", "deep/d1/at-1", "--exclude=at-*"}, false},
        {{"--cat", "deep/d1/at-1", "--exclude=d1/at-2"}, true},
    };
    for (const cat_case &c : cases) {
        // The path must stay second in each row's arguments, since both this trace and the
        // expected message take it from there.
        SCOPED_TRACE(c.args[1] + " " + c.args[2]);
        std::vector<std::string> args = c.args;
        args.push_back(image());
        run_result r = run(args);
        if (c.found) {
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(sha256_hex(r.out), at_1->sha256);
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.out, "");
            EXPECT_EQ(messages(r.err), std::vector<std::string>{
                                           "./" + c.args[1] + ": no regular file at this path in the image"});
        }
    }
}

TEST_F(Program, WhatIsPassedByKeepsItsContentAndItsDamageToItself)
{
    // A file passed by whose content holds a header record, and beneath
    // each of two directories a header whose name is no path component.
    image img = make_image({2048, 64});
    // The file's size is two chunks. The header record for 300 stands where its first chunk
    // belongs and the block of d's is the second, so a reader that lost count of the content would
    // take "ghost" for an object.
    add_dir(img, 257, ROOT, "skip");
    add_file_header(img, 258, 257, "f", 0644, 2 * 2048);
    add_header(img, 300, {.name = "ghost"});
    add_data(img, 258, 2, std::string(2048, 'd'));
    // This bad name lies under skip and its twin under keep. Only the second may be reported,
    // which is why the summary expects exactly one passed over.
    add_header(img, 259, {.parent_id = 257, .name = ".."});
    add_dir(img, 260, ROOT, "keep");
    add_header(img, 261, {.parent_id = 260, .name = ".."});
    pad_to_block(img);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    run_result r = run({"--exclude=skip", box.image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err),
              (std::vector<std::string>{"./keep/..: not extracted: name is not one path component",
                                        "1 object made, 1 passed over"}));
    const tree_map t = tree();
    // One entry means that neither skip, nor its file, nor ghost reached the disk.
    ASSERT_EQ(t.size(), 1U);
    EXPECT_EQ(t.begin()->first, "./keep");

    r = run({"-l", "--exclude=skip", box.image});
    // Listing the same bad name is not a failure, whereas extracting it above gave status 1.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "./keep\n./keep/..\tnot extracted: name is not one path component\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(Program, StrippedAndExcludedPathsStayConfined)
{
    // Below l, links that lead out and objects beneath them; in the
    // destination, l -> d and, where ./l/sub lands once l is stripped, a
    // link to the outside.
    image img = make_image({2048, 64});
    add_objects_below_l(img);
    add_symlink(img, 270, 259, "up", "../../..");
    add_file(img, 271, 270, "esc", 0644, "no");
    add_symlink(img, 272, 258, "out", box.outside);
    add_file(img, 273, 272, "esc", 0644, "no");
    pad_to_block(img);
    const std::string dest = box.work + "/dest";
    struct confined_case {
        const char *name;
        std::vector<std::string> options;
        int refuse_openat2;
        std::vector<std::string> names;
    };
    // ./l/h links to ./plain, which has no name left: ./h becomes it.
    const std::vector<std::string> planted = {"./d", "./d/kept", "./d/sub", "./h", "./l"};
    auto with = [&planted](std::vector<std::string> made) {
        made.insert(made.end(), planted.begin(), planted.end());
        std::sort(made.begin(), made.end());
        return made;
    };
    const confined_case cases[] = {
        // The link at ./sub is replaced by the directory; the links the
        // image makes are never gone through.
        {"replaced", {}, 0, with({"./f", "./out", "./s", "./sub", "./sub/deeper", "./sub/up"})},
        {"replaced, one component at a time",
         {},
         ENOSYS,
         with({"./f", "./out", "./s", "./sub", "./sub/deeper", "./sub/up"})},
        // With -k the link stays, and nothing goes through it.
        {"kept", {"-k"}, 0, with({"./f", "./out", "./s", "./sub"})},
        {"kept, one component at a time", {"-k"}, ENOSYS, with({"./f", "./out", "./s", "./sub"})},
    };
    for (const confined_case &c : cases) {
        SCOPED_TRACE(c.name);
        empty_work();
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d").c_str(), 0755), 0);
        ASSERT_EQ(mkdir((dest + "/d/sub").c_str(), 0755), 0);
        ASSERT_TRUE(write_file(dest + "/d/kept", "kept"));
        ASSERT_EQ(symlink("d", (dest + "/l").c_str()), 0);
        ASSERT_EQ(symlink(box.outside.c_str(), (dest + "/sub").c_str()), 0);
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"--strip-components=1", "--exclude=deeper-dir", "-d", dest});
        run_result r = extract(img, args, {.refuse_openat2 = c.refuse_openat2});
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> names;
        const tree_map made = read_tree(dest);
        for (const auto &[path, n] : made)
            names.push_back(path);
        EXPECT_EQ(names, c.names);
        EXPECT_EQ(made.count("./h") == 1 ? made.at("./h").content : "(none)", "x");
        EXPECT_TRUE(read_tree(box.outside).empty());
    }
}

} // namespace
} // namespace e2e
