// The progress line and messages: which descriptors get a status line, when it
// is drawn, how often the clock is read, the width, messages while it shows,
// output to the same terminal, the clearing at the end and on a signal that
// ends the process, a failing terminal, and the status text itself.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>

#include "capture.h"
#include "out/message.h"
#include "out/progress.h"

static uint64_t fake_now = 0;
static unsigned clock_reads = 0;
static uint64_t fake_clock()
{
    clock_reads++;
    return fake_now;
}

constexpr uint64_t SECOND = 1'000'000'000;
constexpr uint64_t MS = 1'000'000;

// A status line on fd whose clock the test sets; start is at 5 s.
static status_line started(int fd, bool allowed, const char *term, uint64_t image_size)
{
    status_line line;
    line.clock = fake_clock;
    fake_now = 5 * SECOND;
    clock_reads = 0;
    status_start(line, fd, allowed, term, image_size);
    return line;
}

// What one drawing writes for the line's counts at now.
static std::string drawing(const status_line &line, uint64_t now, size_t columns)
{
    return "\r" +
           status_text(line.bytes_read, line.image_size, line.objects, now - line.start_ns, columns - 1) +
           "\x1b[K";
}

TEST(Progress, SmartTerminalsOnly)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(80);
    pipe_capture pipe;
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    EXPECT_TRUE(is_smart_terminal(pty.tty, "xterm"));
    EXPECT_TRUE(is_smart_terminal(pty.tty, "linux"));
    EXPECT_FALSE(is_smart_terminal(pty.tty, "dumb"));
    EXPECT_FALSE(is_smart_terminal(pty.tty, ""));
    EXPECT_FALSE(is_smart_terminal(pty.tty, nullptr));
    EXPECT_FALSE(is_smart_terminal(pipe.in, "xterm"));
    EXPECT_FALSE(is_smart_terminal(null, "xterm"));
    EXPECT_FALSE(is_smart_terminal(-1, "xterm"));
    close(null);
}

TEST(Progress, WidthFromTheTerminal)
{
    SKIP_WITHOUT_PTY();
    pty_capture wide(133), unknown(0);
    pipe_capture pipe;
    EXPECT_EQ(terminal_width(wide.tty), 133U);
    EXPECT_EQ(terminal_width(unknown.tty), 80U);
    EXPECT_EQ(terminal_width(pipe.in), 80U);
}

TEST(Progress, FirstAfterASecondThenAtMostTenASecond)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    status_line line = started(pty.tty, true, "xterm", 10'000'000);
    struct step {
        uint64_t at_ms; // after the start
        bool drawn;
    };
    const step steps[] = {{0, false},    {500, false}, {999, false},  {1000, true}, {1050, false},
                          {1099, false}, {1100, true}, {1150, false}, {1300, true}, {1301, false}};
    uint64_t bytes = 0;
    for (const step &s : steps) {
        SCOPED_TRACE(s.at_ms);
        fake_now = 5 * SECOND + s.at_ms * MS;
        bytes += CLOCK_EVERY_BYTES; // each update looks at the clock
        status_update(line, bytes, s.at_ms / 10);
        EXPECT_EQ(pty.take(), s.drawn ? drawing(line, fake_now, 200) : "");
    }
    // The drawing is what the counts say at the time.
    EXPECT_EQ(drawing(line, 5 * SECOND + 1300 * MS, 200), "\r"
                                                          "26% of 10.0 MB read, 130 objects, 2.0 MB/s\x1b[K");
}

TEST(Progress, ClockReadOnlyEveryFewUpdatesOrManyBytes)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    status_line line = started(pty.tty, true, "xterm", 0);
    EXPECT_EQ(clock_reads, 1U); // the start
    uint64_t bytes = 0;
    for (unsigned i = 1; i < CLOCK_EVERY_UPDATES; i++)
        status_update(line, bytes += 2112, i);
    EXPECT_EQ(clock_reads, 1U);
    status_update(line, bytes += 2112, CLOCK_EVERY_UPDATES);
    EXPECT_EQ(clock_reads, 2U);
    // A few updates that each stand for a large read: the clock every time.
    for (unsigned i = 0; i < 3; i++)
        status_update(line, bytes += CLOCK_EVERY_BYTES, 1);
    EXPECT_EQ(clock_reads, 5U);
    // Counted afresh after each look.
    status_update(line, bytes += CLOCK_EVERY_BYTES - 1, 1);
    EXPECT_EQ(clock_reads, 5U);
    // Nothing looks at the clock where nothing is drawn.
    pipe_capture pipe;
    status_line plain = started(pipe.in, true, "xterm", 0);
    for (unsigned i = 0; i < 100; i++)
        status_update(plain, uint64_t{i} * CLOCK_EVERY_BYTES, i);
    EXPECT_EQ(clock_reads, 0U);
}

TEST(Progress, CutToOneColumnLessThanTheTerminal)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(20);
    status_line line = started(pty.tty, true, "xterm", 0);
    fake_now += 2 * SECOND;
    status_update(line, 123'456'789, 4567);
    status_draw_if_due(line, fake_now);
    std::string drawn = pty.take();
    EXPECT_EQ(drawn, "\r" + status_text(123'456'789, 0, 4567, 2 * SECOND, 200).substr(0, 19) + "\x1b[K");
    EXPECT_EQ(drawn.size(), 1 + 19 + 3U);
}

TEST(Progress, MessageClearsTheStatusTextFirst)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    status_line line = started(pty.tty, true, "xterm", 0);
    status_message(line, "before any drawing");
    EXPECT_EQ(pty.take(), "nandpeel: before any drawing\n");
    fake_now += 2 * SECOND;
    status_draw_if_due(line, fake_now);
    std::string drawn = pty.take();
    EXPECT_EQ(drawn, drawing(line, fake_now, 200));
    status_message(line, "cannot create ./a\\nb");
    status_message(line, "second");
    EXPECT_EQ(pty.take(), "\r\x1b[Knandpeel: cannot create ./a\\nb\nnandpeel: second\n");
    // The status line comes back at the next drawing that is due.
    fake_now += REDRAW_NS;
    status_draw_if_due(line, fake_now);
    EXPECT_EQ(pty.take(), drawing(line, fake_now, 200));
}

TEST(Progress, OutputToTheSameTerminalClearsTheStatusTextFirst)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200), other(200);
    pipe_capture pipe;
    // Standard output as a shell gives it: another descriptor of the same
    // terminal.
    int same = fcntl(pty.tty, F_DUPFD_CLOEXEC, 0);
    ASSERT_GE(same, 0);
    status_line line = started(pty.tty, true, "xterm", 0);
    status_before_output(line, same); // nothing shows yet
    EXPECT_EQ(pty.take(), "");
    fake_now += 2 * SECOND;
    status_draw_if_due(line, fake_now);
    EXPECT_EQ(pty.take(), drawing(line, fake_now, 200));
    // Output elsewhere leaves the text where it is.
    for (int elsewhere : {pipe.in, other.tty, -1}) {
        status_before_output(line, elsewhere);
        EXPECT_TRUE(line.showing);
    }
    EXPECT_EQ(pty.take(), "");
    status_before_output(line, same);
    status_before_output(line, same); // cleared once
    EXPECT_EQ(pty.take(), "\r\x1b[K");
    EXPECT_EQ(other.take(), "");
    // Drawn again when the next drawing is due, not before.
    status_draw_if_due(line, fake_now + REDRAW_NS - 1);
    EXPECT_EQ(pty.take(), "");
    status_draw_if_due(line, fake_now + REDRAW_NS);
    EXPECT_EQ(pty.take(), drawing(line, fake_now + REDRAW_NS, 200));
    close(same);
}

TEST(Progress, SameTerminal)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(80), other(80);
    pipe_capture pipe;
    int same = fcntl(pty.tty, F_DUPFD_CLOEXEC, 0);
    int by_name = open(ttyname(pty.tty), O_WRONLY | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(same, 0);
    ASSERT_GE(by_name, 0);
    EXPECT_TRUE(same_terminal(pty.tty, same));
    EXPECT_TRUE(same_terminal(pty.tty, by_name));
    EXPECT_FALSE(same_terminal(pty.tty, other.tty));
    EXPECT_FALSE(same_terminal(pty.tty, pipe.in));
    EXPECT_FALSE(same_terminal(pipe.in, pipe.in)); // the same, but no terminal
    EXPECT_FALSE(same_terminal(pty.tty, -1));
    close(same);
    close(by_name);
}

// In a child: a status line on tty, drawn or not, and the ending signals
// caught; then the signal. The child's status and what the terminal got.
struct ended_child {
    int wait_status = 0;
    std::string shown;
};
static ended_child end_by_signal(pty_capture &pty, int signal_number, bool drawn, bool ignored_before)
{
    ended_child ended;
    pid_t pid = fork();
    if (pid == 0) {
        signal(signal_number, ignored_before ? SIG_IGN : SIG_DFL);
        status_line line = started(pty.tty, true, "xterm", 0);
        if (drawn) {
            fake_now += 2 * SECOND;
            status_draw_if_due(line, fake_now);
        }
        ending_signals saved;
        catch_ending_signals(saved);
        raise(signal_number);
        _exit(0);
    }
    EXPECT_EQ(waitpid(pid, &ended.wait_status, 0), pid);
    ended.shown = pty.take();
    return ended;
}

TEST(Progress, ClearedByASignalThatEndsTheProcessWhichThenEndsByIt)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    for (int signal_number : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal_number);
        ended_child drawn = end_by_signal(pty, signal_number, true, false);
        EXPECT_TRUE(WIFSIGNALED(drawn.wait_status));
        EXPECT_EQ(WTERMSIG(drawn.wait_status), signal_number);
        EXPECT_TRUE(drawn.shown.starts_with("\r0.0 MB read, 0 objects")) << drawn.shown;
        EXPECT_TRUE(drawn.shown.ends_with("\x1b[K\r\x1b[K")) << drawn.shown;
        // Nothing shows: nothing to clear, and the same end.
        ended_child plain = end_by_signal(pty, signal_number, false, false);
        EXPECT_TRUE(WIFSIGNALED(plain.wait_status));
        EXPECT_EQ(WTERMSIG(plain.wait_status), signal_number);
        EXPECT_EQ(plain.shown, "");
        // Ignored before, as under nohup: it stays ignored.
        ended_child ignored = end_by_signal(pty, signal_number, true, true);
        EXPECT_TRUE(WIFEXITED(ignored.wait_status));
        EXPECT_EQ(WEXITSTATUS(ignored.wait_status), 0);
    }
}

static void own_handler(int)
{
}

TEST(Progress, SignalsReleasedAsTheyWere)
{
    struct sigaction own {
    }, before_term{}, now{};
    own.sa_handler = own_handler;
    sigemptyset(&own.sa_mask);
    ASSERT_EQ(sigaction(SIGINT, &own, nullptr), 0);
    ASSERT_EQ(sigaction(SIGTERM, nullptr, &before_term), 0);
    for (int round = 0; round < 2; round++) {
        ending_signals saved;
        catch_ending_signals(saved);
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_NE(now.sa_handler, own_handler);
        EXPECT_NE(now.sa_handler, SIG_DFL);
        release_ending_signals(saved);
        ASSERT_EQ(sigaction(SIGINT, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, own_handler);
        ASSERT_EQ(sigaction(SIGTERM, nullptr, &now), 0);
        EXPECT_EQ(now.sa_handler, before_term.sa_handler);
    }
    signal(SIGINT, SIG_DFL);
}

TEST(Progress, ClearedAtTheEndAndNotDrawnAfter)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    status_line line = started(pty.tty, true, "xterm", 0);
    status_end(line); // never drawn: nothing to clear
    EXPECT_EQ(pty.take(), "");

    line = started(pty.tty, true, "xterm", 0);
    fake_now += 2 * SECOND;
    status_draw_if_due(line, fake_now);
    EXPECT_EQ(pty.take(), drawing(line, fake_now, 200));
    status_end(line);
    EXPECT_EQ(pty.take(), "\r\x1b[K");
    fake_now += 10 * SECOND;
    status_update(line, CLOCK_EVERY_BYTES, 1);
    status_draw_if_due(line, fake_now);
    status_message(line, "after the end");
    EXPECT_EQ(pty.take(), "nandpeel: after the end\n");
}

TEST(Progress, NeverDrawnWhereItMustNotBe)
{
    SKIP_WITHOUT_PTY();
    pty_capture pty(200);
    pipe_capture pipe;
    struct place {
        const char *name;
        int fd;
        bool allowed;
        const char *term;
    };
    const place places[] = {
        {"--no-progress on a terminal", pty.tty, false, "xterm"},
        {"TERM=dumb", pty.tty, true, "dumb"},
        {"no TERM", pty.tty, true, nullptr},
        {"a pipe", pipe.in, true, "xterm"},
    };
    for (const place &p : places) {
        SCOPED_TRACE(p.name);
        status_line line = started(p.fd, p.allowed, p.term, 1000);
        for (unsigned i = 1; i <= 50; i++) {
            fake_now += SECOND;
            status_update(line, i * CLOCK_EVERY_BYTES, i);
            status_draw_if_due(line, fake_now);
        }
        status_message(line, "plain");
        status_end(line);
        // The pipe is the last place: taking from it closes it.
        EXPECT_EQ(p.fd == pty.tty ? pty.take() : pipe.take(), "nandpeel: plain\n");
    }
}

TEST(Progress, StopsDrawingWhenAWriteFails)
{
    pipe_capture pipe;
    ASSERT_EQ(fcntl(pipe.in, F_SETFL, O_NONBLOCK), 0);
    status_line line = started(pipe.in, true, "xterm", 0);
    line.drawing = true; // as on a terminal that stops taking output
    std::string filler(4096, 'f');
    while (write(pipe.in, filler.data(), filler.size()) > 0) {
    }
    ASSERT_EQ(errno, EAGAIN);
    fake_now += 2 * SECOND;
    status_draw_if_due(line, fake_now);
    EXPECT_FALSE(line.drawing);
    ASSERT_EQ(fcntl(pipe.out, F_SETFL, O_NONBLOCK), 0);
    char buf[4096];
    while (read(pipe.out, buf, sizeof buf) > 0) {
    }
    fake_now += 2 * SECOND;
    status_draw_if_due(line, fake_now);
    // What may have been drawn is still cleared once.
    status_end(line);
    EXPECT_EQ(pipe.take(), "\r\x1b[K");
}

TEST(Progress, StatusText)
{
    struct text_case {
        uint64_t bytes, size, objects, elapsed_ns;
        size_t columns;
        const char *text;
    };
    const text_case cases[] = {
        {0, 1'000'000, 0, SECOND, 100, "0% of 1.0 MB read, 0 objects, 0.0 MB/s"},
        {250'000'000, 1'000'000'000, 1234, 2 * SECOND, 100,
         "25% of 1000.0 MB read, 1234 objects, 125.0 MB/s"},
        // Not 100% before the end, however close.
        {999'999, 1'000'000, 7, SECOND, 100, "99% of 1.0 MB read, 7 objects, 1.0 MB/s"},
        {1'000'000, 1'000'000, 7, SECOND, 100, "100% of 1.0 MB read, 7 objects, 1.0 MB/s"},
        {3'000'000, 1'000'000, 7, SECOND, 100, "100% of 1.0 MB read, 7 objects, 3.0 MB/s"},
        {UINT64_MAX - 1, UINT64_MAX, 1, SECOND, 100,
         "99% of 18446744073709.6 MB read, 1 objects, 18446744073709.6 MB/s"},
        // A pipe: the size is not known.
        {512'000'000, 0, 99, 4 * SECOND, 100, "512.0 MB read, 99 objects, 128.0 MB/s"},
        {1, 0, 0, 0, 100, "0.0 MB read, 0 objects, 0.0 MB/s"},
        {512'000'000, 0, 99, 4 * SECOND, 9, "512.0 MB "},
        {512'000'000, 0, 99, 4 * SECOND, 0, ""},
    };
    for (const text_case &c : cases)
        EXPECT_EQ(status_text(c.bytes, c.size, c.objects, c.elapsed_ns, c.columns), c.text);
}

TEST(Message, OneLineWithTheProgramsName)
{
    pipe_capture pipe;
    EXPECT_TRUE(write_message(pipe.in, "cannot open 'x': No such file or directory"));
    EXPECT_TRUE(write_message(pipe.in, ""));
    EXPECT_EQ(pipe.take(), "nandpeel: cannot open 'x': No such file or directory\nnandpeel: \n");
}

TEST(Message, FailedWriteIsReportedNotRaised)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    errno = 0;
    EXPECT_FALSE(write_message(full, "lost"));
    EXPECT_EQ(errno, ENOSPC);
    close(full);
    EXPECT_FALSE(write_message(-1, "lost"));
    EXPECT_EQ(errno, EBADF);
    // A status line on a descriptor that takes nothing does not stop its caller.
    pipe_capture pipe;
    close(pipe.out);
    pipe.out = -1;
    signal(SIGPIPE, SIG_IGN);
    status_line line;
    status_start(line, pipe.in, true, "xterm", 0);
    status_message(line, "lost too");
    signal(SIGPIPE, SIG_DFL);
}

TEST(Message, PartsAndTheirLimit)
{
    pipe_capture pipe;
    const std::string_view parts[] = {"", "a", "", "bc", ""};
    EXPECT_TRUE(write_parts(pipe.in, parts, 5));
    EXPECT_TRUE(write_parts(pipe.in, parts, 0));
    const std::string_view many[MAX_LINE_PARTS + 1] = {};
    EXPECT_FALSE(write_parts(pipe.in, many, MAX_LINE_PARTS + 1));
    EXPECT_EQ(pipe.take(), "abc");
}
