// How the block map is drawn on each kind of output: rows as wide as the
// terminal takes, in powers of two up to 64, and 64 on anything else; colour
// on a smart terminal, forced by CLICOLOR_FORCE, refused by NO_COLOR.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "capture.h"
#include "cli/dump_map.h"

namespace
{

// Each row fixes the output's kind, the block count and the four environment values, then checks
// both halves of the style that map_style_for returns.
TEST(MapStyle, RowsFollowTheTerminalsWidthAndColourWhatItCanShow)
{
    SKIP_WITHOUT_PTY();
    struct style_case {
        const char *what;
        unsigned short columns; // 0: a pipe
        size_t blocks;
        // Null stands for a variable that is not set; an empty NO_COLOR has a row of its own
        // because it refuses nothing.
        const char *term, *colorterm, *no_color, *force;
        size_t per_row;
        map_colour colour;
    };
    // A row takes the digits of the last block's index, a space and one column a block. 4096
    // blocks end at index 4095, so 4 + 1 + 64 = 69 columns hold 64 and 68 fall back to 32; with 10
    // blocks, 20 columns leave 18, hence 16.
    const style_case cases[] = {
        {"wide terminal", 200, 4096, "xterm", nullptr, nullptr, nullptr, 64, map_colour::basic},
        {"index and 64 just fit", 69, 4096, "xterm-256color", nullptr, nullptr, nullptr, 64,
         map_colour::grey_ramp},
        {"one column short", 68, 4096, "xterm", "truecolor", nullptr, nullptr, 32, map_colour::grey_ramp},
        {"narrow", 20, 10, "xterm", nullptr, nullptr, nullptr, 16, map_colour::basic},
        {"too narrow for any", 1, 10, "xterm", nullptr, nullptr, nullptr, 1, map_colour::basic},
        {"dumb terminal", 80, 10, "dumb", nullptr, nullptr, nullptr, 64, map_colour::none},
        {"NO_COLOR", 80, 10, "xterm", nullptr, "1", nullptr, 64, map_colour::none},
        {"NO_COLOR empty", 80, 10, "xterm", nullptr, "", nullptr, 64, map_colour::basic},
        {"NO_COLOR over CLICOLOR_FORCE", 80, 10, "xterm", nullptr, "1", "1", 64, map_colour::none},
        {"pipe", 0, 10, "xterm", nullptr, nullptr, nullptr, 64, map_colour::none},
        {"pipe, forced", 0, 10, "xterm-256color", nullptr, nullptr, "1", 64, map_colour::grey_ramp},
        {"pipe, force 0", 0, 10, "xterm", nullptr, nullptr, "0", 64, map_colour::none},
    };
    for (const style_case &c : cases) {
        SCOPED_TRACE(c.what);
        // Declared outside the branches because the terminal or pipe is already closed when the
        // style is compared.
        map_style style;
        if (c.columns != 0) {
            pty_capture terminal(c.columns);
            style = map_style_for(terminal.tty, c.blocks, c.term, c.colorterm, c.no_color, c.force);
        } else {
            int fds[2];
            ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
            // The write end is passed, as standard output would be; nothing is written to it.
            style = map_style_for(fds[1], c.blocks, c.term, c.colorterm, c.no_color, c.force);
            close(fds[0]);
            close(fds[1]);
        }
        EXPECT_EQ(style.per_row, c.per_row);
        EXPECT_EQ(style.colour, c.colour);
    }
}

} // namespace
