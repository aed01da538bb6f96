#include "core/walk.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/make_at.h"

// Who owns what:
// - start_fd, the starting directory, is the walk's for the whole run and
//   stands for the object table's root and every entry no deeper than the
//   run's start_depth.
// - Each cache slot holds one reference to its entry, and either a
//   descriptor of the directory that the entry's path names (owned by the
//   slot) or, with fd -1, the memory that the path could not be reached at
//   the given generation of made names.
// - entry->walk_slot names the slot that holds the entry, so a slot and its
//   entry always point at each other.
// A directory reached once stays that directory: extraction never removes or
// renames anything. A path that could not be reached through a symbolic link
// or another non-directory stays so; one that could not be reached for a
// missing name may be reached once a name is made, which is why that failure
// counts only within its generation.

#ifdef O_PATH
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

void set_start_directory(walk_state &walk, int fd)
{
    if (walk.start_fd >= 0)
        close(walk.start_fd);
    walk.start_fd = fd;
}

static int cache_limit()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return WALK_CACHE_MAX;
    rlim_t share = limit.rlim_cur / 16;
    if (share < 2)
        return 2;
    return share < WALK_CACHE_MAX ? static_cast<int>(share) : WALK_CACHE_MAX;
}

static void clear_slot(walk_cache_slot &slot)
{
    if (slot.entry == nullptr)
        return;
    if (slot.fd >= 0)
        close(slot.fd);
    slot.entry->walk_slot = -1;
    release_entry(slot.entry);
    slot.entry = nullptr;
}

// Records what is known of entry's directory, in the slot used longest ago.
static void remember(walk_state &walk, path_entry *entry, int fd, int error)
{
    walk_cache_slot *cache = walk.cache;
    if (entry->walk_slot >= 0) {
        clear_slot(cache[entry->walk_slot]);
    }
    int pick = 0;
    for (int i = 0; i < walk.cache_size; i++) {
        if (cache[i].entry == nullptr) {
            pick = i;
            break;
        }
        if (cache[i].last_use < cache[pick].last_use)
            pick = i;
    }
    clear_slot(cache[pick]);
    hold_entry(entry);
    cache[pick] = {entry, fd, error, walk.generation, ++walk.use_clock};
    entry->walk_slot = pick;
}

void name_made(walk_state &walk)
{
    walk.generation++;
}

void name_replaced(walk_state &walk)
{
    walk.generation++;
    for (walk_cache_slot &slot : walk.cache) {
        if (slot.entry != nullptr && slot.fd < 0)
            clear_slot(slot);
    }
}

void shed_descriptors(walk_state &walk, int keep)
{
    for (walk_cache_slot &slot : walk.cache) {
        if (slot.entry != nullptr && slot.fd != keep)
            clear_slot(slot);
    }
    if (walk.cache_size > 2)
        walk.cache_size /= 2;
}

// What the cache knows of entry: 1 reachable (*fd set), 0 unreachable
// (errno set), -1 nothing.
static int known(walk_state &walk, uint32_t start_depth, path_entry *entry, int *fd)
{
    // Names stripped from the front of every path are never opened: the
    // entry at that depth is the starting directory itself.
    if (entry->depth <= start_depth) {
        *fd = walk.start_fd;
        return 1;
    }
    if (entry->walk_slot < 0)
        return -1;
    walk_cache_slot &slot = walk.cache[entry->walk_slot];
    if (slot.fd >= 0) {
        slot.last_use = ++walk.use_clock;
        *fd = slot.fd;
        return 1;
    }
    if (slot.error == ELOOP || slot.error == ENOTDIR || slot.generation == walk.generation) {
        errno = slot.error;
        return 0;
    }
    clear_slot(slot);
    return -1;
}

long open_beneath(int dir, const char *path, int flags)
{
    open_how how{};
    how.flags = static_cast<unsigned>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return syscall(SYS_openat2, dir, path, &how, sizeof how);
}

// Opens chain[from, to) one component at a time from fd (closed here unless
// it is keep). Returns the last descriptor, or -1 with *reached set to how
// many components opened and *deepest to the last directory opened (or -1).
static int open_components(path_entry *const *chain, int fd, int keep, size_t from, size_t to,
                           size_t *reached, int *deepest)
{
    return open_directory_chain(fd, keep, chain, from, to, reached, deepest);
}

// The names of chain[from, ...) joined by "/", as many as fit in one call.
static size_t fill_piece(walk_state &walk, size_t from, size_t to)
{
    path_entry *const *chain = walk.chain;
    char *piece = walk.piece;
    constexpr size_t piece_size = sizeof walk.piece;
    size_t len = 0;
    size_t i = from;
    for (; i < to; i++) {
        size_t need = chain[i]->name_length + (len > 0 ? 1 : 0);
        if (len + need >= piece_size)
            break;
        if (len > 0)
            piece[len++] = '/';
        memcpy(piece + len, chain[i]->name, chain[i]->name_length);
        len += chain[i]->name_length;
    }
    piece[len] = '\0';
    return i;
}

// Opens chain[0, count) beneath base. On failure the deepest directory that
// could be reached is remembered, so the next object below it walks no
// further than the failing step.
static int open_chain(walk_state &walk, int base, size_t count)
{
    int fd = base;
    size_t done = 0;
    while (done < count && walk.beneath != beneath_support::unavailable) {
        size_t end = fill_piece(walk, done, count);
        long next = open_beneath(fd, walk.piece, DIR_FLAGS);
        if (next >= 0) {
            walk.beneath = beneath_support::works;
            if (fd != base)
                close(fd);
            fd = static_cast<int>(next);
            done = end;
            continue;
        }
        if (errno == ENOSYS || errno == EPERM ||
            (errno == EINVAL && walk.beneath == beneath_support::unknown))
            walk.beneath = beneath_support::unavailable;
        // Which step failed is found one component at a time.
        break;
    }
    size_t reached = 0;
    int deepest = -1;
    int result = open_components(walk.chain, fd, base, done, count, &reached, &deepest);
    if (result >= 0)
        return result;
    int error = errno;
    if (deepest >= 0 && reached > 0)
        remember(walk, walk.chain[reached - 1], deepest, 0);
    else if (deepest >= 0)
        close(deepest);
    errno = error;
    return -1;
}

int reach_directory(walk_state &walk, uint32_t start_depth, path_entry *dir)
{
    if (walk.cache_size == 0)
        walk.cache_size = cache_limit();
    if (walk.start_fd < 0) {
        walk.start_fd = open(".", DIR_FLAGS);
        if (walk.start_fd < 0)
            return -1;
    }
    int fd = -1;
    int state = known(walk, start_depth, dir, &fd);
    if (state >= 0)
        return state == 1 ? fd : -1;

    // Up to the nearest ancestor whose directory is held (the start at worst).
    size_t count = 1;
    path_entry *base = dir->parent;
    for (;;) {
        state = known(walk, start_depth, base, &fd);
        if (state == 1)
            break;
        if (state == 0) {
            int error = errno;
            remember(walk, dir, -1, error);
            errno = error;
            return -1;
        }
        count++;
        base = base->parent;
    }
    if (count > walk.chain_capacity) {
        // The chain holds pointers to entries, not entries.
        // NOLINTNEXTLINE(bugprone-sizeof-expression)
        auto *grown = static_cast<path_entry **>(realloc(walk.chain, count * sizeof(path_entry *)));
        if (grown == nullptr)
            return -1;
        walk.chain = grown;
        walk.chain_capacity = count;
    }
    size_t i = count;
    for (path_entry *e = dir; e != base; e = e->parent)
        walk.chain[--i] = e;

    int result = open_chain(walk, fd, count);
    if (result < 0) {
        int error = errno;
        remember(walk, dir, -1, error);
        errno = error;
        return -1;
    }
    remember(walk, dir, result, 0);
    return result;
}

int open_from_start(walk_state &walk, uint32_t start_depth, const path_entry *entry, int flags, mode_t mode)
{
    char *piece = walk.piece;
    if (walk.start_fd < 0 || walk.beneath == beneath_support::unavailable) {
        errno = EMFILE;
        return -1;
    }
    // The names from the entry up to the starting directory, last first.
    size_t length = 0;
    for (const path_entry *e = entry; e->depth > start_depth; e = e->parent)
        length += e->name_length + 1;
    if (length == 0 || length > sizeof walk.piece) {
        errno = ENAMETOOLONG;
        return -1;
    }
    size_t at = length - 1;
    piece[at] = '\0';
    for (const path_entry *e = entry; e->depth > start_depth; e = e->parent) {
        at -= e->name_length;
        memcpy(piece + at, e->name, e->name_length);
        if (at > 0)
            piece[--at] = '/';
    }
    open_how how{};
    how.flags = static_cast<__u64>(static_cast<unsigned>(flags));
    how.mode = (flags & O_CREAT) != 0 ? static_cast<__u64>(mode & 07777) : 0;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    return static_cast<int>(syscall(SYS_openat2, walk.start_fd, piece, &how, sizeof how));
}

void reset_walk(walk_state &walk)
{
    for (walk_cache_slot &slot : walk.cache)
        clear_slot(slot);
    walk.cache_size = 0;
    set_start_directory(walk, -1);
    free(walk.chain);
    walk.chain = nullptr;
    walk.chain_capacity = 0;
    walk.beneath = beneath_support::unknown;
}

walk_state::~walk_state()
{
    reset_walk(*this);
}
