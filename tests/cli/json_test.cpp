// The JSON writer: strings escaped and made valid UTF-8 byte by byte, the
// strict UTF-8 test, names with their bytes in hex where they are not
// UTF-8, and members separated within nested objects.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "out/json.h"

namespace
{

// json_string appends to the string it is given, so each call starts with an empty one and returns
// the quotes too.
std::string as_json(std::string_view text)
{
    std::string out;
    json_string(out, text);
    return out;
}

TEST(Json, StringsEscapedAndEveryInvalidByteReplaced)
{
    // One U+FFFD for each byte that starts no valid sequence.
    const std::string r = "\xEF\xBF\xBD";
    // first is 0 both for an empty text and for one whose first byte starts no valid sequence;
    // valid tells the two apart.
    struct string_case {
        const char *what;
        std::string text;
        bool valid;          // valid_utf8
        size_t first;        // utf8_sequence at the start
        std::string written; // json_string, without its quotes
    };
    // The valid rows take the lowest and highest code points of each length, and the invalid ones
    // lie just beyond those limits. Text that holds a NUL is built with its length, as a literal
    // alone would end there.
    const string_case cases[] = {
        {"empty", "", true, 0, ""},
        {"ASCII", "etc/a b~", true, 1, "etc/a b~"},
        {"quote and backslash", "\"\\", true, 1, "\\\"\\\\"},
        {"short forms", "\b\f\n\r\t", true, 1, "\\b\\f\\n\\r\\t"},
        {"other controls", std::string("\0\x01\x1f\x7f", 4), true, 1, "\\u0000\\u0001\\u001f\\u007f"},
        {"2 bytes, U+0080 and U+07FF", "\xC2\x80\xDF\xBF", true, 2, "\xC2\x80\xDF\xBF"},
        {"3 bytes, U+0800, U+D7FF, U+E000, U+FFFF", "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF", true,
         3, "\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF"},
        {"4 bytes, U+10000 and U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", true, 4,
         "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
        {"overlong 2 bytes", "\xC0\xAF\xC1\xBF", false, 0, r + r + r + r},
        {"overlong 3 bytes", "\xE0\x9F\xBF", false, 0, r + r + r},
        {"overlong 4 bytes", "\xF0\x8F\xBF\xBF", false, 0, r + r + r + r},
        {"surrogates", "\xED\xA0\x80\xED\xBF\xBF", false, 0, r + r + r + r + r + r},
        {"past U+10FFFF", "\xF4\x90\x80\x80", false, 0, r + r + r + r},
        {"no such lead", "\xF5\x80\xFF", false, 0, r + r + r},
        {"cut short by the end", "a\xF0\x9F\x99", false, 1, "a" + r + r + r},
        {"cut short by ASCII", "\xE5\x90x", false, 0, r + r + "x"},
        {"lone continuation", "\x80z\xBF", false, 0, r + "z" + r},
        {"latin-1 amid UTF-8", "caf\xE9-\xC3\xA9", false, 1, "caf" + r + "-\xC3\xA9"},
    };
    for (const string_case &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(valid_utf8(c.text), c.valid);
        // Looks only at the start, so a text may be invalid as a whole and still give 1: in
        // "a\xF0\x9F\x99" the "a" is a sequence, and the three bytes after it are replaced one by
        // one.
        EXPECT_EQ(utf8_sequence(c.text), c.first);
        EXPECT_EQ(as_json(c.text), "\"" + c.written + "\"");
    }
}

TEST(Json, NamesThatAreNotUtf8KeepTheirBytesInHex)
{
    std::string out;
    json_open(out);
    json_bytes(out, "path", "./caf\xC3\xA9");
    // The hex covers the whole name, not just the invalid byte: 01, ff and 22, where the readable
    // form has an escape, a U+FFFD and an escaped quote.
    json_bytes(out, "target", "\x01\xFF\"");
    json_close(out);
    EXPECT_EQ(
        out, "{\"path\":\"./caf\xC3\xA9\",\"target\":\"\\u0001\xEF\xBF\xBD\\\"\",\"target_hex\":\"01ff22\"}");
}

TEST(Json, MembersOfNestedObjectsAndEachKindOfValue)
{
    std::string out;
    json_open(out);
    json_key(out, "max");
    // The two extremes show that values are written in full 64 bits, unsigned and signed; the
    // smallest signed value has no positive counterpart in its type.
    json_unsigned(out, UINT64_MAX);
    json_key(out, "inner");
    json_open(out);
    json_key(out, "min");
    json_signed(out, INT64_MIN);
    json_key(out, "zero");
    json_signed(out, 0);
    json_close(out);
    json_key(out, "empty");
    // An object without members must still be followed by a comma when the next key comes, while
    // the first key after each opening brace gets none.
    json_open(out);
    json_close(out);
    json_key(out, "yes");
    json_bool(out, true);
    json_key(out, "no");
    json_bool(out, false);
    json_key(out, "none");
    json_null(out);
    json_close(out);
    EXPECT_EQ(out, "{\"max\":18446744073709551615,\"inner\":{\"min\":-9223372036854775808,\"zero\":0},"
                   "\"empty\":{},\"yes\":true,\"no\":false,\"none\":null}");
}

} // namespace
