/*
 * Turns each header record into an object in the file system. The parent id is looked up among the
 * paths recorded so far, the object's own id is recorded with an entry beneath that parent, and
 * the type then picks the creation step, so a parent's header has to come before its children's.
 * The root must be recorded before the first record, or the first headers find no parent. Each
 * step writes its result into one header_report, which goes to the report_header hook where one is
 * set. With creating off, the checks run but no link or directory is made here.
 */
#include "objects.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "image.h"
#include "report.h"
#include "walk.h"

void record_root()
{
    // The entry is held before it is recorded, and the hold is given back if recording fails.
    hold_entry(&root_entry);
    if (record_path(ROOT_OBJECT_ID, &root_entry) < 0)
        release_entry(&root_entry);
}

void reset_objects()
{
    reset_walk();
    reset_paths();
    // Back to what the fixed programs expect: silent, creating, one write
    // per record.
    creating = true;
    report_header = nullptr;
    report_content = nullptr;
    content_output = nullptr;
    gather_content = false;
    before_refill = nullptr;
    next_record = read_chunk;
}

// A name is used as exactly one path component.
static bool usable_name(const char *name)
{
    // Names come from the image, and a slash or a dot name would put an object somewhere other
    // than directly in its parent: ../x is turned away here.
    return name[0] != '\0' && strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
           strchr(name, '/') == nullptr;
}

static void creation_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

static void make_symlink(path_entry *entry, const object_header &header, header_report &report)
{
    const char *alias = reinterpret_cast<const char *>(header.bytes + HDR_ALIAS);
    // The target must end within its field before it is used as a string, or reading it would run
    // on past the field.
    if (memchr(alias, '\0', HDR_ALIAS_SIZE) == nullptr) {
        report.result = outcome::bad_target;
        return;
    }
    int dir = parent_directory(entry, report);
    if (dir < 0)
        return;
    // With creating off no system call refuses an empty target, so ENOENT is set by hand;
    // failed_sentence words it as an empty target.
    if (!creating && alias[0] == '\0') {
        creation_failed(report, ENOENT);
        return;
    }
    if (creating && symlinkat(alias, dir, entry->name) != 0) {
        creation_failed(report, errno);
        return;
    }
    entry->made = MADE_SYMLINK;
}

// An existing directory is kept and filled, which a program that reports
// counts as made.
static bool existing_directory(int dir, const char *name)
{
    struct stat st {
    };
    // Without a report_header hook this is false at once, so a directory already there fails with
    // EEXIST. AT_SYMLINK_NOFOLLOW keeps a symbolic link to a directory from passing as one.
    return report_header != nullptr && fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISDIR(st.st_mode);
}

static void make_directory(path_entry *entry, header_report &report)
{
    int dir = parent_directory(entry, report);
    if (dir < 0)
        return;
    if (creating) {
        if (mkdirat(dir, entry->name, 0777) == 0) {
            directory_made();
        } else if (errno != EEXIST || !existing_directory(dir, entry->name)) {
            creation_failed(report, errno);
            return;
        }
    }
    entry->made = MADE_DIRECTORY;
}

static void make_hard_link(path_entry *entry, const object_header &header, header_report &report)
{
    // Only an id recorded earlier can be linked to; a link whose target's header comes later ends
    // as no_target.
    path_entry *existing = lookup_path(header_u32(header, HDR_EQUIV_ID));
    if (existing == nullptr) {
        report.result = outcome::no_target;
        return;
    }
    // An entry without a parent has no directory to be linked from. failed_sentence words EPERM
    // for a hard link as a target that is a directory.
    if (existing->parent == nullptr) {
        creation_failed(report, EPERM);
        return;
    }
    if (!creating) {
        int dir = parent_directory(entry, report);
        if (dir < 0)
            return;
        // linkat is not called in this branch, so the target's mark decides: nothing made gives
        // ENOENT, a directory gives EPERM, and anything else passes its mark on to the link.
        if (existing->made == MADE_NOTHING || existing->made == MADE_DIRECTORY) {
            creation_failed(report, existing->made == MADE_NOTHING ? ENOENT : EPERM);
            return;
        }
        entry->made = existing->made;
        return;
    }
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_directory(existing->parent);
    if (existing_dir >= 0)
        existing_dir = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
    if (existing_dir < 0) {
        creation_failed(report, errno);
        return;
    }
    int dir = parent_directory(entry, report);
    // Flag 0 links a symbolic link itself, not what it points to.
    int linked = dir >= 0 ? linkat(existing_dir, existing->name, dir, entry->name, 0) : -1;
    // Saved before close, which may change errno.
    int error = errno;
    close(existing_dir);
    if (dir < 0)
        return;
    if (linked != 0) {
        creation_failed(report, error);
        return;
    }
    entry->made = existing->made;
}

static void tell(const header_report &report)
{
    if (report_header != nullptr)
        report_header(report);
}

// The fixed programs' report of an allocation that failed; a program that
// reports on its own is told through the hook instead.
static void no_memory(header_report &report)
{
    if (report_header == nullptr)
        perror("malloc full path name\n");
    report.result = outcome::no_memory;
    tell(report);
}

void process_chunk()
{
    if (tag_byte_count() != HEADER_BYTE_COUNT)
        return;
    object_header header;
    // Copied out, so the header and the report that points at it stay as they are if chunk_data is
    // filled again.
    memcpy(header.bytes, chunk_data, OBJECT_HEADER_SIZE);
    header_report report{tag_object_id(), &header, nullptr, nullptr, outcome::made, 0};

    const char *name = reinterpret_cast<const char *>(header.bytes + HDR_NAME);
    // Looked up before the name is checked, so that the report of an unusable name can still carry
    // the parent.
    report.parent = lookup_path(header_u32(header, HDR_PARENT_ID));
    if (memchr(name, '\0', HDR_NAME_SIZE) == nullptr || !usable_name(name)) {
        report.result = outcome::unusable_name;
        tell(report);
        return;
    }
    if (report.parent == nullptr) {
        report.result = outcome::no_parent;
        tell(report);
        return;
    }

    path_entry *entry = make_entry(report.parent, name, strlen(name));
    if (entry == nullptr) {
        no_memory(report);
        return;
    }
    // The id is recorded before creation is tried and stays recorded if that fails, so later
    // headers that name it as parent get past the no_parent check.
    if (record_path(report.object_id, entry) < 0) {
        release_entry(entry);
        no_memory(report);
        return;
    }
    report.entry = entry;

    switch (header_u32(header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        // The file copy is handed the report, and it is not told here as it is for the other
        // types.
        copy_file_data(entry, header, report);
        return;
    case OBJ_TYPE_SYMLINK:
        make_symlink(entry, header, report);
        break;
    case OBJ_TYPE_DIRECTORY:
        make_directory(entry, report);
        break;
    case OBJ_TYPE_HARDLINK:
        make_hard_link(entry, header, report);
        break;
    default:
        report.result = outcome::no_object;
        break;
    }
    tell(report);
}
