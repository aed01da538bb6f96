#include "core/image.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

geometry geo;
static unsigned char *data; // the one-read reader's record buffer
unsigned char *chunk_data;
unsigned char *spare_data;
int img_file = -1;
int (*next_record)() = read_chunk;

void use_record_buffer(geometry g, unsigned char *buffer)
{
    geo = g;
    data = buffer;
    chunk_data = buffer;
    spare_data = buffer + g.chunk;
    next_record = read_chunk;
}

// A message that cannot be written has nowhere else to go.
static void put(int fd, const char *text, size_t n)
{
    if (write(fd, text, n) < 0)
        return;
}

int read_chunk()
{
    ssize_t n = read(img_file, data, geo.record());
    if (n == static_cast<ssize_t>(geo.record()))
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

image_end block_end = image_end::none;
int block_error;
uint64_t records_read;
uint64_t image_bytes_read;

static unsigned char *block;
static size_t block_size;  // bytes the buffer holds: a block, or more for a peek
static size_t block_start; // the first byte not yet handed out
static size_t block_fill;  // bytes in the block
static bool source_done;   // the source gave its last byte, or failed

bool open_blocks(int fd)
{
    img_file = fd;
    // Page-aligned, as the page cache is: the copies in and out of the
    // block then run on aligned addresses.
    block = static_cast<unsigned char *>(aligned_alloc(BLOCK_ALIGNMENT, BLOCK_BYTES));
    if (block == nullptr)
        return false;
    block_size = BLOCK_BYTES;
    block_start = block_fill = 0;
    source_done = false;
    block_end = image_end::none;
    records_read = image_bytes_read = 0;
    // Only a regular file takes the advice; a pipe refuses it, harmlessly.
    (void)posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    return true;
}

// Reads until the block holds limit bytes or the source is done; a pipe may
// deliver any number of bytes at a time.
static void fill_block(size_t limit)
{
    while (block_fill < limit && !source_done) {
        ssize_t n = read(img_file, block + block_fill, limit - block_fill);
        if (n > 0) {
            block_fill += static_cast<size_t>(n);
            image_bytes_read += static_cast<uint64_t>(n);
        } else if (n == 0) {
            source_done = true;
        } else if (errno != EINTR) {
            block_error = errno;
            block_end = image_end::read_error;
            source_done = true;
        }
    }
}

// A peek that grows a little at a time costs few copies when the buffer at
// least doubles, and realloc moves a large buffer's pages rather than its
// bytes. The kept bytes may lose the block's alignment; the fresh block of
// the first refill after them has it again.
static bool grow_block(size_t want)
{
    size_t size = block_size * 2 > want ? block_size * 2 : want;
    if (size > PEEK_LIMIT)
        size = PEEK_LIMIT;
    auto *larger = static_cast<unsigned char *>(realloc(block, size));
    if (larger == nullptr)
        return false;
    block = larger;
    block_size = size;
    return true;
}

size_t peek_blocks(size_t want, const unsigned char **bytes)
{
    if (want > PEEK_LIMIT)
        want = PEEK_LIMIT;
    if (want > block_size && !grow_block(want))
        want = block_size;
    fill_block(want);
    *bytes = block;
    return block_fill;
}

bool peeked_to_end()
{
    return source_done;
}

// Once what a peek kept has been handed out, the buffer is one block again:
// the few bytes of a record left at its end go to the front of a fresh
// block, or where that cannot be had, of the larger buffer.
static void refill_from_front(size_t left)
{
    unsigned char *fresh = nullptr;
    if (block_size > BLOCK_BYTES)
        fresh = static_cast<unsigned char *>(aligned_alloc(BLOCK_ALIGNMENT, BLOCK_BYTES));
    if (fresh != nullptr) {
        memcpy(fresh, block + block_start, left);
        free(block);
        block = fresh;
        block_size = BLOCK_BYTES;
    } else {
        memmove(block, block + block_start, left);
    }
    block_start = 0;
    block_fill = left;
}

// A program's own source of records that stay in place (see image.h).
static in_place_source in_place;

static bool reading_in_place()
{
    return in_place.next != nullptr && next_record == in_place.next;
}

static int next_block_record()
{
    const size_t record = geo.record();
    if (block_fill - block_start < record) {
        refill_from_front(block_fill - block_start);
        fill_block(BLOCK_BYTES / record * record);
        if (block_fill < record) {
            if (block_end == image_end::none)
                block_end = block_fill > 0 ? image_end::cut : image_end::clean;
            return -1;
        }
    }
    chunk_data = block + block_start;
    spare_data = chunk_data + geo.chunk;
    block_start += record;
    records_read++;
    return 0;
}

static void hand_out_again_at(size_t record_index)
{
    size_t next = record_index * geo.record();
    records_read -= (block_start - next) / geo.record();
    block_start = next;
}

void hand_out_again_after(const unsigned char *within)
{
    if (reading_in_place()) {
        in_place.again_after(within);
        return;
    }
    hand_out_again_at(static_cast<size_t>(within - block) / geo.record() + 1);
}

void start_blocks(geometry g)
{
    geo = g;
    next_record = next_block_record;
}

void start_in_place(geometry g, const in_place_source &source)
{
    geo = g;
    in_place = source;
    next_record = source.next;
}

uint64_t record_zeros()
{
    return reading_in_place() && in_place.zeros != nullptr ? in_place.zeros() : 0;
}

bool reading_blocks()
{
    return next_record == next_block_record || reading_in_place();
}

bool next_record_refills()
{
    if (reading_in_place())
        return in_place.refills();
    return block_fill - block_start < geo.record();
}

void close_blocks()
{
    free(block);
    block = nullptr;
    block_size = block_start = block_fill = 0;
    if (img_file >= 0)
        close(img_file);
    img_file = -1;
    next_record = read_chunk;
}

bool pass_unreadable(unreadable_range &range)
{
    struct stat st {
    };
    if (next_record != next_block_record || block_end != image_end::read_error || fstat(img_file, &st) != 0 ||
        !S_ISREG(st.st_mode))
        return false;
    const off_t read_to = lseek(img_file, 0, SEEK_CUR);
    const size_t record = geo.record();
    const size_t left = block_fill - block_start;
    if (read_to < 0 || static_cast<uint64_t>(read_to) < left)
        return false;
    // The bytes of a record that a read delivered before it failed stand for
    // nothing without the rest: the record is read again, or passed over.
    const uint64_t from = static_cast<uint64_t>(read_to) - left;
    const auto size = static_cast<uint64_t>(st.st_size);
    if (from >= size)
        return false;
    refill_from_front(0);
    uint64_t at = from;
    // A large read fails where one of its pages does; the records before
    // that page are had one at a time.
    while (size - at >= record && block_size - block_fill >= record &&
           read_at(img_file, block + block_fill, record, at)) {
        block_fill += record;
        at += record;
    }
    range = {from, from, 0, errno};
    if (block_fill == 0) {
        // A record that fails alone is lost; the next one that reads ends the
        // run of them. What is left past the last whole record is lost too.
        at = size - from >= record ? from + record : size;
        while (size - at >= record && !read_at(img_file, block, record, at)) {
            range.error = errno;
            at += record;
        }
        range.to = at;
        range.records = (at - from) / record;
        image_bytes_read += at - from;
    }
    if (lseek(img_file, static_cast<off_t>(at), SEEK_SET) < 0)
        return false;
    image_bytes_read += block_fill;
    source_done = false;
    block_end = image_end::none;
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
