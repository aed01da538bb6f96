// What a header tells of its object beyond its path and content: the file
// type and all twelve mode bits, owner and group, times, a device's number,
// and the extended attributes stored after the header in its record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/image.h"

struct object_meta {
    mode_t mode; // file type (from the header's type) and the low twelve bits
    uint32_t uid;
    uint32_t gid;
    int64_t atime; // seconds since the epoch
    int64_t mtime;
    int64_t ctime;
    // Whether the header holds the time at all: an unused field holds all
    // ones, in both its forms.
    bool atime_set;
    bool mtime_set;
    uint32_t major; // of a device node
    uint32_t minor;
};

// A hard link's header leaves mode, owner and times unused: they belong to
// its target, so the caller takes them from the target's header.
object_meta read_meta(const object_header &header);

// One extended attribute: its name (without the NUL) and its value.
struct xattr_view {
    std::string_view name;
    std::string_view value;
};

// The extended attributes after the header in a record's data area of
// chunk bytes, read one by one: each record is a 32-bit size counting its
// own four bytes, the name with its NUL, then the value; a size of 0 ends
// the list, and all ones in the first means there is none.
struct xattr_reader {
    const unsigned char *at;
    const unsigned char *end;
    // A record that does not fit, or a name that is empty or without its
    // NUL: what stands before it is taken, nothing after it.
    bool damaged = false;
    size_t taken = 0; // attributes handed out
};
xattr_reader read_xattrs(const unsigned char *record, size_t chunk);
// The next attribute into out; false at the end of the list or where it is
// damaged (reader.damaged then set).
bool next_xattr(xattr_reader &reader, xattr_view &out);
// How many attributes stand before the end or the damage.
size_t count_xattrs(const unsigned char *record, size_t chunk);
// What is told of an object (path, escaped) whose list reader found
// damaged, in every mode that gives attributes.
std::string xattrs_damaged_message(const std::string &path, const xattr_reader &reader);
