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

} // namespace

size_t read_dump_bytes(const dump_layout &l, int fd, unsigned char *into, size_t want, uint64_t at,
                       std::vector<unreadable_range> &unreadable)
{
    size_t got = 0;
    if (read_fully(fd, into, want, at, got))
        return got;
    // A read of many blocks fails where one of its pages does: they are read
    // one at a time, and a page that cannot be read is noted and taken as
    // erased flash, which holds nothing.
    const size_t record = l.record();
    size_t done = 0;
    for (; want - done >= record; done += record) {
        if (read_fully(fd, into + done, record, at + done, got)) {
            if (got < record)
                break;
            continue;
        }
        const int error = errno;
        memset(into + done, 0xFF, record);
        std::vector<unreadable_range> &u = unreadable;
        if (u.empty() || u.back().to != at + done)
            u.push_back({at + done, at + done, 0, error});
        u.back().to += record;
        u.back().records++;
    }
    return done;
}

bool build_index(dump_index &index, int fd)
{
    const dump_layout &l = index.layout;
    const uint64_t pages = (index.end - index.start) / l.record();
    index.hash_key = fresh_hash_key();
    index.capacity_limit = static_cast<size_t>(pages + pages / 6 + 16);
    index.objects = static_cast<dump_object *>(calloc(OBJECT_ID_END, sizeof(dump_object)));
    // The slots are made for as many chunks as the dump has pages at once
    // (under 19 bytes a page): growing them on the way rehashes every chunk
    // a few times over, on the one thread that takes the blocks in order.
    // Where that much cannot be had, they start small and grow with the
    // chunks, as a mostly erased dump needs.
    if (index.objects == nullptr || (!allocate_slots(index, index.capacity_limit) &&
                                     !allocate_slots(index, std::min<size_t>(4096, index.capacity_limit)))) {
        index.error = ENOMEM;
        return false;
    }
    (void)posix_fadvise(fd, static_cast<off_t>(index.start), static_cast<off_t>(index.end - index.start),
                        POSIX_FADV_SEQUENTIAL);
    index.figures.pages = pages;
    index.cut_bytes = (index.end - index.start) % l.record();
    if (index.jobs > 1) {
        const threaded_pass pass = read_on_threads(index, fd, index.jobs);
        if (pass != threaded_pass::not_started)
            return pass == threaded_pass::done;
    }
    const size_t block_bytes = l.block_pages * l.record();
    const size_t blocks_per_read = std::max<size_t>(1, (size_t{4} << 20) / block_bytes);
    std::vector<unsigned char> buffer(blocks_per_read * block_bytes);
    std::vector<decoded_block> blocks;
    for (uint64_t at = index.start; at + l.record() <= index.end;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(buffer.size(), index.end - at));
        const size_t got = read_dump_bytes(l, fd, buffer.data(), want, at, index.unreadable);
        index.bytes_read += got;
        decode_read(l, buffer.data(), got, blocks);
        if (!take_read(index, buffer.data(), got, at, blocks))
            return false;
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
