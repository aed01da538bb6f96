#include "formats/dump_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/image.h"
#include "core/paths.h"
#include "formats/dump_index_pass.h"

namespace
{

bool read_fully(int fd, unsigned char *into, size_t want, uint64_t at, size_t &got)
{
    got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, into + got, want - got, static_cast<off_t>(at + got));
        if (n == 0)
            return true;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}

// A read of many blocks fails where one of its pages does: they are read one
// at a time, and a page that cannot be read is noted and taken as erased
// flash, which holds nothing. The bytes read or so taken; fewer where the
// dump ends first.
size_t read_pages_alone(dump_index &index, int fd, unsigned char *into, size_t want, uint64_t at)
{
    const size_t record = index.layout.record();
    size_t done = 0;
    for (; want - done >= record; done += record) {
        size_t got = 0;
        if (read_fully(fd, into + done, record, at + done, got)) {
            if (got < record)
                break;
            continue;
        }
        const int error = errno;
        memset(into + done, 0xFF, record);
        std::vector<unreadable_range> &u = index.unreadable;
        if (u.empty() || u.back().to != at + done)
            u.push_back({at + done, at + done, 0, error});
        u.back().to += record;
        u.back().records++;
    }
    return done;
}

} // namespace

bool build_index(dump_index &index, int fd)
{
    const dump_layout &l = index.layout;
    const uint64_t pages = (index.end - index.start) / l.record();
    index.hash_key = fresh_hash_key();
    index.capacity_limit = static_cast<size_t>(pages + pages / 6 + 16);
    index.objects = static_cast<dump_object *>(calloc(OBJECT_ID_END, sizeof(dump_object)));
    if (index.objects == nullptr || !allocate_slots(index, std::min<size_t>(4096, index.capacity_limit))) {
        index.error = ENOMEM;
        return false;
    }
    const size_t block_bytes = l.block_pages * l.record();
    const size_t blocks_per_read = std::max<size_t>(1, (size_t{4} << 20) / block_bytes);
    std::vector<unsigned char> buffer(blocks_per_read * block_bytes);
    (void)posix_fadvise(fd, static_cast<off_t>(index.start), static_cast<off_t>(index.end - index.start),
                        POSIX_FADV_SEQUENTIAL);
    std::vector<page_read> reads;
    reads.reserve(l.block_pages);
    index.figures.pages = pages;
    index.cut_bytes = (index.end - index.start) % l.record();
    for (uint64_t at = index.start; at + l.record() <= index.end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), index.end - at));
        size_t got = 0;
        if (!read_fully(fd, buffer.data(), want, at, got))
            got = read_pages_alone(index, fd, buffer.data(), want, at);
        image_bytes_read += got;
        for (size_t b = 0; b < got; b += block_bytes) {
            const size_t pages_here = std::min(block_bytes, got - b) / l.record();
            if (pages_here == 0)
                break;
            const auto first_page = static_cast<uint32_t>((at + b - index.start) / l.record());
            if (index.past != nullptr)
                index.past->hidden = 0;
            const block_kind kind = read_block(index, buffer.data() + b, pages_here, first_page, reads);
            count_block(index, kind);
            // Where partitions lie is the dump's, whatever position it is read at.
            const uint32_t hidden = index.past != nullptr ? index.past->hidden : 0;
            index.blocks.push_back({at + b, hidden != 0 ? hidden : sure_sequence(kind, reads),
                                    hidden != 0 ? block_kind::data : kind, 0});
            index.summaries.push_back(summarise_block(kind, reads, pages_here, true));
            if (index.failed) {
                index.error = ENOMEM;
                return false;
            }
        }
        if (got < want)
            break;
        at += got;
    }
    return true;
}

void free_index(dump_index &index)
{
    free(index.chunks);
    free(index.objects);
    index.chunks = nullptr;
    index.objects = nullptr;
    index.capacity = index.chunk_count = 0;
}
