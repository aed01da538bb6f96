// A selection that parts a hard-link group from its target (a member, an
// exclusion, stripped names): the first name taken becomes the file the
// target was, the names after it are linked to it, in every mode that takes
// a selection; from a pipe, which cannot be read again, the links are
// passed over as before.
#include "program.h"

#include <sys/stat.h>

using namespace testimg;

namespace e2e
{
namespace
{

// 9000 bytes, more than one record, no two records alike.
std::string group_content()
{
    std::string content;
    for (int i = 0; content.size() < 9000; i++)
        content += std::to_string(i) + ",";
    content.resize(9000);
    return content;
}

// ./t (mode 0640), then b/h1 and b/h2 linked to it, then c/h3 linked to it.
image group_image()
{
    image img = make_image({2048, 64});
    add_file(img, 300, ROOT, "t", 0640, group_content());
    add_dir(img, 301, ROOT, "b");
    add_hardlink(img, 302, 301, "h1", 300);
    add_hardlink(img, 303, 301, "h2", 300);
    add_dir(img, 304, ROOT, "c");
    add_hardlink(img, 305, 304, "h3", 300);
    return img;
}

struct split_case {
    const char *name;
    std::vector<std::string> selection;
    std::string first, second; // the names of b/h1 and b/h2 as made
    std::string third;         // of c/h3, "" where it is not taken
};

TEST_F(Program, ALinkWhoseTargetIsPassedByBecomesTheFile)
{
    const image img = group_image();
    const std::string content = group_content();
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const split_case cases[] = {
        {"a member", {"b"}, "./b/h1", "./b/h2", ""},
        {"two members", {"c", "b"}, "./b/h1", "./b/h2", "./c/h3"},
        {"an exclusion", {"--exclude=./t"}, "./b/h1", "./b/h2", "./c/h3"},
        {"stripped names", {"--strip-components=1"}, "./h1", "./h2", "./h3"},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        const size_t taken = c.third.empty() ? 2 : 3;
        auto args = [&](std::vector<std::string> mode, const std::string &image_path = "") {
            std::vector<std::string> a = std::move(mode);
            const bool members = c.selection[0][0] != '-';
            if (!members)
                a.insert(a.end(), c.selection.begin(), c.selection.end());
            a.push_back(image_path.empty() ? box.image : image_path);
            if (members)
                a.insert(a.end(), c.selection.begin(), c.selection.end());
            return a;
        };

        empty_work();
        const run_result made = run(args({}));
        EXPECT_EQ(made.status, 0) << made.err;
        const tree_map t = tree();
        ASSERT_EQ(t.count(c.first), 1U);
        const node &file = t.at(c.first);
        EXPECT_EQ(file.type, 'f');
        EXPECT_EQ(file.content, content);
        EXPECT_EQ(file.perm, 0640U);
        EXPECT_EQ(file.nlink, taken);
        EXPECT_EQ(t.at(c.second).ino, file.ino);
        if (!c.third.empty()) {
            EXPECT_EQ(t.at(c.third).ino, file.ino);
        }
        EXPECT_EQ(t.count("./t"), 0U);

        const run_result listed = run(args({"-l"}));
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out.find("not extracted"), std::string::npos) << listed.out;

        const run_result long_listed = run(args({"-lv"}));
        const std::vector<std::string> long_lines = lines(long_listed.out);
        ASSERT_GE(long_lines.size(), 2U) << long_listed.out;
        const auto line_of = [&](const std::string &path) {
            for (const std::string &line : long_lines)
                if (line.ends_with(" " + path) || line.find(" " + path + " link to ") != std::string::npos)
                    return line;
            return std::string("(none)");
        };
        // The image leaves owners and times unset.
        EXPECT_TRUE(line_of(c.first).starts_with("-rw-r----- ?/?            9000 ")) << long_listed.out;
        EXPECT_TRUE(line_of(c.second).ends_with(c.second + " link to " + c.first)) << long_listed.out;
        EXPECT_TRUE(line_of(c.second).starts_with("hrw-r----- ")) << long_listed.out;

        const run_result json = run(args({"-l", "--json"}));
        EXPECT_NE(json.out.find("{\"path\":\"" + c.first + "\",\"type\":\"file\",\"mode\":416,"),
                  std::string::npos)
            << json.out;
        EXPECT_NE(json.out.find("\"size\":9000,"), std::string::npos) << json.out;
        EXPECT_NE(json.out.find("\"link\":\"" + c.first + "\""), std::string::npos) << json.out;
        EXPECT_EQ(json.out.find("\"extracted\":false"), std::string::npos) << json.out;

        // Through standard input from a pipe the target cannot be read again.
        empty_work();
        const run_result piped = run_piped(NANDPEEL, args({"-g", "2k"}, "-"), box.work, img.bytes, 4096);
        EXPECT_EQ(piped.status, 1) << piped.err;
        EXPECT_EQ(tree().count(c.first), 0U);
    }
}

// The file is read again once at most: where the image gives the id of the
// name that became it to another object, a link after that is passed over,
// rather than the file read again for each link.
TEST_F(Program, APassedFileIsReadAgainOnceAtMost)
{
    image img = make_image({2048, 64});
    add_file(img, 300, ROOT, "t", 0644, group_content());
    add_dir(img, 301, ROOT, "b");
    add_hardlink(img, 302, 301, "h1", 300);
    add_dir(img, 302, 301, "x");
    add_hardlink(img, 303, 301, "h2", 300);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const run_result selected = run({box.image, "b"});
    EXPECT_EQ(selected.status, 1);
    EXPECT_EQ(messages(selected.err),
              (std::vector<std::string>{"./b/h2: not extracted: the link's target was not extracted",
                                        "3 objects made, 1 passed over"}));
    const tree_map t = tree();
    EXPECT_EQ(t.at("./b/h1").content, group_content());
    EXPECT_EQ(t.at("./b/x").type, 'd');
}

} // namespace
} // namespace e2e
