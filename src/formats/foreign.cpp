#include "formats/foreign.h"

#include <algorithm>
#include <cstring>
#include <string_view>

namespace
{

struct signature {
    size_t at;
    std::string_view bytes;
    const char *name;
};

// Signatures at fixed places that no object header and no tags can hold
// where they stand in an image of the file system.
constexpr signature SIGNATURES[] = {
    {0, {"\x1f\x8b", 2}, "gzip-compressed data"},
    {0,
     {"\xfd"
      "7zXZ\0",
      6},
     "xz-compressed data"},
    {0, {"\x28\xb5\x2f\xfd", 4}, "zstd-compressed data"},
    {0, {"BZh", 3}, "bzip2-compressed data"},
    {0, {"PK\x03\x04", 4}, "a zip archive"},
    {257, {"ustar", 5}, "a tar archive"},
    {0, {"070701", 6}, "a cpio archive"},
    {0, {"hsqs", 4}, "a squashfs file system"},
    {0, {"UBI#", 4}, "a UBI image"},
    {0, {"\x3a\xff\x26\xed", 4}, "an Android sparse image"},
    {0, {"ANDROID!", 8}, "an Android boot image"},
    {1080, {"\x53\xef", 2}, "an ext2/3/4 file system"},
};

} // namespace

std::string foreign_format(std::span<const unsigned char> first_bytes)
{
    // The first that matches names it; a search returning the match's name
    // reads no plainer than the loop.
    for (const signature &s : SIGNATURES) {
        if (first_bytes.size() >= s.at + s.bytes.size() &&
            // cppcheck-suppress useStlAlgorithm
            memcmp(first_bytes.data() + s.at, s.bytes.data(), s.bytes.size()) == 0)
            return s.name;
    }
    return "";
}

bool header_anywhere(std::span<const unsigned char> bytes)
{
    if (bytes.size() < OBJECT_HEADER_SIZE)
        return false;
    for (size_t at = 0; at + OBJECT_HEADER_SIZE <= bytes.size(); at++) {
        const unsigned char *p = bytes.data() + at;
        // Either byte order: a device's words may be big-endian.
        const uint32_t little = get_u32(p + HDR_TYPE);
        const uint32_t big = __builtin_bswap32(little);
        const uint32_t type = std::min(little, big);
        if (type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_SPECIAL && get_u32(p + HDR_PARENT_ID) != 0 &&
            usable_name(p + HDR_NAME))
            return true;
    }
    return false;
}

std::string no_header_problem(const detection &found, std::span<const unsigned char> first_bytes)
{
    const std::string looked_at =
        found.whole_image ? "the image" : "the first " + std::to_string(found.looked_at >> 20) + " MiB";
    const std::string format = foreign_format(first_bytes);
    if (!format.empty())
        return "no YAFFS2 object header in " + looked_at + " (it looks like " + format + ")";
    // Header-like bytes at no candidate's record boundaries: a geometry of
    // another size may read them.
    if (header_anywhere(first_bytes))
        return "cannot tell the geometry: no object header in " + looked_at + "; name it with -g CHUNK+SPARE";
    return "no YAFFS2 object header in " + looked_at;
}
