/*
 * Moves a page's tags between raw bytes and four words, and checks or repairs those bytes with a
 * Hamming code. A tags_placement says where the bytes lie, and gather_tags copies them into one
 * run. Where ECC follows them, check_tags_ecc may flip a bit of that run in place, so it has to
 * come before decode_tags for the words to show the repair. The parities are taken over the bytes
 * as stored, so byte order matters only for whole words.
 */
#include "formats/dump_tags.h"

#include <bit>
#include <cstring>

// Built byte by byte, so p needs no alignment and the host's own order plays no part: 12 34 56 78
// reads as 0x12345678 big and 0x78563412 little.
uint32_t dump_word(const unsigned char *p, byte_order order)
{
    if (order == byte_order::big)
        return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
               static_cast<uint32_t>(p[2]) << 8 | static_cast<uint32_t>(p[3]);
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

void put_dump_word(unsigned char *p, uint32_t value, byte_order order)
{
    for (int i = 0; i < 4; i++) {
        const int shift = order == byte_order::big ? 24 - 8 * i : 8 * i;
        p[i] = static_cast<unsigned char>(value >> shift);
    }
}

tags_placement spare_tags_at(size_t offset, bool ecc)
{
    tags_placement p;
    p.ecc = ecc;
    // The last byte is inclusive: offset 2 with ECC gives 2 to 29, which is 28 bytes. Both ends
    // must fit in 16 bits.
    p.ranges[0] = {static_cast<uint16_t>(offset), static_cast<uint16_t>(offset + (ecc ? 27 : 15))};
    p.range_count = 1;
    return p;
}

tags_placement inband_tags()
{
    tags_placement p;
    p.inband = true;
    return p;
}

size_t gathered_size(const tags_placement &p)
{
    if (p.inband)
        return 16;
    size_t n = 0;
    for (size_t i = 0; i < p.range_count; i++)
        n += static_cast<size_t>(p.ranges[i].last - p.ranges[i].first) + 1;
    return n;
}

void gather_tags(const tags_placement &p, const unsigned char *page, size_t page_size, unsigned char *out)
{
    if (p.inband) {
        memcpy(out, page + page_size - 16, 16);
        return;
    }
    const unsigned char *spare = page + page_size;
    size_t n = 0;
    for (size_t i = 0; i < p.range_count && n < TAGS_WITH_ECC_SIZE; i++) {
        // The cap keeps out within its 28 bytes however much the ranges add up to.
        for (size_t b = p.ranges[i].first; b <= p.ranges[i].last && n < TAGS_WITH_ECC_SIZE; b++)
            out[n++] = spare[b];
    }
}

packed_tags decode_tags(const unsigned char *bytes, byte_order order)
{
    return {dump_word(bytes, order), dump_word(bytes + 4, order), dump_word(bytes + 8, order),
            dump_word(bytes + 12, order)};
}

void encode_tags(const packed_tags &t, byte_order order, unsigned char *bytes)
{
    put_dump_word(bytes, t.sequence, order);
    put_dump_word(bytes + 4, t.object_id, order);
    put_dump_word(bytes + 8, t.chunk_id, order);
    put_dump_word(bytes + 12, t.byte_count, order);
}

// Bit positions of a byte that each column parity bit covers.
static constexpr uint8_t COLUMN_MASKS[6] = {0x55, 0xAA, 0x33, 0xCC, 0x0F, 0xF0};

tags_ecc compute_tags_ecc(const unsigned char *tags)
{
    tags_ecc e{0, 0, 0};
    uint8_t all = 0;
    for (uint32_t i = 0; i < 16; i++) {
        all ^= tags[i];
        // One flipped bit changes its byte's parity, and so toggles line by the byte's index and
        // line_prime by that index's complement.
        if ((std::popcount(static_cast<unsigned>(tags[i])) & 1) != 0) {
            e.line ^= i;
            e.line_prime ^= ~i;
        }
    }
    for (int k = 0; k < 6; k++) {
        if ((std::popcount(static_cast<unsigned>(all & COLUMN_MASKS[k])) & 1) != 0)
            e.column = static_cast<uint8_t>(e.column | 1U << k);
    }
    return e;
}

void store_tags_ecc(const tags_ecc &e, byte_order order, unsigned char *out)
{
    out[0] = e.column;
    // Never initialised by the file system: any value.
    memset(out + 1, 0, 3);
    put_dump_word(out + 4, e.line, order);
    put_dump_word(out + 8, e.line_prime, order);
}

static ecc_result check_in_order(unsigned char *tags, const unsigned char *ecc, byte_order order)
{
    const tags_ecc now = compute_tags_ecc(tags);
    const auto dc = static_cast<uint8_t>((now.column ^ ecc[0]) & 0x3F);
    const uint32_t dl = now.line ^ dump_word(ecc + 4, order);
    const uint32_t dlp = now.line_prime ^ dump_word(ecc + 8, order);
    if (dc == 0 && dl == 0 && dlp == 0)
        return ecc_result::good;
    // One wrong tag bit changes exactly one column bit of each pair and makes the line differences
    // complements. Bit 6 of byte 5 gives dc 0x29, dl 5 and dlp 0xFFFFFFFA; dc's bits 5, 3 and 1
    // are then 1, 1, 0, which spell 6.
    if (dl == ~dlp && ((dc ^ (dc >> 1)) & 0x15) == 0x15) {
        // The index must name one of the 16 tag bytes, or the flip would land outside them.
        if (dl >= 16)
            return ecc_result::uncorrectable;
        const unsigned bit = 4U * ((dc >> 5) & 1U) + 2U * ((dc >> 3) & 1U) + ((dc >> 1) & 1U);
        tags[dl] = static_cast<unsigned char>(tags[dl] ^ (1U << bit));
        return ecc_result::corrected;
    }
    // One bit of the ECC itself was hit: the tags stand.
    if (std::popcount(static_cast<unsigned>(dc)) + std::popcount(dl) + std::popcount(dlp) == 1)
        return ecc_result::good;
    return ecc_result::uncorrectable;
}

ecc_result check_tags_ecc(unsigned char *tags, const unsigned char *ecc, byte_order order)
{
    // An uncorrectable result leaves the tags untouched, so the second try starts from the same
    // bytes.
    const ecc_result first = check_in_order(tags, ecc, order);
    if (first != ecc_result::uncorrectable)
        return first;
    return check_in_order(tags, ecc, order == byte_order::big ? byte_order::little : byte_order::big);
}
