// Small device dumps written page by page for the reader's tests: packed
// tags at a chosen place, in a chosen byte order, with tags ECC where the
// placement has it, blocks of rising sequence numbers.
#pragma once

#include <cstring>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "core/image.h"
#include "formats/dump_layout.h"

namespace dumptest
{

struct dump {
    dump_layout layout;
    std::string bytes;
    size_t in_block = 0;        // pages of the current block written
    uint32_t sequence = 0x0FFF; // the current block's
};

inline dump make_dump(size_t page, size_t spare, tags_placement tags, byte_order order = byte_order::little,
                      uint32_t block_pages = 64)
{
    dump d;
    d.layout.page = page;
    d.layout.spare = spare;
    d.layout.tags = tags;
    d.layout.order = order;
    d.layout.block_pages = block_pages;
    return d;
}

inline void erase_rest_of_block(dump &d)
{
    if (d.in_block == 0)
        return;
    d.bytes.append((d.layout.block_pages - d.in_block) * d.layout.record(), '\xFF');
    d.in_block = 0;
}

// Ends the block in hand; the next page starts a block of sequence (0: the
// next number).
inline void next_block(dump &d, uint32_t sequence = 0)
{
    erase_rest_of_block(d);
    d.sequence = sequence != 0 ? sequence : d.sequence + 1;
}

// A page with tags and data (up to the chunk's size, the rest erased).
inline void add_page(dump &d, const packed_tags &t, const std::string &data)
{
    const dump_layout &l = d.layout;
    if (d.in_block == l.block_pages)
        next_block(d);
    if (d.in_block == 0 && d.sequence < SEQUENCE_FIRST)
        d.sequence = SEQUENCE_FIRST;
    std::string page(l.record(), '\xFF');
    memcpy(page.data(), data.data(), std::min(data.size(), l.chunk()));
    unsigned char tags[TAGS_WITH_ECC_SIZE];
    packed_tags with_sequence = t;
    with_sequence.sequence = t.sequence != 0 ? t.sequence : d.sequence;
    encode_tags(with_sequence, l.order, tags);
    if (l.tags.ecc)
        store_tags_ecc(compute_tags_ecc(tags), l.order, tags + 16);
    if (l.tags.inband) {
        memcpy(page.data() + l.page - 16, tags, 16);
    } else {
        size_t n = 0;
        const size_t want = l.tags.ecc ? TAGS_WITH_ECC_SIZE : 16;
        for (size_t r = 0; r < l.tags.range_count; r++) {
            for (size_t b = l.tags.ranges[r].first; b <= l.tags.ranges[r].last && n < want; b++)
                page[l.page + b] = static_cast<char>(tags[n++]);
        }
    }
    d.bytes += page;
    d.in_block++;
}

struct header_fields {
    uint32_t type = OBJ_TYPE_FILE;
    uint32_t parent = 1;
    std::string name;
    uint32_t mode = 0100644;
    uint64_t size = 0;
    uint32_t equiv = 0xFFFFFFFF;
    std::string alias;
    uint32_t shadows = 0;
    bool shrink = false;
    bool info = true; // header info in the tags (chunk id bit 31)
    uint32_t rdev = 0xFFFFFFFF;
};

inline void add_header(dump &d, uint32_t id, const header_fields &h)
{
    const byte_order o = d.layout.order;
    std::string data(d.layout.chunk(), '\xFF');
    auto *p = reinterpret_cast<unsigned char *>(data.data());
    put_dump_word(p + HDR_TYPE, h.type, o);
    put_dump_word(p + HDR_PARENT_ID, h.parent, o);
    memset(p + HDR_NAME, 0, HDR_NAME_SIZE);
    memcpy(p + HDR_NAME, h.name.data(), h.name.size());
    put_dump_word(p + HDR_MODE, h.mode, o);
    put_dump_word(p + HDR_UID, 0, o);
    put_dump_word(p + HDR_GID, 0, o);
    put_dump_word(p + HDR_MTIME, 1700000000, o);
    put_dump_word(p + HDR_FILE_SIZE, static_cast<uint32_t>(h.size), o);
    put_dump_word(p + HDR_FILE_SIZE_HIGH, static_cast<uint32_t>(h.size >> 32), o);
    put_dump_word(p + HDR_EQUIV_ID, h.equiv, o);
    memset(p + HDR_ALIAS, 0, HDR_ALIAS_SIZE);
    memcpy(p + HDR_ALIAS, h.alias.data(), h.alias.size());
    put_dump_word(p + HDR_RDEV, h.rdev, o);
    put_dump_word(p + 504, h.shadows, o);
    put_dump_word(p + 508, h.shrink ? 1 : 0, o);
    packed_tags t{0, id, 0, 0};
    if (h.info) {
        t.object_id = id | h.type << 28;
        t.chunk_id = CHUNK_HAS_HEADER_INFO | h.parent | (h.shrink ? CHUNK_SHRINK : 0) |
                     (h.shadows != 0 ? CHUNK_SHADOWS : 0);
        t.byte_count = h.type == OBJ_TYPE_FILE       ? static_cast<uint32_t>(h.size)
                       : h.type == OBJ_TYPE_HARDLINK ? h.equiv
                                                     : 0;
    }
    add_page(d, t, data);
}

inline void add_data(dump &d, uint32_t id, uint32_t chunk, const std::string &bytes)
{
    add_page(d, {0, id, chunk, static_cast<uint32_t>(bytes.size())}, bytes);
}

// A file's content in chunks from chunk 1, each chunk's page in turn.
inline void add_content(dump &d, uint32_t id, const std::string &content)
{
    const size_t chunk = d.layout.chunk();
    for (size_t at = 0; at < content.size(); at += chunk)
        add_data(d, id, static_cast<uint32_t>(at / chunk + 1), content.substr(at, chunk));
}

inline std::string finished(dump d)
{
    erase_rest_of_block(d);
    return d.bytes;
}

// The bytes in a descriptor that pread reads, as the reader needs; -1 where
// it cannot be had.
inline int dump_file(const std::string &bytes)
{
    const int fd = memfd_create("dump", MFD_CLOEXEC);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

} // namespace dumptest
