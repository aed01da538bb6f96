// The programs' entries as functions: run twice in one process, each run
// gives what the first gave, as a run in a fresh process would.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/program.h"
#include "fixed_program.h"
#include "sandbox.h"

namespace
{

const std::string IMAGE = NANDPEEL_TEST_DATA "/small-2k.img";

// Each name's type, bits and content or target.
std::map<std::string, std::string> summary(const std::string &dir)
{
    std::map<std::string, std::string> names;
    for (const auto &[path, n] : testimg::read_tree(dir))
        names[path] = std::string(1, n.type) + std::to_string(n.perm) + "|" + n.content;
    return names;
}

TEST(Entry, RunsAgainInOneProcessWithTheSameResult)
{
    testimg::sandbox box = testimg::make_sandbox();
    struct mode_case {
        const char *name;
        std::vector<std::string> args; // after the program's name; "DEST" is a new directory
        std::string summary;           // the last line of standard error, when the mode has one
    };
    const mode_case cases[] = {
        {"extract", {"-d", "DEST", "--no-progress", IMAGE}, "nandpeel: 111 objects made, 0 passed over\n"},
        {"list", {"-l", "-v", IMAGE}, ""},
        {"info", {"--info", IMAGE}, ""},
        {"cat", {"--cat", "README", IMAGE}, ""},
    };
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<testimg::run_result> runs;
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> args{"nandpeel"};
            for (const std::string &a : c.args)
                args.push_back(a == "DEST" ? box.work + "/dest" + std::to_string(i) : a);
            runs.push_back(testimg::run_entry(run_nandpeel, args, box.root));
        }
        EXPECT_EQ(runs[0].status, 0) << runs[0].err;
        EXPECT_EQ(runs[0].status, runs[1].status);
        EXPECT_EQ(runs[0].out, runs[1].out);
        EXPECT_EQ(runs[0].err, runs[1].err);
        EXPECT_TRUE(runs[0].err.ends_with(c.summary)) << runs[0].err;
    }

    // The fixed program, in the sandbox's work directory.
    static unsigned char record_buffer[2048 + 64];
    auto fixed = [](int argc, char **argv) {
        return run_fixed_program({2048, 64}, record_buffer, argc, argv);
    };
    int start = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int i = 0; i < 2; i++) {
        const std::string dir = box.work + "/fixed" + std::to_string(i);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_EQ(chdir(dir.c_str()), 0);
        testimg::run_result r = testimg::run_entry(fixed, {"nandpeel-2k", IMAGE}, box.root);
        ASSERT_EQ(fchdir(start), 0);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(r.err, "");
    }
    close(start);
    EXPECT_EQ(summary(box.work + "/fixed0").size(), 111U);
    EXPECT_EQ(summary(box.work + "/fixed0"), summary(box.work + "/fixed1"));
    EXPECT_EQ(summary(box.work + "/fixed0"), summary(box.work + "/dest0"));
    testimg::remove_tree(box.root);
}

} // namespace
