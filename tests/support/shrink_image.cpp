// Preloaded into the program under test: the file NANDPEEL_SHRINK_FILE is
// cut to NANDPEEL_SHRINK_TO bytes while the program reads it, as another
// program may cut it, at the moment NANDPEEL_SHRINK_AT names: "map", once
// the first mapping of it is made (the first pass of -j), or "threads",
// when the first thread is started once the file was mapped and no mapping
// of it is left (after that pass, before the making; the threads that map
// the pass's windows ahead of it start while it is mapped).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace
{

// Where the file is mapped, and whether it ever was.
constexpr int MOST_MAPPINGS = 64;
std::atomic<void *> mapped_at[MOST_MAPPINGS];
std::atomic<bool> ever_mapped{false};

void note_mapping(void *map)
{
    for (auto &slot : mapped_at) {
        void *none = nullptr;
        if (slot.compare_exchange_strong(none, map))
            return;
    }
}

bool mappings_left()
{
    for (const auto &slot : mapped_at) {
        if (slot.load() != nullptr)
            return true;
    }
    return false;
}

void shrink_at(const char *moment)
{
    static bool shrunk = false;
    const char *at = getenv("NANDPEEL_SHRINK_AT");
    const char *file = getenv("NANDPEEL_SHRINK_FILE");
    const char *to = getenv("NANDPEEL_SHRINK_TO");
    if (shrunk || at == nullptr || file == nullptr || to == nullptr || strcmp(at, moment) != 0)
        return;
    shrunk = truncate(file, static_cast<off_t>(atoll(to))) == 0;
}

// Whether fd is the file to be cut.
bool is_the_file(int fd)
{
    const char *file = getenv("NANDPEEL_SHRINK_FILE");
    struct stat named {
    };
    struct stat opened {
    };
    return file != nullptr && fd >= 0 && stat(file, &named) == 0 && fstat(fd, &opened) == 0 &&
           named.st_dev == opened.st_dev && named.st_ino == opened.st_ino;
}

} // namespace

extern "C" void *mmap(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    void *map = reinterpret_cast<void *>(syscall(SYS_mmap, address, length, protection, flags, fd, offset));
    if (map != MAP_FAILED && is_the_file(fd)) {
        note_mapping(map);
        ever_mapped = true;
        shrink_at("map");
    }
    return map;
}

extern "C" int munmap(void *address, size_t length)
{
    for (auto &slot : mapped_at) {
        void *map = address;
        slot.compare_exchange_strong(map, nullptr);
    }
    return static_cast<int>(syscall(SYS_munmap, address, length));
}

extern "C" void *mmap64(void *address, size_t length, int protection, int flags, int fd, off_t offset)
{
    return mmap(address, length, protection, flags, fd, offset);
}

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg)
{
    using create_fn = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    static const auto next = reinterpret_cast<create_fn>(dlsym(RTLD_NEXT, "pthread_create"));
    if (ever_mapped && !mappings_left())
        shrink_at("threads");
    return next(thread, attr, start, arg);
}
