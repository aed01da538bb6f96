#include "core/image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A message that cannot be written has nowhere else to go.
static void put(int fd, const char *text, size_t n)
{
    if (write(fd, text, n) < 0)
        return;
}

static int read_chunk(void *, record_reader &reader)
{
    ssize_t n = read(reader.fd, reader.buffer, reader.geo.record());
    if (n == static_cast<ssize_t>(reader.geo.record()))
        return 0;
    if (n < 0) {
        perror("read image file\n");
    } else if (n == 0) {
        static const char end[] = "end of image\n";
        put(STDOUT_FILENO, end, sizeof end - 1);
    } else {
        static const char broken[] = "broken image file\n";
        put(STDERR_FILENO, broken, sizeof broken - 1);
    }
    return -1;
}

const record_source_ops ONE_READ_RECORDS = {read_chunk, nullptr, nullptr, nullptr};

void use_record_buffer(record_reader &reader, geometry g, unsigned char *buffer)
{
    reader.geo = g;
    reader.buffer = buffer;
    reader.chunk_data = buffer;
    reader.spare_data = buffer + g.chunk;
    reader.source = {&ONE_READ_RECORDS, nullptr};
}

bool usable_name(const unsigned char *name_field)
{
    if (memchr(name_field, '\0', HDR_NAME_SIZE) == nullptr)
        return false;
    const auto *name = reinterpret_cast<const char *>(name_field);
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

// ---- the block reader --------------------------------------------------------

// A block holds as many whole records as fit in BLOCK_BYTES, so reads stay
// aligned to records on a file; what a pipe leaves of a record at a block's
// end moves to the front before the next read. Only a peek makes the buffer
// larger, and the first refill after it makes it one block again.
constexpr size_t BLOCK_BYTES = 1U << 20;
constexpr size_t BLOCK_ALIGNMENT = 4096;

bool open_blocks(record_reader &reader, int fd)
{
    reader.fd = fd;
    block_buffer &b = reader.blocks;
    // Page-aligned, as the page cache is: the copies in and out of the
    // block then run on aligned addresses.
    b.bytes = static_cast<unsigned char *>(aligned_alloc(BLOCK_ALIGNMENT, BLOCK_BYTES));
    if (b.bytes == nullptr)
        return false;
    b.size = BLOCK_BYTES;
    b.start = b.fill = 0;
    b.source_done = false;
    reader.end = image_end::none;
    reader.records_read = reader.bytes_read = 0;
    // Only a regular file takes the advice; a pipe refuses it, harmlessly.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Reads until the block holds limit bytes or the source is done; a pipe may
// deliver any number of bytes at a time.
static void fill_block(record_reader &reader, size_t limit)
{
    block_buffer &b = reader.blocks;
    while (b.fill < limit && !b.source_done) {
        ssize_t n = read(reader.fd, b.bytes + b.fill, limit - b.fill);
        if (n > 0) {
            b.fill += static_cast<size_t>(n);
            reader.bytes_read += static_cast<uint64_t>(n);
        } else if (n == 0) {
            b.source_done = true;
        } else if (errno != EINTR) {
            reader.error = errno;
            reader.end = image_end::read_error;
            b.source_done = true;
        }
    }
}

// A peek that grows a little at a time costs few copies when the buffer at
// least doubles, and realloc moves a large buffer's pages rather than its
// bytes. The kept bytes may lose the block's alignment; the fresh block of
// the first refill after them has it again.
static bool grow_block(block_buffer &b, size_t want)
{
    size_t size = b.size * 2 > want ? b.size * 2 : want;
    if (size > PEEK_LIMIT)
        size = PEEK_LIMIT;
    auto *larger = static_cast<unsigned char *>(realloc(b.bytes, size));
    if (larger == nullptr)
        return false;
    b.bytes = larger;
    b.size = size;
    return true;
}

size_t peek_blocks(record_reader &reader, size_t want, const unsigned char **bytes)
{
    block_buffer &b = reader.blocks;
    if (want > PEEK_LIMIT)
        want = PEEK_LIMIT;
    if (want > b.size && !grow_block(b, want))
        want = b.size;
    fill_block(reader, want);
    *bytes = b.bytes;
    return b.fill;
}

bool peeked_to_end(const record_reader &reader)
{
    return reader.blocks.source_done;
}

// Once what a peek kept has been handed out, the buffer is one block again:
// the few bytes of a record left at its end go to the front of a fresh
// block, or where that cannot be had, of the larger buffer.
static void refill_from_front(block_buffer &b, size_t left)
{
    unsigned char *fresh = nullptr;
    if (b.size > BLOCK_BYTES)
        fresh = static_cast<unsigned char *>(aligned_alloc(BLOCK_ALIGNMENT, BLOCK_BYTES));
    if (fresh != nullptr) {
        memcpy(fresh, b.bytes + b.start, left);
        free(b.bytes);
        b.bytes = fresh;
        b.size = BLOCK_BYTES;
    } else {
        memmove(b.bytes, b.bytes + b.start, left);
    }
    b.start = 0;
    b.fill = left;
}

static int next_block_record(void *, record_reader &reader)
{
    block_buffer &b = reader.blocks;
    const size_t record = reader.geo.record();
    if (b.fill - b.start < record) {
        refill_from_front(b, b.fill - b.start);
        fill_block(reader, BLOCK_BYTES / record * record);
        if (b.fill < record) {
            if (reader.end == image_end::none)
                reader.end = b.fill > 0 ? image_end::cut : image_end::clean;
            return -1;
        }
    }
    reader.chunk_data = b.bytes + b.start;
    reader.spare_data = reader.chunk_data + reader.geo.chunk;
    b.start += record;
    reader.records_read++;
    return 0;
}

static bool block_refills(void *, const record_reader &reader)
{
    return reader.blocks.fill - reader.blocks.start < reader.geo.record();
}

static void block_again_after(void *, record_reader &reader, const unsigned char *within)
{
    block_buffer &b = reader.blocks;
    const size_t record = reader.geo.record();
    const size_t next = (static_cast<size_t>(within - b.bytes) / record + 1) * record;
    reader.records_read -= (b.start - next) / record;
    b.start = next;
}

const record_source_ops BLOCK_RECORDS = {next_block_record, block_refills, block_again_after, nullptr};

void start_blocks(record_reader &reader, geometry g)
{
    start_source(reader, g, {&BLOCK_RECORDS, nullptr});
}

void start_source(record_reader &reader, geometry g, record_source source)
{
    reader.geo = g;
    reader.source = source;
}

void hand_out_again_after(record_reader &reader, const unsigned char *within)
{
    reader.source.ops->again_after(reader.source.context, reader, within);
}

uint64_t record_zeros(const record_reader &reader)
{
    const record_source &s = reader.source;
    return s.ops->zeros != nullptr ? s.ops->zeros(s.context) : 0;
}

bool records_in_place(const record_reader &reader)
{
    return reader.source.ops->refills != nullptr;
}

bool next_record_refills(const record_reader &reader)
{
    return reader.source.ops->refills(reader.source.context, reader);
}

void close_blocks(record_reader &reader)
{
    block_buffer &b = reader.blocks;
    free(b.bytes);
    b = block_buffer{};
    if (reader.fd >= 0)
        close(reader.fd);
    reader.fd = -1;
    reader.source = {&ONE_READ_RECORDS, nullptr};
}

bool pass_unreadable(record_reader &reader, unreadable_range &range)
{
    struct stat st {
    };
    block_buffer &b = reader.blocks;
    if (reader.source.ops != &BLOCK_RECORDS || reader.end != image_end::read_error ||
        fstat(reader.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return false;
    const int fd = reader.fd;
    const off_t read_to = lseek(fd, 0, SEEK_CUR);
    const size_t record = reader.geo.record();
    const size_t left = b.fill - b.start;
    if (read_to < 0 || static_cast<uint64_t>(read_to) < left)
        return false;
    // The bytes of a record that a read delivered before it failed stand for
    // nothing without the rest: the record is read again, or passed over.
    const uint64_t from = static_cast<uint64_t>(read_to) - left;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (from >= size)
        return false;
    refill_from_front(b, 0);
    uint64_t at = from;
    // A large read fails where one of its pages does; the records before
    // that page are had one at a time.
    while (size - at >= record && b.size - b.fill >= record && read_at(fd, b.bytes + b.fill, record, at)) {
        b.fill += record;
        at += record;
    }
    range = {from, from, 0, errno};
    if (b.fill == 0) {
        // A record that fails alone is lost; the next one that reads ends the
        // run of them. What is left past the last whole record is lost too.
        at = size - from >= record ? from + record : size;
        while (size - at >= record && !read_at(fd, b.bytes, record, at)) {
            range.error = errno;
            at += record;
        }
        range.to = at;
        range.records = (at - from) / record;
        reader.bytes_read += at - from;
    }
    if (lseek(fd, static_cast<off_t>(at), SEEK_SET) < 0)
        return false;
    reader.bytes_read += b.fill;
    b.source_done = false;
    reader.end = image_end::none;
    return true;
}

bool read_at(int fd, unsigned char *into, size_t want, uint64_t at)
{
    size_t got = 0;
    while (got < want) {
        const ssize_t n = pread(fd, into + got, want - got, static_cast<off_t>(at + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        got += static_cast<size_t>(n);
    }
    return true;
}
