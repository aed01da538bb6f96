/*
 * Turns each byte into itself, a backslash and a letter, or a backslash and three octal digits; it
 * works bytewise, so each byte of a UTF-8 letter becomes its own octal escape.
 */
#include "cli/quote.h"

void append_escaped(std::string &out, std::string_view text)
{
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up would be negative and give wrong octal digits.
        auto byte = static_cast<unsigned char>(c);
        char letter = 0;
        switch (byte) {
        case '\\':
            letter = '\\';
            break;
        case '\a':
            letter = 'a';
            break;
        case '\b':
            letter = 'b';
            break;
        case '\f':
            letter = 'f';
            break;
        case '\n':
            letter = 'n';
            break;
        case '\r':
            letter = 'r';
            break;
        case '\t':
            letter = 't';
            break;
        case '\v':
            letter = 'v';
            break;
        default:
            break;
        }
        if (letter != 0) {
            out += '\\';
            out += letter;
        } else if (byte >= 0x20 && byte < 0x7F) {
            out += c;
        } else {
            // The digits carry two, three and three bits: 0xC3 gives 3, 0 and 3, so \303.
            const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                  static_cast<char>('0' + ((byte >> 3) & 7)),
                                  static_cast<char>('0' + (byte & 7))};
            // The array has no terminating NUL, so its length is passed.
            out.append(octal, sizeof octal);
        }
    }
}

std::string escaped(std::string_view text)
{
    std::string out;
    append_escaped(out, text);
    return out;
}
