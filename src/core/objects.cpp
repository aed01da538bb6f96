#include "core/objects.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "core/copy.h"
#include "core/image.h"
#include "core/report.h"
#include "core/simulate.h"
#include "core/target.h"
#include "core/walk.h"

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
    sim_reset();
    run_hooks = hooks{};
}

static void creation_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

// What a creation in the target came to.
static void made_or_not(int result, header_report &report)
{
    if (result == KEPT_EXISTING)
        report.result = outcome::kept;
    else if (result != 0)
        creation_failed(report, errno);
}

static void make_symlink(path_entry *entry, const object_header &header, header_report &report, made_at &made)
{
    const char *alias = reinterpret_cast<const char *>(header.bytes + HDR_ALIAS);
    if (memchr(alias, '\0', HDR_ALIAS_SIZE) == nullptr) {
        report.result = outcome::bad_target;
        return;
    }
    int dir = parent_directory(entry, report);
    if (dir >= 0)
        made_or_not(make_symlink_at(dir, entry, alias, &made), report);
}

static void make_directory(path_entry *entry, header_report &report, made_at &made)
{
    int dir = parent_directory(entry, report);
    if (dir >= 0)
        made_or_not(make_directory_at(dir, entry, &made), report);
}

// false where the link was made as another object and told so.
static bool make_hard_link(path_entry *entry, const object_header &header, header_report &report)
{
    path_entry *existing = lookup_path(header_u32(header, HDR_EQUIV_ID));
    if (existing == nullptr) {
        report.result = outcome::no_target;
        return true;
    }
    if (run_hooks.link_target != nullptr) {
        existing = run_hooks.link_target(run_hooks.link_context, report, existing);
        if (existing == nullptr)
            return false;
    }
    // The starting directory has no name in a directory it could be
    // linked from.
    if (existing->parent == nullptr) {
        creation_failed(report, EPERM);
        return true;
    }
    // Nor has an object whose names are all stripped.
    if (existing->depth <= start_depth) {
        report.result = outcome::stripped_target;
        return true;
    }
    make_link_to(existing, entry, report);
    return true;
}

// What the mode's file-type bits name: a FIFO, or a device node.
static void make_special(path_entry *entry, const object_header &header, header_report &report, made_at &made)
{
    const auto mode = static_cast<mode_t>(header_u32(header, HDR_MODE));
    dev_t device = 0;
    switch (mode & S_IFMT) {
    case S_IFIFO:
        break;
    case S_IFCHR:
    case S_IFBLK:
        device = header_device(header);
        break;
    case S_IFSOCK:
        report.result = outcome::socket;
        return;
    default:
        report.result = outcome::no_object;
        return;
    }
    int dir = parent_directory(entry, report);
    if (dir < 0)
        return;
    const int result = make_special_at(dir, entry, mode & (S_IFMT | 07777), device, &made);
    if (result != 0 && result != KEPT_EXISTING && errno == EPERM && (mode & S_IFMT) != S_IFIFO)
        report.result = outcome::needs_root;
    else
        made_or_not(result, report);
}

static void tell(const header_report &report)
{
    if (report.chosen == choice::taken)
        run_hooks.header_done(run_hooks.context, report);
}

// What the run takes of the object the report is about.
static choice choose(header_report &report)
{
    if (run_hooks.choose != nullptr)
        report.chosen = run_hooks.choose(run_hooks.choose_context, report);
    return report.chosen;
}

static void no_memory(header_report &report, int error)
{
    report.result = outcome::no_memory;
    report.error = error;
    tell(report);
}

void process_chunk()
{
    if (tag_byte_count() != HEADER_BYTE_COUNT)
        return;
    object_header header;
    memcpy(header.bytes, chunk_data, OBJECT_HEADER_SIZE);
    header_report report{tag_object_id(), &header, chunk_data, nullptr, nullptr, outcome::made, 0};

    const char *name = reinterpret_cast<const char *>(header.bytes + HDR_NAME);
    report.parent = lookup_path(header_u32(header, HDR_PARENT_ID));
    if (!usable_name(header.bytes + HDR_NAME)) {
        report.result = outcome::unusable_name;
        // One beneath an object the run passes by is passed by with it.
        if (report.parent != nullptr)
            choose(report);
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
        no_memory(report, errno);
        return;
    }
    if (record_path(report.object_id, entry) < 0) {
        int error = errno;
        release_entry(entry);
        no_memory(report, error);
        return;
    }
    report.entry = entry;
    // Nothing is made of an object the run passes by, and its content is
    // taken as content, so that no record in it is taken for a header.
    if (choose(report) == choice::passed) {
        if (header_u32(header, HDR_TYPE) == OBJ_TYPE_FILE)
            pass_file_data(header);
        return;
    }

    made_at made;
    report.made = &made;
    switch (header_u32(header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        copy_file_data(entry, header, report);
        return;
    case OBJ_TYPE_SYMLINK:
        make_symlink(entry, header, report, made);
        break;
    case OBJ_TYPE_DIRECTORY:
        make_directory(entry, report, made);
        break;
    case OBJ_TYPE_HARDLINK:
        if (!make_hard_link(entry, header, report))
            return;
        break;
    case OBJ_TYPE_SPECIAL:
        if (run_hooks.special_files)
            make_special(entry, header, report, made);
        else
            report.result = outcome::no_object;
        break;
    default:
        report.result = outcome::no_object;
        break;
    }
    tell(report);
    if (made.fd >= 0)
        close(made.fd);
}

void process_image()
{
    while (take_record() == 0)
        process_chunk();
}
