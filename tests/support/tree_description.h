// The description of the real images' tree (tests/data/small.tree): one line
// per object, tab-separated, with "\\" and "\xNN" escapes in paths and
// targets, "-" where a field does not apply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace testimg
{

struct tree_line {
    std::string type, mode, size, sha256, link_group, path, target;
};

// The SHA-256 digest of data in lower-case hex, as the description gives it.
std::string sha256_hex(std::string_view data);

// Every object line of the file, escapes undone; empty when it cannot be read.
std::vector<tree_line> read_tree_description(const std::string &file);

} // namespace testimg
