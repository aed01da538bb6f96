// The long listing line of the nandpeel program, as tar -tv shows a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class entry_kind { file, directory, symlink, hardlink };

struct listing_entry {
    entry_kind kind = entry_kind::file;
    uint32_t mode = 0;         // only the low twelve bits (permissions, set-id, sticky) are shown
    uint64_t size = 0;         // printed as given: a regular file's size, 0 for the others
    std::string_view path;     // as extraction names it, "./etc/hosts"
    std::string_view target;   // a symbolic link's text, or the path a hard link links to
    bool path_escaped = false; // path is escaped already (one never recorded, shown as asked for)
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
