/*
 * Puts the result of a header_report into words. Both public functions index one table by the
 * outcome's number; a row gives a fixed name and a function that builds the sentence from the
 * report, which draws on the header for ids and on the error for system failures. The rows have to
 * follow the enum's order, and a compile-time check holds them to it.
 */
#include "out/describe.h"

#include <cerrno>
#include <cstring>
#include <iterator>

namespace
{

std::string id_field(const header_report &r, size_t offset)
{
    // The header is read without a test, so r.header must point at one; a field that holds 7 gives
    // the text 7.
    return std::to_string(header_u32(*r.header, offset));
}

std::string unreachable_sentence(const header_report &r)
{
    // These errors speak of the way to the parent directory, while failed_sentence words the same
    // numbers for the object's own name: ELOOP is a link along the path here and a link at the
    // path there.
    switch (r.error) {
    case ELOOP:
        return "path runs through a symbolic link";
    case EACCES:
        return "parent directory cannot be entered: permission denied";
    case ENOTDIR:
        return "parent is not a directory";
    case ENOENT:
        return "parent directory was not made";
    case EXDEV:
        return "path leads outside the destination";
    default:
        return std::string("parent directory cannot be reached: ") + strerror(r.error);
    }
}

// Why the system refused a creation, in words for the object's type.
std::string failed_sentence(const header_report &r)
{
    // The type settles what an error means: ENOENT is a missing target for a hard link and an
    // empty one for a symbolic link, the values make_hard_link and make_symlink set when creating
    // is off. For a directory it falls through to strerror.
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    switch (r.error) {
    case ELOOP:
        return "a symbolic link stands at this path";
    case EISDIR:
        return "a directory stands at this path";
    case EEXIST:
        return "something else stands at this path";
    case ENXIO:
        return "not a regular file stands at this path";
    case ENOENT:
        if (type == OBJ_TYPE_HARDLINK)
            return "the link's target was not extracted";
        if (type == OBJ_TYPE_SYMLINK)
            return "symbolic link target is empty";
        break;
    case EPERM:
        if (type == OBJ_TYPE_HARDLINK)
            return "the link's target is a directory";
        break;
    case ENOTDIR:
        if (type == OBJ_TYPE_HARDLINK)
            return "the link's target lies beneath something that is not a directory";
        break;
    default:
        break;
    }
    return strerror(r.error);
}

struct outcome_description {
    outcome result;
    const char *name;
    // A plain function pointer, which lets the table be constexpr. The lambdas must capture
    // nothing and return exactly std::string, which is why those with a bare literal wrap it.
    std::string (*sentence)(const header_report &r);
};

// One row per outcome, in the enum's order.
constexpr outcome_description OUTCOMES[] = {
    {outcome::made, "made", [](const header_report &) { return std::string("made"); }},
    {outcome::unusable_name, "unusable name",
     [](const header_report &r) {
         // process_chunk gives one outcome for two causes, so the end of the name is looked for
         // again: a field without a zero byte gets the first sentence, a name such as a/b the
         // second.
         return std::string(memchr(r.header->bytes + HDR_NAME, '\0', HDR_NAME_SIZE) == nullptr
                                ? "name has no end in its field"
                                : "name is not one path component");
     }},
    {outcome::no_parent, "parent without a path",
     [](const header_report &r) { return "parent id " + id_field(r, HDR_PARENT_ID) + " has no path"; }},
    {outcome::no_memory, "no memory",
     [](const header_report &) { return std::string("no memory for its path"); }},
    {outcome::unreachable, "unreachable", unreachable_sentence},
    {outcome::failed, "creation failed", failed_sentence},
    {outcome::no_target, "no link target",
     [](const header_report &r) {
         // This is for an id with no recorded path. A target that has a path but was not made
         // comes as failed with ENOENT from make_hard_link when creating is off.
         return "hard link target id " + id_field(r, HDR_EQUIV_ID) + " has no path";
     }},
    {outcome::bad_target, "bad link target",
     [](const header_report &) { return std::string("symbolic link target has no end in its field"); }},
    {outcome::no_object, "type not extracted",
     [](const header_report &r) { return "type " + id_field(r, HDR_TYPE) + " is not extracted"; }},
    {outcome::kept, "kept what stood there",
     [](const header_report &) {
         return std::string("something this run did not make stands at this path (kept with -k)");
     }},
    {outcome::foreign_target, "link to what stood there",
     [](const header_report &) {
         return std::string("the link's target path holds what this run did not make");
     }},
    {outcome::needs_root, "device node",
     [](const header_report &) { return std::string("device nodes need root; --tar keeps them"); }},
    {outcome::socket, "socket",
     [](const header_report &) { return std::string("sockets are not extracted"); }},
    {outcome::stripped_target, "link target stripped",
     [](const header_report &) { return std::string("the link's target is among the names stripped"); }},
};

constexpr bool rows_follow_the_enum()
{
    // The loop looks only at the rows there are, so a missing last row would pass it; the count
    // catches that.
    if (std::size(OUTCOMES) != OUTCOME_COUNT)
        return false;
    for (size_t i = 0; i < std::size(OUTCOMES); i++) {
        // Without this, two swapped rows would still compile and give each outcome the other's
        // words.
        if (static_cast<size_t>(OUTCOMES[i].result) != i)
            return false;
    }
    return true;
}
static_assert(rows_follow_the_enum(), "one row for each outcome, in the enum's order");

} // namespace

const char *outcome_name(outcome result)
{
    // The result must be one of the enum's values, as it indexes the table directly. The name is a
    // string literal, so the pointer stays valid for the whole run.
    return OUTCOMES[static_cast<size_t>(result)].name;
}

std::string outcome_sentence(const header_report &report)
{
    // The report's header must still exist at this point, since several sentences read ids from
    // it.
    return OUTCOMES[static_cast<size_t>(report.result)].sentence(report);
}
