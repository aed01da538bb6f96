// What extraction gives each object beyond its content: times, owners,
// FIFOs and device nodes, extended attributes; as root and as nobody.
#include "program.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <time.h>
#include <unistd.h>

namespace e2e
{
namespace
{

using namespace testimg;

constexpr uint32_t T_DIR = 1500000000, T_FILE = 1600000000, T_LINK = 1700000000;

class Metadata : public Program
{
  protected:
    // A destination that nobody may write to, for runs as nobody.
    std::string nobody_dest() const
    {
        const std::string dest = box.work + "/dest";
        EXPECT_EQ(chmod(box.root.c_str(), 0755), 0);
        EXPECT_EQ(mkdir(dest.c_str(), 0755), 0);
        EXPECT_EQ(chown(dest.c_str(), 65534, 65534), 0);
        return dest;
    }
    // Why the test cannot run, or "": it needs root, to make owners and
    // device nodes, and nobody to run the program.
    std::string cannot_run() const
    {
        if (geteuid() != 0)
            return "needs root, to make owners and device nodes and to run as nobody";
        return nobody_cannot_run();
    }
};

header file_header(const char *name, uint32_t parent, uint32_t mode, uint32_t size)
{
    header h;
    h.type = TYPE_FILE;
    h.parent_id = parent;
    h.name = name;
    h.mode = mode;
    h.file_size = size;
    return h;
}

std::string lgetxattr_value(const std::string &path, const char *name)
{
    char value[256];
    ssize_t n = lgetxattr(path.c_str(), name, value, sizeof value);
    return n < 0 ? std::string("(none)") : std::string(value, static_cast<size_t>(n));
}

// A directory whose contents come later, a file in it, a link, a file
// whose 64-bit time the image fills, and a directory whose header holds a
// time but no mode: each keeps its header's time unless -m, a directory's
// set once its contents are made.
TEST_F(Metadata, TimesRestoredUnlessTouched)
{
    image img = make_image({2048, 64});
    header dir;
    dir.name = "d";
    dir.mode = 040755;
    dir.atime = dir.mtime = T_DIR;
    add_header(img, 300, dir);
    header file = file_header("f", 300, 0644, 3);
    file.atime = T_LINK;
    file.mtime = T_FILE;
    add_header(img, 301, file);
    add_data(img, 301, 1, "abc");
    header link;
    link.type = TYPE_SYMLINK;
    link.parent_id = 300;
    link.name = "l";
    link.alias = "f";
    link.mtime = T_LINK;
    add_header(img, 302, link);
    // Past 2038: only the 64-bit form holds it.
    header wide = file_header("wide", ROOT, 0644, 0);
    wide.mtime = 5;
    wide.mtime_wide = 0x200000000ULL;
    add_header(img, 303, wide);
    header no_mode;
    no_mode.name = "e";
    no_mode.mtime = T_DIR;
    add_header(img, 304, no_mode);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    run_result r = run({box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    tree_map t = tree();
    EXPECT_EQ(t["./d"].mtime, T_DIR);
    EXPECT_EQ(t["./d/f"].mtime, T_FILE);
    EXPECT_EQ(t["./d/f"].atime, T_LINK);
    EXPECT_EQ(t["./d/l"].mtime, T_LINK);
    EXPECT_EQ(t["./wide"].mtime, 0x200000000LL);
    EXPECT_EQ(t["./e"].mtime, T_DIR);

    empty_work();
    const time_t before = time(nullptr);
    r = run({"-m", box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const auto &[path, n] : tree())
        EXPECT_GE(n.mtime, before) << path;
}

// As root the header's owner, before the bits, so that set-user-ID stays;
// --no-same-owner leaves the extracting user's. As nobody nothing is tried
// unless --same-owner, which tells what it could not do.
TEST_F(Metadata, OwnersAsTarGivesThem)
{
    if (const std::string why = cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    image img = make_image({2048, 64});
    header file = file_header("suid", ROOT, 04755, 1);
    file.uid = 1000;
    file.gid = 100;
    add_header(img, 300, file);
    add_data(img, 300, 1, "x");
    header dir;
    dir.name = "d";
    dir.mode = 040750;
    dir.uid = 1001;
    dir.gid = 101;
    add_header(img, 301, dir);
    header link;
    link.type = TYPE_SYMLINK;
    link.name = "l";
    link.alias = "suid";
    link.uid = 1002;
    link.gid = 102;
    add_header(img, 302, link);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    struct owner_case {
        std::vector<std::string> options;
        bool as_nobody;
        uid_t uid; // of ./suid; the others follow the same rule
        std::vector<std::string> messages;
    };
    const owner_case cases[] = {
        {{}, false, 1000, {"3 objects made, 0 passed over"}},
        {{"--no-same-owner"}, false, 0, {"3 objects made, 0 passed over"}},
        {{}, true, 65534, {"3 objects made, 0 passed over"}},
        {{"--same-owner"},
         true,
         65534,
         {"./suid: owner not restored: Operation not permitted",
          "./d: owner not restored: Operation not permitted",
          "./l: owner not restored: Operation not permitted",
          "3 objects made, 0 passed over, 3 objects not fully restored"}},
    };
    for (const owner_case &c : cases) {
        SCOPED_TRACE(c.options.empty() ? "default" : c.options[0]);
        SCOPED_TRACE(c.as_nobody ? "as nobody" : "as root");
        empty_work();
        const std::string dest = c.as_nobody ? nobody_dest() : box.work;
        std::vector<std::string> args = c.options;
        args.insert(args.end(), {"-d", dest, box.image});
        run_result r = run(args, {.unprivileged = c.as_nobody});
        EXPECT_EQ(r.status, c.messages.size() == 1 ? 0 : 1);
        EXPECT_EQ(messages(r.err), c.messages);
        tree_map t = read_tree(dest);
        EXPECT_EQ(t["./suid"].uid, c.uid);
        EXPECT_EQ(t["./suid"].perm, 04755);
        const bool given = c.uid == 1000;
        EXPECT_EQ(t["./d"].uid, given ? 1001 : c.uid);
        EXPECT_EQ(t["./d"].gid, given ? 101U : t["./suid"].gid);
        EXPECT_EQ(t["./l"].uid, given ? 1002 : c.uid);
    }
}

// A header may leave its owner or its group unused (all ones): the other is
// still given, and where both are unused each object keeps the extracting
// user's, set-id bits included; on -j 1 and on the threads, directories
// enough for a depth made on the threads.
TEST_F(Metadata, OwnerOrGroupAloneGiven)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make owners";
    struct owner_pair {
        uint32_t uid;
        uint32_t gid;
    };
    const owner_pair pairs[] = {{UNUSED, 100}, {1000, UNUSED}, {UNUSED, UNUSED}, {0, 100}};
    constexpr int DIRECTORIES_EACH = 9;
    image img = make_image({2048, 64});
    uint32_t id = 300;
    for (size_t i = 0; i < std::size(pairs); i++) {
        const std::string n = std::to_string(i);
        header file = file_header(("f" + n).c_str(), ROOT, 06755, 1);
        header link;
        link.type = TYPE_SYMLINK;
        link.name = "l" + n;
        link.alias = "f" + n;
        header fifo;
        fifo.type = TYPE_SPECIAL;
        fifo.name = "p" + n;
        fifo.mode = 012755;
        std::vector<header> objects = {file, link, fifo};
        for (int d = 0; d < DIRECTORIES_EACH; d++) {
            header dir;
            dir.name = "d" + n + "-" + std::to_string(d);
            dir.mode = 042755;
            objects.push_back(dir);
        }
        for (header &h : objects) {
            h.uid = pairs[i].uid;
            h.gid = pairs[i].gid;
            add_header(img, id, h);
            if (h.type == TYPE_FILE)
                add_data(img, id, 1, "x");
            id++;
        }
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    for (const char *jobs : {"-j1", "-j16"}) {
        SCOPED_TRACE(jobs);
        empty_work();
        const run_result r = run({jobs, box.image});
        EXPECT_EQ(r.status, 0) << r.err;
        tree_map t = tree();
        for (size_t i = 0; i < std::size(pairs); i++) {
            const std::string n = std::to_string(i);
            const uid_t uid = pairs[i].uid == UNUSED ? 0 : pairs[i].uid;
            const gid_t gid = pairs[i].gid == UNUSED ? 0 : pairs[i].gid;
            for (const std::string &name : {"f" + n, "l" + n, "p" + n, "d" + n + "-0", "d" + n + "-8"}) {
                SCOPED_TRACE(name);
                EXPECT_EQ(t["./" + name].uid, uid);
                EXPECT_EQ(t["./" + name].gid, gid);
            }
            EXPECT_EQ(t["./f" + n].perm, 06755U);
            EXPECT_EQ(t["./p" + n].perm, 02755U);
            EXPECT_EQ(t["./d" + n + "-0"].perm, 02755U);
        }
    }
}

// Special objects by their mode's type: FIFOs for everyone, devices with
// their numbers as root, sockets never; -lv shows each.
TEST_F(Metadata, FifosDevicesAndSockets)
{
    if (const std::string why = cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    image img = make_image({2048, 64});
    auto special = [&](uint32_t id, const char *name, uint32_t mode, uint32_t rdev) {
        header h;
        h.type = TYPE_SPECIAL;
        h.name = name;
        h.mode = mode;
        h.rdev = rdev;
        h.uid = 0;
        h.gid = 0;
        h.mtime = T_FILE;
        add_header(img, id, h);
    };
    special(300, "fifo", 010640, UNUSED);
    // Major 4, minor 1; major 8, minor 300 (its high bits from bit 20).
    special(301, "tty1", 020620, 0x401);
    special(302, "sdx", 060660, (300 & 0xff) | (8 << 8) | ((300 & ~0xffU) << 12));
    special(303, "sock", 0140777, UNUSED);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    run_result listed = run({"-lv", box.image});
    EXPECT_EQ(lines(listed.out), (std::vector<std::string>{
                                     "prw-r----- 0/0               0 2020-09-13 12:26 ./fifo",
                                     "crw--w---- 0/0             4,1 2020-09-13 12:26 ./tty1",
                                     "brw-rw---- 0/0           8,300 2020-09-13 12:26 ./sdx",
                                     "srwxrwxrwx 0/0               0 2020-09-13 12:26 ./sock\tnot extracted: "
                                     "sockets are not extracted"}));

    run_result r = run({box.image});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{"./sock: not extracted: sockets are not extracted",
                                                         "3 objects made, 1 passed over"}));
    tree_map t = tree();
    EXPECT_EQ(t["./fifo"].file_type, static_cast<mode_t>(S_IFIFO));
    EXPECT_EQ(t["./fifo"].perm, 0640);
    EXPECT_EQ(t["./tty1"].file_type, static_cast<mode_t>(S_IFCHR));
    EXPECT_EQ(t["./tty1"].rdev, makedev(4, 1));
    EXPECT_EQ(t["./sdx"].file_type, static_cast<mode_t>(S_IFBLK));
    EXPECT_EQ(t["./sdx"].rdev, makedev(8, 300));
    EXPECT_EQ(t.count("./sock"), 0U);

    const std::string dest = nobody_dest();
    r = run({"-d", dest, box.image}, {.unprivileged = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err),
              (std::vector<std::string>{"./tty1: not extracted: device nodes need root; --tar keeps them",
                                        "./sdx: not extracted: device nodes need root; --tar keeps them",
                                        "./sock: not extracted: sockets are not extracted",
                                        "1 object made, 3 passed over"}));
    EXPECT_EQ(read_tree(dest)["./fifo"].file_type, static_cast<mode_t>(S_IFIFO));
    // The listing as nobody tells what extraction as nobody does.
    run_result listed_as_nobody = run({"-l", box.image}, {.unprivileged = true});
    const std::vector<std::string> listed_lines = lines(listed_as_nobody.out);
    ASSERT_EQ(listed_lines.size(), 4U) << listed_as_nobody.err;
    EXPECT_EQ(listed_lines[1], "./tty1\tnot extracted: device nodes need root; --tar keeps them");

    // What this run made as a FIFO and the image then writes as a file is
    // replaced, never opened.
    image again = img;
    add_file(again, 304, ROOT, "fifo", 0644, "now a file");
    empty_work();
    r = extract(again);
    EXPECT_EQ(tree()["./fifo"].content, "now a file");
}

// As root, the set-user-ID and set-group-ID bits of FIFOs and device nodes
// stay through the change of owner, which clears them, as a regular file's
// do: on -j 1 and on the threads, and where the kernel refuses to take a
// descriptor as the object (given through /proc instead).
TEST_F(Metadata, SetIdBitsOfSpecialFilesStay)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root, to make owners and device nodes";
    struct special_case {
        const char *name;
        uint32_t mode;
    };
    const special_case specials[] = {
        {"fifo-suid", 014755}, {"fifo-sgid", 012755}, {"fifo-both", 016750},  {"fifo-sgid-noexec", 012640},
        {"char-suid", 024640}, {"char-both", 026755}, {"block-suid", 064640}, {"block-sgid", 062750},
    };
    image img = make_image({2048, 64});
    uint32_t id = 300;
    for (const special_case &c : specials) {
        header h;
        h.type = TYPE_SPECIAL;
        h.name = c.name;
        h.mode = c.mode;
        h.rdev = 0x401;
        h.uid = 1000;
        h.gid = 100;
        h.mtime = T_FILE;
        add_header(img, id++, h);
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    std::vector<run_options> ways = {{}};
#if !defined(NANDPEEL_SANITIZED)
    ways.push_back({.preload = NANDPEEL_SWAP_MADE, .env = {{"NANDPEEL_REFUSE_EMPTY_PATH", "1"}}});
#endif
    for (const run_options &way : ways) {
        for (const char *jobs : {"-j1", "-j16"}) {
            SCOPED_TRACE(way.preload.empty() ? "descriptors taken as objects" : "through /proc");
            SCOPED_TRACE(jobs);
            empty_work();
            const run_result r = run({jobs, box.image}, way);
            EXPECT_EQ(r.status, 0) << r.err;
            tree_map t = tree();
            for (const special_case &c : specials) {
                const node &n = t["./" + std::string(c.name)];
                EXPECT_EQ(n.perm, c.mode & 07777 & ~022U) << c.name;
                EXPECT_EQ(n.uid, 1000U) << c.name;
                EXPECT_EQ(n.gid, 100U) << c.name;
                EXPECT_EQ(n.mtime, T_FILE) << c.name;
            }
        }
    }
}

// With --xattrs, user. attributes for everyone and the others as root;
// without, none. A valid file capability survives the change of owner.
TEST_F(Metadata, ExtendedAttributes)
{
    if (const std::string why = cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    image img = make_image({2048, 64});
    // Version 2, effective, CAP_NET_RAW permitted.
    const std::string capability(
        "\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);
    header ping = file_header("ping", ROOT, 0755, 1);
    ping.uid = 0;
    ping.gid = 0;
    ping.xattrs = {{"user.comment", "a ping"}, {"security.capability", capability}};
    add_header(img, 300, ping);
    add_data(img, 300, 1, "p");
    header dir;
    dir.name = "d";
    dir.mode = 040755;
    dir.xattrs = {{"user.dir", "yes"}};
    add_header(img, 301, dir);
    header link;
    link.type = TYPE_SYMLINK;
    link.name = "l";
    link.alias = "ping";
    link.xattrs = {{"trusted.link", "t"}};
    add_header(img, 302, link);
    ASSERT_TRUE(write_file(box.image, img.bytes));

    run_result plain = run({box.image});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(lgetxattr_value(box.work + "/ping", "user.comment"), "(none)");

    empty_work();
    run_result r = run({"--xattrs", box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lgetxattr_value(box.work + "/ping", "user.comment"), "a ping");
    EXPECT_EQ(lgetxattr_value(box.work + "/ping", "security.capability"), capability);
    EXPECT_EQ(lgetxattr_value(box.work + "/d", "user.dir"), "yes");
    EXPECT_EQ(lgetxattr_value(box.work + "/l", "trusted.link"), "t");

    const std::string dest = nobody_dest();
    r = run({"--xattrs", "-d", dest, box.image}, {.unprivileged = true});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err),
              std::vector<std::string>{"3 objects made, 0 passed over, 2 extended attributes "
                                       "left: they need root"});
    EXPECT_EQ(lgetxattr_value(dest + "/ping", "user.comment"), "a ping");
    EXPECT_EQ(lgetxattr_value(dest + "/ping", "security.capability"), "(none)");

    run_result listed = run({"-lv", box.image});
    EXPECT_TRUE(listed.out.starts_with("-rwxr-xr-x@ 0/0 ")) << listed.out;
}

} // namespace
} // namespace e2e
