// Escaping as GNU tar prints names by default, and the long listing line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cli/listing.h"
#include "cli/quote.h"

TEST(Escape, EachKindOfByte)
{
    struct escape_case {
        std::string text;
        const char *printed;
    };
    const escape_case cases[] = {
        {"", ""},
        {"etc/hosts", "etc/hosts"},
        {"a b~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}", "a b~!\"#$%&'()*+,-./:;<=>?@[]^_`{|}"},
        {"back\\slash", "back\\\\slash"},
        {"\a\b\f\n\r\t\v", "\\a\\b\\f\\n\\r\\t\\v"},
        {std::string("nul\0here", 8), "nul\\000here"},
        // An octal escape always has three digits, so a digit after it stays
        // a digit of the name.
        {std::string("\0"
                     "7",
                     2),
         "\\0007"},
        {"\x01\x1b\x1f", "\\001\\033\\037"},
        {"\x7f", "\\177"},
        {"caf\xc3\xa9", "caf\\303\\251"},
        {"\x80\xff", "\\200\\377"},
        {"\\n", "\\\\n"},
    };
    for (const escape_case &c : cases)
        EXPECT_EQ(escaped(c.text), c.printed) << c.printed;
}

// Reads an escaped name back: the escaping loses nothing.
static std::string unescaped(std::string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        char next = text[++i];
        const char *letters = "abfnrtv\\";
        const char *bytes = "\a\b\f\n\r\t\v\\";
        if (const char *p = strchr(letters, next); p != nullptr && next != '\0') {
            out += bytes[p - letters];
        } else {
            out += static_cast<char>((text[i] - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0'));
            i += 2;
        }
    }
    return out;
}

TEST(Escape, EveryByteReadsBackAndNoLineBreakIsLeft)
{
    std::string all;
    for (int b = 0; b < 256; b++) {
        all += static_cast<char>(b);
        all += static_cast<char>(255 - b);
    }
    std::string printed = escaped(all);
    for (char c : printed)
        EXPECT_TRUE(c >= 0x20 && c < 0x7F) << static_cast<int>(c);
    EXPECT_EQ(unescaped(printed), all);
}

TEST(Escape, AppendsToWhatIsThere)
{
    std::string line = "./";
    append_escaped(line, "a\nb");
    EXPECT_EQ(line, "./a\\nb");
}

TEST(ModeLetters, AsLsShowsThem)
{
    struct mode_case {
        entry_kind kind;
        uint32_t mode;
        const char *letters;
    };
    const mode_case cases[] = {
        {entry_kind::file, 0644, "-rw-r--r--"},
        {entry_kind::file, 0100644, "-rw-r--r--"}, // the type bits of st_mode are not looked at
        {entry_kind::directory, 0755, "drwxr-xr-x"},
        {entry_kind::symlink, 0777, "lrwxrwxrwx"},
        {entry_kind::hardlink, 0640, "hrw-r-----"},
        {entry_kind::file, 0, "----------"},
        {entry_kind::file, 0421, "-r---w---x"},
        {entry_kind::file, 04755, "-rwsr-xr-x"},
        {entry_kind::file, 04644, "-rwSr--r--"},
        {entry_kind::file, 02755, "-rwxr-sr-x"},
        {entry_kind::file, 02644, "-rw-r-Sr--"},
        {entry_kind::directory, 01777, "drwxrwxrwt"},
        {entry_kind::directory, 01776, "drwxrwxrwT"},
        {entry_kind::file, 07777, "-rwsrwsrwt"},
        {entry_kind::file, 07000, "---S--S--T"},
        {entry_kind::file, 0xFFFFFFFF, "-rwsrwsrwt"},
    };
    for (const mode_case &c : cases) {
        char letters[11] = {};
        mode_letters(c.kind, c.mode, letters);
        EXPECT_STREQ(letters, c.letters) << std::oct << c.mode;
    }
}

TEST(LongListing, Columns)
{
    struct line_case {
        listing_entry entry;
        const char *line;
    };
    const line_case cases[] = {
        {{entry_kind::file, 0644, 1234, "./etc/hosts", ""}, "-rw-r--r--       1234 ./etc/hosts\n"},
        {{entry_kind::file, 0600, 0, "./empty", ""}, "-rw-------          0 ./empty\n"},
        {{entry_kind::file, 0755, 4294967295U, "./big", ""}, "-rwxr-xr-x 4294967295 ./big\n"},
        // Wider than the column: the column grows, nothing is cut.
        {{entry_kind::file, 0644, 12345678901U, "./huge", ""}, "-rw-r--r-- 12345678901 ./huge\n"},
        {{entry_kind::directory, 0755, 0, "./etc", ""}, "drwxr-xr-x          0 ./etc\n"},
        {{entry_kind::symlink, 0777, 0, "./bin/sh", "busybox"},
         "lrwxrwxrwx          0 ./bin/sh -> busybox\n"},
        {{entry_kind::hardlink, 0755, 0, "./bin/ls", "./bin/busybox"},
         "hrwxr-xr-x          0 ./bin/ls link to ./bin/busybox\n"},
        // Every name is escaped: path, link target and linked path.
        {{entry_kind::symlink, 0777, 0, "./a\nb", "../x\\y\n"},
         "lrwxrwxrwx          0 ./a\\nb -> ../x\\\\y\\n\n"},
        {{entry_kind::hardlink, 0644, 0, "./l\tx", "./f\xff"},
         "hrw-r--r--          0 ./l\\tx link to ./f\\377\n"},
        // A target is shown only for the kinds that have one.
        {{entry_kind::file, 0644, 1, "./f", "ignored"}, "-rw-r--r--          1 ./f\n"},
    };
    for (const line_case &c : cases) {
        std::string line = "before|";
        append_long_listing(line, c.entry);
        EXPECT_EQ(line, std::string("before|") + c.line);
    }
}
