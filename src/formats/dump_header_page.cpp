// The dump's header pages in the image maker's form, read by offset alone
// so that threads may read them at once.
#include "formats/dump_header_page.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "core/image.h"
#include "core/paths.h"
#include "out/quote.h"

namespace
{

// Header words the file system stores in the processor's order; names and
// link targets are bytes.
void header_to_little_endian(unsigned char *h, size_t data_size, byte_order order)
{
    if (order == byte_order::little)
        return;
    auto swap = [h](size_t offset) { put_le(h + offset, dump_word(h + offset, byte_order::big)); };
    swap(HDR_TYPE);
    swap(HDR_PARENT_ID);
    for (size_t offset = HDR_MODE; offset <= HDR_EQUIV_ID; offset += 4)
        swap(offset);
    for (size_t offset = HDR_RDEV; offset < OBJECT_HEADER_SIZE; offset += 4)
        swap(offset);
    // Each extended attribute record starts with its size, a word.
    for (size_t at = OBJECT_HEADER_SIZE; at + 4 <= data_size;) {
        const uint32_t size = dump_word(h + at, byte_order::big);
        put_le(h + at, size);
        if (size < 4 || size == 0xFFFFFFFFU || size > data_size - at)
            break;
        at += size;
    }
}

void make_lost_found(unsigned char *h)
{
    static const char name[] = "lost+found";
    memset(h, 0xFF, OBJECT_HEADER_SIZE);
    put_le(h + HDR_TYPE, OBJ_TYPE_DIRECTORY);
    put_le(h + HDR_PARENT_ID, ROOT_OBJECT_ID);
    memset(h + 8, 0xFF, 2);
    memset(h + HDR_NAME, 0, HDR_NAME_SIZE);
    memcpy(h + HDR_NAME, name, sizeof name);
    put_le(h + HDR_MODE, 040700);
    put_le(h + HDR_UID, 0);
    put_le(h + HDR_GID, 0);
}

} // namespace

void put_le(unsigned char *p, uint32_t value)
{
    put_dump_word(p, value, byte_order::little);
}

void put_tags(unsigned char *spare, uint32_t object, uint32_t chunk, uint32_t byte_count)
{
    put_le(spare, 0);
    put_le(spare + 4, object);
    put_le(spare + 8, chunk);
    put_le(spare + 12, byte_count);
}

bool read_header_page(const dump_state &d, page_age at, unsigned char *out)
{
    const dump_index &x = d.index;
    if (!read_at(d.fd, out, x.layout.record(), x.start + static_cast<uint64_t>(at.page) * x.layout.record()))
        return false;
    header_to_little_endian(out, d.records.chunk, x.layout.order);
    return true;
}

void put_size(unsigned char *h, uint64_t size)
{
    put_le(h + HDR_FILE_SIZE, static_cast<uint32_t>(size));
    put_le(h + HDR_FILE_SIZE_HIGH, static_cast<uint32_t>(size >> 32));
}

bool read_recovered_header(const dump_state &d, uint32_t id, unsigned char *out)
{
    const dump_object &o = d.index.objects[id];
    const std::string name = recovered_name(d, id);
    if (!read_header_page(d, o.named, out))
        return false;
    put_le(out + HDR_PARENT_ID, ROOT_OBJECT_ID);
    memset(out + HDR_NAME, 0, HDR_NAME_SIZE);
    memcpy(out + HDR_NAME, name.c_str(), name.size() + 1);
    put_size(out, o.named_size);
    return true;
}

bool read_dump_header(const dump_state &d, uint32_t id, unsigned char *out)
{
    if (id == LOST_FOUND_ID) {
        memset(out, 0xFF, d.index.layout.record());
        make_lost_found(out);
        return true;
    }
    const dump_object &o = d.index.objects[id];
    if (!read_header_page(d, o.header, out))
        return false;
    put_le(out + HDR_PARENT_ID, o.parent);
    if (o.type == OBJ_TYPE_FILE)
        put_size(out, o.size);
    return true;
}

std::string recovered_name(const dump_state &d, uint32_t id)
{
    return recovered_name_of(d, id, d.index.objects[id].named, "");
}

std::string recovered_name_of(const dump_state &d, uint32_t id, page_age at, std::string_view suffix)
{
    std::vector<unsigned char> header(d.index.layout.record());
    std::string name = std::to_string(id) + ".";
    if (read_header_page(d, at, header.data())) {
        const char *last = reinterpret_cast<const char *>(header.data() + HDR_NAME);
        append_escaped(name, std::string_view(last, strnlen(last, HDR_NAME_SIZE)));
    }
    // A slash cannot stand in one component; escaping leaves it as it is.
    std::replace(name.begin(), name.end(), '/', '_');
    const size_t room = HDR_NAME_SIZE - 1 > suffix.size() ? HDR_NAME_SIZE - 1 - suffix.size() : 0;
    if (name.size() > room)
        name.resize(room);
    name += suffix;
    return name;
}
