// What every mode makes of a header's owner, group and times where the
// image leaves them unset (all ones): -lv shows '?', --json null, extraction
// leaves them as its user and its time make them, and --tar stores what
// root's extraction makes. And of a damaged list of extended attributes:
// extraction with --xattrs, on one thread and on several, and --tar take
// what stands before the damage, tell the object and end with status 1.
#include "program.h"

#include <archive.h>
#include <archive_entry.h>
#include <ctime>
#include <optional>
#include <sys/xattr.h>
#include <unistd.h>

using namespace testimg;

namespace e2e
{
namespace
{

constexpr uint32_t T2001 = 1000000000; // 2001-09-09 01:46:40 UTC

struct archived_entry {
    int64_t uid = -1, gid = -1, mtime = -1;
    bool atime_set = false;
    std::map<std::string, std::string> xattrs;
};

// The archive's entries by path, as libarchive reads them back.
std::map<std::string, archived_entry> read_archive(const std::string &file)
{
    std::map<std::string, archived_entry> all;
    struct archive *reader = archive_read_new();
    archive_read_support_format_all(reader);
    EXPECT_EQ(archive_read_open_filename(reader, file.c_str(), 10240), ARCHIVE_OK);
    archive_entry *e = nullptr;
    while (archive_read_next_header(reader, &e) == ARCHIVE_OK) {
        archived_entry a{archive_entry_uid(e), archive_entry_gid(e), archive_entry_mtime(e),
                         archive_entry_atime_is_set(e) != 0};
        archive_entry_xattr_reset(e);
        const char *name = nullptr;
        const void *value = nullptr;
        size_t size = 0;
        while (archive_entry_xattr_next(e, &name, &value, &size) == ARCHIVE_OK)
            a.xattrs[name] = std::string(static_cast<const char *>(value), size);
        all[archive_entry_pathname(e)] = a;
    }
    archive_read_free(reader);
    return all;
}

// The text of a member of the JSON object on the line that lists path.
std::string json_member(const std::string &out, const std::string &path, const std::string &key)
{
    for (const std::string &line : lines(out)) {
        if (!line.starts_with("{\"path\":\"" + path + "\""))
            continue;
        const size_t at = line.find("\"" + key + "\":");
        if (at == std::string::npos)
            return "(none)";
        const size_t start = at + key.size() + 3;
        return line.substr(start, line.find_first_of(",}", start) - start);
    }
    return "(no line)";
}

struct unset_case {
    const char *name;
    std::optional<uint32_t> uid, gid, mtime; // what the header sets
    const char *owners;                      // as -lv shows them
};

TEST_F(Program, OwnersAndTimesLeftUnsetAreTheSameInEveryMode)
{
    image img = make_image({2048, 64});
    // Every field of a header that the builder is not given is all ones.
    add_header(img, 257, {.type = TYPE_FILE, .name = "unset", .mode = 0100644, .file_size = 0});
    add_header(
        img, 258,
        {.type = TYPE_FILE, .name = "halfset", .mode = 0100644, .file_size = 0, .uid = 5, .mtime = T2001});
    add_header(img, 259, {.name = "dir", .mode = 040755});
    add_header(img, 260, {.type = TYPE_SYMLINK, .name = "link", .mode = 0120777, .alias = "unset"});
    add_header(img, 261, {.type = TYPE_SPECIAL, .name = "fifo", .mode = 010644});
    add_hardlink(img, 262, ROOT, "hard", 257);
    pad_to_block(img);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const unset_case cases[] = {
        {"unset", {}, {}, {}, "?/?"},
        {"halfset", 5, {}, T2001, "5/?"},
        {"dir", {}, {}, {}, "?/?"},
        {"link", {}, {}, {}, "?/?"},
        {"fifo", {}, {}, {}, "?/?"},
        // A hard link has its target's figures.
        {"hard", {}, {}, {}, "?/?"},
    };

    const time_t before = time(nullptr);
    const run_result long_list = run({"-lv", box.image});
    const run_result json = run({"-l", "--json", box.image});
    const std::string archive = box.root + "/tree.tar";
    const run_result tar = run({"--tar=" + archive, box.image});
    const run_result extracted = run({box.image});
    const time_t after = time(nullptr);
    for (const run_result *r : {&long_list, &json, &tar, &extracted}) {
        EXPECT_EQ(r->status, 0) << r->err;
    }
    const std::map<std::string, archived_entry> entries = read_archive(archive);
    const tree_map made = tree();
    // Owners are given as root; another user's run leaves its own.
    const bool owners = geteuid() == 0;
    for (const unset_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = std::string("./") + c.name;
        std::string line;
        for (const std::string &l : lines(long_list.out))
            if (l.ends_with(" " + path) || l.find(" " + path + " ") != std::string::npos)
                line = l;
        EXPECT_NE(line.find(std::string(" ") + c.owners + " "), std::string::npos) << line;
        // A time the header does not hold is shown as question marks alone.
        EXPECT_EQ(line.find(" " + std::string(4, '?') + "-") != std::string::npos, !c.mtime.has_value())
            << line;

        auto number = [](const std::optional<uint32_t> &v) { return v ? std::to_string(*v) : "null"; };
        EXPECT_EQ(json_member(json.out, path, "uid"), number(c.uid));
        EXPECT_EQ(json_member(json.out, path, "gid"), number(c.gid));
        EXPECT_EQ(json_member(json.out, path, "mtime"), number(c.mtime));

        // As root's extraction makes them: root's own, at the run's time.
        const auto entry = entries.find(c.name + std::string(c.name == std::string("dir") ? "/" : ""));
        ASSERT_NE(entry, entries.end());
        EXPECT_EQ(entry->second.uid, c.uid.value_or(0));
        EXPECT_EQ(entry->second.gid, c.gid.value_or(0));
        if (c.mtime) {
            EXPECT_EQ(entry->second.mtime, *c.mtime);
        } else {
            EXPECT_GE(entry->second.mtime, before);
            EXPECT_LE(entry->second.mtime, after);
        }
        EXPECT_FALSE(entry->second.atime_set);

        const node &n = made.at(path);
        EXPECT_EQ(n.uid, owners && c.uid ? *c.uid : geteuid());
        EXPECT_EQ(n.gid, owners && c.gid ? *c.gid : getegid());
        if (c.mtime) {
            EXPECT_EQ(n.mtime, *c.mtime);
        } else {
            EXPECT_GE(n.mtime, before);
            EXPECT_LE(n.mtime, after);
        }
    }
}

// The attribute records after a header, with the size of the record at
// index damaged_at (counted from 0) replaced by size.
std::string record_with_xattrs(const header &h, size_t damaged_at, uint32_t size)
{
    image scratch = make_image({2048, 64});
    add_header(scratch, 300, h);
    std::string area = scratch.bytes.substr(0, 2048);
    size_t at = 512;
    for (size_t i = 0; i < damaged_at; i++)
        at += 4 + h.xattrs[i].first.size() + 1 + h.xattrs[i].second.size();
    for (int i = 0; i < 4; i++)
        area[at + static_cast<size_t>(i)] = static_cast<char>(size >> (8 * i));
    return area;
}

std::string xattr_of(const std::string &path, const char *name)
{
    char value[4096];
    const ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? "(none)" : std::string(value, static_cast<size_t>(n));
}

TEST_F(Program, DamagedAttributesAreToldAndWhatStandsBeforeThemTaken)
{
    image img = make_image({2048, 64});
    header file{.type = TYPE_FILE, .name = "past-the-record", .mode = 0100644, .file_size = 0};
    file.xattrs = {{"user.a", "1"}, {"user.b", "2"}};
    // The second record's size runs past the header's record.
    add_record(img, record_with_xattrs(file, 1, 0x7fffff00), 257, 0, 0xFFFF);
    header empty = file;
    empty.name = "empty-name";
    empty.xattrs = {{"user.a", "1"}, {"", "v"}, {"user.c", "3"}};
    add_header(img, 258, empty);
    header dir{.name = "dir", .mode = 040755};
    dir.xattrs = {{"", "v"}, {"user.d", "4"}};
    add_header(img, 259, dir);
    header tail = file;
    tail.name = "short-size";
    tail.xattrs = {{"user.a", "1"}, {"user.b", "2"}};
    // A size too small for its own four bytes.
    add_record(img, record_with_xattrs(tail, 1, 3), 260, 0, 0xFFFF);
    // A list that ends two bytes short of the record's end, followed by
    // padding, and by bytes that are none.
    header padded = file;
    padded.name = "padded";
    padded.xattrs = {{"user.a", std::string(2048 - 512 - 2 - 11, 'v')}};
    add_header(img, 261, padded);
    header unpadded = padded;
    unpadded.name = "unpadded";
    std::string area = record_with_xattrs(unpadded, 0, 2048 - 512 - 2);
    area[2046] = '\x12';
    add_record(img, area, 262, 0, 0xFFFF);
    header whole = file;
    whole.name = "whole";
    add_header(img, 263, whole);
    pad_to_block(img);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    const std::vector<std::string> told = {
        "./past-the-record: extended attributes damaged after 1 attribute",
        "./empty-name: extended attributes damaged after 1 attribute",
        "./dir: extended attributes damaged after 0 attributes",
        "./short-size: extended attributes damaged after 1 attribute",
        "./unpadded: extended attributes damaged after 1 attribute",
    };
    struct mode_case {
        const char *name;
        std::vector<std::string> args;
        const char *summary;
    };
    const std::string archive = box.root + "/tree.tar";
    const mode_case modes[] = {
        {"extraction", {"--xattrs", "-j", "1"}, "7 objects made"},
        {"extraction on threads", {"--xattrs", "-j", "4"}, "7 objects made"},
        {"archive", {"--tar=" + archive}, "7 objects archived"},
    };
    for (const mode_case &m : modes) {
        SCOPED_TRACE(m.name);
        empty_work();
        std::vector<std::string> args = m.args;
        args.push_back(box.image);
        const run_result r = run(args);
        EXPECT_EQ(r.status, 1);
        std::vector<std::string> want = told;
        want.push_back(std::string(m.summary) +
                       ", 0 passed over, 5 objects with damaged extended attributes");
        EXPECT_EQ(messages(r.err), want);
        // What stands before the damage, and nothing after it.
        std::map<std::string, std::map<std::string, std::string>> got;
        if (m.args[0] == "--xattrs") {
            for (const char *name :
                 {"past-the-record", "empty-name", "dir", "short-size", "padded", "unpadded", "whole"})
                for (const char *key : {"user.a", "user.b", "user.c", "user.d"})
                    if (const std::string v = xattr_of(box.work + "/" + name, key); v != "(none)")
                        got[name][key] = v;
        } else {
            for (const auto &[path, entry] : read_archive(archive))
                if (!entry.xattrs.empty())
                    got[path.ends_with('/') ? path.substr(0, path.size() - 1) : path] = entry.xattrs;
        }
        const std::map<std::string, std::map<std::string, std::string>> want_xattrs = {
            {"past-the-record", {{"user.a", "1"}}},
            {"empty-name", {{"user.a", "1"}}},
            {"short-size", {{"user.a", "1"}}},
            {"padded", {{"user.a", std::string(2048 - 512 - 2 - 11, 'v')}}},
            {"unpadded", {{"user.a", std::string(2048 - 512 - 2 - 11, 'v')}}},
            {"whole", {{"user.a", "1"}, {"user.b", "2"}}},
        };
        EXPECT_EQ(got, want_xattrs);
    }
}

} // namespace
} // namespace e2e
