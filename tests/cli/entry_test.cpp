// The programs' entries as functions: run twice in one process, each run
// gives what the first gave, as a run in a fresh process would, and leaves
// the process's locale and signal handlers as it found them.
#include <gtest/gtest.h>

#include <clocale>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "capture.h"
#include "cli/program.h"
#include "core/fixed_program.h"
#include "sandbox.h"

namespace
{

const std::string IMAGE = NANDPEEL_TEST_DATA "/small-2k.img";

// Each name's type, bits and content or target.
std::map<std::string, std::string> summary(const std::string &dir)
{
    std::map<std::string, std::string> names;
    for (const auto &[path, n] : testimg::read_tree(dir))
        names[path] =
            std::string(1, n.type) + (n.type == 'd' ? "" : std::to_string(n.perm)) + "|" + n.content;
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

// What one run selects and strips is its own: the names a run strips and
// its object table are gone with it, and the next run in the process reads
// the image whole, on threads too.
TEST(Entry, ARunsSelectionEndsWithIt)
{
    testimg::sandbox box = testimg::make_sandbox();
    struct mode_case {
        const char *name;
        std::vector<std::string> args; // "DEST" is a new directory
    };
    const mode_case cases[] = {
        {"list", {"-l", "-v", IMAGE}},
        {"extract on threads", {"-v", "-j", "2", "--no-progress", "-d", "DEST", IMAGE}},
    };
    int dest = 0;
    for (const mode_case &c : cases) {
        SCOPED_TRACE(c.name);
        auto run = [&](const std::vector<std::string> &extra) {
            std::vector<std::string> args{"nandpeel"};
            args.insert(args.end(), extra.begin(), extra.end());
            for (const std::string &a : c.args)
                args.push_back(a == "DEST" ? box.work + "/dest" + std::to_string(dest++) : a);
            return testimg::run_entry(run_nandpeel, args, box.root);
        };
        const testimg::run_result whole = run({});
        const testimg::run_result stripped = run({"--strip-components=1", "--exclude=README"});
        const testimg::run_result again = run({});
        EXPECT_EQ(whole.status, 0) << whole.err;
        EXPECT_NE(stripped.out, whole.out);
        EXPECT_EQ(again.status, whole.status);
        EXPECT_EQ(again.out, whole.out);
        EXPECT_EQ(again.err, whole.err);
    }
    EXPECT_EQ(summary(box.work + "/dest0"), summary(box.work + "/dest2"));
    testimg::remove_tree(box.root);
}

void own_handler(int)
{
}

// The variable set to value for the scope, and put back after.
struct environment_variable {
    const char *name;
    bool was_set;
    std::string before;
    environment_variable(const char *variable, const char *value)
        : name(variable), was_set(getenv(variable) != nullptr), before(was_set ? getenv(variable) : "")
    {
        setenv(name, value, 1);
    }
    environment_variable(const environment_variable &) = delete;
    environment_variable &operator=(const environment_variable &) = delete;
    ~environment_variable()
    {
        if (was_set)
            setenv(name, before.c_str(), 1);
        else
            unsetenv(name);
    }
};

TEST(Entry, LeavesTheLocaleAndTheSignalHandlersAsItFoundThem)
{
    SKIP_WITHOUT_PTY();
    testimg::sandbox box = testimg::make_sandbox();
    // Standard error a terminal on which the progress line may be drawn:
    // the run catches SIGINT and SIGTERM, and the locale of the environment
    // is taken.
    pty_capture terminal(80);
    environment_variable term("TERM", "xterm"), locale("LC_ALL", "C.UTF-8");
    ASSERT_NE(setlocale(LC_CTYPE, "C"), nullptr);
    struct sigaction own {
    }, before_int{}, before_term{}, now{};
    own.sa_handler = own_handler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &own, &before_int), 0);
    ASSERT_EQ(sigaction(SIGTERM, &own, &before_term), 0);
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        int saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        ASSERT_GE(saved_err, 0);
        dup2(terminal.tty, STDERR_FILENO);
        std::vector<std::string> args{"nandpeel", "-d", box.work + "/dest" + std::to_string(i), IMAGE};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        int status = run_nandpeel(static_cast<int>(args.size()), argv.data());
        dup2(saved_err, STDERR_FILENO);
        close(saved_err);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(terminal.take(), "nandpeel: 111 objects made, 0 passed over\n");
        EXPECT_STREQ(setlocale(LC_CTYPE, nullptr), "C");
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, own_handler);
        ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, own_handler);
    }
    sigaction(SIGINT, &before_int, nullptr);
    sigaction(SIGTERM, &before_term, nullptr);
    testimg::remove_tree(box.root);
}

} // namespace
