/*
 * Builds JSON by appending to the caller's string, with no state but the text itself. The caller
 * writes json_open, then each key followed by its value, then json_close; the last character
 * written decides whether a key needs a comma. Escaping and validation share one UTF-8 check, so
 * what json_string replaces is exactly what makes json_bytes add its hex member.
 */
#include "out/json.h"

#include <charconv>

void json_open(std::string &out)
{
    out.push_back('{');
}

void json_close(std::string &out)
{
    out.push_back('}');
}

void json_key(std::string &out, std::string_view key)
{
    // A string value ends in a quote even if its text ends in a brace, so of the functions here
    // only json_open leaves a { at the end.
    if (!out.empty() && out.back() != '{')
        out.push_back(',');
    json_string(out, key);
    out.push_back(':');
}

size_t utf8_sequence(std::string_view text)
{
    if (text.empty())
        return 0;
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80)
        return 1;
    // The range of the second byte narrows where the lead alone would allow
    // an overlong form, a surrogate or a code point past U+10FFFF; the
    // other continuation bytes are 0x80 to 0xBF.
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    // 0xC0 and 0xC1 could only begin overlong forms; like stray continuation bytes they reach the
    // last branch and give 0.
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0)
            low = 0xA0;
        else if (lead == 0xED)
            high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0)
            low = 0x90;
        else if (lead == 0xF4)
            high = 0x8F;
    } else {
        return 0;
    }
    // A sequence cut off by the end of text is invalid, and this test keeps the loop below within
    // bounds.
    if (text.size() < length)
        return 0;
    for (size_t i = 1; i < length; i++) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Only the second byte has the narrowed range: ED A0 80, a surrogate, gives 0 because A0
        // is above 9F, while E2 82 AC gives 3.
        if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
            return 0;
    }
    return length;
}

bool valid_utf8(std::string_view text)
{
    while (!text.empty()) {
        const size_t n = utf8_sequence(text);
        if (n == 0)
            return false;
        text.remove_prefix(n);
    }
    return true;
}

void json_string(std::string &out, std::string_view text)
{
    static const char hex[] = "0123456789abcdef";
    out.push_back('"');
    while (!text.empty()) {
        const auto c = static_cast<unsigned char>(text[0]);
        const size_t n = utf8_sequence(text);
        if (n == 0) {
            // U+FFFD in UTF-8. One byte is dropped at a time, so ED A0 80 becomes three of them
            // and a valid character right after a bad byte is kept.
            out.append("\xEF\xBF\xBD");
            text.remove_prefix(1);
            continue;
        }
        if (n > 1) {
            out.append(text.substr(0, n));
        } else if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
        } else if (c >= 0x20 && c != 0x7F) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('\\');
            switch (c) {
            case '\b':
                out.push_back('b');
                break;
            case '\f':
                out.push_back('f');
                break;
            case '\n':
                out.push_back('n');
                break;
            case '\r':
                out.push_back('r');
                break;
            case '\t':
                out.push_back('t');
                break;
            default:
                out.append("u00");
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
                break;
            }
        }
        text.remove_prefix(n);
    }
    out.push_back('"');
}

void json_unsigned(std::string &out, uint64_t n)
{
    char digits[24];
    // A 64-bit value takes at most 20 characters, so the buffer suffices and the error code needs
    // no test. to_chars writes no final zero, hence the append by range.
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void json_signed(std::string &out, int64_t n)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
    out.append(digits, end);
}

void json_bool(std::string &out, bool b)
{
    out.append(b ? "true" : "false");
}

void json_null(std::string &out)
{
    out.append("null");
}

void json_bytes(std::string &out, std::string_view key, std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    json_key(out, key);
    json_string(out, bytes);
    // The hex member follows only where json_string had to replace bytes: under the key path, 61
    // FF gives a and U+FFFD, then path_hex holds 61ff.
    if (valid_utf8(bytes))
        return;
    std::string hex_key(key);
    hex_key += "_hex";
    json_key(out, hex_key);
    out.push_back('"');
    for (const char ch : bytes) {
        const auto c = static_cast<unsigned char>(ch);
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    out.push_back('"');
}
