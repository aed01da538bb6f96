// nandpeel-8k and nandpeel-2k: re-create the tree of a raw NAND dump of a
// YAFFS2 image of the build's geometry beneath the current directory.
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "image.h"
#include "objects.h"
#include "process.h"

#if !defined(CHUNK_SIZE) || !defined(SPARE_SIZE)
#error "the build sets CHUNK_SIZE and SPARE_SIZE"
#endif

constexpr geometry BUILD_GEOMETRY = {CHUNK_SIZE, SPARE_SIZE};
constexpr size_t RECORD_SIZE = BUILD_GEOMETRY.record();
static_assert(usable_geometry(BUILD_GEOMETRY),
              "a header must fit in the data area, the tags in the spare area");

#define NANDPEEL_STR2(x) #x
#define NANDPEEL_STR(x) NANDPEEL_STR2(x)

static const char banner[] = "patched for CHUNK_SIZE " NANDPEEL_STR(CHUNK_SIZE) ", SPARE_SIZE " NANDPEEL_STR(
    SPARE_SIZE) " (Tamsel) fork :(";

// The one record in memory, zero-filled before the first read.
static unsigned char data[RECORD_SIZE];

// One write per line, so the line is out before anything that follows it; a
// line that cannot be written has nowhere else to go.
static void say(const char *text)
{
    char newline[] = "\n";
    iovec parts[2] = {{const_cast<char *>(text), strlen(text)}, {newline, 1}};
    if (writev(STDOUT_FILENO, parts, 2) < 0)
        return;
}

int main(int argc, char **argv)
{
    guard_process();
    if (argc != 2) {
        say(banner);
        say("Usage: nandpeel image_file_name");
        exit(1);
    }
    img_file = open(argv[1], O_RDONLY);
    if (img_file < 0) {
        say("open image file failed");
        exit(1);
    }
    use_record_buffer(BUILD_GEOMETRY, data);
    record_root();
    while (read_chunk() != -1)
        process_chunk();
    close(img_file);
    return 0;
}
