// Preloaded into the program under test: counts the calls that reach a
// directory (openat with O_DIRECTORY, and openat2), and the threads started,
// and writes the three counts to the file named by NANDPEEL_COUNT_FILE when
// the program ends.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

static unsigned long openat_calls;
static unsigned long openat2_calls;
static unsigned long threads_started;

extern "C" int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *),
                              void *arg)
{
    using real_create = int (*)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
    // RTLD_NEXT finds the definition that comes after this library's own, the C library's; calling
    // pthread_create by name here would recurse without end.
    static auto real = reinterpret_cast<real_create>(dlsym(RTLD_NEXT, "pthread_create"));
    const int made = real(thread, attr, start, arg);
    if (made == 0)
        threads_started++;
    return made;
}

extern "C" int openat(int dir, const char *path, int flags, ...)
{
    mode_t mode = 0;
    if ((flags & (O_CREAT | O_TMPFILE)) != 0) {
        va_list ap;
        va_start(ap, flags);
        mode = va_arg(ap, mode_t);
        va_end(ap);
    }
    // O_TMPFILE contains the O_DIRECTORY bit, so without the second test opening a temporary file
    // would count as a walk.
    if ((flags & O_DIRECTORY) != 0 && (flags & O_TMPFILE) != O_TMPFILE)
        openat_calls++;
    // This reaches the syscall wrapper below, which counts openat2 alone, so the call is not
    // counted twice.
    return static_cast<int>(::syscall(SYS_openat, dir, path, flags, mode));
}

extern "C" long syscall(long number, ...)
{
    va_list ap;
    va_start(ap, number);
    // Six is the most arguments a Linux system call takes; the kernel ignores those that a call
    // does not use.
    long a[6];
    for (long &arg : a)
        arg = va_arg(ap, long);
    va_end(ap);
    if (number == SYS_openat2)
        openat2_calls++;
    using real_syscall = long (*)(long, ...);
    static auto real = reinterpret_cast<real_syscall>(dlsym(RTLD_NEXT, "syscall"));
    return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}

// A destructor runs on return from main or on exit, but not after _exit or a fatal signal; no
// counts are written then.
__attribute__((destructor)) static void write_counts()
{
    const char *path = getenv("NANDPEEL_COUNT_FILE");
    if (path == nullptr)
        return;
    FILE *f = fopen(path, "w");
    if (f == nullptr)
        return;
    fprintf(f, "%lu %lu %lu\n", openat_calls, openat2_calls, threads_started);
    fclose(f);
}
