// A dump opened: its layout found, one pass over the range read, the
// partition at the offset chosen, and the tree the file system would mount.
#include "formats/dump_source.h"

#include <algorithm>
#include <cerrno>
#include <unistd.h>
#include <vector>

#include "core/image.h"
#include "core/paths.h"

namespace
{

size_t headers_at_stride(const std::vector<unsigned char> &bytes, size_t stride)
{
    size_t headers = 0;
    for (size_t at = 0; at + OBJECT_HEADER_SIZE <= bytes.size(); at += stride) {
        for (byte_order order : {byte_order::little, byte_order::big}) {
            const unsigned char *h = bytes.data() + at;
            const uint32_t type = dump_word(h + HDR_TYPE, order);
            const uint32_t parent = dump_word(h + HDR_PARENT_ID, order);
            const bool parent_ok =
                parent == ROOT_OBJECT_ID || (parent >= FIRST_OBJECT_ID && parent < OBJECT_ID_END);
            if (type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_SPECIAL && parent_ok && usable_name(h + HDR_NAME))
                headers++;
        }
    }
    return headers;
}

// Headers at the boundaries of 512- or 2048-byte pages, far more than at
// those of any record with a spare: a dump without spare areas, where nothing
// tells versions or chunks apart.
bool headers_without_spare(int fd, uint64_t offset, uint64_t end)
{
    std::vector<unsigned char> bytes(static_cast<size_t>(std::min<uint64_t>(end - offset, 4U << 20)));
    if (bytes.empty() || !read_at(fd, bytes.data(), bytes.size(), offset))
        return false;
    const size_t bare = std::max(headers_at_stride(bytes, 512), headers_at_stride(bytes, 2048));
    size_t with_spare = 0;
    for (size_t record : {2112UL, 4224UL, 4320UL, 8640UL, 8832UL, 2064UL, 528UL, 2176UL, 4328UL})
        with_spare = std::max(with_spare, headers_at_stride(bytes, record));
    return bare >= 2 && bare > 4 * with_spare;
}

bool one_page_size(const std::vector<dump_layout> &layouts)
{
    return std::all_of(layouts.begin(), layouts.end(), [&layouts](const dump_layout &l) {
        return l.page == layouts[0].page && l.spare == layouts[0].spare;
    });
}

// The layout of the dump from start to end, the pass over it, and the
// partitions it holds (with split false, all of it as one).
dump_open index_range(dump_state &d, const layout_request &request, uint64_t start, uint64_t end, bool split,
                      int &error)
{
    d.found = find_layout(d.fd, start, end, request, d.jobs);
    std::vector<dump_layout> rivals;
    if (!d.found.found && split && d.found.fitting_layouts.size() > 1 &&
        one_page_size(d.found.fitting_layouts)) {
        // Layouts of one page size that all fit may each be a partition's:
        // the pass under the best tells.
        layout_found several = d.found;
        d.found = find_layout(d.fd, start, end, request_for(several.fitting_layouts[0], request), d.jobs);
        d.found.fitting = several.fitting;
        d.found.fitting_layouts = several.fitting_layouts;
        d.found.others = several.others;
        rivals.assign(several.fitting_layouts.begin() + 1, several.fitting_layouts.end());
    }
    if (!d.found.found) {
        if (d.found.fitting.size() > 1)
            return dump_open::ambiguous;
        if (start != 0) {
            // The pages may be read from their start on only.
            const layout_found from_start = find_layout(d.fd, 0, end, request);
            if (from_start.found && start % from_start.layout.record() != 0) {
                d.found = from_start;
                return dump_open::offset_not_on_page;
            }
        }
        return headers_without_spare(d.fd, start, end) ? dump_open::no_spare : dump_open::not_found;
    }
    if (start % d.found.layout.record() != 0)
        return dump_open::offset_not_on_page;
    dump_index &x = d.index;
    x.layout = d.found.layout;
    x.start = start;
    x.end = end;
    start_past(d.past, (end - start) / x.layout.record());
    x.past = &d.past;
    x.jobs = d.jobs;
    if (x.layout.chunk() > MAX_DUMP_CHUNK || !build_index(x, d.fd)) {
        error = x.error != 0 ? x.error : EINVAL;
        return dump_open::failed;
    }
    if (split && claim_blocks(d.fd, x, d.found.others, rivals))
        return dump_open::ambiguous;
    d.partitions = find_partitions(x, d.found.others, split);
    return dump_open::ok;
}

} // namespace

dump_open open_dump(dump_state &d, int fd, uint64_t size, const layout_request &request, uint64_t offset,
                    uint64_t length, bool offset_given, int &error)
{
    if (offset >= size)
        return offset_given ? dump_open::offset_past_end : dump_open::not_found;
    const uint64_t end = length != 0 && length < size - offset ? offset + length : size;
    d.fd = dup(fd);
    if (d.fd < 0) {
        error = errno;
        return dump_open::failed;
    }
    // A given length bounds one partition; without it the dump is cut
    // into those it holds.
    const dump_open indexed = index_range(d, request, offset, end, length == 0, error);
    if (indexed != dump_open::ok)
        return indexed;
    if (d.partitions.size() > 1) {
        if (!offset_given)
            return dump_open::several_partitions;
        // The one at the offset, read again alone; the others stay listed.
        std::vector<dump_partition> all = std::move(d.partitions);
        const dump_partition &first = all[0];
        layout_request alone = request_for(first.layout, request);
        alone.block_pages = d.index.layout.block_pages;
        const bool block_pages_found = d.found.block_pages_found;
        free_index(d.index);
        d.index = dump_index{};
        const dump_open again =
            index_range(d, alone, first.offset, first.offset + first.length, false, error);
        d.found.block_pages_found = request.block_pages != 0 || block_pages_found;
        d.partitions = std::move(all);
        if (again != dump_open::ok)
            return again;
    }
    dump_index &x = d.index;
    settle_chunks(x);
    build_tree(x, d.tree);
    d.records = {x.layout.chunk(), x.layout.record() - x.layout.chunk()};
    d.batch_records = std::max<size_t>(1, (size_t{1} << 20) / d.records.record());
    d.batch.resize(d.batch_records * d.records.record());
    d.zeroed.assign(d.batch_records, false);
    d.zeros.assign(d.batch_records, 0);
    d.places.assign(d.batch_records, {});
    return dump_open::ok;
}

void close_dump(dump_state &d)
{
    free_index(d.index);
    if (d.fd >= 0)
        close(d.fd);
    d.fd = -1;
}
