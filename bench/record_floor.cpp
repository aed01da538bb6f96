// nandpeel-bench-record-floor IMAGE OUT: the least an extractor that reads
// one record at a time must do: read the image in records and write each
// data record's content bytes, here all into one file.
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "core/image.h"

constexpr size_t RECORD_SIZE = CHUNK_SIZE + SPARE_SIZE;
static unsigned char data[RECORD_SIZE];

int main(int argc, char **argv)
{
    if (argc != 3) {
        fprintf(stderr, "usage: nandpeel-bench-record-floor IMAGE OUT\n");
        return 2;
    }
    int in = open(argv[1], O_RDONLY);
    int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0) {
        perror("nandpeel-bench-record-floor");
        return 1;
    }
    record_reader reader;
    use_record_buffer(reader, {CHUNK_SIZE, SPARE_SIZE}, data);
    while (read(in, data, RECORD_SIZE) == static_cast<ssize_t>(RECORD_SIZE)) {
        uint32_t count = tag_byte_count(reader);
        if (count == HEADER_BYTE_COUNT)
            continue;
        if (count > CHUNK_SIZE)
            count = CHUNK_SIZE;
        if (write(out, reader.chunk_data, count) < 0) {
            perror("nandpeel-bench-record-floor");
            return 1;
        }
    }
    close(in);
    close(out);
    return 0;
}
