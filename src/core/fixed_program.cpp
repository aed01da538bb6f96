#include "core/fixed_program.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include "core/objects.h"
#include "core/process.h"

// One write per line, so the line is out before anything that follows it; a
// line that cannot be written has nowhere else to go.
static void say(const char *text)
{
    char newline[] = "\n";
    iovec parts[2] = {{const_cast<char *>(text), strlen(text)}, {newline, 1}};
    if (writev(STDOUT_FILENO, parts, 2) < 0)
        return;
}

int run_fixed_program(geometry g, unsigned char *record_buffer, int argc, char **argv)
{
    guard_process();
    if (argc != 2) {
        char banner[96];
        snprintf(banner, sizeof banner, "patched for CHUNK_SIZE %zu, SPARE_SIZE %zu (Tamsel) fork :(",
                 g.chunk, g.spare);
        say(banner);
        say("Usage: nandpeel image_file_name");
        return 1;
    }
    const int image = open(argv[1], O_RDONLY);
    if (image < 0) {
        say("open image file failed");
        return 1;
    }
    core_run core;
    core.reader.fd = image;
    // The record is zero-filled before the first read.
    memset(record_buffer, 0, g.record());
    use_record_buffer(core.reader, g, record_buffer);
    record_root(core);
    process_image(core);
    close(image);
    core.reader.fd = -1;
    return 0;
}
