/*
 * Turns an object header into a mode, owner, times and device numbers, and walks the attribute
 * list that follows the header in the chunk. read_xattrs sets a reader on the list and next_xattr
 * moves it until it returns false; damaged then tells a bad list from one that simply ended.
 */
#include "make/metadata.h"

#include <cstring>
#include <sys/stat.h>

namespace
{

// A 64-bit time where the image maker filled one: an unset field holds all
// ones, as every field a header does not use.
int64_t time_of(const object_header &h, size_t narrow, size_t wide)
{
    const uint32_t low = header_u32(h, wide);
    const uint32_t high = header_u32(h, wide + 4);
    // Only the high word decides: high 1 and low 0 give 4294967296.
    if (high == UINT32_MAX)
        return header_u32(h, narrow);
    return static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | low);
}

mode_t file_type(const object_header &h)
{
    switch (header_u32(h, HDR_TYPE)) {
    case OBJ_TYPE_DIRECTORY:
        return S_IFDIR;
    case OBJ_TYPE_SYMLINK:
        return S_IFLNK;
    case OBJ_TYPE_SPECIAL:
        return static_cast<mode_t>(header_u32(h, HDR_MODE)) & S_IFMT;
    default:
        return S_IFREG;
    }
}

} // namespace

object_meta read_meta(const object_header &header)
{
    object_meta m{};
    // The type bits of the mode field are masked off, so a directory with mode 0100755 becomes
    // 040755.
    m.mode = file_type(header) | (static_cast<mode_t>(header_u32(header, HDR_MODE)) & 07777);
    m.uid = header_u32(header, HDR_UID);
    m.gid = header_u32(header, HDR_GID);
    m.atime = time_of(header, HDR_ATIME, HDR_ATIME_WIDE);
    m.mtime = time_of(header, HDR_MTIME, HDR_MTIME_WIDE);
    m.ctime = time_of(header, HDR_CTIME, HDR_CTIME_WIDE);
    // The narrow field is widened unsigned, so an unset one arrives as 4294967295, not -1.
    m.atime_set = m.atime != UINT32_MAX;
    m.mtime_set = m.mtime != UINT32_MAX;
    const dev_t device = header_device(header);
    m.major = major(device);
    m.minor = minor(device);
    return m;
}

xattr_reader read_xattrs(const unsigned char *record, size_t chunk)
{
    xattr_reader r{record + OBJECT_HEADER_SIZE, record + chunk};
    // Without this, at could lie past end and the size left would wrap to a huge number.
    if (chunk <= OBJECT_HEADER_SIZE)
        r.at = r.end;
    return r;
}

bool next_xattr(xattr_reader &reader, xattr_view &out)
{
    const size_t left = static_cast<size_t>(reader.end - reader.at);
    if (left < 4) {
        // Too little for a record's size: past a list that ends there
        // stand only zeros or erased flash.
        for (const unsigned char *p = reader.at; p < reader.end; p++)
            reader.damaged = reader.damaged || (*p != 0 && *p != 0xFF);
        return false;
    }
    uint32_t size = 0;
    // Copied because a record may start at an unaligned address.
    memcpy(&size, reader.at, 4);
    // Erased flash after the last attribute, or no list at all.
    if (size == 0 || size == UINT32_MAX)
        return false;
    const auto *name = reinterpret_cast<const char *>(reader.at + 4);
    // size counts its own 4 bytes: with size 12 and the name "user.a", 7 bytes go to the name and
    // its NUL, leaving a 1-byte value.
    const char *nul =
        size > 4 && size <= left ? static_cast<const char *>(memchr(name, '\0', size - 4)) : nullptr;
    if (nul == nullptr || nul == name) {
        reader.damaged = true;
        return false;
    }
    out.name = std::string_view(name, static_cast<size_t>(nul - name));
    out.value = std::string_view(nul + 1, static_cast<size_t>(name + (size - 4) - (nul + 1)));
    // size is at least 6 here, so the walk always advances and ends.
    reader.at += size;
    reader.taken++;
    return true;
}

size_t count_xattrs(const unsigned char *record, size_t chunk)
{
    xattr_reader r = read_xattrs(record, chunk);
    xattr_view x;
    while (next_xattr(r, x)) {
    }
    return r.taken;
}

std::string xattrs_damaged_message(const std::string &path, const xattr_reader &reader)
{
    const size_t n = reader.taken;
    return path + ": extended attributes damaged after " + std::to_string(n) +
           (n == 1 ? " attribute" : " attributes");
}
