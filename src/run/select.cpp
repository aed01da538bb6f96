#include "run/select.h"

#include <cstring>
#include <fnmatch.h>
#include <string_view>

#include "core/image.h"

bool normal_path(const char *given, std::string &path)
{
    path.clear();
    for (const char *p = given; *p != '\0';) {
        const char *end = strchrnul(p, '/');
        const std::string_view name(p, static_cast<size_t>(end - p));
        if (name == "..")
            return false;
        if (!name.empty() && name != ".") {
            if (!path.empty())
                path += '/';
            path += name;
        }
        p = *end == '/' ? end + 1 : end;
    }
    return true;
}

selection make_selection(const options &opts)
{
    selection s;
    s.strip = opts.strip_components;
    for (const char *given : opts.members) {
        selected_member m{given, "", false, false};
        m.usable = normal_path(given, m.path);
        // The root is always there.
        m.found = m.usable && m.path.empty();
        s.members.push_back(std::move(m));
    }
    for (const char *given : opts.excludes) {
        std::string pattern = given;
        // No path ends in a slash: "dir/" means the directory dir.
        while (pattern.size() > 1 && pattern.back() == '/')
            pattern.pop_back();
        s.patterns.push_back(pattern);
    }
    const size_t count = s.patterns.size();
    for (size_t i = 0; i < count; i++)
        s.patterns.push_back("*/" + s.patterns[i]);
    return s;
}

bool selects(const selection &s)
{
    return !s.members.empty() || !s.patterns.empty() || s.strip > 0;
}

// Whether path is dir or lies beneath it; both relative to the root.
static bool at_or_beneath(std::string_view path, std::string_view dir)
{
    if (dir.empty())
        return true;
    return path.starts_with(dir) && (path.size() == dir.size() || path[dir.size()] == '/');
}

// GNU tar's matching of exclusions: wildcards match '/' too, and a pattern
// matches where it matches the whole path or a leading part of it that ends
// at a '/' (so a directory takes what lies beneath it along), from the start
// or, with "*/" before it, from the start of any later name. Each fnmatch
// costs at most what the path and the pattern make it cost, whatever the
// image holds besides.
static bool excluded(const selection &s, const std::string &path)
{
    for (const std::string &pattern : s.patterns) {
        if (fnmatch(pattern.c_str(), path.c_str(), FNM_LEADING_DIR) == 0)
            return true;
    }
    return false;
}

choice choose_path(selection &s, const std::string &path, uint32_t depth)
{
    const std::string_view below = std::string_view(path).substr(path.size() < 2 ? path.size() : 2);
    // As tar finds a member by its name before it strips or excludes.
    for (selected_member &m : s.members) {
        if (m.usable && below == m.path)
            m.found = true;
    }
    if (depth <= s.strip || excluded(s, path))
        return choice::passed;
    if (s.members.empty())
        return choice::taken;
    bool leads = false;
    for (const selected_member &m : s.members) {
        if (!m.usable)
            continue;
        if (at_or_beneath(below, m.path))
            return choice::taken;
        // Made as the image has it, so that the member has a directory to
        // be made in, as tar makes one.
        if (!below.empty() && below.back() != '/' && at_or_beneath(m.path, below))
            leads = true;
    }
    return leads ? choice::leading : choice::passed;
}

choice choose_object(void *selection_context, const header_report &report)
{
    auto &s = *static_cast<selection *>(selection_context);
    const path_entry *at = report.entry != nullptr ? report.entry : report.parent;
    s.path.resize(at->length + 1);
    write_path(at, s.path.data());
    if (report.entry != nullptr)
        s.path.pop_back();
    else
        s.path.back() = '/';
    choice chosen = choose_path(s, s.path, report.entry != nullptr ? at->depth : at->depth + 1);
    const uint32_t type = header_u32(*report.header, HDR_TYPE);
    // Only a directory holds what it leads to.
    if (chosen == choice::leading && type != OBJ_TYPE_DIRECTORY)
        chosen = choice::passed;
    if (report.entry != nullptr)
        note_choice(s.links, report, chosen);
    if (chosen != choice::taken) {
        s.untold++;
        if (report.entry != nullptr && type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_HARDLINK)
            s.untold_usable++;
    }
    return chosen;
}

path_entry *selected_link_target(void *selection_context, header_report &report, path_entry *target)
{
    return split_link_target(static_cast<selection *>(selection_context)->links, report, target);
}

std::vector<const char *> missing_members(const selection &s)
{
    std::vector<const char *> missing;
    for (const selected_member &m : s.members) {
        if (!m.found)
            missing.push_back(m.given);
    }
    return missing;
}
