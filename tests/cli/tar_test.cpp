// --tar as other programs read it back: GNU tar's and bsdtar's listings of
// names, modes with set-id bits, owners, times, hard links, symbolic links,
// FIFOs and device numbers; the tree GNU tar extracts as root against the one
// nandpeel extracts, extended attributes included; every path and file of
// the real image; damage told while the archive stays whole; outputs that
// cannot take an archive; and the same archive whoever writes it.
#include "program.h"

#include <fcntl.h>
#include <pty.h>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

constexpr uint32_t T2001 = 1000000000; // 2001-09-09 01:46:40 UTC
constexpr uint32_t T2009 = 1234567890; // 2009-02-13 23:31:30 UTC
// An access time other than T2001, so a check of it cannot pass on the modification time by
// mistake.
constexpr uint32_t T2004 = 1100000000;

// A Linux capability set (revision 2, effective) granting CAP_NET_RAW, as
// the kernel accepts it.
const std::string
    CAP_NET_RAW("\x01\x00\x00\x02\x00\x20\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 20);

// 114 bytes, more than the 100 of a tar header's name field, and with no slash to split it at, so
// the archive has to carry the name in an extended header.
const std::string LONG_NAME = std::string(110, 'n') + ".txt";

// The rdev field as Linux packs a device number into 32 bits.
uint32_t rdev(uint32_t major, uint32_t minor)
{
    // The low eight bits of the minor stay at the bottom, the major starts at bit 8 and the rest
    // of the minor at bit 20. For 136,300: 300 is 0x12c, so 0x2c, 0x8800 and 0x100000 join to
    // 0x10882c. A major of 4096 or more would run into the upper minor bits.
    return (minor & 0xff) | major << 8 | (minor & ~0xffU) << 12;
}

// The mode carries the file type bits as well as the permissions, as in 0104755 for a set-user-ID
// regular file. The three times start out equal; a caller that wants one told apart changes it
// afterwards.
header object(uint32_t type, uint32_t parent, const std::string &name, uint32_t mode, uint32_t owner = 0,
              uint32_t group = 0)
{
    return {.type = type,
            .parent_id = parent,
            .name = name,
            .mode = mode,
            .uid = owner,
            .gid = group,
            .atime = T2001,
            .mtime = T2001,
            .ctime = T2001};
}

// The header comes by value, so setting its size leaves the caller's copy alone. Chunks count from
// 1 and the last may be short: with 2048-byte chunks, 5000 bytes become 2048, 2048 and 904. Empty
// content adds the header alone.
void add_content(image &img, uint32_t id, header h, const std::string &content)
{
    h.file_size = static_cast<uint32_t>(content.size());
    add_header(img, id, h);
    for (size_t at = 0, chunk = 1; at < content.size(); at += img.geo.chunk, chunk++)
        add_data(img, id, static_cast<uint32_t>(chunk), content.substr(at, img.geo.chunk));
}

// Every kind of object tar stores, with the header's metadata.
image metadata_image()
{
    // The ids run from 257 to 271, fifteen objects, and the listing test expects its rows in this
    // same order. An object added here changes that table, the count of objects archived and the
    // least tree size in the extraction test.
    image img = make_image({2048, 64});
    add_header(img, 257, object(TYPE_DIRECTORY, ROOT, "bin", 040755));
    header su = object(TYPE_FILE, 257, "su", 0104755);
    su.atime = T2004;
    add_content(img, 258, su, "su\n");
    add_hardlink(img, 259, 257, "su-again", 258);
    header sh = object(TYPE_SYMLINK, 257, "sh", 0120777);
    sh.alias = "su";
    add_header(img, 260, sh);
    header ping = object(TYPE_FILE, 257, "ping", 0100755);
    // One attribute is plain text in the user namespace, the other is binary with NUL bytes in the
    // security namespace, so both a cut at the first NUL and a filter on the namespace would show.
    ping.xattrs = {{"user.origin", "image"}, {"security.capability", CAP_NET_RAW}};
    add_content(img, 261, ping, std::string(5000, 'p'));
    add_header(img, 262, object(TYPE_DIRECTORY, ROOT, "home", 040755));
    add_header(img, 263, object(TYPE_DIRECTORY, 262, "user", 042750, 1000, 1000));
    header notes = object(TYPE_FILE, 263, "notes", 0100640, 1000, 1000);
    notes.mtime = T2009;
    add_content(img, 264, notes, "notes\n");
    add_content(img, 265, object(TYPE_FILE, 263, LONG_NAME, 0102755, 1000, 1000), "long\n");
    add_header(img, 266, object(TYPE_DIRECTORY, ROOT, "tmp", 041777));
    add_header(img, 267, object(TYPE_DIRECTORY, ROOT, "dev", 040755));
    header tty = object(TYPE_SPECIAL, 267, "ttyS0", 020620, 0, 5);
    tty.rdev = rdev(4, 64);
    add_header(img, 268, tty);
    header disk = object(TYPE_SPECIAL, 267, "sda1", 060660, 0, 6);
    disk.rdev = rdev(8, 1);
    add_header(img, 269, disk);
    // A minor above 255 is the one case here that uses the upper minor bits; 64 and 1 fit in the
    // low eight.
    header wide = object(TYPE_SPECIAL, 267, "wide", 020600);
    wide.rdev = rdev(136, 300);
    add_header(img, 270, wide);
    add_header(img, 271, object(TYPE_SPECIAL, 267, "initctl", 010600));
    pad_to_block(img);
    return img;
}

// Runs a program found on PATH, in the C locale and UTC.
run_result run_tool(const std::vector<std::string> &args, const std::string &cwd)
{
    // env takes the leading NAME=value words as settings and the first word after them as the
    // program, which it looks up on PATH. The fixed zone and locale keep dates and messages the
    // same on every host.
    std::vector<std::string> all{"LC_ALL=C", "TZ=UTC"};
    all.insert(all.end(), args.begin(), args.end());
    return run_program("/usr/bin/env", all, cwd);
}

// The lines of a listing with each run of blanks made one space.
std::vector<std::string> columns(const std::string &text)
{
    std::vector<std::string> all;
    for (const std::string &line : lines(text)) {
        std::string one;
        for (char c : line) {
            // A blank is kept only after a character that is not one, so leading blanks vanish and
            // padded columns shrink to one space. A name with two blanks in a row would shrink
            // too, so the test image has none.
            if (c != ' ' || (!one.empty() && one.back() != ' '))
                one.push_back(c);
        }
        all.push_back(one);
    }
    return all;
}

// A name as GNU tar prints it in its default quoting, back to its bytes.
std::string unquoted(const std::string &shown)
{
    std::string bytes;
    for (size_t i = 0; i < shown.size(); i++) {
        // A backslash that ends the text has nothing to escape and is kept as it is.
        if (shown[i] != '\\' || i + 1 == shown.size()) {
            bytes.push_back(shown[i]);
            continue;
        }
        const char c = shown[++i];
        if (c >= '0' && c <= '7') {
            // Three octal digits make one byte: \303 is read in base 8 as 195, the byte 0xC3. Two
            // digits are stepped over here and the loop steps over the backslash's successor
            // itself.
            bytes.push_back(static_cast<char>(std::stoi(shown.substr(i, 3), nullptr, 8)));
            i += 2;
        } else {
            // The two strings run in parallel, letter to control character. Any other escaped
            // character stands for itself, so a doubled backslash gives one.
            const std::string from = "abfnrtv", to = "\a\b\f\n\r\t\v";
            const size_t at = from.find(c);
            bytes.push_back(at == std::string::npos ? c : to[at]);
        }
    }
    return bytes;
}

std::string xattr_of(const std::string &path, const char *name)
{
    // "(none)" comes back when the file cannot be opened, is itself a symbolic link, lacks the
    // attribute or holds a value over 256 bytes. An attribute that is present but empty gives an
    // empty string instead.
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char value[256];
    const ssize_t n = fd >= 0 ? fgetxattr(fd, name, value, sizeof value) : -1;
    if (fd >= 0)
        close(fd);
    return n >= 0 ? std::string(value, static_cast<size_t>(n)) : "(none)";
}

// The archive lies in box.root, beside the working directory that tree() reads, so making it does
// not count as an extracted file.
class Tar : public Program
{
  protected:
    std::string archive() const { return box.root + "/archive.tar"; }
    // Writes the image and archives it into archive().
    run_result archived(const image &img) const
    {
        // EXPECT rather than ASSERT, since a fatal assertion needs a function that returns void.
        // Callers check the status themselves.
        EXPECT_TRUE(write_file(box.image, img.bytes));
        return run({"--tar=" + archive(), box.image});
    }
};

TEST_F(Tar, ListingsShowEveryObjectWithTheHeadersMetadata)
{
    run_result r = archived(metadata_image());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"15 objects archived, 0 passed over"});
    // With --tar the objects go into the archive and none is made in the working directory.
    EXPECT_TRUE(tree().empty());

    const std::string when = " 2001-09-09 01:46:40 ";
    const std::string long_path = "home/user/" + LONG_NAME;
    // One row for each object, in the image's order, with blanks already squeezed as columns()
    // does. A hard link shows size 0 and an h before the mode of its file, a directory ends in a
    // slash, and a device has major,minor where the size would be.
    const std::vector<std::string> gnu = {
        "drwxr-xr-x 0/0 0" + when + "bin/",
        "-rwsr-xr-x 0/0 3" + when + "bin/su",
        "hrwsr-xr-x 0/0 0" + when + "bin/su-again link to bin/su",
        "lrwxrwxrwx 0/0 0" + when + "bin/sh -> su",
        "-rwxr-xr-x 0/0 5000" + when + "bin/ping",
        "drwxr-xr-x 0/0 0" + when + "home/",
        "drwxr-s--- 1000/1000 0" + when + "home/user/",
        "-rw-r----- 1000/1000 6 2009-02-13 23:31:30 home/user/notes",
        "-rwxr-sr-x 1000/1000 5" + when + long_path,
        "drwxrwxrwt 0/0 0" + when + "tmp/",
        "drwxr-xr-x 0/0 0" + when + "dev/",
        "crw--w---- 0/5 4,64" + when + "dev/ttyS0",
        "brw-rw---- 0/6 8,1" + when + "dev/sda1",
        "crw------- 0/0 136,300" + when + "dev/wide",
        "prw------- 0/0 0" + when + "dev/initctl",
    };
    // Numeric owners keep the host's user names out of the rows, and the full time adds the
    // seconds that the expected rows include.
    run_result listed = run_tool({"tar", "--numeric-owner", "--full-time", "-tvf", archive()}, box.work);
    EXPECT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.err, "");
    EXPECT_EQ(columns(listed.out), gnu);

    // bsdtar's columns: mode, links, owner, group, size or device, date,
    // name; the date of each is 2001's but for the notes.
    run_result bsd = run_tool({"bsdtar", "--numeric-owner", "-tvf", archive()}, box.work);
    EXPECT_EQ(bsd.status, 0) << bsd.err;
    std::vector<std::string> want_bsd;
    // The bsdtar rows are derived from the GNU ones so the two cannot drift apart. "-rwsr-xr-x 0/0
    // 3 2001-09-09 01:46:40 bin/su" becomes "-rwsr-xr-x 0 0 0 3 Sep 9 2001 bin/su": a link count
    // of 0 goes in, the owner's slash turns into a space, and the time of day is dropped.
    for (const std::string &line : gnu) {
        std::istringstream in(line);
        std::string mode, owners, size, day, time;
        in >> mode >> owners >> size >> day >> time;
        std::string rest;
        // getline keeps the blank before the name, so the rest is joined to the date without
        // another one. It also carries the "link to" and "->" parts whole.
        std::getline(in, rest);
        const std::string date = day == "2009-02-13" ? "Feb 13 2009" : "Sep 9 2001";
        want_bsd.push_back(mode + " 0 " + owners.replace(owners.find('/'), 1, " ") + " " + size + " " + date +
                           rest);
    }
    EXPECT_EQ(columns(bsd.out), want_bsd);

    // The access time as well, which neither listing shows: bsdtar sets it.
    const std::string out = box.root + "/bsd";
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    EXPECT_EQ(run_tool({"bsdtar", "-xf", archive(), "-C", out, "bin/su", "home/user/notes"}, box.work).status,
              0);
    const tree_map got = read_tree(out);
    EXPECT_EQ(got.at("./bin/su").atime, T2004);
    EXPECT_EQ(got.at("./bin/su").mtime, T2001);
    EXPECT_EQ(got.at("./home/user/notes").mtime, T2009);
    remove_tree(out);
}

TEST_F(Tar, TarExtractsTheTreeThatNandpeelExtracts)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "tar makes device nodes and sets owners only as root";
    ASSERT_EQ(archived(metadata_image()).status, 0);
    const std::string by_tar = box.root + "/by-tar";
    ASSERT_EQ(mkdir(by_tar.c_str(), 0755), 0);
    // GNU tar restores only the user namespace unless told otherwise, so without the include
    // pattern security.capability would be missing. The p keeps the modes clear of the umask.
    run_result x = run_tool(
        {"tar", "--xattrs", "--xattrs-include=*", "--numeric-owner", "-xpf", archive(), "-C", by_tar},
        box.work);
    ASSERT_EQ(x.status, 0) << x.err;
    // Nothing masks the bits extraction gives.
    run({box.image}, {.umask = 0});
    const tree_map mine = tree();
    const tree_map theirs = read_tree(by_tar);
    // Eleven is the fifteen objects less the four special files, which extraction may pass over.
    // The bound stops the loop below from passing on a nearly empty tree.
    ASSERT_GE(mine.size(), 11U);
    for (const auto &[path, n] : mine) {
        SCOPED_TRACE(path);
        // Fatal, because at() on the next line would throw for a path that tar did not make.
        ASSERT_EQ(theirs.count(path), 1U);
        const node &t = theirs.at(path);
        EXPECT_EQ(t.type, n.type);
        EXPECT_EQ(t.content, n.content);
        EXPECT_EQ(t.nlink, n.nlink);
        // Directories take their bits from the header only in the archive.
        if (n.type != 'd') {
            EXPECT_EQ(t.perm, n.perm);
        }
    }
    // What extraction passes over or leaves unset, tar makes as the header
    // says.
    for (const auto &[path, n] : theirs) {
        if (mine.count(path) == 0) {
            EXPECT_TRUE(S_ISFIFO(n.file_type) || S_ISCHR(n.file_type) || S_ISBLK(n.file_type)) << path;
        }
    }
    // makedev packs the expected number independently of rdev() above, so an error in the image's
    // packing cannot hide itself.
    EXPECT_EQ(theirs.at("./dev/sda1").rdev, makedev(8, 1));
    EXPECT_EQ(theirs.at("./dev/wide").rdev, makedev(136, 300));
    EXPECT_EQ(theirs.at("./home/user").perm, 02750U);
    EXPECT_EQ(theirs.at("./home/user/notes").uid, 1000U);
    EXPECT_EQ(theirs.at("./home/user/notes").gid, 1000U);
    // Equal inode numbers show a true hard link, where equal content would also fit a copy.
    EXPECT_EQ(theirs.at("./bin/su-again").ino, theirs.at("./bin/su").ino);
    EXPECT_EQ(xattr_of(by_tar + "/bin/ping", "user.origin"), "image");
    EXPECT_EQ(xattr_of(by_tar + "/bin/ping", "security.capability"), CAP_NET_RAW);
    remove_tree(by_tar);
}

TEST_F(Tar, TheRealImageGivesEveryPathAndFile)
{
    const std::vector<tree_line> want = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    ASSERT_GT(want.size(), 100U);
    run_result r = run({"-q", "--tar=" + archive(), real_image("2k")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    run_result listed = run_tool({"tar", "-tf", archive()}, box.work);
    EXPECT_EQ(listed.status, 0);
    // A multiset, so a path archived twice differs from the description; a set would hide it.
    std::multiset<std::string> got;
    for (std::string line : lines(listed.out)) {
        if (line.ends_with('/'))
            line.pop_back();
        // The slash that marks a directory goes first, then the quoting, and the "./" of the
        // description's paths is put in front: "bin/" becomes "./bin".
        got.insert("./" + unquoted(line));
    }
    std::multiset<std::string> paths;
    for (const tree_line &w : want)
        paths.insert(w.path);
    EXPECT_EQ(got, paths);

    ASSERT_EQ(run_tool({"tar", "-xf", archive()}, box.work).status, 0);
    const tree_map extracted = tree();
    for (const tree_line &w : want) {
        if (w.type == "file") {
            EXPECT_EQ(sha256_hex(extracted.at(w.path).content), w.sha256) << w.path;
        }
    }
}

TEST_F(Tar, PassedOverAndCutShortAreToldAndTheArchiveStaysWhole)
{
    image img = make_image({2048, 64});
    add_file(img, 257, ROOT, "whole", 0644, "abc");
    add_header(img, 258, object(TYPE_SPECIAL, ROOT, "sock", 0140755));
    // No object has the id 999, so this file's path cannot be worked out.
    add_file(img, 259, 999, "lost", 0644, "x");
    // An attribute, then one whose size runs past the record.
    image scratch = make_image(img.geo);
    // The header is first built whole in a scratch image of the same geometry, then its first
    // chunk is copied out, damaged and added to the real image as a record.
    header attrs = object(TYPE_FILE, ROOT, "attrs", 0100644);
    attrs.file_size = 0;
    attrs.xattrs = {{"user.a", "1"}};
    add_header(scratch, 261, attrs);
    std::string area = scratch.bytes.substr(0, img.geo.chunk);
    // The four bytes overwrite what follows the first attribute, which stays readable. The
    // explicit length is needed because the literal starts with a NUL and would otherwise give an
    // empty string.
    area.replace(512 + 12, 4, std::string("\x00\xff\xff\x7f", 4));
    add_record(img, area, 261, 0, 0xFFFF);
    // The image ends within the file's content.
    const std::string part(3000, 's');
    // The header promises 10000 bytes but the two chunks hold 2048 and 952. This object has to
    // come last, since the cut is the end of the image itself.
    add_file_header(img, 260, ROOT, "short", 0644, 10000);
    add_data(img, 260, 1, part.substr(0, 2048));
    add_data(img, 260, 2, part.substr(2048));
    run_result r = archived(img);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(messages(r.err), (std::vector<std::string>{
                                   "./sock: not extracted: sockets are not extracted",
                                   "(parent id 999)/lost: not extracted: parent id 999 has no path",
                                   "./attrs: extended attributes damaged after 1 attribute",
                                   "./short: content cut short: 3000 of 10000 bytes",
                                   "3 objects archived, 2 passed over, 1 file cut short, 1 object with "
                                   "damaged extended attributes",
                               }));
    run_result listed = run_tool({"tar", "-tvf", archive()}, box.work);
    EXPECT_EQ(listed.status, 0);
    EXPECT_EQ(listed.err, "");
    // The three are whole, attrs and short: damaged attributes or missing content do not keep an
    // object out, while sock and lost are left out altogether.
    EXPECT_EQ(lines(listed.out).size(), 3U);
    run_result content = run_tool({"tar", "-xOf", archive(), "short"}, box.work);
    EXPECT_EQ(content.status, 0);
    // The 7000 missing bytes are filled with zeros, so the member keeps the size its header gives
    // and tar finds the next one where it expects it.
    EXPECT_EQ(content.out, part + std::string(7000, '\0'));
}

TEST_F(Tar, OutputsThatCannotTakeAnArchiveAreRefused)
{
    const image img = metadata_image();
    ASSERT_TRUE(write_file(box.image, img.bytes));
    int master = -1, terminal = -1;
    ASSERT_EQ(openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
    // Copied into a string at once, as ttyname returns a buffer that later calls may overwrite.
    const std::string terminal_name = ttyname(terminal);
    struct refused_case {
        std::string output;
        std::string message;
        run_options opt;
    };
    // The first two outputs could be opened but are refused for what they are; the third fails on
    // opening, and /dev/full opens normally but fails each write.
    const refused_case cases[] = {
        {terminal_name, "refusing to write the archive to a terminal"},
        {box.image, box.image + ": is the image; refusing to write the archive into it"},
        {box.root + "/missing/a.tar", box.root + "/missing/a.tar: cannot open: No such file or directory"},
        {"/dev/full", "/dev/full: cannot write: No space left on device"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.message);
        run_result r = run({c.output.empty() ? "--tar" : "--tar=" + c.output, box.image}, c.opt);
        // Status 2 means that no archive was made, unlike the 1 given when some objects are passed
        // over.
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
    }
    // Refusing must come before the output is truncated, or the image would already be lost.
    EXPECT_EQ(read_file(box.image), img.bytes);
    // The terminal received nothing.
    ASSERT_EQ(fcntl(master, F_SETFL, O_NONBLOCK), 0);
    char byte;
    // Without O_NONBLOCK this read would wait for ever on a silent terminal. Now it returns -1
    // when nothing was written and 1 if even a byte was.
    EXPECT_LT(read(master, &byte, 1), 0);
    close(master);
    close(terminal);
}

TEST_F(Tar, AnyoneWritesTheSameArchive)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "runs the program as nobody, which needs root";
    if (const std::string why = nobody_cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(write_file(box.image, metadata_image().bytes));
    // The other user must be able to pass through the test's directory to reach the image.
    ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
    run_result root = run({"--tar", box.image});
    run_result nobody = run({"--tar", box.image}, {.unprivileged = true});
    EXPECT_EQ(root.status, 0) << root.err;
    EXPECT_EQ(nobody.status, 0) << nobody.err;
    EXPECT_EQ(nobody.err, root.err);
    // 10240 bytes is one default tar record of 20 blocks of 512, the size of an empty archive as
    // GNU tar pads it, so two empty results cannot pass as equal.
    EXPECT_GT(root.out.size(), 10240U);
    // Compared inside EXPECT_TRUE so that a failure does not print two binary archives.
    EXPECT_TRUE(nobody.out == root.out);
}

} // namespace
} // namespace e2e
