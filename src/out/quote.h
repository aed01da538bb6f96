// Names as the nandpeel program prints them, one object per line: escaped as
// GNU tar escapes them by default, so that a line feed or any other byte in a
// name can never make one object look like two.
#pragma once

#include <string>
#include <string_view>

// Appends text escaped as the "escape" quoting style of gnulib's quotearg,
// which is what GNU tar uses for names by default, in the locale of LC_CTYPE
// (the program sets it from the environment; messages stay in English):
//
//   bytes                          printed as
//   backslash                      \\  (two characters)
//   0x07 0x08 0x0C 0x0A            \a  \b  \f  \n
//   0x0D 0x09 0x0B                 \r  \t  \v
//   0x20 to 0x7E but backslash     itself (space included)
//   a printable character of the   itself (mbrtowc and iswprint tell; in a
//   locale's set outside ASCII     locale of one byte per character, isprint):
//                                  utf8-é under C.UTF-8, utf8-\303\251 under C
//   any other byte                 \ooo, always three octal digits
//                                  (0x00 \000, 0x1B \033, 0x7F \177): other
//                                  controls, a character that is not
//                                  printable (each of its bytes), a byte that
//                                  starts no valid sequence or one cut short
//                                  by the end, and in the C locale every byte
//                                  from 0x80 (0xE9 \351)
//
// No quote marks are added. Because every backslash is doubled and every octal
// escape has three digits, the original bytes can always be read back.
void append_escaped(std::string &out, std::string_view text);
std::string escaped(std::string_view text);
