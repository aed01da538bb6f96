#include "image.h"

#include <cstdio>
#include <unistd.h>

unsigned char data[RECORD_SIZE];
unsigned char *const chunk_data = data;
unsigned char *const spare_data = data + CHUNK_SIZE;
int img_file = -1;

// A message that cannot be written has nowhere else to go.
static void put(int fd, const char *text, size_t n)
{
    if (write(fd, text, n) < 0)
        return;
}

int read_chunk()
{
    ssize_t n = read(img_file, data, RECORD_SIZE);
    if (n == static_cast<ssize_t>(RECORD_SIZE))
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
