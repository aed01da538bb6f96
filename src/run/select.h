// Which of the image's objects a run of the nandpeel program takes, as GNU
// tar chooses among an archive's members: the MEMBERs named and what lies
// beneath them, less what an --exclude pattern matches and what lies beneath
// that, and of every path taken, the first --strip-components names dropped.
// Members and patterns are matched against the paths the image gives,
// before stripping.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/report.h"
#include "run/options.h"
#include "run/split_links.h"

struct selected_member {
    const char *given; // as on the command line, for messages
    std::string path;  // "a/b", from the image's root; "" for the whole tree
    bool usable;       // false: it names nothing an image can hold ("..")
    bool found;
};

struct selection {
    std::vector<selected_member> members; // none: every object
    // Each exclusion pattern, and after it the same behind "*/", which
    // matches it at every later start of a name.
    std::vector<std::string> patterns;
    uint32_t strip = 0;
    bool applied = false;       // an image was read with it
    uint64_t untold = 0;        // headers passed by or leading, never told
    uint64_t untold_usable = 0; // of them, those of a known type with a usable name
    std::string path;           // the path in hand, kept to spare an allocation per object
    split_links links;          // hard links whose target is passed by
};

// The selection that the members, --exclude and --strip-components ask for.
selection make_selection(const options &opts);

// Whether it passes anything by: false where every object is taken.
bool selects(const selection &s);

// What becomes of the object at path, depth names deep: path is "./a/b" as
// the image names it, or "./a/" for an object beneath ./a that has no name
// of its own. A member that path names is found.
choice choose_path(selection &s, const std::string &path, uint32_t depth);

// hooks.choose, with the selection as its context.
choice choose_object(void *selection_context, const header_report &report);
// hooks.link_target, with the selection as its context (see split_links.h).
path_entry *selected_link_target(void *selection_context, header_report &report, path_entry *target);

// The path below the image's root that given names: "/a", "./a", "a//b",
// "a/./b" and "a/b/" all give a/b, "." and "" the root itself. false for a
// path with "..": the tree has no name above a name it holds.
bool normal_path(const char *given, std::string &path);

// The members, as given, that the image did not hold.
std::vector<const char *> missing_members(const selection &s);
