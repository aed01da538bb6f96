// Which objects a selection takes, by path: members and what lies beneath
// them in every way a member may be written, the directories that lead to
// them, GNU tar's unanchored exclusions, stripped names, and the members
// that were never found.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "run/select.h"

namespace
{

selection selecting(std::vector<const char *> members, std::vector<const char *> excludes, uint32_t strip)
{
    options opts;
    opts.members = std::move(members);
    opts.excludes = std::move(excludes);
    opts.strip_components = strip;
    return make_selection(opts);
}

// The names in path: an object beneath ./a without a name, "./a/", is two
// names deep.
uint32_t depth_of(const std::string &path)
{
    return static_cast<uint32_t>(std::count(path.begin(), path.end(), '/'));
}

const char *name_of(choice c)
{
    switch (c) {
    case choice::taken:
        return "taken";
    case choice::leading:
        return "leading";
    case choice::passed:
        return "passed";
    }
    return "?";
}

TEST(Selection, ChoosesByThePathTheImageGives)
{
    struct path_case {
        std::vector<const char *> members, excludes;
        uint32_t strip;
        const char *path; // "./a/" stands for an object beneath ./a without a name
        choice want;
    };
    using enum choice;
    const path_case cases[] = {
        // A member, what lies beneath it, and the directories leading to it.
        {{"a/b"}, {}, 0, "./a", leading},
        {{"a/b"}, {}, 0, "./a/b", taken},
        {{"a/b"}, {}, 0, "./a/b/c/d", taken},
        {{"a/b"}, {}, 0, "./a/bc", passed},
        {{"a/b"}, {}, 0, "./ab", passed},
        {{"a/b"}, {}, 0, "./x", passed},
        {{"a/b"}, {}, 0, "./a/", passed},
        {{"a/b"}, {}, 0, "./a/b/", taken},
        // Other ways to write it, and the whole tree.
        {{"./a/b/"}, {}, 0, "./a/b", taken},
        {{"/a//./b"}, {}, 0, "./a/b/c", taken},
        {{"."}, {}, 0, "./x/y", taken},
        {{"a/../b"}, {}, 0, "./b", passed},
        {{"x", "a/b"}, {}, 0, "./a/b", taken},
        // Exclusions match at any name, wildcards match '/', and a match of a
        // leading part takes what lies beneath along.
        {{}, {"*.so"}, 0, "./lib/x.so", passed},
        {{}, {"*.so"}, 0, "./lib/x.so/y", passed},
        {{}, {"*.so"}, 0, "./lib/x.so.1", taken},
        {{}, {"foo"}, 0, "./foo", passed},
        {{}, {"foo"}, 0, "./a/foo/b", passed},
        {{}, {"foo"}, 0, "./afoo", taken},
        {{}, {"foo"}, 0, "./foo.c", taken},
        {{}, {"a/b"}, 0, "./x/a/b/c", passed},
        {{}, {"a/b"}, 0, "./x/a/bc", taken},
        {{}, {"a*b"}, 0, "./a/x/b", passed},
        {{}, {"dir/"}, 0, "./dir/x", passed},
        {{}, {"./top"}, 0, "./top", passed},
        {{}, {"./top"}, 0, "./x/top", taken},
        {{}, {"x", "b"}, 0, "./a/b", passed},
        {{}, {"foo"}, 0, "./foo/", passed},
        // An exclusion takes a member, and what leads to it, away too.
        {{"a"}, {"b"}, 0, "./a/b", passed},
        {{"a"}, {"b"}, 0, "./a/c", taken},
        {{"a/b/c"}, {"a"}, 0, "./a", passed},
        // Names stripped: what has no name left is not taken, nor led to.
        {{}, {}, 2, "./a/b", passed},
        {{}, {}, 2, "./a/b/c", taken},
        {{}, {}, 2, "./a/", passed},
        {{}, {}, 1, "./a/", taken},
        {{"a/b/c"}, {}, 1, "./a", passed},
        {{"a/b/c"}, {}, 1, "./a/b", leading},
        {{"a/b/c"}, {}, 1, "./a/b/c", taken},
    };
    for (const path_case &c : cases) {
        selection s = selecting(c.members, c.excludes, c.strip);
        const std::string path = c.path;
        EXPECT_STREQ(name_of(choose_path(s, path, depth_of(path))), name_of(c.want))
            << (c.members.empty() ? "" : c.members[0]) << " " << (c.excludes.empty() ? "" : c.excludes[0])
            << " strip " << c.strip << ": " << path;
    }
}

TEST(Selection, MembersAreFoundByTheirOwnPathAlone)
{
    selection s = selecting({"a", "b/c", "./b/", "a/../a", ".", "x"}, {"a"}, 1);
    EXPECT_TRUE(selects(s));
    for (const std::string path : {"./a", "./b", "./b/d", "./x/"})
        (void)choose_path(s, path, depth_of(path));
    // Found even where excluded or stripped, as tar finds a member before
    // it excludes or strips; not by what lies beneath or leads to it.
    const std::vector<const char *> missing = missing_members(s);
    ASSERT_EQ(missing.size(), 3U);
    EXPECT_STREQ(missing[0], "b/c");
    EXPECT_STREQ(missing[1], "a/../a");
    EXPECT_STREQ(missing[2], "x");
    EXPECT_FALSE(selects(selecting({}, {}, 0)));
}

} // namespace
