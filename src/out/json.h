// JSON text (RFC 8259) for other programs to read, appended to a string one
// value at a time. What comes out is valid UTF-8 whatever bytes go in, so a
// strict parser takes every line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

void json_open(std::string &out);
void json_close(std::string &out);
// A member's key and its colon; a comma goes first unless the key opens
// its object.
void json_key(std::string &out, std::string_view key);
// text as a JSON string: '"' and '\' escaped, the controls below 0x20 in
// their short forms (\b \f \n \r \t) or as \u00XX, DEL as \u007f (which a
// terminal would not show), and each byte that is not part of a valid UTF-8
// sequence as U+FFFD.
void json_string(std::string &out, std::string_view text);
void json_unsigned(std::string &out, uint64_t n);
void json_signed(std::string &out, int64_t n);
void json_bool(std::string &out, bool b);
void json_null(std::string &out);

// Bytes that name something (a path, a link's target), which an image may
// hold in any encoding: the member key with json_string of them, and where
// they are not valid UTF-8 a second member, key with "_hex" appended, that
// holds every byte in two lower-case hex digits, so they can be read back.
void json_bytes(std::string &out, std::string_view key, std::string_view bytes);

// The length of the UTF-8 sequence at the start of text, 1 to 4, or 0 where
// no valid one starts there: as RFC 3629 has it, without overlong forms,
// surrogates (U+D800 to U+DFFF) or code points above U+10FFFF.
size_t utf8_sequence(std::string_view text);
bool valid_utf8(std::string_view text);
