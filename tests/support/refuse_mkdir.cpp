// Preloaded into the program under test: the system refuses to make a
// directory named NANDPEEL_REFUSE_DIRECTORY (the last component of the
// path), wherever and on whichever thread it is made, as a full quota of
// inodes refuses it. Every other directory is made as it is.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

bool refused(const char *path)
{
    const char *name = getenv("NANDPEEL_REFUSE_DIRECTORY");
    if (name == nullptr || path == nullptr)
        return false;
    const char *slash = strrchr(path, '/');
    return strcmp(slash != nullptr ? slash + 1 : path, name) == 0;
}

} // namespace

extern "C" int mkdirat(int dir, const char *path, mode_t mode)
{
    if (refused(path)) {
        errno = EDQUOT;
        return -1;
    }
    return static_cast<int>(syscall(SYS_mkdirat, dir, path, mode));
}

extern "C" int mkdir(const char *path, mode_t mode)
{
    return mkdirat(AT_FDCWD, path, mode);
}
