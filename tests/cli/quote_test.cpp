// Escaping as GNU tar prints names by default, in the C locale and in one of
// UTF-8, and the long listing line.
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

#include "out/listing.h"
#include "out/quote.h"

// Checks how names are escaped, and the long listing lines that hold them, by comparing exact
// text. Tables of input and expected output come first, then a round trip: unescaped turns the
// printed text back into bytes, and only_printable_characters confirms that whatever was left as
// it is can be printed. The escaping and that check both depend on the process-wide LC_CTYPE, so
// ctype_locale sets it for a scope, and calls that belong to a locale must stay inside that scope.
// The listing tests go from the mode letters to whole lines, with listing_widths carrying the
// column width from one line to the next.
TEST(Escape, EachKindOfByte)
{
    struct escape_case {
        std::string text;
        const char *printed;
    };
    // No locale is set here. The octal form expected for the two bytes of the accented letter
    // holds in the C locale, which a program starts in, so a test that changes LC_CTYPE has to put
    // it back. Texts with a zero byte are built with an explicit length, as a plain literal would
    // end at that byte, and "\0" "7" is split so that it is not read as the single octal escape
    // \07.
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

// LC_CTYPE set to name for the scope, and put back after; set is false
// where the machine has no such locale.
struct ctype_locale {
    // Must stay declared ahead of set: members are initialised in that order, and the old name has
    // to be read before the constructor changes the locale. It is held as a string because a later
    // setlocale may overwrite the text its result points to.
    std::string before = setlocale(LC_CTYPE, nullptr);
    bool set;
    explicit ctype_locale(const char *name) : set(setlocale(LC_CTYPE, name) != nullptr) {}
    // A copy would put the locale back a second time, at the end of its own life.
    ctype_locale(const ctype_locale &) = delete;
    ctype_locale &operator=(const ctype_locale &) = delete;
    // Nested objects unwind in reverse order, so an inner one returns to the outer one's locale
    // and the outer one to what was there at first.
    ~ctype_locale() { setlocale(LC_CTYPE, before.c_str()); }
};

// The empty branch with an else lets the message and semicolon at the point of use complete one
// statement. GTEST_SKIP returns from the function it stands in, so this belongs directly in a test
// body, not in a helper.
#define SKIP_WITHOUT_LOCALE(locale)                                                                          \
    if ((locale).set) {                                                                                      \
    } else                                                                                                   \
        GTEST_SKIP() << "this machine has no locale C.UTF-8"

TEST(Escape, PrintableCharactersOfTheLocaleAsTheyAre)
{
    struct locale_case {
        const char *what;
        std::string text;
        const char *in_c;
        const char *in_utf8;
    };
    // Literals such as "a\xc2\xa0" "b" are split because a hex escape takes in all hex digits that
    // follow, and b is one.
    const locale_case cases[] = {
        {"two bytes", "utf8-\xc3\xa9", "utf8-\\303\\251", "utf8-\xc3\xa9"},
        {"three bytes", "\xe6\x97\xa5\xe6\x9c\xac", "\\346\\227\\245\\346\\234\\254",
         "\xe6\x97\xa5\xe6\x9c\xac"},
        {"four bytes", "\xf0\x9f\x98\x80!", "\\360\\237\\230\\200!", "\xf0\x9f\x98\x80!"},
        {"no-break space",
         "a\xc2\xa0"
         "b",
         "a\\302\\240b",
         "a\xc2\xa0"
         "b"},
        // Controls outside ASCII are no more printable than those inside.
        {"next line, a C1 control",
         "a\xc2\x85"
         "b",
         "a\\302\\205b", "a\\302\\205b"},
        {"line separator",
         "a\xe2\x80\xa8"
         "b",
         "a\\342\\200\\250b", "a\\342\\200\\250b"},
        // What is no valid sequence is escaped byte by byte, and what
        // follows is read afresh.
        {"lone continuation byte", "\x80\xc3\xa9", "\\200\\303\\251", "\\200\xc3\xa9"},
        {"lead byte before ASCII", "\xc3(", "\\303(", "\\303("},
        {"invalid byte before a character", "\xff\xc3\xa9", "\\377\\303\\251", "\\377\xc3\xa9"},
        {"overlong slash", "\xc0\xaf", "\\300\\257", "\\300\\257"},
        {"surrogate", "\xed\xa0\x80", "\\355\\240\\200", "\\355\\240\\200"},
        {"cut short by the end", "caf\xc3", "caf\\303", "caf\\303"},
        {"cut short before a line feed", "\xe6\x97\n", "\\346\\227\\n", "\\346\\227\\n"},
        // The escapes of ASCII do not change.
        {"mixed", "\xc3\xa9\n\\\x01", "\\303\\251\\n\\\\\\001", "\xc3\xa9\\n\\\\\\001"},
    };
    ctype_locale c("C");
    ASSERT_TRUE(c.set);
    for (const locale_case &e : cases)
        EXPECT_EQ(escaped(e.text), e.in_c) << "C: " << e.what;
    ctype_locale utf8("C.UTF-8");
    // Placed after the first loop, so the C expectations are checked even on a machine where the
    // rest is skipped.
    SKIP_WITHOUT_LOCALE(utf8);
    for (const locale_case &e : cases)
        EXPECT_EQ(escaped(e.text), e.in_utf8) << "C.UTF-8: " << e.what;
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
        // The two strings run in parallel: the letter at an index stands for the byte at the same
        // index, so n at index 3 gives the line feed at index 3. An addition to one needs its
        // partner in the other.
        const char *letters = "abfnrtv\\";
        const char *bytes = "\a\b\f\n\r\t\v\\";
        // strchr also finds the terminating zero of letters, so a zero byte has to be ruled out
        // separately.
        if (const char *p = strchr(letters, next); p != nullptr && next != '\0') {
            out += bytes[p - letters];
        } else {
            // Three octal digits make one byte: 303 gives 3 * 64 + 0 * 8 + 3 = 195, which is 0xC3.
            // At this point i is on the first digit; adding 2 here and 1 in the loop header moves
            // past the last.
            out += static_cast<char>((text[i] - '0') * 64 + (text[i + 1] - '0') * 8 + (text[i + 2] - '0'));
            i += 2;
        }
    }
    return out;
}

// Every byte of the printed text outside ASCII belongs to a whole printable
// character of the locale.
static bool only_printable_characters(const std::string &printed)
{
    std::mbstate_t state{};
    for (size_t i = 0; i < printed.size();) {
        wchar_t wide = 0;
        size_t n = std::mbrtowc(&wide, printed.data() + i, printed.size() - i, &state);
        // mbrtowc reports an invalid or incomplete sequence as (size_t)-1 or (size_t)-2, both
        // larger than the bytes left, so one comparison catches both. A result of 0 means a zero
        // byte, which should have been escaped.
        if (n == 0 || n > printed.size() - i || iswprint(static_cast<wint_t>(wide)) == 0)
            return false;
        i += n;
    }
    return true;
}

TEST(Escape, EveryByteReadsBackAndNoLineBreakIsLeft)
{
    std::string all;
    // Each value appears twice, with different neighbours: 0x00 0xFF 0x01 0xFE and so on. No lead
    // byte is followed by a continuation byte here, so valid UTF-8 characters come only from
    // mixed.
    for (int b = 0; b < 256; b++) {
        all += static_cast<char>(b);
        all += static_cast<char>(255 - b);
    }
    // Whole characters beside broken ones, and controls outside ASCII.
    const std::string mixed =
        "\xc3\xa9\xc3\xc2\x85\xe2\x80\xa8\xe6\x97\xa5\xf0\x9f\x98\x80\xf0\x9f\n\xed\xa0\x80\xc3";
    for (const char *locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        ctype_locale set(locale);
        // Goes on instead of skipping, so that a missing C.UTF-8 does not hide the result for C.
        if (!set.set)
            continue;
        for (const std::string &text : {all, mixed}) {
            std::string printed = escaped(text);
            for (char c : printed) {
                // Where char is signed, a byte such as 0xC3 would be negative and fail the
                // comparison with 0x20.
                auto byte = static_cast<unsigned char>(c);
                EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<int>(byte);
                // In C.UTF-8 bytes above 0x7F may remain as parts of characters; in C the output
                // has to be plain ASCII.
                if (strcmp(locale, "C") == 0) {
                    EXPECT_LT(byte, 0x7F);
                }
            }
            EXPECT_TRUE(only_printable_characters(printed)) << printed;
            EXPECT_EQ(unescaped(printed), text);
        }
    }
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
    // The first letter comes from the kind alone. A special bit shares the place of the execute
    // bit: 04755 has the owner's x and gives s, while 04644 lacks it and gives S.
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
        {entry_kind::fifo, 0644, "prw-r--r--"},
        {entry_kind::char_device, 0600, "crw-------"},
        {entry_kind::block_device, 0660, "brw-rw----"},
        {entry_kind::socket, 0777, "srwxrwxrwx"},
    };
    for (const mode_case &c : cases) {
        // Ten letters and a terminating zero; the zero fill ends the string for EXPECT_STREQ.
        char letters[11] = {};
        mode_letters(c.kind, c.mode, letters);
        EXPECT_STREQ(letters, c.letters) << std::oct << c.mode;
    }
}

TEST(LongListing, ColumnsAsTarShowsThem)
{
    // Fixes the time zone, so the expected dates do not depend on the machine.
    setenv("TZ", "UTC", 1);
    tzset();
    struct line_case {
        listing_entry entry;
        const char *line;
    };
    // 1797600537 is 2026-12-18 13:28:57 UTC.
    const line_case cases[] = {
        {{entry_kind::file, 0644, 1234, "./etc/hosts", "", false, 0, 0, 1797600537, true},
         "-rw-r--r-- 0/0            1234 2026-12-18 13:28 ./etc/hosts\n"},
        {{entry_kind::file, 04755, 4294967295U, "./big", "", false, 1000, 100, 0, true},
         "-rwsr-xr-x 1000/100 4294967295 1970-01-01 00:00 ./big\n"},
        {{entry_kind::directory, 0755, 0, "./etc", "", false, 0, 0, 1797600537, true},
         "drwxr-xr-x 0/0               0 2026-12-18 13:28 ./etc\n"},
        {{entry_kind::symlink, 0777, 0, "./bin/sh", "busybox", false, 0, 0, 1797600537, true},
         "lrwxrwxrwx 0/0               0 2026-12-18 13:28 ./bin/sh -> busybox\n"},
        {{entry_kind::hardlink, 0755, 0, "./bin/ls", "./bin/busybox", false, 0, 0, 1797600537, true},
         "hrwxr-xr-x 0/0               0 2026-12-18 13:28 ./bin/ls link to ./bin/busybox\n"},
        // Devices show their number where the size stands; FIFOs and
        // sockets their letter.
        {{entry_kind::char_device, 0620, 0, "./dev/tty1", "", false, 0, 5, 1797600537, true, 4, 1},
         "crw--w---- 0/5             4,1 2026-12-18 13:28 ./dev/tty1\n"},
        {{entry_kind::block_device, 0660, 0, "./dev/sda", "", false, 0, 6, 1797600537, true, 8, 1048575},
         "brw-rw---- 0/6       8,1048575 2026-12-18 13:28 ./dev/sda\n"},
        {{entry_kind::fifo, 0600, 0, "./run/p", "", false, 0, 0, 1797600537, true},
         "prw------- 0/0               0 2026-12-18 13:28 ./run/p\n"},
        // Extended attributes, and what the header does not tell.
        {{entry_kind::file, 0755, 10, "./ping", "", false, 0, 0, 1797600537, true, 0, 0, true},
         "-rwxr-xr-x@ 0/0              10 2026-12-18 13:28 ./ping\n"},
        {{entry_kind::file, 0644, 1, "./f", "ignored"},
         "-rw-r--r-- ?/?               1 ?\?\?\?-?\?-?\? ?\?:?\? ./f\n"},
        // Every name is escaped: path, link target and linked path.
        {{entry_kind::symlink, 0777, 0, "./a\nb", "../x\\y\n", false, 0, 0, 0, true},
         "lrwxrwxrwx 0/0               0 1970-01-01 00:00 ./a\\nb -> ../x\\\\y\\n\n"},
        {{entry_kind::hardlink, 0644, 0, "./l\tx", "./f\xff", false, 0, 0, 0, true},
         "hrw-r--r-- 0/0               0 1970-01-01 00:00 ./l\\tx link to ./f\\377\n"},
    };
    for (const line_case &c : cases) {
        // Fresh for each case, so that no line is widened by an earlier one.
        listing_widths widths;
        std::string line = "before|";
        append_long_listing(line, c.entry, widths);
        EXPECT_EQ(line, std::string("before|") + c.line);
    }
    // Wider than the column: it grows for the lines that follow, nothing is
    // cut.
    listing_widths widths;
    std::string lines;
    append_long_listing(
        lines,
        {entry_kind::file, 0644, 12345678901234567U, "./huge", "", false, 4000000000U, 4000000000U, 0, true},
        widths);
    // Has to follow the huge entry with the same widths: that one needs 21 + 1 + 17 = 39 columns,
    // so 0/0 and 1 are now set 35 spaces apart.
    append_long_listing(lines, {entry_kind::file, 0644, 1, "./small", "", false, 0, 0, 0, true}, widths);
    EXPECT_EQ(lines, "-rw-r--r-- 4000000000/4000000000 12345678901234567 1970-01-01 00:00 ./huge\n"
                     "-rw-r--r-- 0/0                                   1 1970-01-01 00:00 ./small\n");
}
