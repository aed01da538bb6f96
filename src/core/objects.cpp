/*
 * Turns a header record into an object in the tree. Its name and parent id become a path entry
 * stored under the object's id, and its type then picks how the object is made. One header_report
 * is filled in along the way and goes to the header_done hook at the end, unless the choose hook
 * leaves the object out. Parents and link targets are looked up by id, so record_root has to run
 * before the first record, and a parent's header has to come before those beneath it.
 */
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

void record_root(core_run &core)
{
    path_entry *root = &core.objects.root;
    // record_path takes over the reference it is given, so the table gets one of its own; a
    // failure hands it back.
    hold_entry(root);
    if (record_path(core.objects, ROOT_OBJECT_ID, root) < 0)
        release_entry(root);
}

void reset_objects(core_run &core)
{
    reset_walk(core.walk);
    // ROOT_OBJECT_ID is forgotten as well, so record_root must run again before the next image.
    reset_paths(core.objects);
    core.start_depth = 0;
    sim_reset(core.sim);
    core.run_hooks = hooks{};
}

static void creation_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

// What a creation in the target came to.
static void made_or_not(int result, header_report &report)
{
    // Tested first, since KEPT_EXISTING is nonzero too but is no failure.
    if (result == KEPT_EXISTING)
        report.result = outcome::kept;
    else if (result != 0)
        creation_failed(report, errno);
}

static void make_symlink(core_run &core, path_entry *entry, const object_header &header,
                         header_report &report, made_at &made)
{
    const char *alias = reinterpret_cast<const char *>(header.bytes + HDR_ALIAS);
    // Without a NUL in the field, reading alias as a string would run on past its end.
    if (memchr(alias, '\0', HDR_ALIAS_SIZE) == nullptr) {
        report.result = outcome::bad_target;
        return;
    }
    int dir = parent_directory(core, entry, report);
    if (dir >= 0)
        made_or_not(make_symlink_at(core, dir, entry, alias, &made), report);
}

static void make_directory(core_run &core, path_entry *entry, header_report &report, made_at &made)
{
    int dir = parent_directory(core, entry, report);
    if (dir >= 0)
        made_or_not(make_directory_at(core, dir, entry, &made), report);
}

// false where the link was made as another object and told so.
static bool make_hard_link(core_run &core, path_entry *entry, const object_header &header,
                           header_report &report)
{
    // An id that no header has used yet has no path, so a link that comes before its target gives
    // no_target.
    path_entry *existing = lookup_path(core.objects, header_u32(header, HDR_EQUIV_ID));
    if (existing == nullptr) {
        report.result = outcome::no_target;
        return true;
    }
    const hooks &h = core.run_hooks;
    if (h.link_target != nullptr) {
        existing = h.link_target(h.link_context, report, existing);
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
    if (existing->depth <= core.start_depth) {
        // With start_depth 1, a target ./a at depth 1 ends here, while ./a/b at depth 2 can be
        // linked to.
        report.result = outcome::stripped_target;
        return true;
    }
    make_link_to(core, existing, entry, report);
    return true;
}

// What the mode's file-type bits name: a FIFO, or a device node.
static void make_special(core_run &core, path_entry *entry, const object_header &header,
                         header_report &report, made_at &made)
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
    int dir = parent_directory(core, entry, report);
    if (dir < 0)
        return;
    const int result = make_special_at(core, dir, entry, mode & (S_IFMT | 07777), device, &made);
    // EPERM for a device node is told as a lack of privilege, for a FIFO as an ordinary failure.
    // errno means nothing after KEPT_EXISTING, so that is ruled out first.
    if (result != 0 && result != KEPT_EXISTING && errno == EPERM && (mode & S_IFMT) != S_IFIFO)
        report.result = outcome::needs_root;
    else
        made_or_not(result, report);
}

static void tell(core_run &core, const header_report &report)
{
    // An object that is only leading is made in silence. chosen starts as taken, so nothing is
    // held back without a choose hook.
    if (report.chosen == choice::taken)
        core.run_hooks.header_done(core.run_hooks.context, report);
}

// What the run takes of the object the report is about.
static choice choose(const core_run &core, header_report &report)
{
    const hooks &h = core.run_hooks;
    if (h.choose != nullptr)
        report.chosen = h.choose(h.choose_context, report);
    return report.chosen;
}

// Both callers come here before choose is asked, so the failure is told whatever the run would
// have taken.
static void no_memory(core_run &core, header_report &report, int error)
{
    report.result = outcome::no_memory;
    report.error = error;
    tell(core, report);
}

void process_chunk(core_run &core)
{
    const record_reader &reader = core.reader;
    if (tag_byte_count(reader) != HEADER_BYTE_COUNT)
        return;
    object_header header;
    // A file's content brings further records into the reader; the copy keeps the header readable
    // through report.header meanwhile.
    memcpy(header.bytes, reader.chunk_data, OBJECT_HEADER_SIZE);
    header_report report{tag_object_id(reader), &header, reader.chunk_data, nullptr, nullptr,
                         outcome::made,         0};

    const char *name = reinterpret_cast<const char *>(header.bytes + HDR_NAME);
    report.parent = lookup_path(core.objects, header_u32(header, HDR_PARENT_ID));
    // This comes before any use of name as a string, since strlen below relies on a NUL within the
    // field.
    if (!usable_name(header.bytes + HDR_NAME)) {
        report.result = outcome::unusable_name;
        // One beneath an object the run passes by is passed by with it.
        if (report.parent != nullptr)
            choose(core, report);
        tell(core, report);
        return;
    }
    if (report.parent == nullptr) {
        report.result = outcome::no_parent;
        tell(core, report);
        return;
    }

    path_entry *entry = make_entry(report.parent, name, strlen(name));
    if (entry == nullptr) {
        no_memory(core, report, errno);
        return;
    }
    // Recorded before anything is made, so objects beneath find their path even if the making
    // fails. The new entry holds its parent, so report.parent stays valid even where a header
    // names its own id as parent and replaces that entry here.
    if (record_path(core.objects, report.object_id, entry) < 0) {
        // Saved first, as freeing the entry may change errno.
        int error = errno;
        release_entry(entry);
        no_memory(core, report, error);
        return;
    }
    report.entry = entry;
    // Nothing is made of an object the run passes by, and its content is
    // taken as content, so that no record in it is taken for a header.
    if (choose(core, report) == choice::passed) {
        if (header_u32(header, HDR_TYPE) == OBJ_TYPE_FILE)
            pass_file_data(core, header);
        return;
    }

    made_at made;
    report.made = &made;
    switch (header_u32(header, HDR_TYPE)) {
    case OBJ_TYPE_FILE:
        // The return skips tell below: the file copy has the report, and telling is left to it.
        copy_file_data(core, entry, header, report);
        return;
    case OBJ_TYPE_SYMLINK:
        make_symlink(core, entry, header, report, made);
        break;
    case OBJ_TYPE_DIRECTORY:
        make_directory(core, entry, report, made);
        break;
    case OBJ_TYPE_HARDLINK:
        if (!make_hard_link(core, entry, header, report))
            return;
        break;
    case OBJ_TYPE_SPECIAL:
        if (core.run_hooks.special_files)
            make_special(core, entry, header, report, made);
        else
            report.result = outcome::no_object;
        break;
    default:
        report.result = outcome::no_object;
        break;
    }
    tell(core, report);
    // Closed only after the hook has run, as the hook may use the descriptor through report.made.
    if (made.fd >= 0)
        close(made.fd);
}

void process_image(core_run &core)
{
    while (take_record(core) == 0)
        process_chunk(core);
}
