#include "objects.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "image.h"

const char ROOT_PATH[] = ".";
const char *obj_list[OBJ_LIST_SIZE];

// ---- ids of OBJ_LIST_SIZE and above ----------------------------------------
// Large trees carry such ids. They live in an open-addressing table that
// grows with the number of such objects, so they are extracted like any other.

struct far_entry {
    uint32_t id;
    const char *path; // nullptr: free slot
};

static far_entry *far_table;
static size_t far_capacity; // a power of two, or 0
static size_t far_count;

static far_entry *far_slot(far_entry *table, size_t capacity, uint32_t id)
{
    size_t mask = capacity - 1;
    size_t i = (static_cast<size_t>(id) * 2654435761U) & mask;
    while (table[i].path != nullptr && table[i].id != id)
        i = (i + 1) & mask;
    return &table[i];
}

static int far_grow()
{
    size_t capacity = far_capacity == 0 ? 64 : far_capacity * 2;
    auto *table = static_cast<far_entry *>(calloc(capacity, sizeof(far_entry)));
    if (table == nullptr)
        return -1;
    for (size_t i = 0; i < far_capacity; i++)
        if (far_table[i].path != nullptr)
            *far_slot(table, capacity, far_table[i].id) = far_table[i];
    free(far_table);
    far_table = table;
    far_capacity = capacity;
    return 0;
}

const char *lookup_path(uint32_t id)
{
    if (id < OBJ_LIST_SIZE)
        return obj_list[id];
    if (far_capacity == 0)
        return nullptr;
    return far_slot(far_table, far_capacity, id)->path;
}

static void free_path(const char *path)
{
    if (path != ROOT_PATH)
        free(const_cast<char *>(path));
}

// Takes ownership of path. Returns -1 (reported) when the table for large ids
// cannot grow; the caller still owns path then.
static int record_path(uint32_t id, const char *path)
{
    if (id < OBJ_LIST_SIZE) {
        free_path(obj_list[id]);
        obj_list[id] = path;
        return 0;
    }
    if ((far_count + 1) * 2 > far_capacity && far_grow() < 0) {
        perror("malloc full path name\n");
        return -1;
    }
    far_entry *slot = far_slot(far_table, far_capacity, id);
    if (slot->path == nullptr)
        far_count++;
    free_path(slot->path);
    slot->id = id;
    slot->path = path;
    return 0;
}

// ---- the confined walk -----------------------------------------------------
// Every path is "." followed by "/name" components. A directory is reached by
// opening one component at a time from the starting directory, never
// following a symbolic link, and every object is then made relative to that
// descriptor. Consecutive objects mostly share a parent or go one level deeper,
// so the descriptors along the last path walked are kept: the next walk opens
// only the components in which the two paths differ.

#ifdef O_PATH
constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif

// Levels held open; deeper ones are walked through, keeping only the last.
constexpr int HELD_MAX = 16;

static int held_fd[HELD_MAX];     // held_fd[0]: the starting directory
static size_t held_end[HELD_MAX]; // length of the path prefix each stands for
static int held_count;
static char held_path[HELD_MAX * HDR_NAME_SIZE]; // the path of the deepest held level
static int deep_fd = -1;                         // the last directory walked to below the held levels
static char *deep_path;                          // its path; nullptr when it could not be kept
static size_t deep_len;
static size_t deep_capacity;

// Whether path[0, len) is dir[0, dir_len) or lies beneath it.
static bool within(const char *path, size_t len, const char *dir, size_t dir_len)
{
    return dir_len <= len && (dir_len == len || path[dir_len] == '/') && memcmp(path, dir, dir_len) == 0;
}

static void drop_deep()
{
    if (deep_fd >= 0)
        close(deep_fd);
    deep_fd = -1;
}

// A path too long to keep only costs the next walk.
static void keep_deep(int fd, const char *path, size_t len)
{
    deep_fd = fd;
    if (len >= deep_capacity) {
        free(deep_path);
        deep_capacity = 0;
        deep_path = static_cast<char *>(malloc(len + 1));
        if (deep_path == nullptr)
            return;
        deep_capacity = len + 1;
    }
    memcpy(deep_path, path, len);
    deep_len = len;
}

// Opens the components of path[pos, len) one by one from fd, which is held
// when from_held and owned here otherwise. Returns the last one's descriptor.
static int walk_down(int fd, bool from_held, const char *path, size_t pos, size_t len)
{
    while (pos < len) {
        size_t start = pos + 1;
        const void *slash = memchr(path + start, '/', len - start);
        size_t end = slash != nullptr ? static_cast<size_t>(static_cast<const char *>(slash) - path) : len;
        char name[HDR_NAME_SIZE];
        int next = -1;
        if (end > start && end - start < sizeof name) {
            memcpy(name, path + start, end - start);
            name[end - start] = '\0';
            next = openat(fd, name, DIR_FLAGS);
        }
        if (!from_held)
            close(fd);
        if (next < 0)
            return -1;
        if (from_held && held_count < HELD_MAX) {
            memcpy(held_path + pos, path + pos, end - pos);
            held_fd[held_count] = next;
            held_end[held_count] = end;
            held_count++;
        } else {
            from_held = false;
        }
        fd = next;
        pos = end;
    }
    if (!from_held)
        keep_deep(fd, path, len);
    return fd;
}

static int open_dir(const char *path, size_t len)
{
    if (len == 0 || path[0] != '.' || (len > 1 && path[1] != '/'))
        return -1;
    if (held_count == 0) {
        int fd = open(".", DIR_FLAGS);
        if (fd < 0)
            return -1;
        held_fd[0] = fd;
        held_end[0] = 1;
        held_path[0] = '.';
        held_count = 1;
    }
    if (deep_fd >= 0) {
        if (deep_path != nullptr && within(path, len, deep_path, deep_len)) {
            if (deep_len == len)
                return deep_fd;
            int fd = deep_fd;
            deep_fd = -1;
            return walk_down(fd, false, path, deep_len, len);
        }
        drop_deep();
    }
    int k = held_count - 1;
    while (k > 0 && !within(path, len, held_path, held_end[k]))
        k--;
    while (held_count > k + 1)
        close(held_fd[--held_count]);
    return walk_down(held_fd[k], true, path, held_end[k], len);
}

int open_parent(const char *full_path, const char **last)
{
    const char *slash = strrchr(full_path, '/');
    if (slash == nullptr)
        return -1;
    *last = slash + 1;
    return open_dir(full_path, static_cast<size_t>(slash - full_path));
}

void reset_objects()
{
    drop_deep();
    free(deep_path);
    deep_path = nullptr;
    deep_capacity = 0;
    while (held_count > 0)
        close(held_fd[--held_count]);
    for (auto &entry : obj_list) {
        free_path(entry);
        entry = nullptr;
    }
    for (size_t i = 0; i < far_capacity; i++)
        free_path(far_table[i].path);
    free(far_table);
    far_table = nullptr;
    far_capacity = 0;
    far_count = 0;
}

// ---- object creation -------------------------------------------------------

// A name is used as exactly one path component.
static bool usable_name(const char *name)
{
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

static void make_symlink(const char *full_path, const object_header &header)
{
    const char *alias = reinterpret_cast<const char *>(header.bytes + HDR_ALIAS);
    if (memchr(alias, '\0', HDR_ALIAS_SIZE) == nullptr)
        return;
    const char *name = nullptr;
    int dir = open_parent(full_path, &name);
    // A failed creation is passed over; the entry stays recorded.
    if (dir < 0 || symlinkat(alias, dir, name) != 0)
        return;
}

static void make_directory(const char *full_path)
{
    const char *name = nullptr;
    int dir = open_parent(full_path, &name);
    if (dir < 0 || mkdirat(dir, name, 0777) != 0)
        return;
}

static void make_hard_link(const char *full_path, const object_header &header)
{
    const char *existing = lookup_path(header_u32(header, HDR_EQUIV_ID));
    if (existing == nullptr)
        return;
    // The next walk may close the cached descriptor of the existing path's
    // directory, so the link holds its own.
    const char *existing_name = nullptr;
    int existing_dir = open_parent(existing, &existing_name);
    if (existing_dir < 0)
        return;
    existing_dir = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
    if (existing_dir < 0)
        return;
    const char *name = nullptr;
    int dir = open_parent(full_path, &name);
    // A failed link is passed over like any failed creation.
    int linked = dir >= 0 ? linkat(existing_dir, existing_name, dir, name, 0) : -1;
    close(existing_dir);
    if (linked != 0)
        return;
}

void process_chunk()
{
    if (tag_byte_count() != HEADER_BYTE_COUNT)
        return;
    object_header header;
    memcpy(header.bytes, chunk_data, OBJECT_HEADER_SIZE);
    uint32_t object_id = tag_object_id();

    const char *name = reinterpret_cast<const char *>(header.bytes + HDR_NAME);
    if (memchr(name, '\0', HDR_NAME_SIZE) == nullptr || !usable_name(name))
        return;
    const char *parent = lookup_path(header_u32(header, HDR_PARENT_ID));
    if (parent == nullptr)
        return;

    size_t parent_len = strlen(parent);
    size_t name_len = strlen(name);
    auto *full_path = static_cast<char *>(malloc(parent_len + name_len + 2));
    if (full_path == nullptr) {
        perror("malloc full path name\n");
        return;
    }
    memcpy(full_path, parent, parent_len);
    full_path[parent_len] = '/';
    memcpy(full_path + parent_len + 1, name, name_len + 1);
    if (record_path(object_id, full_path) < 0) {
        free(full_path);
        return;
    }

    switch (header_u32(header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        copy_file_data(full_path, header);
        break;
    case OBJ_TYPE_SYMLINK:
        make_symlink(full_path, header);
        break;
    case OBJ_TYPE_DIRECTORY:
        make_directory(full_path);
        break;
    case OBJ_TYPE_HARDLINK:
        make_hard_link(full_path, header);
        break;
    default:
        break;
    }
}
