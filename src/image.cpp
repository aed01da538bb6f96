/*
 * Reads the image one record at a time into a buffer the caller supplies. use_record_buffer has to
 * run before the first read_chunk, with at least g.record() bytes, since chunk_data and spare_data
 * are views into that buffer.
 */
#include "image.h"

#include <cstdio>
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
    // Any shorter count ends the pass, so a partial record is never handed out.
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
