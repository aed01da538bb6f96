// Names as the nandpeel program prints them, one object per line: escaped as
// GNU tar escapes them by default, so that a line feed or any other byte in a
// name can never make one object look like two, and the long listing line.
#pragma once

#include <cstddef>
#include <cstdint>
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

enum class entry_kind { file, directory, symlink, hardlink };

struct listing_entry {
    entry_kind kind = entry_kind::file;
    uint32_t mode = 0;       // only the low twelve bits (permissions, set-id, sticky) are shown
    uint64_t size = 0;       // printed as given: a regular file's size, 0 for the others
    std::string_view path;   // as extraction names it, "./etc/hosts"
    std::string_view target; // a symbolic link's text, or the path a hard link links to
};

// The ten letters that ls -l shows for kind and mode: the type ('-' file,
// 'd' directory, 'l' symbolic link, 'h' hard link, as tar -tv shows one), then
// rwx for owner, group and others, with s/S in the owner's or group's x place
// for set-user-ID/set-group-ID (lower case when x is also set), and t/T in the
// others' x place for the sticky bit. letters receives exactly ten characters.
void mode_letters(entry_kind kind, uint32_t mode, char *letters);

constexpr size_t LISTING_SIZE_WIDTH = 10;

// Appends one line of the long listing, newline included. The columns:
//
//   -rw-r--r--       1234 ./etc/hosts
//   lrwxrwxrwx          0 ./bin/sh -> busybox
//   hrwxr-xr-x          0 ./bin/ls link to ./bin/busybox
//   ^ ten mode letters, one space, the size right-aligned in ten columns (the
//   widest 32-bit size fits, so the paths of a listing line up), one space,
//   the path; then " -> " and the target for a symbolic link, or " link to "
//   and the linked path for a hard link. Path and target are escaped.
void append_long_listing(std::string &out, const listing_entry &entry);
