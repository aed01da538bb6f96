// Another process that swaps what the run makes, each new symbolic link,
// FIFO or device node for a hard link to a file outside the destination and
// each new directory for a symbolic link to a directory outside it: the
// outside objects keep their content, owner, mode and times, at -j 1 and on
// the default jobs, with the kernel taking descriptors as objects and with
// the fallback through /proc where it refuses.
#include "program.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace e2e
{
namespace
{

using namespace testimg;

constexpr uint32_t T_MADE = 1700000000;
constexpr time_t T_OUTSIDE_ATIME = 1200000000, T_OUTSIDE_MTIME = 1100000000;

// Links, a set-user-ID FIFO and (as root) a device node in each of a few
// directories, every one of another owner and time than the outside file's.
image swapped_tree()
{
    image img = make_image({2048, 64});
    for (uint32_t d = 0; d < 6; d++) {
        const uint32_t dir = 300 + d;
        header h;
        h.name = "d" + std::to_string(d);
        h.mode = 040755;
        h.uid = h.gid = 1000;
        h.mtime = T_MADE;
        add_header(img, dir, h);
        add_file(img, 400 + d, dir, "f", 0644, "content");
        for (uint32_t l = 0; l < 3; l++) {
            header link;
            link.type = TYPE_SYMLINK;
            link.parent_id = dir;
            link.name = "l" + std::to_string(l);
            link.alias = "f";
            link.uid = link.gid = 1000;
            link.mtime = T_MADE;
            add_header(img, 500 + d * 3 + l, link);
        }
        header special;
        special.type = TYPE_SPECIAL;
        special.parent_id = dir;
        special.uid = special.gid = 1000;
        special.mtime = T_MADE;
        special.name = "fifo";
        special.mode = 014755;
        add_header(img, 600 + d, special);
        special.name = "tty";
        special.mode = 026755;
        special.rdev = 0x401;
        add_header(img, 700 + d, special);
    }
    return img;
}

struct outside_figures {
    mode_t mode;
    uid_t uid;
    gid_t gid;
    time_t atime, mtime;
};

outside_figures figures_of(const std::string &path)
{
    struct stat st {
    };
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return {st.st_mode, st.st_uid, st.st_gid, st.st_atime, st.st_mtime};
}

void expect_unchanged(const std::string &path, const outside_figures &before)
{
    const outside_figures now = figures_of(path);
    EXPECT_EQ(now.mode, before.mode) << path;
    EXPECT_EQ(now.uid, before.uid) << path;
    EXPECT_EQ(now.gid, before.gid) << path;
    EXPECT_EQ(now.atime, before.atime) << path;
    EXPECT_EQ(now.mtime, before.mtime) << path;
}

class Swapped : public Program
{
  protected:
    std::string file = box.outside + "/file";
    std::string directory = box.outside + "/directory";

    void SetUp() override
    {
        ASSERT_TRUE(write_file(file, "outside"));
        ASSERT_EQ(chmod(file.c_str(), 0644), 0);
        ASSERT_EQ(mkdir(directory.c_str(), 0755), 0);
        // As root the outside objects belong to someone the image never names.
        if (geteuid() == 0) {
            ASSERT_EQ(lchown(file.c_str(), 4321, 4321), 0);
            ASSERT_EQ(lchown(directory.c_str(), 4321, 4321), 0);
        }
    }
    // Again before each run: the test's own reads move the access times.
    void set_outside_times() const
    {
        const timespec times[2] = {{T_OUTSIDE_ATIME, 0}, {T_OUTSIDE_MTIME, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        ASSERT_EQ(utimensat(AT_FDCWD, directory.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    }
};

TEST_F(Swapped, NothingOutsideTheDestinationChanges)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    ASSERT_TRUE(write_file(box.image, swapped_tree().bytes));
    set_outside_times();
    const outside_figures file_before = figures_of(file);
    const outside_figures directory_before = figures_of(directory);
    struct swap_case {
        const char *name;
        bool directories; // directories swapped too: nothing beneath them is made
        bool refuse_empty_path;
    };
    const swap_case cases[] = {
        {"links and special files", false, false},
        {"links and special files, AT_EMPTY_PATH refused", false, true},
        {"directories too", true, false},
        {"directories too, AT_EMPTY_PATH refused", true, true},
    };
    for (const swap_case &c : cases) {
        for (const char *jobs : {"-j1", "-j16"}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(jobs);
            empty_work();
            set_outside_times();
            run_options opt{.preload = NANDPEEL_SWAP_MADE, .env = {{"NANDPEEL_SWAP_FILE", file}}};
            if (c.directories)
                opt.env.emplace_back("NANDPEEL_SWAP_DIRECTORY", directory);
            if (c.refuse_empty_path)
                opt.env.emplace_back("NANDPEEL_REFUSE_EMPTY_PATH", "1");
            const run_result r = run({jobs, box.image}, opt);
            EXPECT_EQ(r.status, 1) << r.err;
            const std::string told = "nandpeel: ./d0" + std::string(c.directories ? "" : "/l0") +
                                     ": replaced by another process as it was made; left alone\n";
            EXPECT_NE(r.err.find(told), std::string::npos) << r.err;
            expect_unchanged(file, file_before);
            expect_unchanged(directory, directory_before);
            EXPECT_EQ(read_file(file), "outside");
            const int fd = open(directory.c_str(), O_RDONLY | O_DIRECTORY);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(list_names(fd), std::vector<std::string>{});
            close(fd);
            // What the run could make is made as it would be.
            if (!c.directories) {
                EXPECT_EQ(tree()["./d3/f"].content, "content");
            }
        }
    }
}

// A name the image writes again as a file, swapped after its first
// creation for a hard link to the outside file: the file is made anew at
// the name, never written through it.
TEST_F(Swapped, ANameWrittenAgainAsAFileIsMadeAnew)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    header file_again = {.type = TYPE_FILE, .name = "f", .mode = 0644, .file_size = 6, .mtime = T_MADE};
    file_again.uid = file_again.gid = 1000;
    struct again_case {
        const char *name;
        header first;
        const char *swap_regular; // how many new files are swapped
        int status;               // a link swapped is told
    };
    header first_file = file_again;
    first_file.file_size = 5;
    header first_link = {.type = TYPE_SYMLINK, .name = "f", .mtime = T_MADE};
    first_link.alias = "elsewhere";
    const again_case cases[] = {
        {"a file written twice", first_file, "1", 0},
        {"a link, then a file", first_link, "0", 1},
    };
    for (const again_case &c : cases) {
        image img = make_image({2048, 64});
        add_header(img, 300, c.first);
        if (c.first.type == TYPE_FILE)
            add_data(img, 300, 1, "first");
        add_header(img, 301, file_again);
        add_data(img, 301, 1, "second");
        ASSERT_TRUE(write_file(box.image, img.bytes));
        for (const char *jobs : {"-j1", "-j16"}) {
            SCOPED_TRACE(c.name);
            SCOPED_TRACE(jobs);
            empty_work();
            set_outside_times();
            const outside_figures before = figures_of(file);
            const run_result r =
                run({jobs, box.image},
                    {.preload = NANDPEEL_SWAP_MADE,
                     .env = {{"NANDPEEL_SWAP_FILE", file}, {"NANDPEEL_SWAP_REGULAR", c.swap_regular}}});
            EXPECT_EQ(r.status, c.status) << r.err;
            expect_unchanged(file, before);
            EXPECT_EQ(read_file(file), "outside");
            const node made = tree()["./f"];
            EXPECT_EQ(made.content, "second");
            EXPECT_EQ(made.nlink, 1U);
            EXPECT_EQ(made.mtime, T_MADE);
        }
    }
}

} // namespace
} // namespace e2e
