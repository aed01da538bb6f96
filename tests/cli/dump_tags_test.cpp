// Packed tags and their ECC: the code's value on a known byte, every single
// flipped bit mended, a hit in the ECC itself let pass, two flips refused,
// the ECC words in the other byte order accepted; tags gathered from spread
// ranges and read in either byte order.
#include <gtest/gtest.h>

#include <cstring>

#include "formats/dump_tags.h"

namespace
{

void tags_with_ecc(unsigned char *out, byte_order order)
{
    encode_tags({0x1061, 0x30000101, 0x80000001, 0}, order, out);
    store_tags_ecc(compute_tags_ecc(out), order, out + 16);
}

TEST(DumpTags, EccOfOneBitIsItsColumnAndLineParity)
{
    unsigned char tags[16] = {};
    tags[3] = 0x01;
    const tags_ecc e = compute_tags_ecc(tags);
    // Bit 0 lies in the column groups 0, 2 and 4; byte 3 alone has odd parity.
    EXPECT_EQ(e.column, 0x15);
    EXPECT_EQ(e.line, 3U);
    EXPECT_EQ(e.line_prime, ~3U);
    const unsigned char zeros[16] = {};
    const tags_ecc none = compute_tags_ecc(zeros);
    EXPECT_EQ(none.column, 0);
    EXPECT_EQ(none.line, 0U);
    EXPECT_EQ(none.line_prime, 0U);
}

TEST(DumpTags, EverySingleFlippedBitIsMended)
{
    for (byte_order order : {byte_order::little, byte_order::big}) {
        unsigned char good[TAGS_WITH_ECC_SIZE];
        tags_with_ecc(good, order);
        for (int bit = 0; bit < 128; bit++) {
            SCOPED_TRACE(bit);
            unsigned char t[TAGS_WITH_ECC_SIZE];
            memcpy(t, good, sizeof t);
            t[bit / 8] = static_cast<unsigned char>(t[bit / 8] ^ (1U << (bit % 8)));
            EXPECT_EQ(check_tags_ecc(t, t + 16, order), ecc_result::corrected);
            EXPECT_EQ(memcmp(t, good, 16), 0);
        }
    }
}

TEST(DumpTags, EccHitsPassAndDoubleFlipsAreRefused)
{
    unsigned char good[TAGS_WITH_ECC_SIZE];
    tags_with_ecc(good, byte_order::little);
    struct flip_case {
        const char *name;
        int first, second; // bit numbers over the 28 bytes; -1: none
        ecc_result want;
    };
    const flip_case cases[] = {
        {"untouched", -1, -1, ecc_result::good},
        {"column parity", 16 * 8 + 2, -1, ecc_result::good},
        {"padding", 17 * 8, -1, ecc_result::good},
        {"line parity", 20 * 8 + 1, -1, ecc_result::good},
        {"line parity prime", 27 * 8 + 7, -1, ecc_result::good},
        {"two bits of one byte", 8 * 5, 8 * 5 + 3, ecc_result::uncorrectable},
        {"two bytes", 8 * 1, 8 * 9 + 4, ecc_result::uncorrectable},
    };
    for (const flip_case &c : cases) {
        SCOPED_TRACE(c.name);
        unsigned char t[TAGS_WITH_ECC_SIZE];
        memcpy(t, good, sizeof t);
        for (int bit : {c.first, c.second}) {
            if (bit >= 0)
                t[bit / 8] = static_cast<unsigned char>(t[bit / 8] ^ (1U << (bit % 8)));
        }
        EXPECT_EQ(check_tags_ecc(t, t + 16, byte_order::little), c.want);
    }
}

TEST(DumpTags, EccWordsInTheOtherOrderAreAccepted)
{
    // Big-endian tags whose ECC words a little-endian processor stored.
    unsigned char t[TAGS_WITH_ECC_SIZE];
    encode_tags({0x1061, 0x30000101, 0x80000001, 0}, byte_order::big, t);
    store_tags_ecc(compute_tags_ecc(t), byte_order::little, t + 16);
    t[6] ^= 0x10;
    EXPECT_EQ(check_tags_ecc(t, t + 16, byte_order::big), ecc_result::corrected);
    EXPECT_EQ(decode_tags(t, byte_order::big).object_id, 0x30000101U);
}

TEST(DumpTags, TagsAreGatheredInOrderAndReadInEitherByteOrder)
{
    unsigned char page[2048 + 64];
    memset(page, 0xFF, sizeof page);
    unsigned char tags[16];
    encode_tags({0x1234, 0x101, 7, 99}, byte_order::big, tags);
    memcpy(page + 2048 + 2, tags, 10);
    memcpy(page + 2048 + 30, tags + 10, 6);
    tags_placement p;
    p.ranges[0] = {2, 11};
    p.ranges[1] = {30, 41};
    p.range_count = 2;
    EXPECT_EQ(gathered_size(p), 22U);
    unsigned char out[TAGS_WITH_ECC_SIZE];
    gather_tags(p, page, 2048, out);
    const packed_tags t = decode_tags(out, byte_order::big);
    EXPECT_EQ(t.sequence, 0x1234U);
    EXPECT_EQ(t.object_id, 0x101U);
    EXPECT_EQ(t.chunk_id, 7U);
    EXPECT_EQ(t.byte_count, 99U);
    // Read in the wrong order the object id leaves the range of ids.
    EXPECT_EQ(decode_tags(out, byte_order::little).object_id, 0x01010000U);
}

} // namespace
