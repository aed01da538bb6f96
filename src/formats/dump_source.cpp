#include "formats/dump_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"
#include "out/quote.h"

namespace
{

void put_le(unsigned char *p, uint32_t value)
{
    put_dump_word(p, value, byte_order::little);
}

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

void put_tags(unsigned char *spare, uint32_t object, uint32_t chunk, uint32_t byte_count)
{
    put_le(spare, 0);
    put_le(spare + 4, object);
    put_le(spare + 8, chunk);
    put_le(spare + 12, byte_count);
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

unsigned char *slot(dump_state &d, size_t i)
{
    return d.batch.data() + i * d.records.record();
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

bool header_record(dump_state &d, uint32_t id, unsigned char *record)
{
    if (d.recovering ? !read_recovered_header(d, id, record) : !read_dump_header(d, id, record))
        return false;
    const size_t i = static_cast<size_t>(record - d.batch.data()) / d.records.record();
    d.zeroed[i] = false;
    d.zeros[i] = 0;
    put_tags(record + d.records.chunk, id, 0, HEADER_BYTE_COUNT);
    const dump_object &o = d.index.objects[id];
    if (id == LOST_FOUND_ID || o.type != OBJ_TYPE_FILE)
        return true;
    d.file = id;
    d.file_size = d.recovering ? o.named_size : o.size;
    d.next_chunk = 1;
    d.last_chunk = (d.file_size + d.records.chunk - 1) / d.records.chunk;
    d.chunk_at = first_chunk_of(d.index, id);
    d.source_chunks = d.index.chunks;
    d.source_count = d.index.chunk_count;
    if (d.last_chunk == 0)
        d.file = 0;
    return true;
}

// A listed file's header: the page as the dump holds it, at the root under
// the name given, with the size given.
bool listed_header(dump_state &d, const listed_file &f, unsigned char *record)
{
    if (!read_header_page(d, f.header, record))
        return false;
    put_le(record + HDR_PARENT_ID, ROOT_OBJECT_ID);
    memset(record + HDR_NAME, 0, HDR_NAME_SIZE);
    memcpy(record + HDR_NAME, f.name.c_str(), std::min<size_t>(f.name.size(), HDR_NAME_SIZE - 1));
    put_size(record, f.size);
    const size_t i = static_cast<size_t>(record - d.batch.data()) / d.records.record();
    d.zeroed[i] = false;
    d.zeros[i] = 0;
    put_tags(record + d.records.chunk, f.id, 0, HEADER_BYTE_COUNT);
    d.file = f.id;
    d.file_size = f.size;
    d.next_chunk = 1;
    d.last_chunk = (f.size + d.records.chunk - 1) / d.records.chunk;
    d.chunk_at = 0;
    d.source_chunks = d.listed_chunks.data();
    d.source_count = d.listed_chunks.size();
    if (d.last_chunk == 0)
        d.file = 0;
    return true;
}

uint32_t byte_count_of(const dump_state &d, uint64_t chunk)
{
    if (chunk < d.last_chunk)
        return static_cast<uint32_t>(d.records.chunk);
    return static_cast<uint32_t>(d.file_size - (chunk - 1) * d.records.chunk);
}

// A run of pages that fails to be read together is read a page at a time: a
// page that fails gives its chunk as zeros, noted with the file, so that the
// rest of the file and of the dump is still made.
void read_pages_alone(dump_state &d, size_t run, uint64_t at)
{
    const size_t record = d.index.layout.record();
    for (size_t i = 0; i < run; i++) {
        const uint64_t page = at + i * record;
        unsigned char *into = slot(d, d.filled + i);
        if (read_at(d.fd, into, record, page))
            continue;
        const int error = errno;
        memset(into, 0, d.records.chunk);
        if (d.unread.empty() || d.unread.back().file != d.file || d.unread.back().range.to != page)
            d.unread.push_back({d.file, {page, page, 0, error}});
        d.unread.back().range.to += record;
        d.unread.back().range.records++;
    }
}

// The file's next chunks into the batch: a run of pages that follow one
// another in the dump in one read, a hole as records of zeros.
bool content_records(dump_state &d)
{
    const dump_index &x = d.index;
    const dump_chunk *chunks = d.source_chunks;
    const size_t room = d.batch_records - d.filled;
    const bool present = d.chunk_at < d.source_count && chunk_object(chunks[d.chunk_at]) == d.file &&
                         chunk_number(chunks[d.chunk_at]) == d.next_chunk;
    size_t run = 0;
    if (present) {
        const uint32_t first_page = chunks[d.chunk_at].age.page;
        while (run < room && d.next_chunk + run <= d.last_chunk && d.chunk_at + run < d.source_count) {
            const dump_chunk &c = chunks[d.chunk_at + run];
            if (chunk_object(c) != d.file || chunk_number(c) != d.next_chunk + run ||
                c.age.page != first_page + run)
                break;
            run++;
        }
        const uint64_t at = x.start + static_cast<uint64_t>(first_page) * x.layout.record();
        if (!d.planning && !read_at(d.fd, slot(d, d.filled), run * d.records.record(), at))
            read_pages_alone(d, run, at);
        for (size_t i = 0; i < run; i++) {
            unsigned char *record = slot(d, d.filled + i);
            d.zeros[d.filled + i] = 0;
            const uint32_t stored = chunk_bytes(chunks[d.chunk_at + i]);
            if (d.planning) {
                // The data area is left as it was, zeros or not.
                d.places[d.filled + i] = {at + i * x.layout.record(), stored, false};
            } else {
                d.zeroed[d.filled + i] = false;
                // What the page holds past its byte count is no part of the file.
                if (stored < d.records.chunk)
                    memset(record + stored, 0, d.records.chunk - stored);
            }
            put_tags(record + d.records.chunk, d.file, static_cast<uint32_t>(d.next_chunk + i),
                     byte_count_of(d, d.next_chunk + i));
        }
        d.chunk_at += run;
    } else {
        // A hole, one record for all its chunks: its data area zeros, its
        // byte count the first chunk's, its zeros all of them.
        if (!x.unreadable.empty() && (d.holed.empty() || d.holed.back() != d.file))
            d.holed.push_back(d.file);
        uint64_t until = d.last_chunk + 1;
        if (d.chunk_at < d.source_count && chunk_object(chunks[d.chunk_at]) == d.file)
            until = std::min<uint64_t>(until, chunk_number(chunks[d.chunk_at]));
        const size_t i = d.filled;
        unsigned char *record = slot(d, i);
        // A slot that held zeros before still does; the plan's pass never
        // looks at them.
        if (d.planning) {
            d.places[i] = {0, 0, true};
        } else if (!d.zeroed[i]) {
            memset(record, 0, d.records.chunk);
            d.zeroed[i] = true;
        }
        put_tags(record + d.records.chunk, d.file, static_cast<uint32_t>(d.next_chunk),
                 byte_count_of(d, d.next_chunk));
        const uint64_t end = std::min<uint64_t>((until - 1) * d.records.chunk, d.file_size);
        d.zeros[i] = end - (d.next_chunk - 1) * d.records.chunk;
        d.filled++;
        d.next_chunk = until;
        if (d.next_chunk > d.last_chunk)
            d.file = 0;
        return true;
    }
    d.filled += run;
    d.next_chunk += run;
    if (d.next_chunk > d.last_chunk)
        d.file = 0;
    return true;
}

bool fill_batch(dump_state &d)
{
    d.filled = d.handed = 0;
    while (d.filled < d.batch_records) {
        if (d.file != 0) {
            // Chunks past the size stay in the index; they are no part of it.
            while (d.chunk_at < d.source_count && chunk_object(d.source_chunks[d.chunk_at]) == d.file &&
                   chunk_number(d.source_chunks[d.chunk_at]) < d.next_chunk)
                d.chunk_at++;
            if (!content_records(d))
                return false;
            continue;
        }
        if (d.next_listed != nullptr) {
            listed_file f{};
            const int next = d.next_listed(d, f);
            if (next < 0 || (next > 0 && !listed_header(d, f, slot(d, d.filled))))
                return false;
            if (next == 0)
                break;
            d.filled++;
            continue;
        }
        const std::vector<uint32_t> &order = d.recovering ? d.tree.recoverable : d.tree.order;
        if (d.order_at == order.size())
            break;
        if (!header_record(d, order[d.order_at++], slot(d, d.filled)))
            return false;
        d.filled++;
    }
    return true;
}

int next_dump_record(void *context, record_reader &reader)
{
    dump_state &d = *static_cast<dump_state *>(context);
    if (d.handed == d.filled) {
        if (!fill_batch(d)) {
            reader.error = errno;
            reader.end = image_end::read_error;
            return -1;
        }
        if (d.filled == 0) {
            // A dump cut inside a page lost what the page held.
            reader.end = d.index.cut_bytes != 0 ? image_end::cut : image_end::clean;
            return -1;
        }
    }
    d.zeros_in_hand = d.zeros[d.handed];
    reader.chunk_data = slot(d, d.handed++);
    reader.spare_data = reader.chunk_data + d.records.chunk;
    reader.records_read++;
    return 0;
}

bool dump_refills(void *context, const record_reader &)
{
    const dump_state &d = *static_cast<const dump_state *>(context);
    return d.handed == d.filled;
}

uint64_t dump_zeros(void *context)
{
    return static_cast<const dump_state *>(context)->zeros_in_hand;
}

void dump_again_after(void *context, record_reader &reader, const unsigned char *within)
{
    dump_state &d = *static_cast<dump_state *>(context);
    const size_t next = static_cast<size_t>(within - d.batch.data()) / d.records.record() + 1;
    reader.records_read -= d.handed - next;
    d.handed = next;
}

const record_source_ops dump_records = {next_dump_record, dump_refills, dump_again_after, dump_zeros};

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

} // namespace

dump_place dump_place_of(const dump_state &d, const unsigned char *within)
{
    const auto offset = static_cast<size_t>(within - d.batch.data());
    const size_t record = d.records.record();
    dump_place place = d.places[offset / record];
    const auto into = static_cast<uint32_t>(offset % record);
    if (place.zeros)
        return place;
    place.offset += into;
    place.stored = place.stored > into ? place.stored - into : 0;
    return place;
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

namespace
{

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

void start_dump_records(record_reader &reader, dump_state &d, bool recovering, bool planning)
{
    d.next_listed = nullptr;
    d.listed_context = nullptr;
    d.recovering = recovering;
    d.planning = planning;
    d.filled = d.handed = d.order_at = 0;
    d.file = 0;
    d.holed.clear();
    d.unread.clear();
    reader.records_read = 0;
    reader.end = image_end::none;
    start_source(reader, d.records, {&dump_records, &d});
}

void start_listed_records(record_reader &reader, dump_state &d, next_listed_file next, void *context)
{
    start_dump_records(reader, d);
    d.next_listed = next;
    d.listed_context = context;
}

void close_dump(dump_state &d)
{
    free_index(d.index);
    if (d.fd >= 0)
        close(d.fd);
    d.fd = -1;
}
