#include "out/progress.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "out/message.h"

static constexpr std::string_view CLEAR_TO_END = "\x1b[K";

// The descriptor on which status text shows now, or -1: the one value a
// signal handler can read, kept in step with the showing of every line.
// Process-wide because a handler is reached from no caller; volatile
// sig_atomic_t because it is read in a handler.
static volatile sig_atomic_t showing_on = -1;

static void set_showing(status_line &line, bool showing)
{
    line.showing = showing;
    showing_on = showing ? line.fd : -1;
}

uint64_t monotonic_ns()
{
    timespec now{};
    // CLOCK_MONOTONIC cannot fail on Linux; a zero would only delay drawing.
    if (clock_gettime(CLOCK_MONOTONIC, &now) != 0)
        return 0;
    return static_cast<uint64_t>(now.tv_sec) * 1'000'000'000U + static_cast<uint64_t>(now.tv_nsec);
}

bool is_smart_terminal(int fd, const char *term)
{
    if (term == nullptr || term[0] == '\0' || strcmp(term, "dumb") == 0)
        return false;
    return isatty(fd) == 1;
}

size_t terminal_width(int fd)
{
    winsize size{};
    if (ioctl(fd, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return 80;
    return size.ws_col;
}

bool same_terminal(int a, int b)
{
    if (isatty(a) != 1 || isatty(b) != 1)
        return false;
    struct stat sa {
    }, sb{};
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && sa.st_rdev == sb.st_rdev;
}

void status_start(status_line &line, int fd, bool allowed, const char *term, uint64_t image_size)
{
    line.fd = fd;
    line.drawing = allowed && is_smart_terminal(fd, term);
    set_showing(line, false);
    line.image_size = image_size;
    line.start_ns = line.drawing ? line.clock() : 0;
    line.next_draw_ns = line.start_ns + FIRST_DRAW_NS;
    line.bytes_read = 0;
    line.objects = 0;
    line.updates_since_clock = 0;
    line.bytes_at_clock = 0;
}

void status_update(status_line &line, uint64_t bytes_read, uint64_t objects)
{
    line.bytes_read = bytes_read;
    line.objects = objects;
    if (!line.drawing)
        return;
    line.updates_since_clock++;
    bool many_bytes =
        bytes_read >= line.bytes_at_clock && bytes_read - line.bytes_at_clock >= CLOCK_EVERY_BYTES;
    if (line.updates_since_clock < CLOCK_EVERY_UPDATES && !many_bytes)
        return;
    line.updates_since_clock = 0;
    line.bytes_at_clock = bytes_read;
    status_draw_if_due(line, line.clock());
}

void status_draw_if_due(status_line &line, uint64_t now_ns)
{
    if (!line.drawing || now_ns < line.next_draw_ns)
        return;
    line.next_draw_ns = now_ns + REDRAW_NS;
    // One column fewer than the terminal has: a line that reaches the last
    // column leaves the cursor there, where terminals differ on what the
    // next character and ESC [ K do.
    size_t width = terminal_width(line.fd);
    std::string text =
        status_text(line.bytes_read, line.image_size, line.objects, now_ns - line.start_ns, width - 1);
    const std::string_view parts[] = {"\r", text, CLEAR_TO_END};
    // Before the write: a signal during it finds the text to clear.
    set_showing(line, true);
    if (!write_parts(line.fd, parts, 3))
        line.drawing = false; // the terminal is gone or full; try no more
}

static void clear_text(status_line &line)
{
    if (line.showing) {
        const std::string_view parts[] = {"\r", CLEAR_TO_END};
        // Nothing is left to do when even clearing fails.
        (void)write_parts(line.fd, parts, 2);
    }
    set_showing(line, false);
}

void status_end(status_line &line)
{
    clear_text(line);
    line.drawing = false;
}

void status_before_output(status_line &line, int out_fd)
{
    if (line.showing && same_terminal(line.fd, out_fd))
        clear_text(line);
}

void status_message(status_line &line, std::string_view text)
{
    if (!line.showing) {
        (void)write_message(line.fd, text);
        return;
    }
    const std::string_view parts[] = {"\r", CLEAR_TO_END, "nandpeel: ", text, "\n"};
    // A message that cannot be written has nowhere else to go.
    (void)write_parts(line.fd, parts, 5);
    set_showing(line, false);
}

std::string status_text(uint64_t bytes_read, uint64_t image_size, uint64_t objects, uint64_t elapsed_ns,
                        size_t max_columns)
{
    double megabytes = static_cast<double>(bytes_read) / 1e6;
    double seconds = static_cast<double>(elapsed_ns) / 1e9;
    double rate = seconds > 0 ? megabytes / seconds : 0;
    char text[160];
    int n;
    if (image_size > 0) {
        // Never 100% before the last byte; a growing file may pass its size.
        unsigned percent = 100;
        if (bytes_read < image_size) {
            percent = static_cast<unsigned>(static_cast<double>(bytes_read) * 100 /
                                            static_cast<double>(image_size));
            percent = percent > 99 ? 99 : percent;
        }
        n = snprintf(text, sizeof text, "%u%% of %.1f MB read, %llu objects, %.1f MB/s", percent,
                     static_cast<double>(image_size) / 1e6, static_cast<unsigned long long>(objects), rate);
    } else {
        n = snprintf(text, sizeof text, "%.1f MB read, %llu objects, %.1f MB/s", megabytes,
                     static_cast<unsigned long long>(objects), rate);
    }
    if (n < 0)
        return "";
    size_t length = static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1;
    return std::string(text, length < max_columns ? length : max_columns);
}

extern "C" {
// Async-signal-safe: it reads one sig_atomic_t and calls write(2) and
// raise(3) alone. SA_RESETHAND has put the default action back before it
// runs; the signal raised again stays blocked until the handler returns,
// and then ends the process.
static void clear_then_end(int signal_number)
{
    const int fd = showing_on;
    if (fd >= 0) {
        static const char clear[] = "\r\x1b[K";
        // The process is ending: a failed write has nowhere to be told.
        ssize_t written = write(fd, clear, sizeof clear - 1);
        (void)written;
    }
    raise(signal_number);
}
}

void catch_ending_signals(ending_signals &saved)
{
    struct sigaction action {
    };
    action.sa_handler = clear_then_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    // Neither handler runs inside the other.
    for (int signal_number : ENDING_SIGNALS)
        sigaddset(&action.sa_mask, signal_number);
    for (int i = 0; i < ENDING_SIGNAL_COUNT; i++) {
        saved.caught[i] = false;
        struct sigaction &before = saved.previous[i];
        if (sigaction(ENDING_SIGNALS[i], nullptr, &before) != 0)
            continue;
        if ((before.sa_flags & SA_SIGINFO) == 0 && before.sa_handler == SIG_IGN)
            continue;
        saved.caught[i] = sigaction(ENDING_SIGNALS[i], &action, nullptr) == 0;
    }
}

void release_ending_signals(const ending_signals &saved)
{
    for (int i = 0; i < ENDING_SIGNAL_COUNT; i++) {
        if (saved.caught[i])
            (void)sigaction(ENDING_SIGNALS[i], &saved.previous[i], nullptr);
    }
}
