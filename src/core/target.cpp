#include "core/target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/simulate.h"
#include "core/walk.h"

// Out of descriptors: those the walk holds go (but keep), and the call is
// tried again, where the run asks for it.
static bool shed_for_retry(core_run &core, int keep)
{
    if (errno != EMFILE || !core.run_hooks.retry_descriptors)
        return false;
    shed_descriptors(core.walk, keep);
    return true;
}

static int reach_real(core_run &core, path_entry *dir)
{
    int fd = reach_directory(core, dir);
    if (fd < 0 && shed_for_retry(core, -1))
        fd = reach_directory(core, dir);
    return fd;
}

int parent_directory(core_run &core, path_entry *entry, header_report &report)
{
    int dir = core.run_hooks.creating ? reach_real(core, entry->parent) : sim_reach(core, entry->parent);
    if (dir < 0) {
        report.result = outcome::unreachable;
        report.error = errno;
    }
    return dir;
}

// ---- what this run made ------------------------------------------------------
// A run that replaces what it finds keeps, in the simulated tree, what it
// made itself and the directories it kept, so that a name found taken is
// told apart: rewritten in place when this run made it, replaced when it
// stood there before. The fixed programs keep no such record.

// The simulated node of entry's directory in this run's record, or -1.
static int recorded_parent(core_run &core, path_entry *entry)
{
    return core.run_hooks.replace_existing ? sim_reach(core, entry->parent) : -1;
}

// The destination rule at entry's name, node its directory in this run's
// record (or -1): what stands there was made by this run, or is replaced
// or kept as the run says, or written through as the fixed programs do.
static make_rule rule_at(core_run &core, int node, const path_entry *entry)
{
    make_rule rule;
    if (!core.run_hooks.replace_existing)
        return rule;
    rule.standing = core.run_hooks.keep_existing ? standing_rule::keep : standing_rule::replace;
    if (node < 0)
        return rule;
    if (sim_bound_special(core.sim, node, entry) ||
        (core.run_hooks.replace_linked && sim_bound_linked(core.sim, node, entry)))
        rule.ours = made_here::anew;
    else if (sim_bound(core.sim, node, entry))
        rule = {rule.standing, made_here::object, sim_inode(core.sim, node, entry)};
    return rule;
}

// What a making did to the walk's view of the tree: a name removed may let
// a path lead elsewhere, a name made may let a missing one be reached.
static void tell_walk(core_run &core, const made_at &made)
{
    const int error = errno;
    if (made.replaced > 0)
        name_replaced(core.walk);
    if (made.created)
        name_made(core.walk);
    errno = error;
}

// The rule at entry's name, the object made handed back with a descriptor
// of it where the caller takes one and the run asks for it.
static make_rule rule_handing_back(core_run &core, int node, const path_entry *entry, const made_at *handed)
{
    make_rule rule = rule_at(core, node, entry);
    if (handed != nullptr && core.run_hooks.made_descriptors)
        rule.descriptor = hand_back::readable;
    return rule;
}

int make_directory_at(core_run &core, int dir, path_entry *entry, made_at *handed)
{
    if (!core.run_hooks.creating)
        return sim_make_directory(core.sim, dir, entry);
    const int node = recorded_parent(core, entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result =
        directory_at_name(dir, entry->name, rule_handing_back(core, node, entry, handed), made);
    tell_walk(core, made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_directory(core.sim, node, entry);
    return 0;
}

int make_symlink_at(core_run &core, int dir, path_entry *entry, const char *target, made_at *handed)
{
    if (!core.run_hooks.creating)
        return sim_make_symlink(core.sim, dir, entry, target);
    const int node = recorded_parent(core, entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result =
        symlink_at_name(dir, entry->name, target, rule_handing_back(core, node, entry, handed), made);
    tell_walk(core, made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_symlink(core.sim, node, entry, target);
    return 0;
}

int make_special_at(core_run &core, int dir, path_entry *entry, mode_t mode, dev_t device, made_at *handed)
{
    if (!core.run_hooks.creating) {
        if (!S_ISFIFO(mode) && geteuid() != 0 && !core.run_hooks.devices_for_anyone) {
            errno = EPERM;
            return -1;
        }
        return sim_make_special(core.sim, dir, entry, mode);
    }
    const int node = recorded_parent(core, entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result =
        special_at_name(dir, entry->name, mode, device, rule_handing_back(core, node, entry, handed), made);
    tell_walk(core, made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_special(core.sim, node, entry, mode);
    return 0;
}

static void link_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

// Another name of what this run did not make is not taken on: it may be a
// file outside the destination that was linked in before the run.
static bool foreign_target(core_run &core, int existing_dir, const path_entry *existing)
{
    if (!core.run_hooks.replace_existing)
        return false;
    int node = sim_reach(core, existing->parent);
    if (node >= 0 && sim_bound(core.sim, node, existing))
        return false;
    return stands_at(existing_dir, existing->name);
}

static void make_real_link(core_run &core, const path_entry *existing, path_entry *entry,
                           header_report &report)
{
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_real(core, existing->parent);
    // With no descriptor to spare, a link beside its target borrows the
    // walk's: reaching the same directory again hands out the same one.
    bool borrowed = false;
    if (existing_dir >= 0) {
        int own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        if (own < 0 && shed_for_retry(core, existing_dir))
            own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        borrowed = own < 0 && errno == EMFILE && core.run_hooks.retry_descriptors &&
                   existing->parent == entry->parent;
        if (!borrowed)
            existing_dir = own;
    }
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    if (foreign_target(core, existing_dir, existing)) {
        if (!borrowed)
            close(existing_dir);
        report.result = outcome::foreign_target;
        return;
    }
    int dir = parent_directory(core, entry, report);
    int linked = -1;
    const int node = dir >= 0 ? recorded_parent(core, entry) : -1;
    made_at made;
    if (dir >= 0) {
        linked = hard_link_at_name(existing_dir, existing->name, dir, entry->name, rule_at(core, node, entry),
                                   made);
        if (linked == KEPT_EXISTING)
            report.result = outcome::kept;
    }
    int error = errno;
    tell_walk(core, made);
    if (!borrowed)
        close(existing_dir);
    if (dir < 0 || report.result == outcome::kept)
        return;
    if (linked != 0) {
        link_failed(report, error);
        return;
    }
    int existing_node = node >= 0 ? sim_reach(core, existing->parent) : -1;
    if (existing_node >= 0)
        (void)sim_make_link(core.sim, existing_node, existing, node, entry);
}

void make_link_to(core_run &core, const path_entry *existing, path_entry *entry, header_report &report)
{
    if (core.run_hooks.creating) {
        make_real_link(core, existing, entry, report);
        return;
    }
    int existing_dir = sim_reach(core, existing->parent);
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    int dir = parent_directory(core, entry, report);
    if (dir >= 0 && sim_make_link(core.sim, existing_dir, existing, dir, entry) != 0)
        link_failed(report, errno);
}

// Out of descriptors while a file is opened: the walk's go, and the open is
// tried again, from the destination itself once the parent's went too.
struct file_opening {
    core_run *core;
    const path_entry *entry;
};

static bool shed_while_opening(void *context, int keep)
{
    return shed_for_retry(*static_cast<file_opening *>(context)->core, keep);
}

static int open_file_from_start(void *context, int flags, mode_t mode)
{
    const auto *opening = static_cast<file_opening *>(context);
    return open_from_start(*opening->core, opening->entry, flags, mode);
}

int open_file_at(core_run &core, int dir, path_entry *entry, mode_t mode, uint64_t header_record, int *out,
                 mode_t *opened_bits)
{
    *out = -1;
    *opened_bits = 0;
    if (core.run_hooks.creating) {
        const int node = recorded_parent(core, entry);
        const bool anew =
            core.run_hooks.replace_linked && node >= 0 && sim_bound_linked(core.sim, node, entry);
        made_at made;
        file_opening opening{&core, entry};
        const descriptor_retry retry{shed_while_opening, open_file_from_start, &opening};
        const int result = file_at_name(dir, entry->name, mode, rule_at(core, node, entry), retry, made);
        tell_walk(core, made);
        if (result != 0)
            return result;
        *out = made.fd;
        *opened_bits = made.opened_bits;
        // A file rewritten in place is a name made too.
        if (!made.created)
            name_made(core.walk);
        if (node >= 0) {
            (void)(anew ? sim_replace_file : sim_open_file)(core.sim, node, entry, mode, header_record);
            struct stat st {
            };
            if (fstat(*out, &st) == 0)
                sim_set_inode(core.sim, node, entry, st.st_ino);
        }
        return 0;
    }
    const bool anew = core.run_hooks.replace_linked && sim_bound_linked(core.sim, dir, entry);
    if ((anew ? sim_replace_file : sim_open_file)(core.sim, dir, entry, mode, header_record) != 0)
        return -1;
    if (core.run_hooks.content_output != nullptr)
        *out = core.run_hooks.content_output(core.run_hooks.context, entry);
    return 0;
}
