// What every test file shares: both programs, and a fixture that extracts an
// image built in the test inside a fresh sandbox.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "image_builder.h"
#include "sandbox.h"

struct program_info {
    const char *name;
    const char *path;
    testimg::geometry geo;
    const char *banner;
};

inline std::vector<program_info> programs()
{
    return {
        {"p8k", NANDPEEL_8K, {8192, 448}, "patched for CHUNK_SIZE 8192, SPARE_SIZE 448 (Tamsel) fork :(\n"},
        {"p2k", NANDPEEL_2K, {2048, 64}, "patched for CHUNK_SIZE 2048, SPARE_SIZE 64 (Tamsel) fork :(\n"},
    };
}

inline void PrintTo(const program_info &p, std::ostream *os)
{
    *os << p.name;
}

inline std::string program_name(const testing::TestParamInfo<program_info> &info)
{
    return info.param.name;
}

#define FOR_BOTH_PROGRAMS(suite)                                                                             \
    INSTANTIATE_TEST_SUITE_P(Both, suite, testing::ValuesIn(programs()), program_name)

class Extract : public testing::TestWithParam<program_info>
{
  protected:
    testimg::sandbox box;
    testimg::image img;

    void SetUp() override
    {
        box = testimg::make_sandbox();
        img = testimg::make_image(GetParam().geo);
    }
    void TearDown() override { testimg::remove_tree(box.root); }

    size_t chunk() const { return GetParam().geo.chunk; }
    size_t record() const { return GetParam().geo.record(); }

    testimg::run_result extract(const testimg::run_options &opt = {})
    {
        EXPECT_TRUE(testimg::write_file(box.image, img.bytes));
        return run_program(GetParam().path, {box.image}, box.work, opt);
    }
    std::map<std::string, testimg::node> tree() const { return testimg::read_tree(box.work); }
    // A fresh, empty working directory for another run.
    void empty_work()
    {
        testimg::remove_tree(box.work);
        ASSERT_EQ(mkdir(box.work.c_str(), 0755), 0);
    }
    // A new sandbox and an empty image: each case of a table starts where
    // the test itself started.
    void fresh_sandbox()
    {
        testimg::remove_tree(box.root);
        box = testimg::make_sandbox();
        img = testimg::make_image(GetParam().geo);
    }
    // nandpeel at the fixed program's geometry, on the image as built, in
    // work as it stands. Where the fixed program writes one record at a
    // time, nandpeel gathers its writes over the records of a block.
    testimg::run_result extract_gathered(const testimg::run_options &opt = {},
                                         std::vector<std::string> options = {})
    {
        EXPECT_TRUE(testimg::write_file(box.image, img.bytes));
        const std::string geometry = std::to_string(chunk()) + "+" + std::to_string(record() - chunk());
        options.insert(options.end(), {"-g", geometry, "--no-progress", box.image});
        return run_program(NANDPEEL_CLI, options, box.work, opt);
    }
    // The fixed program, then nandpeel, each into an empty work directory
    // with the same options; check looks at each run and the tree it left
    // (gathered: nandpeel's), and nandpeel's tree must be the fixed one's.
    void extract_both(const testimg::run_options &opt,
                      const std::function<void(const testimg::run_result &, bool gathered)> &check);
    // Every name in the extracted tree, sorted.
    std::vector<std::string> names() const
    {
        std::vector<std::string> all;
        for (const auto &[path, n] : tree())
            all.push_back(path);
        return all;
    }
    // The sandbox outside work: the image, work itself, and what a test put
    // in outside; nothing else may appear there.
    std::map<std::string, testimg::node> around() const { return testimg::read_tree(box.outside); }
    std::vector<std::string> root_names() const
    {
        std::vector<std::string> names;
        for (const auto &[path, n] : testimg::read_tree(box.root))
            if (path.find('/', 2) == std::string::npos)
                names.push_back(path);
        return names;
    }
    // A copy of the program that nobody may run, whatever the permissions of
    // the directories the build lies in.
    std::string program_for_nobody()
    {
        std::string copy = box.root + "/program";
        EXPECT_TRUE(testimg::write_file(copy, testimg::read_file(GetParam().path)));
        EXPECT_EQ(chmod(copy.c_str(), 0755), 0);
        EXPECT_EQ(chmod(box.root.c_str(), 0755), 0);
        return copy;
    }
    void expect_nothing_escaped() const
    {
        std::vector<std::string> expected{"./image.img", "./outside", "./work"};
        EXPECT_EQ(root_names(), expected);
    }
};

// The same names, each of the same type, permission bits and content (or
// link target).
inline void expect_same_tree(const std::map<std::string, testimg::node> &want,
                             std::map<std::string, testimg::node> got)
{
    ASSERT_EQ(got.size(), want.size());
    for (const auto &[path, n] : want) {
        EXPECT_EQ(got[path].type, n.type) << path;
        EXPECT_EQ(got[path].perm, n.perm) << path;
        EXPECT_TRUE(got[path].content == n.content) << path;
    }
}

inline void
Extract::extract_both(const testimg::run_options &opt,
                      const std::function<void(const testimg::run_result &, bool gathered)> &check)
{
    empty_work();
    const testimg::run_result fixed = extract(opt);
    const auto want = tree();
    {
        SCOPED_TRACE(GetParam().name);
        check(fixed, false);
    }
    empty_work();
    const testimg::run_result gathered = extract_gathered(opt);
    SCOPED_TRACE("nandpeel");
    check(gathered, true);
    expect_same_tree(want, tree());
}

inline std::string bytes_of(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; i++) {
        seed = seed * 1103515245U + 12345U;
        s[i] = static_cast<char>(seed >> 16);
    }
    return s;
}

// prefix followed by n in decimal. Appended rather than written as
// "literal" + std::to_string(n), in which g++ 12 at -O3 sees an overlap of the
// copied bytes that cannot happen (a false -Wrestrict).
template <typename Number> std::string numbered(std::string_view prefix, Number n)
{
    std::string s(prefix);
    s += std::to_string(n);
    return s;
}

inline mode_t current_umask_applied(mode_t mode, mode_t mask)
{
    return mode & 07777 & ~mask;
}
