#include "run/split_links.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "core/copy.h"

size_t keyed_id_hash::operator()(uint32_t id) const
{
    uint64_t h = (key ^ id) * 0xFF51AFD7ED558CCDU;
    h ^= h >> 33;
    h *= 0xC4CEB9FE1A85EC53U;
    h ^= h >> 29;
    return static_cast<size_t>(h);
}

void note_choice(split_links &l, const header_report &report, choice chosen)
{
    if (l.image_fd < 0)
        return;
    // The id names another object from this header on.
    l.stand_ins.erase(report.object_id);
    if (chosen == choice::passed && header_u32(*report.header, HDR_TYPE) == OBJ_TYPE_FILE)
        l.passed_files[report.object_id] = l.image_start + (l.core->reader.records_read - 1) * l.geo.record();
    else
        l.passed_files.erase(report.object_id);
}

namespace
{

// The image's words are little-endian.
void put_u32(unsigned char *p, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// A passed file's records read again, from the one after its header, in
// batches that stay in place until the next, as the block reader's do.
struct reread {
    int fd;
    uint64_t at; // the next batch's offset
    size_t record;
    std::vector<unsigned char> batch;
    size_t records = 0, handed = 0;
    bool ended = false;
};

constexpr size_t BATCH_BYTES = size_t{1} << 20;

int next_reread(void *context, record_reader &reader)
{
    reread &r = *static_cast<reread *>(context);
    if (r.handed == r.records) {
        if (r.ended)
            return -1;
        // Whole records only: a record cut by the image's end ends it, as
        // the first pass found.
        size_t got = 0;
        while (got < r.batch.size()) {
            const ssize_t n =
                pread(r.fd, r.batch.data() + got, r.batch.size() - got, static_cast<off_t>(r.at + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        r.ended = got < r.batch.size();
        r.records = got / r.record;
        r.handed = 0;
        r.at += r.records * r.record;
        if (r.records == 0)
            return -1;
    }
    reader.chunk_data = r.batch.data() + r.handed * r.record;
    reader.spare_data = reader.chunk_data + reader.geo.chunk;
    r.handed++;
    return 0;
}

bool reread_refills(void *context, const record_reader &)
{
    const reread &r = *static_cast<const reread *>(context);
    return r.handed == r.records;
}

// The copy stops at a failed write, and nothing is read after it.
void reread_again_after(void *, record_reader &, const unsigned char *)
{
}

const record_source_ops REREAD_RECORDS = {next_reread, reread_refills, reread_again_after, nullptr};

// Makes the link in report the regular file whose header lies at offset:
// its content copied as the first pass copied the target's, and told. The
// record source, the record in hand and the count of records read are
// the first pass's again afterwards. false where the header cannot be read.
bool made_as_file(const split_links &l, header_report &report, uint64_t offset)
{
    const size_t record = l.geo.record();
    std::vector<unsigned char> header_record(record);
    if (!read_at(l.image_fd, header_record.data(), record, offset))
        return false;
    object_header header;
    memcpy(header.bytes, header_record.data(), OBJECT_HEADER_SIZE);

    record_reader &reader = l.core->reader;
    unsigned char *const chunk_in_hand = reader.chunk_data, *const spare_in_hand = reader.spare_data;
    const uint64_t records_in_hand = reader.records_read;
    const record_source source_in_hand = reader.source;
    reread r{l.image_fd, offset + record, record, std::vector<unsigned char>(BATCH_BYTES / record * record)};
    start_source(reader, l.geo, {&REREAD_RECORDS, &r});
    // Told as the file it is: the target's figures, type and attributes.
    report.header = &header;
    report.record = header_record.data();
    copy_file_data(*l.core, report.entry, header, report);
    start_source(reader, l.geo, source_in_hand);
    reader.chunk_data = chunk_in_hand;
    reader.spare_data = spare_in_hand;
    reader.records_read = records_in_hand;
    return true;
}

} // namespace

void forget_split_links(split_links &l)
{
    l.passed_files.clear();
    l.stand_ins.clear();
    l.relinked = object_header{};
}

bool splits_link(const split_links &l, const header_report &report)
{
    const uint32_t id = header_u32(*report.header, HDR_EQUIV_ID);
    return l.stand_ins.count(id) != 0 || l.passed_files.count(id) != 0;
}

path_entry *split_link_target(split_links &l, header_report &report, path_entry *target)
{
    const uint32_t id = header_u32(*report.header, HDR_EQUIV_ID);
    if (const auto made = l.stand_ins.find(id); made != l.stand_ins.end()) {
        // A stand-in whose id the image gave another object since has no
        // name to link to: told as a link to what was not extracted.
        if (lookup_path(l.core->objects, made->second.id) != made->second.entry)
            return target;
        l.relinked = *report.header;
        put_u32(l.relinked.bytes + HDR_EQUIV_ID, made->second.id);
        report.header = &l.relinked;
        return made->second.entry;
    }
    const auto passed = l.passed_files.find(id);
    if (passed == l.passed_files.end())
        return target;
    if (!made_as_file(l, report, passed->second))
        return target;
    // A file is read again once at most, whatever links follow, so that the
    // reading costs no more than the image holds. One not made read only
    // its first record, as a failed creation does.
    if (report.result == outcome::made) {
        l.stand_ins.insert_or_assign(id, stand_in{report.object_id, report.entry});
        l.passed_files.erase(id);
    }
    return nullptr;
}
