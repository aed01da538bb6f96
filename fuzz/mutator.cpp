// A mutator that knows the record layout: besides plain byte mutation it turns
// records into headers, sets their ids, types, names, targets and sizes to
// values that matter, and copies, drops and cuts whole records.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>

#include "core/image.h"

// A record is the chunk's data area followed by its spare bytes, so a record's tags start
// CHUNK_SIZE bytes into it.
constexpr size_t RECORD_SIZE = CHUNK_SIZE + SPARE_SIZE;

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace
{

// Writes the low byte first whatever the host's byte order, and needs no alignment of p: 257
// becomes 01 01 00 00.
void put_u32(uint8_t *p, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t pick_id(std::minstd_rand &rng)
{
    // Object, parent and equivalent ids all draw from this one short list, so records often name
    // one another, or share an id, by chance.
    static const uint32_t ids[] = {0, 1, 2, 257, 258, 259, 260, 261, 262, 9999, 10000, 10001, 0xFFFFFFFF};
    return ids[rng() % (sizeof ids / sizeof ids[0])];
}

void set_text(uint8_t *field, size_t field_size, const char *text)
{
    // The terminating NUL comes from this clearing, as the copy below leaves it out; text must
    // therefore be shorter than the field.
    memset(field, 0, field_size);
    memcpy(field, text, strlen(text));
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data_in, size_t size, size_t max_size, unsigned int seed)
{
    std::minstd_rand rng(seed);
    size_t records = size / RECORD_SIZE;
    // Testing for no records first keeps the modulo below from dividing by zero.
    if (records == 0 || rng() % 3 == 0)
        return LLVMFuzzerMutate(data_in, size, max_size);
    uint8_t *rec = data_in + (rng() % records) * RECORD_SIZE;
    uint8_t *tags = rec + CHUNK_SIZE;
    static const char *names[] = {"a", "b", "p", "v", "up", "x", "", ".", "..", "a/b", "/", "victim"};
    static const char *aliases[] = {"..", "/", ".", "p", "x", "../..", "/tmp", "a/b/c", "victim"};
    switch (rng() % 9) {
    case 0:
        put_u32(tags + TAG_BYTE_COUNT, HEADER_BYTE_COUNT);
        put_u32(rec + HDR_TYPE, 1 + static_cast<uint32_t>(rng() % 4));
        break;
    case 1:
        put_u32(tags + TAG_OBJECT_ID, pick_id(rng));
        break;
    case 2:
        put_u32(rec + HDR_PARENT_ID, pick_id(rng));
        break;
    case 3:
        put_u32(rec + HDR_EQUIV_ID, pick_id(rng));
        break;
    case 4:
        set_text(rec + HDR_NAME, HDR_NAME_SIZE, names[rng() % (sizeof names / sizeof names[0])]);
        break;
    case 5:
        set_text(rec + HDR_ALIAS, HDR_ALIAS_SIZE, aliases[rng() % (sizeof aliases / sizeof aliases[0])]);
        break;
    case 6: {
        // 0x80000000 is negative when read as a signed 32-bit size, and CHUNK_SIZE + 1 needs a
        // second chunk for one byte.
        static const uint32_t sizes[] = {0, 1, 100, CHUNK_SIZE, CHUNK_SIZE + 1, 3 * CHUNK_SIZE, 0x80000000U};
        put_u32(rec + HDR_FILE_SIZE, sizes[rng() % (sizeof sizes / sizeof sizes[0])]);
        put_u32(rec + HDR_MODE, 0100000U | static_cast<uint32_t>(rng() % 010000));
        break;
    }
    case 7: // a copy of a record, appended
        // Without room the input goes back unchanged. After a partial last record, the copy starts
        // off the record grid.
        if (size + RECORD_SIZE <= max_size) {
            memmove(data_in + size, rec, RECORD_SIZE);
            size += RECORD_SIZE;
        }
        break;
    default: // cut somewhere
        // Takes off at most RECORD_SIZE - 1 bytes, possibly none, so the result is never empty.
        size -= rng() % (size < RECORD_SIZE ? size : RECORD_SIZE);
        break;
    }
    return size;
}
