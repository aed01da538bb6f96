// Image format and record reader: the geometry, the record buffer and its
// views, the on-image layouts, and read_chunk.
#pragma once

#include <cstddef>
#include <cstdint>

#if !defined(CHUNK_SIZE) || !defined(SPARE_SIZE)
#error "the build sets CHUNK_SIZE and SPARE_SIZE"
#endif

constexpr size_t RECORD_SIZE = CHUNK_SIZE + SPARE_SIZE;

constexpr uint32_t HEADER_BYTE_COUNT = 0xFFFF;
constexpr size_t OBJECT_HEADER_SIZE = 512;
constexpr size_t TAGS_SIZE = 16;

static_assert(CHUNK_SIZE >= OBJECT_HEADER_SIZE, "an object header must fit in the data area");
static_assert(SPARE_SIZE >= TAGS_SIZE, "the tags must fit in the spare area");

// Offsets of the chunk_tags fields within the spare area.
constexpr size_t TAG_OBJECT_ID = 4;
constexpr size_t TAG_BYTE_COUNT = 12;

// Offsets and sizes of the object_header fields within the data area.
constexpr size_t HDR_TYPE = 0;
constexpr size_t HDR_PARENT_ID = 4;
constexpr size_t HDR_NAME = 10;
constexpr size_t HDR_NAME_SIZE = 256;
constexpr size_t HDR_MODE = 268;
constexpr size_t HDR_FILE_SIZE = 292;
constexpr size_t HDR_EQUIV_ID = 296;
constexpr size_t HDR_ALIAS = 300;
constexpr size_t HDR_ALIAS_SIZE = 160;

constexpr uint32_t OBJ_TYPE_FILE = 1;
constexpr uint32_t OBJ_TYPE_SYMLINK = 2;
constexpr uint32_t OBJ_TYPE_DIRECTORY = 3;
constexpr uint32_t OBJ_TYPE_HARDLINK = 4;

// A header taken out of the record buffer, so that it outlives the reads of a
// file's data records.
struct object_header {
    unsigned char bytes[OBJECT_HEADER_SIZE];
};

extern unsigned char data[RECORD_SIZE];
extern unsigned char *const chunk_data;
extern unsigned char *const spare_data;
extern int img_file;

// Reads the next record into data: 0 for a full record, -1 (reported) for the
// end of the image, a read error or a short record.
int read_chunk();

// Every multi-byte field of the image is a little-endian 32-bit word.
inline uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

inline uint32_t tag_byte_count()
{
    return get_u32(spare_data + TAG_BYTE_COUNT);
}
inline uint32_t tag_object_id()
{
    return get_u32(spare_data + TAG_OBJECT_ID);
}

inline uint32_t header_u32(const object_header &h, size_t offset)
{
    return get_u32(h.bytes + offset);
}

inline int32_t header_file_size(const object_header &h)
{
    return static_cast<int32_t>(header_u32(h, HDR_FILE_SIZE));
}
