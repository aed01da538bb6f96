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

struct run_output {
    int status;
    std::string out;
    std::string err;
    bool operator==(const run_output &) const = default;
};

std::string read_back(int fd)
{
    std::string text;
    char buffer[4096];
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Runs entry with standard output and error caught in files of dir.
template <typename Entry>
run_output caught(const std::string &dir, std::vector<std::string> args, Entry entry)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    int out = open((dir + "/out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open((dir + "/err").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int saved_out = dup(STDOUT_FILENO), saved_err = dup(STDERR_FILENO);
    fflush(stdout);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    int status = entry(static_cast<int>(argv.size() - 1), argv.data());
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    run_output r{status, read_back(out), read_back(err)};
    close(out);
    close(err);
    return r;
}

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
        std::vector<run_output> runs;
        for (int i = 0; i < 2; i++) {
            std::vector<std::string> args{"nandpeel"};
            for (const std::string &a : c.args)
                args.push_back(a == "DEST" ? box.work + "/dest" + std::to_string(i) : a);
            runs.push_back(caught(box.root, args, run_nandpeel));
        }
        EXPECT_EQ(runs[0].status, 0) << runs[0].err;
        EXPECT_EQ(runs[0], runs[1]);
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
        run_output r = caught(box.root, {"nandpeel-2k", IMAGE}, fixed);
        ASSERT_EQ(fchdir(start), 0);
        EXPECT_EQ(r, (run_output{0, "end of image\n", ""}));
    }
    close(start);
    EXPECT_EQ(summary(box.work + "/fixed0").size(), 111U);
    EXPECT_EQ(summary(box.work + "/fixed0"), summary(box.work + "/fixed1"));
    EXPECT_EQ(summary(box.work + "/fixed0"), summary(box.work + "/dest0"));
    testimg::remove_tree(box.root);
}

} // namespace
