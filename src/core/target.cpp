#include "core/target.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/simulate.h"
#include "core/walk.h"

// Out of descriptors: those the walk holds go (but keep), and the call is
// tried again, where the run asks for it.
static bool shed_for_retry(int keep)
{
    if (errno != EMFILE || !run_hooks.retry_descriptors)
        return false;
    shed_descriptors(keep);
    return true;
}

static int reach_real(path_entry *dir)
{
    int fd = reach_directory(dir);
    if (fd < 0 && shed_for_retry(-1))
        fd = reach_directory(dir);
    return fd;
}

int parent_directory(path_entry *entry, header_report &report)
{
    int dir = run_hooks.creating ? reach_real(entry->parent) : sim_reach(entry->parent);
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
static int recorded_parent(path_entry *entry)
{
    return run_hooks.replace_existing ? sim_reach(entry->parent) : -1;
}

// The destination rule at entry's name, node its directory in this run's
// record (or -1): what stands there was made by this run, or is replaced
// or kept as the run says, or written through as the fixed programs do.
static make_rule rule_at(int node, const path_entry *entry)
{
    make_rule rule;
    if (!run_hooks.replace_existing)
        return rule;
    rule.standing = run_hooks.keep_existing ? standing_rule::keep : standing_rule::replace;
    if (node < 0)
        return rule;
    if (sim_bound_special(node, entry) || (run_hooks.replace_linked && sim_bound_linked(node, entry)))
        rule.ours = made_here::anew;
    else if (sim_bound(node, entry))
        rule = {rule.standing, made_here::object, sim_inode(node, entry)};
    return rule;
}

// What a making did to the walk's view of the tree: a name removed may let
// a path lead elsewhere, a name made may let a missing one be reached.
static void tell_walk(const made_at &made)
{
    const int error = errno;
    if (made.replaced > 0)
        name_replaced();
    if (made.created)
        name_made();
    errno = error;
}

// The rule at entry's name, the object made handed back with a descriptor
// of it where the caller takes one and the run asks for it.
static make_rule rule_handing_back(int node, const path_entry *entry, const made_at *handed)
{
    make_rule rule = rule_at(node, entry);
    if (handed != nullptr && run_hooks.made_descriptors)
        rule.descriptor = hand_back::readable;
    return rule;
}

int make_directory_at(int dir, path_entry *entry, made_at *handed)
{
    if (!run_hooks.creating)
        return sim_make_directory(dir, entry);
    const int node = recorded_parent(entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result = directory_at_name(dir, entry->name, rule_handing_back(node, entry, handed), made);
    tell_walk(made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_directory(node, entry);
    return 0;
}

int make_symlink_at(int dir, path_entry *entry, const char *target, made_at *handed)
{
    if (!run_hooks.creating)
        return sim_make_symlink(dir, entry, target);
    const int node = recorded_parent(entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result =
        symlink_at_name(dir, entry->name, target, rule_handing_back(node, entry, handed), made);
    tell_walk(made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_symlink(node, entry, target);
    return 0;
}

int make_special_at(int dir, path_entry *entry, mode_t mode, dev_t device, made_at *handed)
{
    if (!run_hooks.creating) {
        if (!S_ISFIFO(mode) && geteuid() != 0 && !run_hooks.devices_for_anyone) {
            errno = EPERM;
            return -1;
        }
        return sim_make_special(dir, entry, mode);
    }
    const int node = recorded_parent(entry);
    made_at own;
    made_at &made = handed != nullptr ? *handed : own;
    const int result =
        special_at_name(dir, entry->name, mode, device, rule_handing_back(node, entry, handed), made);
    tell_walk(made);
    if (result != 0)
        return result;
    if (node >= 0)
        (void)sim_make_special(node, entry, mode);
    return 0;
}

static void link_failed(header_report &report, int error)
{
    report.result = outcome::failed;
    report.error = error;
}

// Another name of what this run did not make is not taken on: it may be a
// file outside the destination that was linked in before the run.
static bool foreign_target(int existing_dir, const path_entry *existing)
{
    if (!run_hooks.replace_existing)
        return false;
    int node = sim_reach(existing->parent);
    if (node >= 0 && sim_bound(node, existing))
        return false;
    return stands_at(existing_dir, existing->name);
}

static void make_real_link(const path_entry *existing, path_entry *entry, header_report &report)
{
    // Reaching the new link's directory may close the existing one's, so the
    // link holds a descriptor of its own.
    int existing_dir = reach_real(existing->parent);
    // With no descriptor to spare, a link beside its target borrows the
    // walk's: reaching the same directory again hands out the same one.
    bool borrowed = false;
    if (existing_dir >= 0) {
        int own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        if (own < 0 && shed_for_retry(existing_dir))
            own = fcntl(existing_dir, F_DUPFD_CLOEXEC, 0);
        borrowed =
            own < 0 && errno == EMFILE && run_hooks.retry_descriptors && existing->parent == entry->parent;
        if (!borrowed)
            existing_dir = own;
    }
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    if (foreign_target(existing_dir, existing)) {
        if (!borrowed)
            close(existing_dir);
        report.result = outcome::foreign_target;
        return;
    }
    int dir = parent_directory(entry, report);
    int linked = -1;
    const int node = dir >= 0 ? recorded_parent(entry) : -1;
    made_at made;
    if (dir >= 0) {
        linked =
            hard_link_at_name(existing_dir, existing->name, dir, entry->name, rule_at(node, entry), made);
        if (linked == KEPT_EXISTING)
            report.result = outcome::kept;
    }
    int error = errno;
    tell_walk(made);
    if (!borrowed)
        close(existing_dir);
    if (dir < 0 || report.result == outcome::kept)
        return;
    if (linked != 0) {
        link_failed(report, error);
        return;
    }
    int existing_node = node >= 0 ? sim_reach(existing->parent) : -1;
    if (existing_node >= 0)
        (void)sim_make_link(existing_node, existing, node, entry);
}

void make_link_to(const path_entry *existing, path_entry *entry, header_report &report)
{
    if (run_hooks.creating) {
        make_real_link(existing, entry, report);
        return;
    }
    int existing_dir = sim_reach(existing->parent);
    if (existing_dir < 0) {
        link_failed(report, errno);
        return;
    }
    int dir = parent_directory(entry, report);
    if (dir >= 0 && sim_make_link(existing_dir, existing, dir, entry) != 0)
        link_failed(report, errno);
}

// Out of descriptors while a file is opened: the walk's go, and the open is
// tried again, from the destination itself once the parent's went too.
static bool shed_while_opening(void *, int keep)
{
    return shed_for_retry(keep);
}

static int open_file_from_start(void *entry, int flags, mode_t mode)
{
    return open_from_start(static_cast<const path_entry *>(entry), flags, mode);
}

int open_file_at(int dir, path_entry *entry, mode_t mode, uint64_t header_record, int *out,
                 mode_t *opened_bits)
{
    *out = -1;
    *opened_bits = 0;
    if (run_hooks.creating) {
        const int node = recorded_parent(entry);
        const bool anew = run_hooks.replace_linked && node >= 0 && sim_bound_linked(node, entry);
        made_at made;
        const descriptor_retry retry{shed_while_opening, open_file_from_start, entry};
        const int result = file_at_name(dir, entry->name, mode, rule_at(node, entry), retry, made);
        tell_walk(made);
        if (result != 0)
            return result;
        *out = made.fd;
        *opened_bits = made.opened_bits;
        // A file rewritten in place is a name made too.
        if (!made.created)
            name_made();
        if (node >= 0) {
            (void)(anew ? sim_replace_file : sim_open_file)(node, entry, mode, header_record);
            struct stat st {
            };
            if (fstat(*out, &st) == 0)
                sim_set_inode(node, entry, st.st_ino);
        }
        return 0;
    }
    const bool anew = run_hooks.replace_linked && sim_bound_linked(dir, entry);
    if ((anew ? sim_replace_file : sim_open_file)(dir, entry, mode, header_record) != 0)
        return -1;
    if (run_hooks.content_output != nullptr)
        *out = run_hooks.content_output(run_hooks.context, entry);
    return 0;
}
