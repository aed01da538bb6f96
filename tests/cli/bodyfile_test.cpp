// --hash and --bodyfile: each regular file's digest against the file that
// extraction makes with the same selection, from an image file, a pipe and a
// device dump; the body file's fields for every kind of object, and for
// owners and times the header leaves unset; the usage errors.
#include "program.h"

#include <openssl/evp.h>
#include <set>

#include "dump_model.h"
#include "dump_pages.h"
#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

std::string md5_hex(std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1)
        return "(no digest)";
    std::string hex;
    for (unsigned int i = 0; i < length; i++) {
        static const char digits[] = "0123456789abcdef";
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 15]);
    }
    return hex;
}

// The text of a JSON string member, where the value holds no escapes.
std::string member(const std::string &line, const std::string &key)
{
    const std::string start = "\"" + key + "\":\"";
    const size_t at = line.find(start);
    if (at == std::string::npos)
        return "";
    const size_t from = at + start.size();
    return line.substr(from, line.find('"', from) - from);
}

std::vector<std::string> fields(const std::string &line)
{
    std::vector<std::string> all;
    size_t at = 0;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
        all.push_back(line.substr(at, bar - at));
    all.push_back(line.substr(at));
    return all;
}

struct digest_case {
    const char *name;
    std::string bytes;
    std::vector<std::string> options; // before the image
    std::vector<std::string> members; // after it
    bool piped;
    int status;
    std::vector<std::string> told; // what the listings tell on standard error
};

// A file whose content the image ends in the middle of: extraction writes
// what stands, and the digest is of that.
std::string cut_image()
{
    image img = make_image({2048, 64});
    add_file(img, 300, ROOT, "whole", 0644, "whole file\n");
    add_file_header(img, 301, ROOT, "cut", 0644, 5000);
    add_data(img, 301, 1, std::string(2048, 'c'));
    return img.bytes;
}

// A running file system's dump, its tags ECC mending every page, so that
// nothing of it is told as damage.
std::string model_dump()
{
    dump_model::physical_form form = dump_model::physical_forms()[2];
    form.double_flips = 0;
    return dump_model::make_dump(7, form, nullptr);
}

TEST_F(Program, DigestsAreThoseOfTheFilesExtractionMakes)
{
    const std::string real = read_file(real_image("8k"));
    const digest_case cases[] = {
        {"image-maker image, members and an exclusion",
         real,
         {"--exclude=*-0", "--exclude=suid-a"},
         {"files", "hard", "deep", "trio-b"},
         false,
         0,
         {}},
        {"from a pipe, names stripped", real, {"--strip-components=1"}, {"files"}, true, 0, {}},
        {"device dump", model_dump(), {}, {}, false, 0, {}},
        {"cut short", cut_image(), {}, {}, false, 1, {"./cut: content cut short: 2048 of 5000 bytes"}},
    };
    for (const digest_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        const std::string image = c.piped ? "-" : box.image;
        auto run_with = [&](std::vector<std::string> args) {
            args.insert(args.end(), c.options.begin(), c.options.end());
            args.push_back(image);
            args.insert(args.end(), c.members.begin(), c.members.end());
            return c.piped ? run_piped(NANDPEEL, args, box.work, c.bytes, 4096) : run(args);
        };
        empty_work();
        const run_result made = run_with({"-q"});
        EXPECT_EQ(made.status, c.status) << made.err;
        const tree_map t = tree();
        std::map<std::string, std::string> want_md5;
        std::set<ino_t> files;
        for (const auto &[path, n] : t) {
            if (n.type == 'f') {
                want_md5[path] = md5_hex(n.content);
                files.insert(n.ino);
            }
        }
        ASSERT_FALSE(files.empty());
        // The listings make nothing.
        empty_work();

        for (const char *algorithm : {"sha256", "md5"}) {
            SCOPED_TRACE(algorithm);
            const run_result listed = run_with({"-l", "--json", std::string("--hash=") + algorithm});
            EXPECT_EQ(listed.status, c.status);
            EXPECT_EQ(messages(listed.err), c.told);
            std::set<ino_t> hashed;
            for (const std::string &line : lines(listed.out)) {
                const std::string path = member(line, "path");
                const std::string digest = member(line, algorithm);
                const bool made_file = line.find("\"type\":\"file\"") != std::string::npos &&
                                       line.find("\"extracted\":true") != std::string::npos;
                EXPECT_EQ(made_file, !digest.empty()) << line;
                if (digest.empty())
                    continue;
                ASSERT_EQ(t.count(path), 1U) << path;
                const std::string &content = t.at(path).content;
                EXPECT_EQ(digest, algorithm[0] == 'm' ? md5_hex(content) : sha256_hex(content)) << path;
                hashed.insert(t.at(path).ino);
            }
            // A hard link's object carries none: its target's does.
            EXPECT_EQ(hashed, files);
        }

        // Every name of a regular file, hard links included, has the MD5 of
        // what extraction leaves at it.
        const run_result body = run_with({"--bodyfile", "--hash=md5"});
        EXPECT_EQ(body.status, c.status);
        EXPECT_EQ(messages(body.err), c.told);
        std::map<std::string, std::string> got_md5;
        for (const std::string &line : lines(body.out)) {
            const std::vector<std::string> f = fields(line);
            ASSERT_EQ(f.size(), 11U) << line;
            if (f[3][0] == '-')
                got_md5[f[1]] = f[0];
            else
                EXPECT_EQ(f[0], "0") << line;
        }
        EXPECT_EQ(got_md5, want_md5);
        EXPECT_TRUE(tree().empty());
    }
}

// A dump of a few pages can give a file holes of any size: those past what
// a run digests leave that file without a digest, told, rather than the
// run reading through a tebibyte of zeros; a small hole is digested.
TEST_F(Program, HolesPastWhatARunDigestsLeaveTheFileWithoutOne)
{
    dumptest::dump d = dumptest::make_dump(2048, 64, spare_tags_at(2, false));
    const uint64_t size = uint64_t{1} << 40;
    dumptest::add_data(d, 300, 1, "head");
    dumptest::add_header(d, 300, {.name = "huge", .size = size});
    dumptest::add_data(d, 300, static_cast<uint32_t>(size / 2048), std::string(2048, 'z'));
    dumptest::add_data(d, 301, 1, std::string(2048, 'a'));
    dumptest::add_data(d, 301, 3, "end");
    dumptest::add_header(d, 301, {.name = "holed", .size = 2 * 2048 + 3});
    ASSERT_TRUE(write_file(box.image, dumptest::finished(d)));
    const std::string holed = std::string(2048, 'a') + std::string(2048, '\0') + "end";

    const run_result listed = run({"-l", "--json", "--hash=sha256", box.image});
    EXPECT_EQ(listed.status, 1);
    EXPECT_EQ(messages(listed.err), std::vector<std::string>{"./huge: no sha256 digest: its holes pass the 4 "
                                                             "GiB of zeros a run digests"});
    const std::vector<std::string> objects = lines(listed.out);
    ASSERT_EQ(objects.size(), 2U) << listed.out;
    EXPECT_TRUE(objects[0].ends_with(",\"sha256\":null}")) << objects[0];
    EXPECT_EQ(member(objects[1], "sha256"), sha256_hex(holed));

    const run_result body = run({"--bodyfile", "--hash=md5", box.image});
    EXPECT_EQ(body.status, 1);
    EXPECT_EQ(
        messages(body.err),
        std::vector<std::string>{"./huge: no md5 digest: its holes pass the 4 GiB of zeros a run digests"});
    EXPECT_EQ(fields(lines(body.out).at(0))[0], "0");
    EXPECT_EQ(fields(lines(body.out).at(1))[0], md5_hex(holed));
}

constexpr uint32_t T_A = 1000000001, T_M = 1000000002, T_C = 1000000003;

header with_figures(uint32_t type, const char *name, uint32_t mode, uint32_t owner, uint32_t group)
{
    return {.type = type,
            .parent_id = ROOT,
            .name = name,
            .mode = mode,
            .uid = owner,
            .gid = group,
            .atime = T_A,
            .mtime = T_M,
            .ctime = T_C};
}

// One line for each object -l lists, every kind of them, whoever runs it:
// the body file describes the image, so a device node or a socket is
// listed though extraction by this user would pass it over (told).
TEST_F(Program, BodyFileFieldsForEveryKindOfObject)
{
    image img = make_image({2048, 64});
    header dir = with_figures(TYPE_DIRECTORY, "d", 040750, 1001, 101);
    add_header(img, 300, dir);
    header file = with_figures(TYPE_FILE, "f|g", 0104755, 1000, 100);
    file.parent_id = 300;
    file.file_size = 3;
    add_header(img, 301, file);
    add_data(img, 301, 1, "abc");
    header link = with_figures(TYPE_SYMLINK, "l", 0120777, 0, 0);
    link.alias = "d/f|g";
    add_header(img, 302, link);
    add_hardlink(img, 303, ROOT, "h", 301);
    add_header(img, 304, with_figures(TYPE_SPECIAL, "p", 010640, 0, 0));
    header tty = with_figures(TYPE_SPECIAL, "tty", 020620, 0, 5);
    tty.rdev = 0x401;
    add_header(img, 305, tty);
    add_header(img, 306, with_figures(TYPE_SPECIAL, "sd", 060660, 0, 6));
    add_header(img, 307, with_figures(TYPE_SPECIAL, "s", 0140777, 0, 0));
    // Owners and times all ones: unset.
    add_file(img, 308, ROOT, "unset", 0600, "");
    add_file(img, 309, ROOT, "line\nfeed", 0644, "");
    // Past 2038: only the 64-bit form holds it.
    header wide = with_figures(TYPE_FILE, "wide", 0644, 0, 0);
    wide.file_size = 0;
    wide.mtime_wide = 0x200000000ULL;
    add_header(img, 310, wide);
    add_hardlink(img, 311, ROOT, "nowhere", 999);
    add_header(img, 312, with_figures(7, "strange", 0644, 0, 0));
    ASSERT_TRUE(write_file(box.image, img.bytes));

    const std::string times = "|1000000001|1000000002|1000000003|0";
    const std::string abc = "900150983cd24fb0d6963f7d28e17f72";
    const std::string empty = "d41d8cd98f00b204e9800998ecf8427e";
    const std::vector<std::string> want = {
        "0|./d|300|drwxr-x---|1001|101|0" + times,
        abc + "|./d/f\\174g|301|-rwsr-xr-x|1000|100|3" + times,
        "0|./l -> d/f\\174g|302|lrwxrwxrwx|0|0|0" + times,
        abc + "|./h|301|-rwsr-xr-x|1000|100|3" + times,
        "0|./p|304|prw-r-----|0|0|0" + times,
        "0|./tty|305|crw--w----|0|5|0" + times,
        "0|./sd|306|brw-rw----|0|6|0" + times,
        "0|./s|307|srwxrwxrwx|0|0|0" + times,
        empty + "|./unset|308|-rw-------|0|0|0|0|0|0|0",
        empty + "|./line\\nfeed|309|-rw-r--r--|0|0|0|0|0|0|0",
        empty + "|./wide|310|-rw-r--r--|0|0|0|1000000001|8589934592|1000000003|0",
        "0|./nowhere|999|??????????|0|0|0|0|0|0|0",
        "0|./strange|312|?rw-r--r--|0|0|0" + times,
    };
    const run_result r = run({"--bodyfile", "--hash=md5", box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), want);
    const std::vector<std::string> told = messages(r.err);
    for (const char *line : {"./s: not extracted: sockets are not extracted",
                             "./nowhere: not extracted: hard link target id 999 has no path"})
        EXPECT_NE(std::find(told.begin(), told.end(), line), told.end()) << line << "\n" << r.err;

    // Without --hash the field holds 0 for every object.
    const run_result plain = run({"--bodyfile", box.image});
    EXPECT_EQ(plain.status, 0);
    std::vector<std::string> unhashed = want;
    for (std::string &line : unhashed)
        line.replace(0, line.find('|'), "0");
    EXPECT_EQ(lines(plain.out), unhashed);
    EXPECT_TRUE(tree().empty());
}

TEST_F(Program, HashAndBodyFileUsageErrors)
{
    image img = make_image({2048, 64});
    add_file(img, 300, ROOT, "f", 0644, "x");
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--hash=md5"}, "--hash needs --list --json or --bodyfile"},
        {{"-l", "--hash=md5"}, "--hash with --list needs --json"},
        {{"--info", "--hash=sha256"}, "--hash cannot be used with --info"},
        {{"--tar", "--hash=sha256"}, "--hash cannot be used with --tar"},
        {{"--cat=f", "--hash=md5"}, "--hash cannot be used with --cat"},
        {{"-l", "--json", "--hash=sha1"}, "invalid --hash 'sha1': expected sha256 or md5"},
        {{"--bodyfile", "--hash=SHA256"}, "invalid --hash 'SHA256': expected sha256 or md5"},
        {{"--bodyfile", "--hash=sha256"}, "--bodyfile's digest is its MD5 field: give --hash=md5"},
        {{"--bodyfile", "--json"}, "--json cannot be used with --bodyfile"},
        {{"--bodyfile", "-v"}, "--verbose cannot be used with --bodyfile"},
        {{"--bodyfile", "--recover=found"}, "--recover cannot be used with --bodyfile"},
        {{"--bodyfile", "-l"}, "--bodyfile and --list cannot be used together"},
    };
    for (const auto &[args, problem] : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> with_image = args;
        with_image.push_back(box.image);
        const run_result r = run(with_image);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{problem, "Try 'nandpeel --help' for more information."}));
    }
    EXPECT_TRUE(tree().empty());
}

} // namespace
} // namespace e2e
