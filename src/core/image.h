// Image format and record reader: the page geometry, the on-image layouts,
// the record in hand with its views, and the readers that put it there.
#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/sysmacros.h>
#include <sys/types.h>

constexpr uint32_t HEADER_BYTE_COUNT = 0xFFFF;
constexpr size_t OBJECT_HEADER_SIZE = 512;
constexpr size_t TAGS_SIZE = 16;

// Offsets of the chunk_tags fields within the spare area.
constexpr size_t TAG_OBJECT_ID = 4;
constexpr size_t TAG_BYTE_COUNT = 12;

// Offsets and sizes of the object_header fields within the data area.
constexpr size_t HDR_TYPE = 0;
constexpr size_t HDR_PARENT_ID = 4;
constexpr size_t HDR_NAME = 10;
constexpr size_t HDR_NAME_SIZE = 256;
constexpr size_t HDR_MODE = 268;
constexpr size_t HDR_UID = 272;
constexpr size_t HDR_GID = 276;
constexpr size_t HDR_ATIME = 280;
constexpr size_t HDR_MTIME = 284;
constexpr size_t HDR_CTIME = 288;
constexpr size_t HDR_FILE_SIZE = 292;
constexpr size_t HDR_EQUIV_ID = 296;
constexpr size_t HDR_ALIAS = 300;
constexpr size_t HDR_ALIAS_SIZE = 160;
constexpr size_t HDR_RDEV = 460;
// 64-bit times, low word then high word; all ones where the image maker
// left them unset.
constexpr size_t HDR_CTIME_WIDE = 464;
constexpr size_t HDR_ATIME_WIDE = 472;
constexpr size_t HDR_MTIME_WIDE = 480;
constexpr size_t HDR_FILE_SIZE_HIGH = 496;

constexpr uint32_t OBJ_TYPE_FILE = 1;
constexpr uint32_t OBJ_TYPE_SYMLINK = 2;
constexpr uint32_t OBJ_TYPE_DIRECTORY = 3;
constexpr uint32_t OBJ_TYPE_HARDLINK = 4;
// A FIFO, socket or device node, told apart by the file-type bits of its
// mode.
constexpr uint32_t OBJ_TYPE_SPECIAL = 5;

// Data bytes and spare bytes of one record; set once per run.
struct geometry {
    size_t chunk;
    size_t spare;
    constexpr size_t record() const { return chunk + spare; }
};

// An object header must fit in the data area and the tags in the spare area.
constexpr bool usable_geometry(geometry g)
{
    return g.chunk >= OBJECT_HEADER_SIZE && g.spare >= TAGS_SIZE;
}

// A header taken out of the record, so that it outlives the reads of a file's
// data records.
struct object_header {
    unsigned char bytes[OBJECT_HEADER_SIZE];
};

// What ended the image, as the record source found it.
enum class image_end { none, clean, cut, read_error };

// The most of the image's first bytes a peek keeps. A pipe cannot be read
// twice, so what geometry detection looks at stays in memory until its
// records have been handed out; this bounds that memory.
constexpr size_t PEEK_LIMIT = size_t{64} << 20;

struct record_reader;

// A source of records: one table of functions for each kind, and a context
// of its own for each source opened, handed to every call.
//  next: puts the next record in hand (reader.chunk_data, spare_data) and
//   returns 0, or returns -1 for the end of the image or a read error, which
//   it leaves in reader.end and reader.error (the one-read reader prints
//   what ended the image instead).
//  refills: for a source whose records stay in place until it refills
//   (nullptr for one that reads each record into the same buffer): whether
//   the next record moves or overwrites the records handed out, so that a
//   writer holding pointers into them must finish with them first.
//  again_after: the records handed out after the one that holds the byte at
//   within are handed out again from the next call on.
//  zeros: the bytes of zeros the record in hand stands for when it stands
//   for a run of records of zeros in a file's content (its data area zeros,
//   its byte count the first record's), else 0; nullptr: never.
struct record_source_ops {
    int (*next)(void *context, record_reader &reader);
    bool (*refills)(void *context, const record_reader &reader);
    void (*again_after)(void *context, record_reader &reader, const unsigned char *within);
    uint64_t (*zeros)(void *context);
};

struct record_source {
    const record_source_ops *ops;
    void *context;
};

// The block reader's buffer: a block holds as many whole records as fit, so
// reads stay aligned to records on a file; a peek makes it larger.
struct block_buffer {
    unsigned char *bytes = nullptr;
    size_t size = 0;          // bytes the buffer holds: a block, or more for a peek
    size_t start = 0;         // the first byte not yet handed out
    size_t fill = 0;          // bytes in the block
    bool source_done = false; // the source gave its last byte, or failed
};

// The one-read reader (fixed programs): one read request of a whole record
// on the image into the record buffer, on which chunk_data and spare_data
// stay fixed.
extern const record_source_ops ONE_READ_RECORDS;
// The block reader, for a program that reads any source, a pipe included:
// the image is read in large blocks, whole records are assembled however the
// source delivers them, and each record is handed out in place in its block.
// It prints nothing.
extern const record_source_ops BLOCK_RECORDS;

// The records of one run: the geometry (set once per run), the record in
// hand with its data area and spare area, the source that puts it there,
// and what the image gave so far.
struct record_reader {
    geometry geo{};
    unsigned char *chunk_data = nullptr;
    unsigned char *spare_data = nullptr;
    int fd = -1; // the image, as the one-read and block readers read it
    record_source source{&ONE_READ_RECORDS, nullptr};
    image_end end = image_end::none;
    int error = 0;                   // errno of a read error
    uint64_t records_read = 0;       // whole records handed out so far
    uint64_t bytes_read = 0;         // of the image, for the progress line
    unsigned char *buffer = nullptr; // the one-read reader's record
    block_buffer blocks;
};

// Sets the geometry and the record buffer (geo.record() bytes, owned by the
// caller) on which chunk_data and spare_data stay fixed, and makes the
// one-read reader on reader.fd the record source.
void use_record_buffer(record_reader &reader, geometry g, unsigned char *buffer);

// Takes over fd and sets aside the block buffer; false when there is no
// memory for it.
bool open_blocks(record_reader &reader, int fd);
// The image's first bytes, up to want, read without consuming them: what
// geometry detection looks at. Fewer only when the image is shorter, a read
// fails, want passes PEEK_LIMIT or there is no memory to keep more. The
// buffer grows past one block for it, so a later peek may move the bytes;
// the records handed out next are these bytes' first.
size_t peek_blocks(record_reader &reader, size_t want, const unsigned char **bytes);
// The bytes peeked are all the image gives: its end was met, or a read
// failed (reader.end tells which).
bool peeked_to_end(const record_reader &reader);
// Sets the geometry and makes the block reader the record source.
void start_blocks(record_reader &reader, geometry g);
// The record source's records stay in place until it refills.
bool records_in_place(const record_reader &reader);
// The next record moves or overwrites the records handed out (see
// record_source_ops.refills); only where they stay in place.
bool next_record_refills(const record_reader &reader);
// See record_source_ops.again_after; only where records stay in place,
// before a refill.
void hand_out_again_after(record_reader &reader, const unsigned char *within);
// What the record in hand stands for in zeros (see record_source_ops).
uint64_t record_zeros(const record_reader &reader);
// Sets the geometry and makes source the record source.
void start_source(record_reader &reader, geometry g, record_source source);
// Frees the block buffer and closes the image.
void close_blocks(record_reader &reader);

// A stretch of an image file that cannot be read, passed over whole records
// at a time: [from, to) in the file's bytes, records the whole records in
// it, error the errno of the read that failed there.
struct unreadable_range {
    uint64_t from = 0;
    uint64_t to = 0;
    uint64_t records = 0;
    int error = 0;
};
// Where the block reader ended on a read error of a regular file: makes it
// go on past what cannot be read, from the record where the read failed.
// Records there that read one at a time are handed out next (range empty);
// otherwise the run of records that do not is passed over and given in
// range, and the records after it are handed out next. false (nothing
// changed) where the image is no regular file or did not end so. Never
// called by a program that keeps a read error as the image's end.
bool pass_unreadable(record_reader &reader, unreadable_range &range);

// Every multi-byte field of the image is a little-endian 32-bit word.
inline uint32_t get_u32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A header's name is used as exactly one path component: it ends within its
// field and is neither empty, ".", ".." nor holds a "/".
bool usable_name(const unsigned char *name_field);

// Erased flash reads as all ones.
inline bool all_erased(const unsigned char *bytes, size_t size)
{
    for (size_t i = 0; i < size; i++) {
        if (bytes[i] != 0xFF)
            return false;
    }
    return true;
}

inline uint32_t tag_byte_count(const record_reader &reader)
{
    return get_u32(reader.spare_data + TAG_BYTE_COUNT);
}
inline uint32_t tag_object_id(const record_reader &reader)
{
    return get_u32(reader.spare_data + TAG_OBJECT_ID);
}

inline uint32_t header_u32(const object_header &h, size_t offset)
{
    return get_u32(h.bytes + offset);
}

inline int32_t header_file_size(const object_header &h)
{
    return static_cast<int32_t>(header_u32(h, HDR_FILE_SIZE));
}

// The size with its high word, where the header holds one (not all ones);
// otherwise the low word alone, signed, as header_file_size reads it.
// A device node's number as Linux packs it into the header's 32 bits: the
// minor's low byte, the major, the rest of the minor.
inline dev_t header_device(const object_header &h)
{
    const uint32_t rdev = header_u32(h, HDR_RDEV);
    return makedev((rdev >> 8) & 0xfff, (rdev & 0xff) | ((rdev >> 12) & 0xfff00));
}

inline int64_t header_large_file_size(const object_header &h)
{
    const uint32_t high = header_u32(h, HDR_FILE_SIZE_HIGH);
    if (high == 0xFFFFFFFFU)
        return header_file_size(h);
    return static_cast<int64_t>(static_cast<uint64_t>(high) << 32 | header_u32(h, HDR_FILE_SIZE));
}

// want bytes of fd at offset at into into, read again where a read is
// interrupted or short; false with errno set (EIO where the file ends first).
bool read_at(int fd, unsigned char *into, size_t want, uint64_t at);
