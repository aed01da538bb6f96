// The tags of a device dump's pages: where a page keeps them, their four
// words in either byte order, and the tags ECC that guards them.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr size_t TAGS_ECC_SIZE = 12;
constexpr size_t TAGS_WITH_ECC_SIZE = 16 + TAGS_ECC_SIZE;

enum class byte_order : uint8_t { little, big };

// A word of the dump as the device's processor stored it.
uint32_t dump_word(const unsigned char *p, byte_order order);
void put_dump_word(unsigned char *p, uint32_t value, byte_order order);

// One run of spare bytes, first to last inclusive.
struct spare_range {
    uint16_t first;
    uint16_t last;
};
constexpr size_t MAX_SPARE_RANGES = 8;

// Where a page holds its tags: spare bytes gathered from the ranges in
// order, or the last 16 bytes of the data area.
struct tags_placement {
    bool inband = false;
    bool ecc = false; // 12 bytes of tags ECC follow the tags (never inband)
    spare_range ranges[MAX_SPARE_RANGES] = {};
    size_t range_count = 0;
};

// Tags in the spare from offset: 16 bytes, or 28 with tags ECC.
tags_placement spare_tags_at(size_t offset, bool ecc);
tags_placement inband_tags();
// Bytes the ranges gather; tags need 16, tags with tags ECC 28.
size_t gathered_size(const tags_placement &p);
// The placement's tag bytes (and ECC) gathered into out, which holds
// TAGS_WITH_ECC_SIZE bytes; page is a data area of page_size bytes followed
// by its spare.
void gather_tags(const tags_placement &p, const unsigned char *page, size_t page_size, unsigned char *out);

struct packed_tags {
    uint32_t sequence;
    uint32_t object_id;
    uint32_t chunk_id;
    uint32_t byte_count;
};
packed_tags decode_tags(const unsigned char *bytes, byte_order order);
void encode_tags(const packed_tags &t, byte_order order, unsigned char *bytes);

constexpr uint32_t SEQUENCE_UNUSED = 0xFFFFFFFF;
constexpr uint32_t SEQUENCE_FIRST = 0x00001000;
constexpr uint32_t SEQUENCE_END = 0xEFFFFF00;
constexpr uint32_t SEQUENCE_CHECKPOINT = 0x21;
constexpr uint32_t SEQUENCE_DEAD = 0xFFFF0000;
constexpr uint32_t CHUNK_HAS_HEADER_INFO = 1U << 31;
constexpr uint32_t CHUNK_SHRINK = 1U << 30;
constexpr uint32_t CHUNK_SHADOWS = 1U << 29;
constexpr uint32_t ID_MASK = 0x0FFFFFFF;
// Data chunks are numbered from 1 below the header-info bit.
constexpr uint32_t CHUNK_END = CHUNK_HAS_HEADER_INFO;
constexpr uint32_t LOST_FOUND_ID = 2;
constexpr uint32_t UNLINKED_ID = 3;
constexpr uint32_t DELETED_ID = 4;
constexpr uint32_t SUMMARY_ID = 0x10;
constexpr uint32_t FIRST_OBJECT_ID = 256;
constexpr uint32_t OBJECT_ID_END = 0x40000;

inline bool valid_sequence(uint32_t s)
{
    return s >= SEQUENCE_FIRST && s < SEQUENCE_END;
}
inline bool is_header(const packed_tags &t)
{
    return t.chunk_id == 0 || (t.chunk_id & CHUNK_HAS_HEADER_INFO) != 0;
}
// The object id without the type that header info keeps in its top bits.
inline uint32_t tags_object(const packed_tags &t)
{
    return (t.chunk_id & CHUNK_HAS_HEADER_INFO) != 0 ? t.object_id & ID_MASK : t.object_id;
}

// The SmartMedia-style Hamming code over the 16 tag bytes as stored.
struct tags_ecc {
    uint8_t column;
    uint32_t line;
    uint32_t line_prime;
};
tags_ecc compute_tags_ecc(const unsigned char *tags);
// The 12 stored bytes: column parity, 3 bytes of padding, the two words.
void store_tags_ecc(const tags_ecc &e, byte_order order, unsigned char *out);

enum class ecc_result : uint8_t { good, corrected, uncorrectable };
// Checks the tags against their ECC, flipping the one wrong bit where that
// is what the ECC shows. The two words are read in order first, then in the
// other, since some devices store tags and these words in different orders.
ecc_result check_tags_ecc(unsigned char *tags, const unsigned char *ecc, byte_order order);
