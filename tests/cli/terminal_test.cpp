// The nandpeel program on a terminal, as a user watches it: standard output
// and standard error one pseudo-terminal, the image from a pipe that pauses
// long enough for the progress line to be drawn. Output of -v never runs on
// from the status text, and SIGINT or SIGTERM clears it and still ends the
// program by that signal.
#include "program.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <regex>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include "capture.h"

using namespace testimg;

namespace e2e
{
namespace
{

// A piece of the image, and how long the pipe then stays silent.
struct piece {
    size_t bytes;
    unsigned pause_ms;
};

struct terminal_run {
    std::string shown;   // everything the terminal received
    int wait_status = 0; // as waitpid gives it
};

// One drawing of the progress line: from a pipe the size is not known.
const std::regex DRAWING("\r[0-9.]+ MB read, [0-9]+ objects, [0-9.]+ MB/s\x1b\\[K");

// Feeds the pieces of bytes in turn into fd; the last piece is the rest.
[[noreturn]] void feed(int fd, const std::string &bytes, const std::vector<piece> &pieces)
{
    signal(SIGPIPE, SIG_IGN);
    size_t at = 0;
    for (size_t i = 0; i <= pieces.size() && at < bytes.size(); i++) {
        size_t end = i < pieces.size() ? std::min(bytes.size(), at + pieces[i].bytes) : bytes.size();
        while (at < end) {
            ssize_t n = write(fd, bytes.data() + at, end - at);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(0);
            at += static_cast<size_t>(n);
        }
        if (i < pieces.size()) {
            timespec pause{static_cast<time_t>(pieces[i].pause_ms / 1000),
                           static_cast<long>(pieces[i].pause_ms % 1000) * 1'000'000};
            while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
            }
        }
    }
    _exit(0);
}

// Runs nandpeel in cwd with standard output and error one terminal of 200
// columns (TERM=xterm) and standard input a pipe fed with the pieces; with
// signal_number, sends it once the first drawing has arrived.
terminal_run run_on_terminal(const std::vector<std::string> &args, const std::string &cwd,
                             const std::string &bytes, const std::vector<piece> &pieces, int signal_number)
{
    terminal_run run;
    int master = -1, tty = -1, feed_pipe[2];
    winsize size{};
    size.ws_col = 200;
    size.ws_row = 24;
    if (openpty(&master, &tty, nullptr, nullptr, &size) != 0 || pipe2(feed_pipe, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "no terminal or pipe: " << strerror(errno);
        return run;
    }
    termios mode{};
    tcgetattr(tty, &mode);
    cfmakeraw(&mode);
    tcsetattr(tty, TCSANOW, &mode);
    pid_t feeder = fork();
    if (feeder == 0) {
        close(master);
        close(tty);
        close(feed_pipe[0]);
        feed(feed_pipe[1], bytes, pieces);
    }
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        dup2(feed_pipe[0], 0);
        dup2(tty, 1);
        dup2(tty, 2);
        // Whatever the test runner left them at, as a shell starts a job.
        signal(SIGINT, SIG_DFL);
        signal(SIGTERM, SIG_DFL);
        sigset_t none;
        sigemptyset(&none);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        setenv("TERM", "xterm", 1);
        setenv("LC_ALL", "C", 1);
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        std::vector<char *> argv{const_cast<char *>(NANDPEEL.c_str())};
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(NANDPEEL.c_str(), argv.data());
        _exit(127);
    }
    close(tty);
    close(feed_pipe[0]);
    close(feed_pipe[1]);
    bool signalled = signal_number == 0;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20'000) != 1) {
            ADD_FAILURE() << "the terminal went silent: " << run.shown;
            kill(pid, SIGKILL);
            break;
        }
        char buf[4096];
        ssize_t n = read(master, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        // EIO once the program, the terminal's last user, has gone.
        if (n <= 0)
            break;
        run.shown.append(buf, static_cast<size_t>(n));
        if (!signalled && std::regex_search(run.shown, DRAWING)) {
            kill(pid, signal_number);
            signalled = true;
        }
    }
    waitpid(pid, &run.wait_status, 0);
    kill(feeder, SIGKILL);
    waitpid(feeder, nullptr, 0);
    close(master);
    return run;
}

// Ten directories of small files, in more than three blocks of the reader.
image many_files(std::string &listed)
{
    image img = make_image({2048, 64});
    uint32_t id = 257;
    for (int d = 0; d < 10; d++) {
        const uint32_t dir = id++;
        const std::string dir_name = "d" + std::to_string(d);
        add_dir(img, dir, ROOT, dir_name);
        listed += "./" + dir_name + "\n";
        for (int f = 0; f < 80; f++) {
            const std::string name = "f" + std::to_string(f);
            add_file(img, id++, dir, name, 0644, name);
            listed += "./" + dir_name + "/" + name + "\n";
        }
    }
    return img;
}

// The reader's block of 2048+64 records: whole records filling 1 MiB.
constexpr size_t BLOCK = (size_t{1} << 20) / 2112 * 2112;

TEST_F(Program, VerboseOutputNeverRunsOnFromTheProgressLine)
{
    SKIP_WITHOUT_PTY();
    std::string listed;
    const image img = many_files(listed);
    // The first block goes by before the line may be drawn; after the pause
    // the next one is drawn over at once.
    terminal_run run = run_on_terminal({"-v", "-g", "2k", "-"}, box.work, img.bytes, {{BLOCK, 1300}}, 0);
    ASSERT_TRUE(WIFEXITED(run.wait_status)) << run.shown;
    EXPECT_EQ(WEXITSTATUS(run.wait_status), 0);
    int drawings = 0;
    for (std::sregex_iterator it(run.shown.begin(), run.shown.end(), DRAWING), end; it != end; ++it) {
        drawings++;
        const size_t after = static_cast<size_t>(it->position() + it->length());
        // The status text is cleared, or drawn over, before anything else.
        ASSERT_LT(after, run.shown.size());
        EXPECT_EQ(run.shown[after], '\r') << run.shown.substr(after, 40);
    }
    EXPECT_GE(drawings, 1) << run.shown;
    // Without the drawings and their clearing: the paths, then the summary.
    std::string plain = std::regex_replace(run.shown, DRAWING, "");
    plain = std::regex_replace(plain, std::regex("\r\x1b\\[K"), "");
    EXPECT_EQ(plain, listed + "nandpeel: 810 objects made, 0 passed over\n");
}

TEST_F(Program, SignalClearsTheProgressLineAndEndsTheProgramByIt)
{
    SKIP_WITHOUT_PTY();
    std::string listed;
    const image img = many_files(listed);
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(strsignal(signal_number));
        empty_work();
        // The pipe holds back the third block until the signal has come.
        terminal_run run = run_on_terminal({"-g", "2k", "-"}, box.work, img.bytes,
                                           {{BLOCK, 1300}, {BLOCK, 20'000}}, signal_number);
        ASSERT_TRUE(WIFSIGNALED(run.wait_status)) << run.shown;
        EXPECT_EQ(WTERMSIG(run.wait_status), signal_number);
        // The last drawing, then the clearing, and nothing after it.
        EXPECT_TRUE(std::regex_search(run.shown, std::regex("\x1b\\[K\r\x1b\\[K$"))) << run.shown;
        EXPECT_EQ(std::regex_replace(run.shown, DRAWING, ""), "\r\x1b[K") << run.shown;
    }
}

} // namespace
} // namespace e2e
