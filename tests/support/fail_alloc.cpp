// Preloaded into the program under test: every allocation the size of a path
// entry with a 255-byte name fails, as it would on a system out of memory,
// while everything smaller still succeeds.
#include <cerrno>
#include <cstddef>

extern "C" void *__libc_malloc(size_t size);

extern "C" void *malloc(size_t size)
{
    if (size >= 256 + 32 && size <= 256 + 96) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}
