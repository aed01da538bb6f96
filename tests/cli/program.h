// What the end-to-end tests of the nandpeel program share: the three programs,
// a fixture with a fresh sandbox, a pipe that delivers an image a few bytes at
// a time, and comparisons of extracted trees that never follow a link.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

#include "image_builder.h"
#include "sandbox.h"

namespace e2e
{

inline const std::string NANDPEEL = NANDPEEL_PROGRAM;

// A fixed-geometry program and the -g value that names its geometry.
struct fixed_program {
    const char *name;
    std::string path;
    testimg::geometry geo;
};

inline void PrintTo(const fixed_program &p, std::ostream *os)
{
    *os << p.name;
}

inline std::vector<fixed_program> fixed_programs()
{
    return {{"2k", NANDPEEL_2K, {2048, 64}}, {"8k", NANDPEEL_8K, {8192, 448}}};
}

inline std::string real_image(const char *name)
{
    return std::string(NANDPEEL_TEST_DATA "/small-") + name + ".img";
}

using tree_map = std::map<std::string, testimg::node>;

// Runs program with its standard input a pipe that a child process fills
// with bytes: mostly pieces of 1 to 16 bytes, one in eight of up to
// large_piece bytes, with a pause of up to half a millisecond after every
// 32nd piece, so that the program's reads return short and ragged. In the C
// locale unless opt names another, as Program::run.
testimg::run_result run_piped(const std::string &program, const std::vector<std::string> &args,
                              const std::string &cwd, const std::string &bytes, size_t large_piece,
                              testimg::run_options opt = {});

// Both trees hold the same names, each of the same type, permission bits,
// content or link target, and group into the same sets of hard links.
// directory_modes false: a directory's mode is not compared, where one side
// gives directories the modes their headers hold and the other 0777 less the
// mask.
testing::AssertionResult same_tree(const tree_map &want, const tree_map &got, bool directory_modes = true);

// Both trees' objects at each path have the same owner, group, file type,
// device number and link count (what same_tree leaves out but times).
testing::AssertionResult same_figures(const tree_map &want, const tree_map &got);

// A mount always shows lost+found; an empty one is no difference.
tree_map without_empty_lost_found(tree_map got);

// The tree is what the description lays out, with the mask applied to modes
// (directories are made 0777 less the mask).
testing::AssertionResult tree_is(const tree_map &got, const std::vector<testimg::entry> &want, mode_t mask);

// The lines of a program's output, without their line feeds.
std::vector<std::string> lines(const std::string &text);
// Standard error's lines without the program's prefix; a line without it is
// kept whole, so that a missing prefix shows in the comparison.
std::vector<std::string> messages(const std::string &err);

class Program : public testing::Test
{
  protected:
    testimg::sandbox box = testimg::make_sandbox();

    void TearDown() override { testimg::remove_tree(box.root); }

    // In the C locale unless the test names another, so that names print
    // alike whatever the user's locale.
    testimg::run_result run(const std::vector<std::string> &args, testimg::run_options opt = {}) const
    {
        opt.env.insert(opt.env.begin(), {"LC_ALL", "C"});
        // Times are listed in local time: the same on every machine.
        opt.env.insert(opt.env.begin(), {"TZ", "UTC"});
        const std::string program = program_for(opt);
        return testimg::run_program(program, args, box.work, opt);
    }
    // Why a run as nobody cannot start (see testimg::why_nobody_cannot_run),
    // or "": the test skips what it would run so, with this as its reason.
    std::string nobody_cannot_run() const
    {
        testimg::run_options opt{.unprivileged = true};
        return testimg::why_nobody_cannot_run(program_for(opt), box.work);
    }
    // Writes the image to box.image and extracts it in box.work.
    testimg::run_result extract(const testimg::image &img, std::vector<std::string> args = {},
                                const testimg::run_options &opt = {}) const
    {
        EXPECT_TRUE(testimg::write_file(box.image, img.bytes));
        args.push_back(box.image);
        return run(args, opt);
    }
    tree_map tree() const { return testimg::read_tree(box.work); }
    // A command line the program refuses: status 2, told on standard error
    // with told, and nothing on standard output.
    struct refused_line {
        std::vector<std::string> args;
        const char *told;
    };
    void expect_refused(const std::vector<refused_line> &cases) const
    {
        for (const refused_line &c : cases) {
            SCOPED_TRACE(c.told);
            const testimg::run_result r = run(c.args);
            EXPECT_EQ(r.status, 2);
            EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
            EXPECT_TRUE(r.out.empty()) << r.out;
        }
    }
    // The program a run with opt starts. As nobody, a copy in the sandbox
    // (and of opt's preloaded library, which opt then names), its root
    // opened to everyone: the build tree may be its owner's alone, as
    // package builders make it.
    std::string program_for(testimg::run_options &opt) const;
    void empty_work() const
    {
        testimg::remove_tree(box.work);
        ASSERT_EQ(mkdir(box.work.c_str(), 0755), 0);
    }
};

} // namespace e2e
