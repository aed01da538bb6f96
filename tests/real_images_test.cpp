// The two images written by the file system's own image maker come out as the
// tree they were made from, every name, mode, byte and link.
#include "common.h"

#include <fstream>
#include <openssl/evp.h>
#include <sstream>

using namespace testimg;

namespace
{

// The SHA-256 digest of bytes in lower-case hex, as the tree description
// gives it.
std::string sha256_hex(const std::string &bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1)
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
std::string unescape(const std::string &s)
{
    std::string out;
    for (size_t i = 0; i < s.size(); i++) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '\\') {
            out += '\\';
            i++;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out += static_cast<char>(std::stoi(s.substr(i + 2, 2), nullptr, 16));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

struct tree_line {
    std::string type, mode, size, sha256, link_group, path, target;
};

std::vector<tree_line> read_description()
{
    std::ifstream in(NANDPEEL_TEST_DATA "/small.tree");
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
        if (f.size() == 7)
            lines.push_back({f[0], f[1], f[2], f[3], f[4], unescape(f[5]), unescape(f[6])});
    }
    return lines;
}

class RealImage : public Extract
{
};
FOR_BOTH_PROGRAMS(RealImage);

TEST_P(RealImage, ExtractsTheWholeTree)
{
    const std::string image =
        std::string(NANDPEEL_TEST_DATA "/small-") + (chunk() == 8192 ? "8k" : "2k") + ".img";
    const mode_t mask = 022;
    run_result r = run_program(GetParam().path, {image}, box.work, {.umask = mask});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);

    std::vector<tree_line> want = read_description();
    ASSERT_GT(want.size(), 100U);
    auto got = tree();
    EXPECT_EQ(got.size(), want.size());
    std::map<std::string, ino_t> group_inode;
    for (const tree_line &w : want) {
        SCOPED_TRACE(w.path);
        auto it = got.find(w.path);
        ASSERT_NE(it, got.end());
        const node &n = it->second;
        if (w.type == "dir") {
            EXPECT_EQ(n.type, 'd');
            EXPECT_EQ(n.perm, 0777 & ~mask);
        } else if (w.type == "file") {
            EXPECT_EQ(n.type, 'f');
            EXPECT_EQ(n.perm, std::stoul(w.mode, nullptr, 8) & ~mask);
            EXPECT_EQ(n.content.size(), std::stoul(w.size));
            EXPECT_EQ(sha256_hex(n.content), w.sha256);
        } else {
            EXPECT_EQ(n.type, 'l');
            EXPECT_EQ(n.content, w.target);
        }
        if (w.link_group != "-") {
            auto [g, fresh] = group_inode.try_emplace(w.link_group, n.ino);
            EXPECT_EQ(g->second, n.ino);
        } else {
            EXPECT_EQ(n.nlink, n.type == 'd' ? n.nlink : 1U);
        }
    }
}

} // namespace
