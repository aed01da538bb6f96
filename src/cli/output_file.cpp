/*
 * Opens an output untruncated, compares its descriptor with the image's, and only then empties it.
 */
#include "cli/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "run/run.h"

bool same_file(int a, int b)
{
    struct stat sa {
    };
    struct stat sb {
    };
    // Device and inode together identify a file under whatever name.
    return fstat(a, &sa) == 0 && fstat(b, &sb) == 0 && S_ISREG(sa.st_mode) && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

int open_output_file(run_state &run, const char *file, const std::string &shown, const char *what)
{
    // With O_TRUNC, a name leading to the image would empty it before the check below.
    const int fd = open(file, O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        say(run, shown + ": cannot open: " + strerror(errno));
        return -1;
    }
    struct stat st {
    };
    // Only regular files are emptied, as ftruncate fails on a pipe or terminal.
    if (same_file(fd, run.image_fd)) {
        say(run, shown + ": is the image; refusing to write " + what + " into it");
    } else if (fstat(fd, &st) != 0 || (S_ISREG(st.st_mode) && ftruncate(fd, 0) != 0)) {
        say(run, shown + ": cannot truncate: " + strerror(errno));
    } else {
        return fd;
    }
    close(fd);
    return -1;
}
