// Where the pass keeps what it found: per (object, chunk) the newest page,
// per object its newest header, and the headers that limit older data;
// settled into the live chunks sorted by object once the pass is done.
#include "formats/dump_index_pass.h"

#include <algorithm>
#include <cstdlib>

#include "core/image.h"
#include "core/paths.h"

namespace
{

__extension__ typedef unsigned __int128 wide_product;

uint64_t chunk_key(uint32_t object, uint32_t chunk)
{
    return static_cast<uint64_t>(chunk) << 32 | object;
}

uint64_t key_of(const dump_chunk &c)
{
    return c.packed & 0xFFFFFFFF0003FFFFULL;
}

bool older_limit(const limit_header &a, const limit_header &b)
{
    return a.object != b.object ? a.object < b.object : newer(b.age, a.age);
}

size_t slot_of(const dump_index &index, uint64_t key)
{
    uint64_t h = key ^ index.hash_key;
    h ^= h >> 30;
    h *= 0xbf58476d1ce4e5b9ULL;
    h ^= h >> 27;
    h *= 0x94d049bb133111ebULL;
    h ^= h >> 31;
    return static_cast<size_t>(static_cast<wide_product>(h) * index.capacity >> 64);
}

dump_chunk *find_slot(dump_index &index, uint64_t key)
{
    size_t i = slot_of(index, key);
    for (;;) {
        dump_chunk &c = index.chunks[i];
        if (c.packed == 0 || key_of(c) == key)
            return &c;
        i = i + 1 == index.capacity ? 0 : i + 1;
    }
}

} // namespace

bool allocate_slots(dump_index &index, size_t capacity)
{
    dump_chunk *old = index.chunks;
    const size_t old_capacity = index.capacity;
    auto *fresh = static_cast<dump_chunk *>(calloc(capacity, sizeof(dump_chunk)));
    if (fresh == nullptr)
        return false;
    index.chunks = fresh;
    index.capacity = capacity;
    for (size_t i = 0; i < old_capacity; i++) {
        if (old[i].packed != 0)
            *find_slot(index, key_of(old[i])) = old[i];
    }
    free(old);
    return true;
}

namespace
{

// Slots grow by a quarter at a time, up to a load of 0.85, so that they
// cost at most 16 / 0.68 bytes per chunk between growths, and never number
// more than the pages that could fill them.
bool room_for_one(dump_index &index)
{
    if ((index.chunk_count + 1) * 20 <= index.capacity * 17)
        return true;
    size_t grown = index.capacity + index.capacity / 4;
    if (grown > index.capacity_limit)
        grown = index.capacity_limit;
    if (grown <= index.capacity)
        return index.chunk_count < index.capacity;
    return allocate_slots(index, grown);
}

} // namespace

bool record_chunk(dump_index &index, const packed_tags &t, page_age age)
{
    const uint64_t key = chunk_key(t.object_id, t.chunk_id);
    dump_chunk *c = find_slot(index, key);
    if (c->packed == 0) {
        const dump_chunk *slots = index.chunks;
        if (!room_for_one(index))
            return false;
        if (index.chunks != slots)
            c = find_slot(index, key);
        index.chunk_count++;
    } else if (!newer(age, c->age)) {
        return true;
    }
    c->packed = key | static_cast<uint64_t>(t.byte_count) << 18;
    c->age = age;
    return true;
}

void record_header(dump_index &index, const unsigned char *page, const packed_tags &t, page_age age)
{
    const byte_order order = index.layout.order;
    auto word = [page, order](size_t offset) { return dump_word(page + offset, order); };
    const header_facts facts = read_header_facts(page, t, order);
    const uint32_t id = facts.id;
    const uint32_t parent = facts.parent;
    const uint32_t type = facts.type;
    const uint64_t size = facts.size;
    const bool gone = facts.gone;
    if (facts.limits)
        index.limits.push_back({id, age, gone ? 0 : size});
    dump_object &o = index.objects[id];
    if (!gone && (o.named.sequence == 0 || newer(age, o.named))) {
        o.named = age;
        o.named_size = size;
    }
    if (o.header.sequence != 0 && !newer(age, o.header))
        return;
    const uint32_t shadows = word(504);
    o.header = age;
    o.parent = parent;
    o.type = static_cast<uint8_t>(type);
    o.size = size;
    o.equiv = word(HDR_EQUIV_ID);
    o.shadows = shadows == 0xFFFFFFFFU ? 0 : shadows;
}

namespace
{

// The chunks of slots from to to that still hold data, moved to the front
// of them; how many. Reads the objects and the limits alone, so that
// shares of the slots are sifted at once.
size_t keep_standing(dump_index &index, size_t from, size_t to)
{
    const std::vector<limit_header> &limits = index.limits;
    const uint64_t chunk_size = index.layout.chunk();
    size_t kept = from;
    for (size_t i = from; i < to; i++) {
        const dump_chunk c = index.chunks[i];
        if (c.packed == 0)
            continue;
        const dump_object &o = index.objects[chunk_object(c)];
        const uint64_t start = (static_cast<uint64_t>(chunk_number(c)) - 1) * chunk_size;
        // A deleted file's data stands until its block is erased: up to the
        // size of its last header before the deletion, it can be recovered.
        if (o.parent == DELETED_ID || o.parent == UNLINKED_ID) {
            if (o.type == OBJ_TYPE_FILE && o.named.sequence != 0 && chunk_number(c) != 0 &&
                start < o.named_size)
                index.chunks[kept++] = c;
            continue;
        }
        uint64_t limit = UINT64_MAX;
        if (o.header.sequence != 0 && newer(o.header, c.age))
            limit = o.size;
        const limit_header probe{chunk_object(c), c.age, 0};
        auto later = std::upper_bound(limits.begin(), limits.end(), probe, older_limit);
        if (later != limits.end() && later->object == probe.object)
            limit = std::min(limit, later->size);
        if (chunk_number(c) == 0 || start >= limit)
            continue;
        index.chunks[kept++] = c;
    }
    return kept - from;
}

} // namespace

void settle_chunks(dump_index &index)
{
    std::vector<limit_header> &limits = index.limits;
    std::sort(limits.begin(), limits.end(), older_limit);
    // Each entry takes the least size of the headers as new as it or newer:
    // what limits data older than it.
    for (size_t i = limits.size(); i-- > 1;) {
        if (limits[i - 1].object == limits[i].object)
            limits[i - 1].size = std::min(limits[i - 1].size, limits[i].size);
    }
    const size_t kept = sift_slots(index, keep_standing);
    sort_chunks(index, kept);
    index.chunk_count = kept;
    for (size_t i = kept; i < index.capacity; i++)
        index.chunks[i].packed = 0;
    // A live object's data written after its newest header may reach past
    // the size that header gives.
    const uint64_t chunk_size = index.layout.chunk();
    for (size_t i = 0; i < kept; i++) {
        const dump_chunk c = index.chunks[i];
        dump_object &o = index.objects[chunk_object(c)];
        if (o.parent == DELETED_ID || o.parent == UNLINKED_ID)
            continue;
        const uint64_t start = (static_cast<uint64_t>(chunk_number(c)) - 1) * chunk_size;
        if (o.header.sequence == 0 || newer(c.age, o.header))
            o.data_end = std::max(o.data_end, start + chunk_bytes(c));
    }
}

size_t first_chunk_of(const dump_index &index, uint32_t object)
{
    const dump_chunk *begin = index.chunks;
    const dump_chunk *end = begin + index.chunk_count;
    const dump_chunk *at = std::lower_bound(
        begin, end, object, [](const dump_chunk &c, uint32_t id) { return chunk_object(c) < id; });
    return static_cast<size_t>(at - begin);
}

header_facts read_header_facts(const unsigned char *page, const packed_tags &t, byte_order order)
{
    auto word = [page, order](size_t offset) { return dump_word(page + offset, order); };
    header_facts f{};
    f.id = tags_object(t);
    f.parent = word(HDR_PARENT_ID);
    f.type = word(HDR_TYPE);
    const uint32_t high = word(HDR_FILE_SIZE_HIGH);
    f.size = f.type != OBJ_TYPE_FILE ? 0
             : high != 0xFFFFFFFFU   ? static_cast<uint64_t>(high) << 32 | word(HDR_FILE_SIZE)
                                     : word(HDR_FILE_SIZE);
    const uint32_t shrink_word = word(508);
    const bool shrink = (t.chunk_id & CHUNK_SHRINK) != 0 || (shrink_word != 0 && shrink_word != 0xFFFFFFFFU);
    f.gone = f.parent == UNLINKED_ID || f.parent == DELETED_ID;
    f.limits = shrink || f.gone;
    return f;
}
