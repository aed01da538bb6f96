#include "out/quote.h"

#include <cctype>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

// The letter of a byte that has an escape of its own, or 0.
static char escape_letter(unsigned char byte)
{
    switch (byte) {
    case '\\':
        return '\\';
    case '\a':
        return 'a';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    case '\v':
        return 'v';
    default:
        return 0;
    }
}

static void append_octal(std::string &out, unsigned char byte)
{
    const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                          static_cast<char>('0' + ((byte >> 3) & 7)), static_cast<char>('0' + (byte & 7))};
    out.append(octal, sizeof octal);
}

// One character of the locale's character set at the start of text, which
// starts with a byte outside ASCII: its bytes, and whether it is printable.
// An invalid byte is a character of one byte that is not; a sequence cut
// short by the end of the name is one of the bytes left.
struct character {
    size_t length;
    bool printable;
};
static character first_character(std::string_view text, bool one_byte_locale)
{
    if (one_byte_locale)
        return {1, isprint(static_cast<unsigned char>(text[0])) != 0};
    std::mbstate_t state{};
    wchar_t wide = 0;
    const size_t n = std::mbrtowc(&wide, text.data(), text.size(), &state);
    if (n == static_cast<size_t>(-1) || n == 0)
        return {1, false};
    if (n == static_cast<size_t>(-2))
        return {text.size(), false};
    return {n, std::iswprint(static_cast<wint_t>(wide)) != 0};
}

void append_escaped(std::string &out, std::string_view text)
{
    // Asked once a byte outside ASCII is met: most names have none.
    int one_byte_locale = -1;
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            if (char letter = escape_letter(byte); letter != 0) {
                out += '\\';
                out += letter;
            } else if (byte >= 0x20 && byte < 0x7F) {
                out += text[i];
            } else {
                append_octal(out, byte);
            }
            i++;
            continue;
        }
        if (one_byte_locale < 0)
            one_byte_locale = MB_CUR_MAX == 1 ? 1 : 0;
        const character c = first_character(text.substr(i), one_byte_locale == 1);
        if (c.printable) {
            out.append(text.substr(i, c.length));
        } else {
            // Every byte of it, so that none of them is read as a character
            // of its own.
            for (size_t k = i; k < i + c.length; k++)
                append_octal(out, static_cast<unsigned char>(text[k]));
        }
        i += c.length;
    }
}

std::string escaped(std::string_view text)
{
    std::string out;
    append_escaped(out, text);
    return out;
}
