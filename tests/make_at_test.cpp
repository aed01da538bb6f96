// Making one object at a name in a directory: what stands at the name meets
// the rule it is given (written through, replaced, kept, or rewritten in
// place where this run made it), the descriptor handed back is of the very
// object made, and a file's content goes out in gathered writes with holes.
// A file outside the destination, linked in before the run, must never
// change unless the rule writes through it as the fixed programs do.
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/make_at.h"
#include "sandbox.h"

using namespace testimg;

namespace
{

constexpr const char *OUTSIDE_CONTENT = "outside";

enum class standing : uint8_t { nothing, linked_file, directory, symlink, fifo };

struct destination {
    sandbox box = make_sandbox();
    std::string outside_file = box.outside + "/file";
    int dir = -1;

    destination()
    {
        dir = open(box.work.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        write_outside();
    }
    ~destination()
    {
        close(dir);
        remove_tree(box.root);
    }
    destination(const destination &) = delete;
    destination &operator=(const destination &) = delete;

    void write_outside() const
    {
        const int fd = open(outside_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, OUTSIDE_CONTENT, strlen(OUTSIDE_CONTENT)),
                  static_cast<ssize_t>(strlen(OUTSIDE_CONTENT)));
        close(fd);
    }

    // Puts what is to stand at name before the making.
    void put(standing what, const char *name) const
    {
        switch (what) {
        case standing::nothing:
            return;
        case standing::linked_file:
            ASSERT_EQ(linkat(AT_FDCWD, outside_file.c_str(), dir, name, 0), 0);
            return;
        case standing::directory:
            ASSERT_EQ(mkdirat(dir, name, 0755), 0);
            return;
        case standing::symlink:
            ASSERT_EQ(symlinkat(outside_file.c_str(), dir, name), 0);
            return;
        case standing::fifo:
            ASSERT_EQ(mknodat(dir, name, S_IFIFO | 0644, 0), 0);
            return;
        }
    }

    mode_t type_at(const char *name) const
    {
        struct stat st {
        };
        return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_mode & S_IFMT : 0;
    }

    ino_t inode_of(const std::string &path) const
    {
        struct stat st {
        };
        return stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
    }
};

constexpr make_rule WRITE_THROUGH{};
constexpr make_rule REPLACE{standing_rule::replace};
constexpr make_rule KEEP{standing_rule::keep};
constexpr make_rule OURS_ANEW{standing_rule::replace, made_here::anew};

} // namespace

TEST(MakeAt, AFileMeetsWhatStandsAtItsNameAsTheRuleSays)
{
    struct file_case {
        const char *name;
        standing stands;
        make_rule rule;
        bool ours_is_the_file_there; // the run recorded the inode of what stands there
        int result;
        int error;
        bool created;
        int replaced;
        const char *outside_after; // the file outside the destination
        mode_t type_after;
    };
    const file_case cases[] = {
        {"a free name", standing::nothing, WRITE_THROUGH, false, 0, 0, true, 0, OUTSIDE_CONTENT, S_IFREG},
        // The fixed programs write through a regular file, whatever its other names.
        {"a file written through", standing::linked_file, WRITE_THROUGH, false, 0, 0, false, 0, "new",
         S_IFREG},
        {"a file replaced", standing::linked_file, REPLACE, false, 0, 0, true, 1, OUTSIDE_CONTENT, S_IFREG},
        {"a file kept", standing::linked_file, KEEP, false, KEPT_EXISTING, 0, false, 0, OUTSIDE_CONTENT,
         S_IFREG},
        {"a directory written through", standing::directory, WRITE_THROUGH, false, -1, EISDIR, false, 0,
         OUTSIDE_CONTENT, S_IFDIR},
        {"a directory never removed", standing::directory, REPLACE, false, -1, EISDIR, false, 0,
         OUTSIDE_CONTENT, S_IFDIR},
        {"a directory kept", standing::directory, KEEP, false, -1, EISDIR, false, 0, OUTSIDE_CONTENT,
         S_IFDIR},
        {"a symbolic link never followed", standing::symlink, WRITE_THROUGH, false, -1, ELOOP, false, 0,
         OUTSIDE_CONTENT, S_IFLNK},
        {"a symbolic link replaced", standing::symlink, REPLACE, false, 0, 0, true, 1, OUTSIDE_CONTENT,
         S_IFREG},
        // Opened without waiting for a reader, and not written.
        {"a FIFO written through", standing::fifo, WRITE_THROUGH, false, -1, ENXIO, false, 0, OUTSIDE_CONTENT,
         S_IFIFO},
        {"a FIFO of this run's made anew", standing::fifo, OURS_ANEW, false, 0, 0, true, 1, OUTSIDE_CONTENT,
         S_IFREG},
        // What this run made is rewritten in place while it is the file made...
        {"this run's file rewritten",
         standing::linked_file,
         {standing_rule::replace, made_here::object},
         true,
         0,
         0,
         false,
         0,
         "new",
         S_IFREG},
        // ...and taken anew where another file has come to stand there.
        {"another file at this run's name",
         standing::linked_file,
         {standing_rule::replace, made_here::object},
         false,
         0,
         0,
         true,
         1,
         OUTSIDE_CONTENT,
         S_IFREG},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.name);
        destination d;
        d.put(c.stands, "n");
        make_rule rule = c.rule;
        if (rule.ours == made_here::object)
            rule.inode =
                c.ours_is_the_file_there ? d.inode_of(d.outside_file) : d.inode_of(d.outside_file) + 1;
        made_at made;
        errno = 0;
        const int result = file_at_name(d.dir, "n", 0644, rule, {}, made);
        const int error = errno;
        EXPECT_EQ(result, c.result);
        if (c.result == -1) {
            EXPECT_EQ(error, c.error) << strerror(error);
        }
        EXPECT_EQ(result == 0, made.fd >= 0);
        EXPECT_EQ(made.created, c.created);
        EXPECT_EQ(made.replaced, c.replaced);
        if (made.fd >= 0) {
            EXPECT_EQ(write(made.fd, "new", 3), 3);
            close(made.fd);
        }
        EXPECT_EQ(read_file(d.outside_file), c.outside_after);
        EXPECT_EQ(d.type_at("n"), c.type_after);
        if (result == 0) {
            EXPECT_EQ(read_file(d.box.work + "/n"), "new");
        }
    }
}

TEST(MakeAt, EveryOtherKindMeetsWhatStandsAtItsNameAsTheRuleSays)
{
    using maker = std::function<int(int dir, const make_rule &, made_at &)>;
    struct kind {
        const char *name;
        maker make;
        mode_t type;
    };
    int outside_dir = -1;
    const kind kinds[] = {
        {"directory",
         [](int dir, const make_rule &r, made_at &m) { return directory_at_name(dir, "n", r, m); }, S_IFDIR},
        {"symbolic link",
         [](int dir, const make_rule &r, made_at &m) { return symlink_at_name(dir, "n", "target", r, m); },
         S_IFLNK},
        {"FIFO",
         [](int dir, const make_rule &r, made_at &m) {
             return special_at_name(dir, "n", S_IFIFO | 0644, 0, r, m);
         },
         S_IFIFO},
        {"hard link",
         [&outside_dir](int dir, const make_rule &r, made_at &m) {
             return hard_link_at_name(outside_dir, "file", dir, "n", r, m);
         },
         S_IFREG},
    };
    struct named_case {
        const char *name;
        standing stands;
        make_rule rule;
        int result; // -1: EEXIST
        int replaced;
    };
    const named_case cases[] = {
        {"a free name", standing::nothing, WRITE_THROUGH, 0, 0},
        {"written through", standing::fifo, WRITE_THROUGH, -1, 0},
        {"replaced", standing::fifo, REPLACE, 0, 1},
        {"kept", standing::fifo, KEEP, KEPT_EXISTING, 0},
        // What this run made there is never replaced by another of its objects.
        {"this run's", standing::fifo, {standing_rule::replace, made_here::object}, -1, 0},
        {"a directory replaced", standing::directory, REPLACE, -1, 0},
        {"a directory kept", standing::directory, KEEP, -1, 0},
    };
    for (const kind &k : kinds) {
        for (const named_case &c : cases) {
            SCOPED_TRACE(std::string(k.name) + ", " + c.name);
            destination d;
            outside_dir = open(d.box.outside.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
            d.put(c.stands, "n");
            made_at made;
            errno = 0;
            const int result = k.make(d.dir, c.rule, made);
            const int error = errno;
            close(outside_dir);
            // A directory that stands where a directory is made is kept and filled.
            const bool filled = k.type == S_IFDIR && c.stands == standing::directory;
            EXPECT_EQ(result, filled ? 0 : c.result);
            if (result == -1) {
                EXPECT_EQ(error, EEXIST) << strerror(error);
            }
            EXPECT_EQ(made.replaced, c.replaced);
            EXPECT_EQ(made.created, result == 0 && !filled);
            EXPECT_EQ(made.fd, -1) << "no descriptor asked for";
            const mode_t type_after = result == 0                       ? k.type
                                      : c.stands == standing::directory ? S_IFDIR
                                                                        : S_IFIFO;
            EXPECT_EQ(d.type_at("n"), type_after);
            EXPECT_EQ(read_file(d.outside_file), OUTSIDE_CONTENT);
        }
    }
}

TEST(MakeAt, TheDescriptorHandedBackIsOfTheObjectMade)
{
    destination d;
    for (const hand_back kind : {hand_back::path, hand_back::readable}) {
        make_rule rule;
        rule.descriptor = kind;
        made_at link;
        made_at fifo;
        made_at dir;
        made_at standing_dir;
        ASSERT_EQ(symlink_at_name(d.dir, "link", "target", rule, link), 0);
        ASSERT_EQ(special_at_name(d.dir, "fifo", S_IFIFO | 0600, 0, rule, fifo), 0);
        ASSERT_EQ(directory_at_name(d.dir, "dir", rule, dir), 0);
        ASSERT_EQ(directory_at_name(d.dir, "dir", rule, standing_dir), 0);
        struct named {
            const char *name;
            const made_at &made;
        };
        for (const named &n :
             {named{"link", link}, named{"fifo", fifo}, named{"dir", dir}, named{"dir", standing_dir}}) {
            SCOPED_TRACE(n.name);
            struct stat at_name {
            };
            struct stat handed {
            };
            ASSERT_GE(n.made.fd, 0) << strerror(n.made.descriptor_error);
            ASSERT_EQ(fstatat(d.dir, n.name, &at_name, AT_SYMLINK_NOFOLLOW), 0);
            ASSERT_EQ(fstat(n.made.fd, &handed), 0);
            EXPECT_EQ(handed.st_ino, at_name.st_ino);
            EXPECT_EQ(n.made.mode & S_IFMT, at_name.st_mode & S_IFMT);
            close(n.made.fd);
        }
        ASSERT_EQ(unlinkat(d.dir, "link", 0), 0);
        ASSERT_EQ(unlinkat(d.dir, "fifo", 0), 0);
        ASSERT_EQ(unlinkat(d.dir, "dir", AT_REMOVEDIR), 0);
    }
    // What another process put at the name by the time it is opened is not
    // taken for the object: a second name of something else, a symbolic link
    // where a directory was made, another kind.
    struct stat st {
    };
    ASSERT_EQ(mknodat(d.dir, "fifo", S_IFIFO | 0600, 0), 0);
    ASSERT_EQ(linkat(d.dir, "fifo", d.dir, "fifo2", 0), 0);
    ASSERT_EQ(symlinkat(d.box.outside.c_str(), d.dir, "to-outside"), 0);
    EXPECT_EQ(open_as_made(d.dir, "fifo", S_IFIFO, 0, st), NOT_AS_MADE);
    EXPECT_EQ(open_as_made(d.dir, "to-outside", S_IFDIR, 0, st), NOT_AS_MADE);
    EXPECT_EQ(open_as_made(d.dir, "to-outside", S_IFIFO, 0, st), NOT_AS_MADE);
    EXPECT_EQ(open_as_made(d.dir, "missing", S_IFLNK, 0, st), -1);
}

namespace
{

// What after_write was told, in order: "" for a write that took every
// piece, else the bytes from where the failed piece starts.
struct writes_told {
    std::vector<std::string> told;
};

void tell_write(void *context, const unsigned char *failed)
{
    static_cast<writes_told *>(context)->told.emplace_back(
        failed == nullptr ? "" : reinterpret_cast<const char *>(failed));
}

} // namespace

TEST(GatheredWrites, PiecesAndHolesMakeTheFileTheyDescribe)
{
    const std::string zeros(3000, '\0');
    struct gather_case {
        const char *name;
        bool sparse;
        std::vector<std::string> pieces;
        size_t repeat; // the pieces taken this many times, past what one write takes
    };
    const gather_case cases[] = {
        {"written as they come", false, {"ab", zeros, "cd"}, 1},
        {"zeros between pieces become a hole", true, {"ab", zeros, "cd"}, 1},
        {"zeros at the end set the size", true, {"ab", zeros, zeros}, 1},
        {"only zeros", true, {zeros}, 1},
        {"more pieces than one write takes", false, {"x", "yz", zeros}, GATHER_MAX},
    };
    for (const gather_case &c : cases) {
        SCOPED_TRACE(c.name);
        destination d;
        const std::string path = d.box.work + "/f";
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        std::vector<iovec> room(GATHER_MAX);
        writes_told told;
        gathered_writes g{
            .fd = fd, .sparse = c.sparse, .pieces = room.data(), .after_write = tell_write, .context = &told};
        std::string expected;
        for (size_t r = 0; r < c.repeat; r++) {
            for (const std::string &p : c.pieces) {
                ASSERT_TRUE(gather(g, reinterpret_cast<const unsigned char *>(p.data()), p.size()));
                expected += p;
            }
        }
        EXPECT_TRUE(finish_gathered(g));
        close(fd);
        EXPECT_EQ(g.error, 0);
        EXPECT_EQ(g.written, static_cast<int64_t>(expected.size()));
        EXPECT_TRUE(read_file(path) == expected);
        for (const std::string &t : told.told)
            EXPECT_EQ(t, "");
    }
}

TEST(GatheredWrites, AFailedWriteTellsThePieceItFailedIn)
{
    destination d;
    const std::string path = d.box.work + "/f";
    const int made = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(made, 0);
    close(made);
    // A descriptor that takes no write: the first write fails at its first piece.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    iovec room[GATHER_MAX];
    writes_told told;
    gathered_writes g{.fd = fd, .pieces = room, .after_write = tell_write, .context = &told};
    const char first[] = "first";
    const char second[] = "second";
    EXPECT_TRUE(gather(g, reinterpret_cast<const unsigned char *>(first), strlen(first)));
    EXPECT_TRUE(gather(g, reinterpret_cast<const unsigned char *>(second), strlen(second)));
    EXPECT_FALSE(write_gathered(g));
    EXPECT_EQ(g.error, EBADF);
    EXPECT_EQ(g.written, 0);
    ASSERT_EQ(told.told.size(), 1U);
    EXPECT_EQ(told.told[0], "first");
    // Nothing is written once a write has failed, and nothing told again.
    EXPECT_FALSE(gather(g, reinterpret_cast<const unsigned char *>(second), strlen(second)) &&
                 finish_gathered(g));
    EXPECT_EQ(told.told.size(), 1U);
    close(fd);
}
