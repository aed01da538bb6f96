// Descriptors for the tests of the nandpeel program's building blocks: a pipe
// whose read end collects what a function wrote, and a pseudo-terminal that
// does the same for a function that wants a terminal.
#pragma once

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// A pipe; what was written to in is read back whole by take() once in is
// closed. Enough for the short texts of these tests (less than a pipe holds).
struct pipe_capture {
    int out = -1; // read end
    int in = -1;  // write end, for the function under test
    pipe_capture()
    {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        out = fds[0];
        in = fds[1];
    }
    pipe_capture(const pipe_capture &) = delete;
    pipe_capture &operator=(const pipe_capture &) = delete;
    ~pipe_capture()
    {
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
    }
    std::string take()
    {
        if (in >= 0)
            close(in);
        in = -1;
        std::string all;
        char buf[4096];
        for (;;) {
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all;
    }
};

// Why this machine gives no pseudo-terminal, or "" when it gives one. A build
// root without /dev/pts has none, and there a test that needs one can only be
// skipped: failing it would report a fault of the machine, not of the code.
inline const std::string &pty_unavailable()
{
    static const std::string why = [] {
        int master = -1, tty = -1;
        if (openpty(&master, &tty, nullptr, nullptr, nullptr) != 0)
            return "no pseudo-terminal can be opened here (openpty: " + std::string(std::strerror(errno)) +
                   "; is /dev/pts mounted?)";
        close(tty);
        close(master);
        return std::string();
    }();
    return why;
}

// The first statement of a test that needs a pseudo-terminal. Once one could
// be opened, a pty_capture that cannot open its own still fails the test.
#define SKIP_WITHOUT_PTY()                                                                                   \
    if (pty_unavailable().empty()) {                                                                         \
    } else                                                                                                   \
        GTEST_SKIP() << pty_unavailable()

// A pseudo-terminal in raw mode (so that "\n" stays "\n") of the given width;
// the code under test writes to tty, the test reads what arrived with take().
struct pty_capture {
    int master = -1;
    int tty = -1;
    explicit pty_capture(unsigned short columns)
    {
        winsize size{};
        size.ws_col = columns;
        size.ws_row = 24;
        EXPECT_EQ(openpty(&master, &tty, nullptr, nullptr, &size), 0);
        termios mode{};
        EXPECT_EQ(tcgetattr(tty, &mode), 0);
        cfmakeraw(&mode);
        EXPECT_EQ(tcsetattr(tty, TCSANOW, &mode), 0);
    }
    pty_capture(const pty_capture &) = delete;
    pty_capture &operator=(const pty_capture &) = delete;
    ~pty_capture()
    {
        close(tty);
        close(master);
    }
    // Everything written to tty so far: a marker written after it is read
    // back, so that nothing still on its way through the terminal is missed.
    std::string take()
    {
        static const std::string marker = "<end of capture>";
        EXPECT_EQ(write(tty, marker.data(), marker.size()), static_cast<ssize_t>(marker.size()));
        std::string all;
        while (all.size() < marker.size() ||
               all.compare(all.size() - marker.size(), marker.size(), marker) != 0) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) {
                ADD_FAILURE() << "the terminal delivered no more: " << all;
                return all;
            }
            char buf[4096];
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            all.append(buf, static_cast<size_t>(n));
        }
        return all.substr(0, all.size() - marker.size());
    }
};
