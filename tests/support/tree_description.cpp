/*
 * Parses a tree description into records, splitting each line at tabs before undoing escapes, so
 * that a tab written as \x09 stays inside its path or target, and separately hashes bytes through
 * OpenSSL.
 */
#include "tree_description.h"

#include <fstream>
#include <openssl/evp.h>
#include <sstream>

namespace testimg
{

std::string sha256_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // The failure text has a space and letters outside a-f, so it can equal no real digest.
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        return "no digest";
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; i++) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xF];
    }
    return out;
}

// Undoes the escapes of the tree description: "\\" and "\xNN".
static std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            // For \x41 the digits parse as 65, giving 'A'; 3 here and the loop's 1 pass all four
            // characters.
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

std::vector<tree_line> read_tree_description(const std::string &file)
{
    std::ifstream in(file);
    std::vector<tree_line> lines;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        std::string field;
        while (std::getline(ss, field, '\t'))
            f.push_back(field);
        // getline yields no field after a final tab, so a line with an empty target has six fields
        // and is skipped.
        if (f.size() == 7)
            lines.push_back({f[0], f[1], f[2], f[3], f[4], unescape(f[5]), unescape(f[6])});
    }
    return lines;
}

} // namespace testimg
