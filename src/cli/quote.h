// Names as the nandpeel program prints them, one object per line: escaped as
// GNU tar escapes them by default, so that a line feed or any other byte in a
// name can never make one object look like two.
#pragma once

#include <string>
#include <string_view>

// Appends text escaped as the "escape" quoting style of gnulib's quotearg in
// the C locale, which is what GNU tar uses for names by default:
//
//   byte                         printed as
//   backslash                    \\  (two characters)
//   0x07 0x08 0x0C 0x0A          \a  \b  \f  \n
//   0x0D 0x09 0x0B               \r  \t  \v
//   0x20 to 0x7E but backslash   itself (space included)
//   any other byte               \ooo, always three octal digits
//                                (0x00 \000, 0x1B \033, 0x7F \177, 0xE9 \351)
//
// No quote marks are added. Because every backslash is doubled and every octal
// escape has three digits, the original bytes can always be read back.
void append_escaped(std::string &out, std::string_view text);
std::string escaped(std::string_view text);
