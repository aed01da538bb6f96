// Descriptors for the tests of the nandpeel program's building blocks: a pipe
// whose read end collects what a function wrote, and a pseudo-terminal.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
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
