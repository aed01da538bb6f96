// A page read under a layout, and the layout named as the user names it.
#include "formats/dump_layout.h"

#include <cstring>

#include "core/image.h"
#include "core/paths.h"

int marker_offset(const dump_layout &l)
{
    if (l.spare == 0 || (!l.tags.inband && l.tags.ranges[0].first == 0))
        return -1;
    // Small-page parts keep the marker at byte 5.
    return l.page == 512 ? 5 : 0;
}

static bool object_id_valid(uint32_t id)
{
    return id == ROOT_OBJECT_ID || (id >= FIRST_OBJECT_ID && id < OBJECT_ID_END);
}

static bool parent_id_valid(uint32_t id)
{
    return id <= DELETED_ID || (id >= FIRST_OBJECT_ID && id < OBJECT_ID_END);
}

static page_kind header_kind(const dump_layout &l, const unsigned char *page, const packed_tags &t)
{
    const uint32_t type = dump_word(page + HDR_TYPE, l.order);
    const uint32_t parent = dump_word(page + HDR_PARENT_ID, l.order);
    if (!object_id_valid(tags_object(t)) || type < OBJ_TYPE_FILE || type > OBJ_TYPE_SPECIAL ||
        !parent_id_valid(parent) || memchr(page + HDR_NAME, '\0', HDR_NAME_SIZE) == nullptr)
        return page_kind::foreign;
    if ((t.chunk_id & CHUNK_HAS_HEADER_INFO) != 0 &&
        (t.object_id >> 28 != type || (t.chunk_id & ID_MASK) != parent))
        return page_kind::contradicted;
    return page_kind::header;
}

page_read read_page(const dump_layout &l, const unsigned char *page)
{
    unsigned char t[TAGS_WITH_ECC_SIZE];
    gather_tags(l.tags, page, l.page, t);
    page_read r{page_kind::foreign, {}, false};
    if (all_erased(t, 4)) {
        r.kind = all_erased(page, l.record()) ? page_kind::erased : page_kind::torn;
        r.tags.sequence = SEQUENCE_UNUSED;
        return r;
    }
    if (l.tags.ecc) {
        const ecc_result checked = check_tags_ecc(t, t + 16, l.order);
        if (checked == ecc_result::uncorrectable) {
            // Perhaps wrong, but what may tell the object it held.
            r.kind = page_kind::uncorrectable;
            r.tags = decode_tags(t, l.order);
            return r;
        }
        r.corrected = checked == ecc_result::corrected;
    }
    r.tags = decode_tags(t, l.order);
    const packed_tags &tags = r.tags;
    if (tags.sequence == SEQUENCE_CHECKPOINT) {
        r.kind = page_kind::checkpoint;
    } else if (tags.sequence == SEQUENCE_DEAD) {
        r.kind = page_kind::dead;
    } else if (!valid_sequence(tags.sequence)) {
        r.kind = page_kind::foreign;
    } else if (is_header(tags)) {
        r.kind = header_kind(l, page, tags);
    } else if (tags.object_id == SUMMARY_ID && tags.chunk_id == 1) {
        r.kind = page_kind::summary;
    } else if (tags.object_id >= FIRST_OBJECT_ID && tags.object_id < OBJECT_ID_END &&
               tags.chunk_id < CHUNK_END && tags.byte_count >= 1 && tags.byte_count <= l.chunk()) {
        r.kind = page_kind::data;
    }
    return r;
}

std::string layout_name(const dump_layout &l)
{
    std::string name = std::to_string(l.page) + "+" + std::to_string(l.spare) + ", ";
    if (l.tags.inband) {
        name += "inband tags";
    } else if (l.tags.range_count == 1 && gathered_size(l.tags) == (l.tags.ecc ? TAGS_WITH_ECC_SIZE : 16)) {
        name += "tags at spare " + std::to_string(l.tags.ranges[0].first);
    } else {
        name += "tags in spare ";
        for (size_t i = 0; i < l.tags.range_count; i++) {
            if (i > 0)
                name += ',';
            name += std::to_string(l.tags.ranges[i].first);
            name += '-';
            name += std::to_string(l.tags.ranges[i].last);
        }
    }
    name += l.tags.ecc ? " with tags ECC" : "";
    name += l.order == byte_order::big ? ", big-endian" : ", little-endian";
    return name;
}

std::vector<std::string> layout_options(const dump_layout &l)
{
    std::vector<std::string> options;
    // -g names no page without a spare; the tags' place tells those apart.
    if (l.spare >= 16)
        options.push_back("--geometry=" + std::to_string(l.page) + "+" + std::to_string(l.spare));
    std::string tags = "--tags=";
    if (l.tags.inband) {
        tags += "inband";
    } else if (l.tags.range_count == 1 && l.tags.ranges[0].first <= 2 &&
               gathered_size(l.tags) == (l.tags.ecc ? TAGS_WITH_ECC_SIZE : 16)) {
        tags += std::to_string(l.tags.ranges[0].first);
    } else {
        for (size_t i = 0; i < l.tags.range_count; i++) {
            if (i > 0)
                tags += ',';
            tags += std::to_string(l.tags.ranges[i].first) + "-" + std::to_string(l.tags.ranges[i].last);
        }
    }
    options.push_back(tags);
    if (!l.tags.inband)
        options.push_back(l.tags.ecc ? "--tags-ecc=yes" : "--tags-ecc=no");
    options.push_back(l.order == byte_order::big ? "--byte-order=be" : "--byte-order=le");
    return options;
}
