#include "objects.h"

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "image.h"
#include "walk.h"

void record_root()
{
    hold_entry(&root_entry);
    if (record_path(ROOT_OBJECT_ID, &root_entry) < 0)
        release_entry(&root_entry);
}

void reset_objects()
{
    reset_walk();
    reset_paths();
}

// A name is used as exactly one path component.
static bool usable_name(const char *name)
{
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

// A failed creation is passed over; the entry stays recorded.
static void make_symlink(path_entry *entry, const object_header &header)
{
    const char *alias = reinterpret_cast<const char *>(header.bytes + HDR_ALIAS);
    if (memchr(alias, '\0', HDR_ALIAS_SIZE) == nullptr)
        return;
    int dir = reach_directory(entry->parent);
    if (dir < 0 || symlinkat(alias, dir, entry->name) != 0)
        return;
}

static void make_directory(path_entry *entry)
{
    int dir = reach_directory(entry->parent);
    if (dir < 0 || mkdirat(dir, entry->name, 0777) != 0)
        return;
    directory_made();
}

static void make_hard_link(path_entry *entry, const object_header &header)
{
    path_entry *existing = lookup_path(header_u32(header, HDR_EQUIV_ID));
    if (existing == nullptr || existing->parent == nullptr)
        return;
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_directory(existing->parent);
    if (existing_dir < 0)
        return;
    existing_dir = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
    if (existing_dir < 0)
        return;
    int dir = reach_directory(entry->parent);
    int linked = dir >= 0 ? linkat(existing_dir, existing->name, dir, entry->name, 0) : -1;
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
    path_entry *parent = lookup_path(header_u32(header, HDR_PARENT_ID));
    if (parent == nullptr)
        return;

    path_entry *entry = make_entry(parent, name, strlen(name));
    if (entry == nullptr) {
        perror("malloc full path name\n");
        return;
    }
    if (record_path(object_id, entry) < 0) {
        perror("malloc full path name\n");
        release_entry(entry);
        return;
    }

    switch (header_u32(header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        copy_file_data(entry, header);
        break;
    case OBJ_TYPE_SYMLINK:
        make_symlink(entry, header);
        break;
    case OBJ_TYPE_DIRECTORY:
        make_directory(entry);
        break;
    case OBJ_TYPE_HARDLINK:
        make_hard_link(entry, header);
        break;
    default:
        break;
    }
}
