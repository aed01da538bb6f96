// The long listing line of the nandpeel program, as tar -tv shows a member.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

enum class entry_kind { file, directory, symlink, hardlink, fifo, char_device, block_device, socket };

// What a header of type type (OBJ_TYPE_*) and mode is, as a listing shows it.
entry_kind entry_kind_of(uint32_t type, mode_t mode);

// An owner, group or time that the header does not tell (all ones).
constexpr uint32_t UNKNOWN_ID = UINT32_MAX;

struct listing_entry {
    entry_kind kind = entry_kind::file;
    uint32_t mode = 0;         // only the low twelve bits (permissions, set-id, sticky) are shown
    uint64_t size = 0;         // printed as given: a regular file's size, 0 for the others
    std::string_view path;     // as extraction names it, "./etc/hosts"
    std::string_view target;   // a symbolic link's text, or the path a hard link links to
    bool path_escaped = false; // path is escaped already (one never recorded, shown as asked for)
    uint32_t uid = UNKNOWN_ID;
    uint32_t gid = UNKNOWN_ID;
    int64_t mtime = 0;
    bool mtime_known = false;
    uint32_t major = 0; // a device node's number, shown in the size's place
    uint32_t minor = 0;
    bool has_xattrs = false;
};

// The width of owner, group and size together, which grows to the widest
// met so far, as tar's does, so that the dates line up.
struct listing_widths {
    size_t owner_size = 19;
};

// The ten letters that ls -l shows for kind and mode: the type ('-' file,
// 'd' directory, 'l' symbolic link, 'h' hard link, as tar -tv shows one, 'p'
// FIFO, 'c' and 'b' devices, 's' socket), then
// rwx for owner, group and others, with s/S in the owner's or group's x place
// for set-user-ID/set-group-ID (lower case when x is also set), and t/T in the
// others' x place for the sticky bit. letters receives exactly ten characters.
void mode_letters(entry_kind kind, uint32_t mode, char *letters);

// Appends one line of the long listing, newline included, as tar -tv
// --numeric-owner shows a member:
//
//   -rw-r--r-- 0/0            1234 2026-12-18 10:00 ./etc/hosts
//   lrwxrwxrwx 0/0               0 2026-12-18 10:00 ./bin/sh -> busybox
//   hrwxr-xr-x 0/0               0 2026-12-18 10:00 ./bin/ls link to ./bin/busybox
//   crw-rw---- 0/5             4,1 2026-12-18 10:00 ./dev/tty1
//   -rwxr-xr-x@ 0/0          65536 2026-12-18 10:00 ./bin/ping
//
// The ten mode letters, '@' where the object carries extended attributes;
// owner/group, a space, then the size (or MAJOR,MINOR) right-aligned so that
// the three fill widths.owner_size; the modification time in local time; the path,
// then " -> " and the target for a symbolic link, or " link to " and the
// linked path for a hard link. Path and target are escaped; what the header
// does not tell is '?'.
void append_long_listing(std::string &out, const listing_entry &entry, listing_widths &widths);
