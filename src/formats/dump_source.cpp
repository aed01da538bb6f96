/*
 * Hands out an opened dump's file system as a stream of records, each a chunk of data followed by
 * its tags: a header for each object, then, for a file, its content in chunk order. The reader
 * asks for one record at a time; when the batch is used up, it is refilled with headers and
 * content in turn. A nonzero d.file means a file's content is still owed, and it carries over from
 * one batch to the next. A start function must reset this state before the first record is asked
 * for. A planning pass walks the same records but notes where the content lies instead of reading
 * it.
 */
#include "formats/dump_source.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "core/image.h"
#include "core/paths.h"
#include "formats/dump_header_page.h"

namespace
{

unsigned char *slot(dump_state &d, size_t i)
{
    return d.batch.data() + i * d.records.record();
}

bool header_record(dump_state &d, uint32_t id, unsigned char *record)
{
    if (d.recovering ? !read_recovered_header(d, id, record) : !read_dump_header(d, id, record))
        return false;
    // The slot number is worked back from the pointer, so record must be the start of a slot in
    // the batch.
    const size_t i = static_cast<size_t>(record - d.batch.data()) / d.records.record();
    // The header has overwritten the slot's data area; a flag left true would let a later hole
    // skip its memset and give header bytes as zeros.
    d.zeroed[i] = false;
    d.zeros[i] = 0;
    put_tags(record + d.records.chunk, id, 0, HEADER_BYTE_COUNT);
    const dump_object &o = d.index.objects[id];
    if (id == LOST_FOUND_ID || o.type != OBJ_TYPE_FILE)
        return true;
    d.file = id;
    d.file_size = d.recovering ? o.named_size : o.size;
    d.next_chunk = 1;
    // Rounded up: with chunks of 2048 bytes, a size of 5000 gives (5000 + 2047) / 2048 = 3 chunks,
    // and a size of 0 gives none.
    d.last_chunk = (d.file_size + d.records.chunk - 1) / d.records.chunk;
    d.chunk_at = first_chunk_of(d.index, id);
    d.source_chunks = d.index.chunks;
    d.source_count = d.index.chunk_count;
    // An empty file owes no content, so the batch goes straight on to the next object.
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
    // Copying at most HDR_NAME_SIZE - 1 bytes leaves the last zero of the memset in place, so a
    // long name is cut but still terminated.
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
    // The list is searched from its first entry, so listed_chunks must already hold this file's
    // chunks, under f.id and in ascending order, when the header is made.
    d.chunk_at = 0;
    d.source_chunks = d.listed_chunks.data();
    d.source_count = d.listed_chunks.size();
    if (d.last_chunk == 0)
        d.file = 0;
    return true;
}

// Chunks count from 1 and chunk must not exceed last_chunk, or the subtraction wraps. For 5000
// bytes in chunks of 2048, chunks 1 and 2 give 2048 and chunk 3 gives 5000 - 4096 = 904.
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
        // Kept at once, since the calls below may change errno.
        const int error = errno;
        memset(into, 0, d.records.chunk);
        // Failed pages that adjoin within one file share a range: pages 5 and 6 make one range of
        // two records, pages 5 and 7 make two. A shared range keeps the error of its first page.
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
        // The run ends at the batch's room, the file's last chunk, or the first entry that breaks
        // the sequence. Chunks 1, 2 and 3 at pages 10, 11 and 20 give a run of two; page 20 is
        // left to the next call.
        while (run < room && d.next_chunk + run <= d.last_chunk && d.chunk_at + run < d.source_count) {
            const dump_chunk &c = chunks[d.chunk_at + run];
            if (chunk_object(c) != d.file || chunk_number(c) != d.next_chunk + run ||
                c.age.page != first_page + run)
                break;
            run++;
        }
        const uint64_t at = x.start + static_cast<uint64_t>(first_page) * x.layout.record();
        // Pages can be read straight into the slots because open_dump makes a batch record as long
        // as a page with its spare.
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
            // Replaces whatever the page's spare area held. The byte count comes from the file's
            // size, not from what the page stored, so a short page in mid-file still counts as a
            // full chunk.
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
        // fill_batch has already skipped entries numbered below next_chunk, so this one lies
        // beyond it and the hole covers at least one chunk.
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
        // With 2048-byte chunks and a 10000-byte file, a hole from chunk 2 up to a stored chunk 4
        // gives 6144 - 2048 = 4096 zeros. A hole from chunk 4 to the end stops at the file's size:
        // 10000 - 6144 = 3856.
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
            // Negative is a failure, zero the end of the list, and positive a file described in f.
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
    // Also true before the first record, as both counts start at 0.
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
    // Kept apart because handed moves on at once, while dump_zeros is asked about the record just
    // given.
    d.zeros_in_hand = d.zeros[d.handed];
    reader.chunk_data = slot(d, d.handed++);
    reader.spare_data = reader.chunk_data + d.records.chunk;
    reader.records_read++;
    return 0;
}

// True when the next record asked for will refill the batch, overwriting the slots that earlier
// record pointers lead into.
bool dump_refills(void *context, const record_reader &)
{
    const dump_state &d = *static_cast<const dump_state *>(context);
    return d.handed == d.filled;
}

uint64_t dump_zeros(void *context)
{
    return static_cast<const dump_state *>(context)->zeros_in_hand;
}

// Steps back so that the record after the one holding within comes next. With five handed and
// within in slot 2, next is 3, records_read drops by 2, and slots 3 and 4 are handed out again.
// within must lie in a record already handed out from the present batch.
void dump_again_after(void *context, record_reader &reader, const unsigned char *within)
{
    dump_state &d = *static_cast<dump_state *>(context);
    const size_t next = static_cast<size_t>(within - d.batch.data()) / d.records.record() + 1;
    reader.records_read -= d.handed - next;
    d.handed = next;
}

const record_source_ops DUMP_RECORDS = {next_dump_record, dump_refills, dump_again_after, dump_zeros};

} // namespace

// Answers for content records of a planning pass, since content_records fills places only then. A
// hole's place is returned unchanged, having no offset in the dump.
dump_place dump_place_of(const dump_state &d, const unsigned char *within)
{
    const auto offset = static_cast<size_t>(within - d.batch.data());
    const size_t record = d.records.record();
    dump_place place = d.places[offset / record];
    const auto into = static_cast<uint32_t>(offset % record);
    if (place.zeros)
        return place;
    place.offset += into;
    // Bytes still stored from this point on: of 100 stored, 40 remain at byte 60 and none from
    // byte 100.
    place.stored = place.stored > into ? place.stored - into : 0;
    return place;
}

void start_dump_records(record_reader &reader, dump_state &d, bool recovering, bool planning)
{
    d.next_listed = nullptr;
    d.listed_context = nullptr;
    d.recovering = recovering;
    d.planning = planning;
    // d.zeroed is not reset, because the batch keeps its bytes between passes and the flags still
    // describe them.
    d.filled = d.handed = d.order_at = 0;
    d.file = 0;
    d.holed.clear();
    d.unread.clear();
    reader.records_read = 0;
    reader.end = image_end::none;
    start_source(reader, d.records, {&DUMP_RECORDS, &d});
}

void start_listed_records(record_reader &reader, dump_state &d, next_listed_file next, void *context)
{
    // Must come first, as it clears the two listing fields set below.
    start_dump_records(reader, d);
    d.next_listed = next;
    d.listed_context = context;
}
