// nandpeel -j N against -j 1: the shapes whose meaning depends on image
// order, what stands in the destination, the options that keep the run in
// image order, a pipe, failures met on the threads (a file-size limit,
// short writes, few descriptors), times and owners, device dumps, and the
// real images.
#include "program.h"

#include <algorithm>
#include <fcntl.h>
#include <fstream>
#include <functional>

#include "dump_pages.h"
#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

const testimg::geometry G2K{2048, 64};

struct jobs_case {
    std::string name;
    std::function<void(image &)> add;
    std::vector<std::string> args = {};
    // What stands in the destination before the run.
    std::function<void(const std::string &dest)> before = [](const std::string &) {};
    run_options opt = {};
    std::string told = ""; // a message the run gives
};

class Jobs : public Program
{
  protected:
    // The case run with -j 1 in one destination and with -j 4 in another:
    // the same tree, figures, output, messages and status.
    void same_with_four_jobs(const jobs_case &c, const std::string &jobs = "-j4")
    {
        image img = make_image(G2K);
        c.add(img);
        same_bytes_with_four_jobs(c, img.bytes, jobs);
    }
    // The same for the image bytes given (c.add unused), and the same
    // blocks taken by each file: holes where -j 1 makes them.
    void same_bytes_with_four_jobs(const jobs_case &c, const std::string &bytes,
                                   const std::string &jobs = "-j4")
    {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, bytes));
        const std::string one = box.root + "/one";
        const std::string many = box.root + "/many";
        remove_tree(one);
        remove_tree(many);
        ASSERT_EQ(mkdir(one.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(many.c_str(), 0755), 0);
        if (c.opt.unprivileged) {
            // The other cases go on; the test is told as skipped.
            if (geteuid() != 0)
                GTEST_SKIP() << c.name << ": runs the program as nobody, which needs root";
            if (const std::string why = nobody_cannot_run(); !why.empty())
                GTEST_SKIP() << c.name << ": " << why;
            ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
            ASSERT_EQ(chown(one.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(many.c_str(), 65534, 65534), 0);
        }
        if (c.before) {
            c.before(one);
            c.before(many);
        }
        auto args_for = [&](const std::string &j, const std::string &dest) {
            // Members follow the image, after "--".
            std::vector<std::string> args = {j, "-d", dest};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.insert(std::find(args.begin(), args.end(), "--"), box.image);
            return args;
        };
        const run_result want = run(args_for("-j1", one), c.opt);
        const run_result got = run(args_for(jobs, many), c.opt);
        EXPECT_EQ(got.status, want.status);
        EXPECT_EQ(got.err, want.err);
        EXPECT_EQ(got.out, want.out);
        const tree_map want_tree = read_tree(one);
        const tree_map got_tree = read_tree(many);
        EXPECT_TRUE(same_tree(want_tree, got_tree));
        EXPECT_TRUE(same_figures(want_tree, got_tree));
        // Times the headers give lie long before any run; the rest are the
        // time of extraction.
        for (const auto &[path, n] : want_tree) {
            if (n.mtime < 1000000000 && got_tree.count(path) != 0) {
                EXPECT_EQ(got_tree.at(path).mtime, n.mtime) << path;
            }
            if (n.type == 'f' && got_tree.count(path) != 0) {
                EXPECT_EQ(got_tree.at(path).blocks, n.blocks) << path;
            }
        }
        EXPECT_NE(want.err.find(c.told), std::string::npos) << want.err;
        last_err = want.err;
    }
    // Extracts box.image with jobs into dest, made afresh, on a disk that
    // holds room bytes more.
    run_result run_on_full_disk(const char *jobs, const std::string &dest, const char *room) const
    {
        remove_tree(dest);
        EXPECT_EQ(mkdir(dest.c_str(), 0755), 0) << dest;
        return run({jobs, "-d", dest, box.image},
                   {.preload = NANDPEEL_DISK_FULL, .env = {{"NANDPEEL_DISK_BYTES", room}}});
    }
    std::string last_err;
};

// Files in several directories, for the threads to share.
void spread_files(image &img, uint32_t dirs, uint32_t files, size_t size)
{
    for (uint32_t d = 0; d < dirs; d++) {
        add_dir(img, 300 + d, ROOT, "d" + std::to_string(d));
        for (uint32_t f = 0; f < files; f++)
            add_file(img, 1000 + d * files + f, 300 + d, "f" + std::to_string(f), 0644,
                     std::string(size + f, static_cast<char>('a' + (d + f) % 26)));
    }
}

// Found by the differential fuzz target: the plan's pass makes a link whose
// target is stripped as the file it targets, then meets content that sends
// the run back to image order, which must not meet what that pass noted.
TEST_F(Jobs, ARunMadeAgainInImageOrderForgetsThePlansLinks)
{
    const jobs_case c{
        "links passed by, then image order", nullptr, {"-g", "2k", "-v", "--strip-components=1"}};
    same_bytes_with_four_jobs(c,
                              read_file(NANDPEEL_TEST_DATA "/found/links-passed-by-then-image-order-2k.img"));
}

// Found so too: a link, taken by a member, to a file the member passes by,
// beneath a symbolic link the plan's pass tells; reading that file again
// there moved the mapped pass back to the image's start.
TEST_F(Jobs, ThePlansPassReadsNoLinkedFileAgain)
{
    const jobs_case c{"a link to a file passed by", nullptr, {"-g", "8k", "-v", "--", "a"}};
    same_bytes_with_four_jobs(c,
                              read_file(NANDPEEL_TEST_DATA "/found/link-passed-by-in-the-plans-pass-8k.img"));
}

TEST_F(Jobs, ShapesWhoseMeaningDependsOnOrderComeOutAsInOrder)
{
    const jobs_case cases[] = {
        {"one path written twice",
         [](image &img) {
             spread_files(img, 3, 3, 10);
             add_file(img, 2000, 300, "f0", 0600, "again");
         }},
        {"a file then a directory of one name",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_dir(img, 2000, 300, "f1");
             add_file(img, 2001, 2000, "inside", 0644, "x");
         }},
        {"a hard link whose target is written again",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_hardlink(img, 2000, 301, "link", 1000);
             add_file(img, 1000, 300, "f0", 0644, "second content");
         }},
        // Each directory's second link is to another's first, in a
        // directory whose links the threads may come to only later.
        {"hard links to hard links in other directories",
         [](image &img) {
             spread_files(img, 40, 1, 10);
             for (uint32_t d = 0; d < 40; d++)
                 add_hardlink(img, 2000 + d, 300 + d, "first", 1000 + d);
             for (uint32_t d = 0; d < 40; d++)
                 add_hardlink(img, 2100 + d, 300 + d, "second", 2000 + 39 - d);
             add_hardlink(img, 2200, ROOT, "third", 2100);
         }},
        {"objects beneath a symbolic link",
         [](image &img) {
             add_symlink(img, 400, ROOT, "l", "d0");
             spread_files(img, 2, 2, 10);
             add_file(img, 2000, 400, "through", 0644, "x");
         }},
        {"content cut short and over a header",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_file_header(img, 2000, 300, "short", 0644, 5000);
             add_data(img, 2000, 1, std::string(2048, 's'));
             add_dir(img, 2001, ROOT, "after");
         }},
        {"without privilege, a device node where a file was made",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_header(img, 2000,
                        {.type = 5, .parent_id = 300, .name = "f0", .mode = 020600, .rdev = 0x0103});
         },
         {},
         nullptr,
         {.unprivileged = true},
         "something else stands at this path"},
        {"a file of negative size",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_file_header(img, 2000, 300, "negative", 0644, 0xFFFFFFF0U);
         }},
        {"a file, a directory and a link stand in the destination",
         [](image &img) { spread_files(img, 3, 3, 10); },
         {},
         [](const std::string &dest) {
             ASSERT_EQ(mkdir((dest + "/d0").c_str(), 0700), 0);
             ASSERT_TRUE(write_file(dest + "/d0/f0", "old"));
             ASSERT_EQ(symlink("/", (dest + "/d1").c_str()), 0);
         }},
        {"-k keeps what stands",
         [](image &img) { spread_files(img, 2, 2, 10); },
         {"-k"},
         [](const std::string &dest) { ASSERT_TRUE(write_file(dest + "/stood", "old")); }},
        {"-v names each path", [](image &img) { spread_files(img, 3, 3, 10); }, {"-v"}},
        {"--exclude", [](image &img) { spread_files(img, 3, 3, 10); }, {"--exclude=d1"}},
        {"--strip-components", [](image &img) { spread_files(img, 3, 3, 10); }, {"--strip-components=1"}},
        {"a member", [](image &img) { spread_files(img, 3, 3, 10); }, {"--", "./d2"}},
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c);
}

// What spread_files(img, 3, 3, ...) makes, and objects of every kind at
// its names beside, each with something in the way of one of them: a
// directory, a file where a directory goes, a symbolic link where a file, a
// directory and a hard link go, a FIFO where a file goes.
void tree_with_objects_in_the_way(image &img)
{
    spread_files(img, 3, 3, 10);
    add_dir(img, 2000, 300, "sub");
    add_file(img, 2001, 2000, "inside", 0644, "x");
    add_symlink(img, 2002, ROOT, "s", "d0/f0");
    add_hardlink(img, 2003, ROOT, "h", 1000);
    add_dir(img, 2004, ROOT, "linked");
    add_file(img, 2005, 2004, "f", 0644, "y");
    add_header(img, 2006, {.type = 5, .parent_id = 301, .name = "p", .mode = 010600});
}

// An earlier run's tree with other content, and objects planted in the way.
void plant_earlier_tree(const std::string &dest)
{
    for (int d = 0; d < 3; d++) {
        const std::string dir = dest + "/d" + std::to_string(d);
        ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
        for (int f = 0; f < 3; f++)
            ASSERT_TRUE(write_file(dir + "/f" + std::to_string(f), "earlier"));
    }
    ASSERT_TRUE(write_file(dest + "/d0/sub", "a file where a directory goes"));
    for (const char *earlier : {"/d1/f1", "/d2/f0", "/d2/f2"})
        ASSERT_EQ(unlink((dest + earlier).c_str()), 0);
    ASSERT_EQ(symlink("..", (dest + "/d1/f1").c_str()), 0);
    ASSERT_EQ(mkfifo((dest + "/d2/f0").c_str(), 0600), 0);
    ASSERT_EQ(mkdir((dest + "/d2/f2").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dest + "/d2/f2/kept", "in a directory where a file goes"));
    ASSERT_EQ(symlink("d0", (dest + "/s").c_str()), 0);
    ASSERT_EQ(symlink(".", (dest + "/linked").c_str()), 0);
    ASSERT_TRUE(write_file(dest + "/h", "where a hard link goes"));
    ASSERT_TRUE(write_file(dest + "/d1/p", "where a FIFO goes"));
    ASSERT_TRUE(write_file(dest + "/stood", "not in the image"));
}

// -v, the selection, -k and what stands in the destination are made on the
// threads: the same paths on standard output, the same messages, the same
// tree as in image order.
TEST_F(Jobs, OptionsAndWhatStandsInTheDestinationComeOutAsInOrder)
{
    auto passed_over_beneath = [](image &img) {
        spread_files(img, 3, 3, 10);
        add_header(img, 2000, {.type = 7, .parent_id = 300, .name = "nothing"});
        add_header(img, 2001, {.type = 7, .parent_id = 2000, .name = "beneath"});
        add_dir(img, 2002, 2000, "dir");
        add_file(img, 2003, 2002, "file", 0644, "x");
        add_header(img, 2004, {.type = 7, .parent_id = 301, .name = "alone"});
        add_header(img, 2005, {.type = 3, .parent_id = 302, .name = "no target", .equiv_id = 99999});
        add_header(img, 2006, {.parent_id = 4242, .name = "orphan"});
        add_header(img, 2007, {.parent_id = 302, .name = "a/b"});
    };
    auto deep_members = [](image &img) {
        spread_files(img, 3, 3, 10);
        add_dir(img, 2000, 301, "a");
        add_dir(img, 2001, 2000, "b");
        add_file(img, 2002, 2001, "c", 0644, "deep");
        add_hardlink(img, 2003, 2001, "to f0", 1000);
        add_hardlink(img, 2004, 301, "to c", 2002);
    };
    auto linked_across = [](image &img) {
        spread_files(img, 4, 3, 10);
        for (uint32_t i = 0; i < 6; i++)
            add_hardlink(img, 2000 + i, 300 + i % 4, "h" + std::to_string(i), 1000 + i * 2);
        add_symlink(img, 2010, 303, "s7", "f1");
    };
    const jobs_case cases[] = {
        {"-v with objects passed over, one beneath another",
         passed_over_beneath,
         {"-v"},
         nullptr,
         {},
         "type 7 is not extracted (and 3 objects beneath it)"},
        {"-v -0", passed_over_beneath, {"-v", "-0"}},
        {"-v, standard error into the same pipe", passed_over_beneath, {"-v"}, nullptr, {.merge = true}},
        {"members, their leading directories and a member not found",
         deep_members,
         {"-v", "--", "./d1/a/b", "d0/f2", "nothere"},
         nullptr,
         {},
         "nothere: not found in the image"},
        // The first link taken to a file passed by becomes the file.
        {"--exclude of a pattern, links to what it passes by",
         linked_across,
         {"-v", "--exclude=*1"},
         nullptr,
         {},
         "14 objects made, 0 passed over"},
        {"--exclude and a member", deep_members, {"--exclude=b", "--", "d1"}},
        {"--strip-components=1, links to what is stripped", deep_members, {"-v", "--strip-components=1"}},
        {"--strip-components=2", deep_members, {"--strip-components=2"}},
        {"--strip-components=1 of one top directory, links to it and beneath it",
         [](image &img) {
             add_dir(img, 300, ROOT, "top");
             add_dir(img, 301, 300, "d");
             add_file(img, 302, 301, "f", 0644, "x");
             add_file(img, 303, ROOT, "stripped", 0644, "y");
             add_hardlink(img, 304, 301, "to top", 300);
             add_hardlink(img, 305, 300, "to f", 302);
             add_hardlink(img, 306, 300, "to stripped", 303);
         },
         {"-v", "--strip-components=1"},
         nullptr,
         {},
         "the link's target is among the names stripped"},
        {"an earlier run's tree and objects in the way",
         tree_with_objects_in_the_way,
         {"-v"},
         plant_earlier_tree},
        {"-k in an earlier run's tree",
         tree_with_objects_in_the_way,
         {"-k"},
         plant_earlier_tree,
         {},
         "(kept with -k)"},
        {"-k in an empty destination", tree_with_objects_in_the_way, {"-k", "-v"}},
        {"-k and a member in an earlier run's tree",
         tree_with_objects_in_the_way,
         {"-k", "--", "d2"},
         plant_earlier_tree},
        {"without privilege, a device node where a file stands",
         [](image &img) {
             spread_files(img, 2, 2, 10);
             add_header(img, 2000,
                        {.type = 5, .parent_id = 300, .name = "c", .mode = 020600, .rdev = 0x0103});
         },
         {},
         [](const std::string &dest) {
             ASSERT_EQ(mkdir((dest + "/d0").c_str(), 0755), 0);
             ASSERT_TRUE(write_file(dest + "/d0/c", "stood"));
         },
         {.unprivileged = true}},
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c);
}

// Files the selection passes by (named *x, or outside "kept"), each with
// links taken to it: a chain of names, one linking to another, a file with
// holes, one written twice before its link, one with figures and an
// attribute of its own.
void links_to_what_is_passed_by(image &img)
{
    spread_files(img, 3, 3, 10);
    add_dir(img, 400, ROOT, "kept");
    add_header(img, 2000,
               {.type = TYPE_FILE,
                .parent_id = 300,
                .name = "tx",
                .mode = 0100640,
                .file_size = 5000,
                .uid = 7,
                .gid = 8,
                .mtime = 1234567,
                .xattrs = {{"user.note", "passed"}}});
    add_data(img, 2000, 1, std::string(2048, 'a'));
    add_data(img, 2000, 2, std::string(2048, 'b'));
    add_data(img, 2000, 3, std::string(904, 'c'));
    add_file(img, 2001, 301, "hx", 0644, std::string(3 * 2048, '\0') + "end" + std::string(2 * 2048, '\0'));
    add_file(img, 2002, 302, "twicex", 0600, "first");
    add_file(img, 2002, 302, "twicex", 0644, "second, longer");
    add_hardlink(img, 2010, 400, "l0", 2000);
    add_hardlink(img, 2011, 400, "l1", 2000);
    add_hardlink(img, 2012, 400, "l2", 2010);
    add_hardlink(img, 2013, 300, "again", 2000);
    add_hardlink(img, 2014, 400, "holes", 2001);
    add_hardlink(img, 2015, 301, "twice", 2002);
}

// A file among the names --strip-components=1 strips, linked from two
// directories, one link to another.
void links_to_what_is_stripped(image &img)
{
    add_file(img, 300, ROOT, "top", 0640, "at the top");
    add_dir(img, 301, ROOT, "a");
    add_dir(img, 302, ROOT, "b");
    add_file(img, 303, 302, "f", 0644, "in b");
    add_hardlink(img, 304, 301, "top1", 300);
    add_hardlink(img, 305, 302, "top2", 300);
    add_hardlink(img, 306, 301, "top3", 305);
}

// An earlier run's tree at some of the links' names.
void plant_earlier_links(const std::string &dest)
{
    ASSERT_EQ(mkdir((dest + "/kept").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((dest + "/d1").c_str(), 0755), 0);
    ASSERT_TRUE(write_file(dest + "/kept/l0", "earlier"));
    ASSERT_TRUE(write_file(dest + "/kept/holes", "earlier"));
    ASSERT_TRUE(write_file(dest + "/d1/twice", "earlier"));
    ASSERT_EQ(symlink("..", (dest + "/kept/l1").c_str()), 0);
}

// A hard link whose target the selection passes by: its first name taken is
// made as the file the target was, the names after it as links to that one,
// on the threads wherever the destination is empty, as -j 1 makes them at
// any count of jobs.
TEST_F(Jobs, LinksToWhatTheSelectionPassesByAreMadeOnThreads)
{
    struct links_case {
        jobs_case c;
        bool on_threads;
    };
    const links_case cases[] = {
        {{"--exclude", links_to_what_is_passed_by, {"-v", "--exclude=*x"}}, true},
        {{"members", links_to_what_is_passed_by, {"-v", "--", "kept", "d1/twice"}}, true},
        {{"--strip-components=1", links_to_what_is_stripped, {"-v", "--strip-components=1"}}, true},
        {{"-k in an empty destination", links_to_what_is_passed_by, {"-k", "--exclude=*x"}}, true},
        // Whether the first name was made only its making finds out.
        {{"an earlier tree", links_to_what_is_passed_by, {"-v", "--exclude=*x"}, plant_earlier_links}, false},
        {{"-k in an earlier tree",
          links_to_what_is_passed_by,
          {"-k", "--exclude=*x"},
          plant_earlier_links,
          {},
          "(kept with -k)"},
         false},
    };
    for (const links_case &k : cases) {
        jobs_case c = k.c;
#if !defined(NANDPEEL_SANITIZED)
        // The sanitizers' runtime must be the first library loaded: there
        // the threads go uncounted.
        const std::string counts = box.root + "/counts";
        c.opt.preload = NANDPEEL_COUNT_WALK;
        c.opt.env.push_back({"NANDPEEL_COUNT_FILE", counts});
#endif
        for (const char *jobs : {"-j2", "-j4", "-j16"}) {
            same_with_four_jobs(c, jobs);
#if !defined(NANDPEEL_SANITIZED)
            // The counts of the second run, with more jobs than one.
            unsigned long openat_calls = 0, openat2_calls = 0, threads = 0;
            std::ifstream in(counts);
            in >> openat_calls >> openat2_calls >> threads;
            EXPECT_TRUE(in) << c.name << ": no counts written";
            EXPECT_EQ(threads > 0, k.on_threads) << c.name << " " << jobs;
#endif
        }
    }
}

// Where the order makes no difference the threads make the tree, with the
// headers' times, owners and modes, the devices and FIFOs, and hard links
// after their targets.
TEST_F(Jobs, ObjectsMadeOnThreadsHaveTheirFigures)
{
    same_with_four_jobs(
        {"figures", [](image &img) {
             for (uint32_t d = 0; d < 6; d++) {
                 const uint32_t dir = 300 + d;
                 add_header(img, dir,
                            {.type = TYPE_DIRECTORY,
                             .name = "d" + std::to_string(d),
                             .mode = 040750,
                             .uid = 7,
                             .gid = 8,
                             .mtime = 1000000 + d});
                 add_header(img, 400 + d,
                            {.type = TYPE_FILE,
                             .parent_id = dir,
                             .name = "f",
                             .mode = 0100640,
                             .file_size = 3,
                             .uid = 9,
                             .gid = 10,
                             .mtime = 2000000 + d});
                 add_data(img, 400 + d, 1, "abc");
                 add_header(img, 500 + d,
                            {.type = TYPE_SYMLINK,
                             .parent_id = dir,
                             .name = "s",
                             .alias = "f",
                             .uid = 11,
                             .gid = 12,
                             .mtime = 3000000 + d});
                 add_header(img, 600 + d,
                            {.type = 5, .parent_id = dir, .name = "p", .mode = 010600, .mtime = 4000000 + d});
                 add_header(img, 700 + d,
                            {.type = 5, .parent_id = dir, .name = "c", .mode = 020600, .rdev = 0x0103});
                 add_hardlink(img, 800 + d, ROOT, "h" + std::to_string(d), 400 + d);
             }
             add_file(img, 900, ROOT, "sparse", 0644,
                      std::string(3 * 2048, '\0') + "end" + std::string(2 * 2048, '\0'));
         }});
    EXPECT_EQ(last_err, "nandpeel: 37 objects made, 0 passed over\n");
    // Content past what one read of the image takes, holes within it.
    same_with_four_jobs({"large files", [](image &img) {
                             std::string content;
                             for (int i = 0; content.size() < (5U << 19); i++)
                                 content += i % 7 == 3 ? std::string(2048, '\0') : std::to_string(i) + ",";
                             spread_files(img, 3, 2, 10);
                             add_file(img, 2000, 300, "large", 0644, content);
                             add_file(img, 2001, 301, "large", 0644, content.substr(1000));
                         }});
}

// A little over mib MiB of counts, with runs of zeros across every other
// MiB's edge (where the threads' ranges of a file meet), at the start and
// at the end: four runs of content at most, which the file system's inode
// holds the extents of whether or not the file has been written back yet.
std::string with_holes_at_each_mib(size_t mib)
{
    const size_t size = (mib << 20) + 3000;
    std::string content;
    for (size_t i = 0; content.size() < size; i++)
        content += std::to_string(i) + ",";
    content.resize(size);
    for (size_t edge = 0; edge < size; edge += 2 << 20)
        std::fill(content.begin() + static_cast<long>(edge < 5000 ? 0 : edge - 5000),
                  content.begin() + static_cast<long>(std::min(size, edge + 7000)), '\0');
    std::fill(content.end() - 6000, content.end(), '\0');
    return content;
}

// Large files beside small ones: two in one directory, one at the top with
// an owner, a time and the set-user-ID bit, and a hard link to the first.
void large_files(image &img)
{
    spread_files(img, 3, 2, 10);
    add_file(img, 2000, 300, "large", 0644, with_holes_at_each_mib(6));
    add_file(img, 2001, 300, "second", 0600, with_holes_at_each_mib(3).substr(100));
    const std::string content = with_holes_at_each_mib(2);
    add_header(img, 2002,
               {.type = TYPE_FILE,
                .name = "set-id",
                .mode = 0104750,
                .file_size = static_cast<uint32_t>(content.size()),
                .uid = 7,
                .gid = 8,
                .mtime = 2000000});
    for (size_t at = 0, chunk = 1; at < content.size(); at += img.geo.chunk)
        add_data(img, 2002, static_cast<uint32_t>(chunk++), content.substr(at, img.geo.chunk));
    add_hardlink(img, 2003, 301, "to large", 2000);
}

// A large file's content is written in ranges on several threads, and what
// it comes to is what -j 1 makes of it: its holes, its size, its figures
// given after the last range, and the first failure in file order told,
// the file cut back to it whatever the ranges after it wrote.
TEST_F(Jobs, LargeFilesWrittenInRangesComeOutAsInOrder)
{
    const jobs_case cases[] = {
        {"holes across the ranges' edges", large_files},
        {"as nobody", large_files, {}, nullptr, {.unprivileged = true}},
        {"a file-size limit in a later range",
         large_files,
         {},
         nullptr,
         {.fsize = (5U << 19) + 100},
         "./d0/large: cannot write: File too large (2621540 of 6294456 bytes written)"},
        // Late in the third range of one file, two threads writing it: the
        // fourth is written meanwhile, and cut off again.
        {"a write that fails while a later range is written",
         [](image &img) {
             spread_files(img, 3, 2, 10);
             add_file(img, 2000, 300, "large", 0644, with_holes_at_each_mib(6));
         },
         {},
         nullptr,
         {.preload = NANDPEEL_FAIL_WRITE, .env = {{"NANDPEEL_WRITE_FAIL_AT", "3135728"}}},
         "./d0/large: cannot write: Input/output error (3135728 of 6294456 bytes written)"},
        {"short writes", large_files, {}, nullptr, {.preload = NANDPEEL_SHORT_WRITE}},
        {"gathered writes cut inside a later piece",
         large_files,
         {},
         nullptr,
         {.preload = NANDPEEL_HALF_GATHER}},
        {"a large file written again later",
         [](image &img) {
             large_files(img);
             add_file(img, 2004, 300, "large", 0644, with_holes_at_each_mib(2));
         }},
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c, "-j16");
}

// Directories three deep, six to each, of several modes (some that bar
// their owner), owners and times, with a file in each of the deepest: the
// deeper levels are made on threads, a parent's directories on one.
void directory_tree(image &img)
{
    const uint32_t modes[] = {040755, 040555, 040700, 040000, 040750};
    uint32_t id = 300;
    std::vector<uint32_t> level = {ROOT};
    for (int depth = 0; depth < 3; depth++) {
        std::vector<uint32_t> next;
        for (uint32_t parent : level) {
            for (uint32_t i = 0; i < 6; i++, id++) {
                add_header(img, id,
                           {.type = TYPE_DIRECTORY,
                            .parent_id = parent,
                            .name = "d" + std::to_string(i),
                            .mode = modes[id % 5],
                            .uid = id % 3,
                            .gid = id % 4,
                            .mtime = 1000000 + id});
                next.push_back(id);
            }
        }
        level = next;
    }
    for (uint32_t dir : level)
        add_file(img, id++, dir, "f", 0644, "in " + std::to_string(dir));
}

TEST_F(Jobs, DirectoriesMadeOnThreadsHaveTheirFigures)
{
    const jobs_case cases[] = {
        {"as root", directory_tree},
        {"with their attributes", directory_tree, {"--xattrs"}},
        {"without their times", directory_tree, {"-m"}},
        {"as nobody", directory_tree, {}, nullptr, {.unprivileged = true}},
        {"as nobody, their owners tried",
         directory_tree,
         {"--same-owner"},
         nullptr,
         {.unprivileged = true},
         "owner not restored: Operation not permitted"},
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c);
}

// Failures on a worker thread are told per object as in image order, and
// what -j 1 makes is made: a file-size limit cuts files short, short
// writes are finished, and a thread out of descriptors leaves its objects
// to be made once the others are done.
TEST_F(Jobs, FailuresOnTheThreadsAreToldAsInOrder)
{
    const jobs_case cases[] = {
        {"a file-size limit",
         [](image &img) { spread_files(img, 8, 4, 4094); },
         {},
         {},
         {.fsize = 4096},
         "cannot write: File too large (4096 of 4097 bytes written)"},
        {"short writes",
         [](image &img) { spread_files(img, 8, 4, 5000); },
         {},
         {},
         {.preload = NANDPEEL_SHORT_WRITE}},
        {"few descriptors", [](image &img) { spread_files(img, 40, 3, 10); }, {}, {}, {.nofile = 10}},
        {"few descriptors, many directories", directory_tree, {}, {}, {.nofile = 10}},
        // Each link's times go through a descriptor of its own.
        {"few descriptors, links",
         [](image &img) {
             spread_files(img, 40, 1, 10);
             for (uint32_t d = 0; d < 40; d++) {
                 for (uint32_t l = 0; l < 3; l++) {
                     header link;
                     link.type = TYPE_SYMLINK;
                     link.parent_id = 300 + d;
                     link.name = "l" + std::to_string(l);
                     link.alias = "f0";
                     link.mtime = 1700000000;
                     add_header(img, 3000 + d * 3 + l, link);
                 }
             }
         },
         {},
         {},
         {.nofile = 10}},
        // A link holds its own directory and its target's.
        {"few descriptors, hard links across directories",
         [](image &img) {
             spread_files(img, 40, 2, 10);
             for (uint32_t d = 0; d < 40; d++) {
                 for (uint32_t l = 0; l < 3; l++) {
                     const uint32_t to = l == 2 ? d : (d + 1 + l * 7) % 40;
                     add_hardlink(img, 3000 + d * 3 + l, 300 + d, "h" + std::to_string(l),
                                  1000 + to * 2 + l % 2);
                 }
             }
         },
         {},
         {},
         {.nofile = 10}},
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c, "-j16");
}

// A directory the system refuses to make is told and counted as -j 1 tells
// it, with what lies beneath it, whether its depth is made on the threads
// (forty at the top) or on the main thread (one beneath them).
TEST_F(Jobs, ADirectoryTheSystemRefusesIsToldAsInOrder)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    const jobs_case cases[] = {
        {"on a thread",
         [](image &img) { spread_files(img, 40, 2, 10); },
         {},
         {},
         {.preload = NANDPEEL_REFUSE_MKDIR, .env = {{"NANDPEEL_REFUSE_DIRECTORY", "d7"}}},
         "./d7: not extracted: Disk quota exceeded (and 2 objects beneath it)\n"},
        {"on the main thread",
         [](image &img) {
             spread_files(img, 40, 2, 10);
             add_dir(img, 2000, 307, "below");
             add_file(img, 2001, 2000, "f", 0644, "x");
         },
         {},
         {},
         {.preload = NANDPEEL_REFUSE_MKDIR, .env = {{"NANDPEEL_REFUSE_DIRECTORY", "below"}}},
         "./d7/below: not extracted: Disk quota exceeded (and 1 object beneath it)\n"},
    };
    const char *summaries[] = {"117 objects made, 3 passed over\n", "120 objects made, 2 passed over\n"};
    for (size_t i = 0; i < std::size(cases); i++) {
        same_with_four_jobs(cases[i], "-j16");
        EXPECT_NE(last_err.find(summaries[i]), std::string::npos) << last_err;
    }
}

// Directories another process swaps for a symbolic link as they are made:
// the links in them and the links to what they hold are told as -j 1 tells
// them, whatever thread comes to them, and nothing is made outside.
TEST_F(Jobs, LinksAcrossDirectoriesSwappedAwayAreToldAsInOrder)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    const std::string outside = box.outside + "/directory";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    image img = make_image(G2K);
    spread_files(img, 8, 1, 10);
    add_file(img, 400, ROOT, "top", 0644, "x");
    for (uint32_t d = 0; d < 8; d++) {
        add_hardlink(img, 2000 + d, 300 + d, "to top", 400);
        add_hardlink(img, 2100 + d, ROOT, "to f" + std::to_string(d), 1000 + d);
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    // What is told of the links, in order.
    auto links_told = [](const std::string &err) {
        std::string told;
        size_t at = 0;
        for (size_t end = err.find('\n'); end != std::string::npos; at = end + 1, end = err.find('\n', at)) {
            const std::string line = err.substr(at, end + 1 - at);
            if (line.find("/to ") != std::string::npos)
                told += line;
        }
        return told;
    };
    std::string want;
    for (const char *jobs : {"-j1", "-j4"}) {
        SCOPED_TRACE(jobs);
        empty_work();
        const run_result r = run({jobs, box.image}, {.preload = NANDPEEL_SWAP_MADE,
                                                     .env = {{"NANDPEEL_SWAP_DIRECTORY", outside}}});
        EXPECT_EQ(r.status, 1) << r.err;
        if (want.empty())
            want = links_told(r.err);
        EXPECT_EQ(links_told(r.err), want);
        const int fd = open(outside.c_str(), O_RDONLY | O_DIRECTORY);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(list_names(fd), std::vector<std::string>{});
        close(fd);
    }
    EXPECT_NE(want.find("./d7/to top: not extracted: "), std::string::npos) << want;
    EXPECT_NE(want.find("./to f7: not extracted: "), std::string::npos) << want;
}

// A stretch that cannot be read is told as -j 1 tells it, whether the first
// pass meets it (a page of tags, in 2048+64 records) or only the threads do
// (a page of content alone, in 8192+448 records: the mapped pass never
// looks at it), and what lies past it is made.
TEST_F(Jobs, AStretchThatCannotBeReadIsToldAsInOrder)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    struct stretch_case {
        testimg::geometry geo;
        uint64_t from;
    };
    // Record 5 is the content of d0/f1.
    const stretch_case cases[] = {{G2K, 5 * 2112 + 100}, {{8192, 448}, 5 * 8640 + 2000}};
    for (const stretch_case &k : cases) {
        image img = make_image(k.geo);
        spread_files(img, 8, 4, k.geo.chunk + 1000);
        const std::string name = std::to_string(k.geo.chunk);
        same_bytes_with_four_jobs(
            {name,
             nullptr,
             {},
             {},
             {.preload = NANDPEEL_FAIL_READ,
              .env = {{"NANDPEEL_READ_LIMIT", std::to_string(k.from)}, {"NANDPEEL_READ_FAIL_LENGTH", "10"}}},
             "./d0/f1: content cut short: "},
            img.bytes, "-j16");
        EXPECT_NE(last_err.find("of the image cannot be read (Input/output error): 1 record passed over\n"),
                  std::string::npos)
            << last_err;
        EXPECT_NE(last_err.find("40 objects made, 0 passed over, 1 file cut short, "), std::string::npos)
            << last_err;
    }
}

// An image cut short by another program after the first pass has seen it
// whole is told with the bytes it lost, status 1: cut to nothing or inside a
// record while the first pass maps it, or to nothing once the threads start.
TEST_F(Jobs, AnImageThatShrinksWhileItIsReadIsTold)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    image img = make_image(G2K);
    spread_files(img, 4, 3, 3000); // 40 records
    const std::string emptied =
        "the image shrank while it was read, from 84480 to 0 bytes: what lay in its last "
        "84480 bytes is lost";
    struct shrink_case {
        const char *at;
        const char *to;
        std::vector<std::string> told;
    };
    const shrink_case cases[] = {
        {"map", "0", {emptied, "0 objects made, 0 passed over, image damaged at its end"}},
        {"map",
         "42245",
         {"the image ends in a cut record",
          "the image shrank while it was read, from 84480 to 42245 bytes: what lay in its last 42235 bytes "
          "is lost",
          "8 objects made, 0 passed over, image damaged at its end"}},
        {"threads", "0", {emptied, "0 objects made, 0 passed over, image damaged at its end"}},
    };
    auto shrunk = [this](const std::string &bytes, const shrink_case &k) {
        SCOPED_TRACE(std::string(k.at) + " " + k.to);
        ASSERT_TRUE(write_file(box.image, bytes));
        empty_work();
        const run_result r = run({"-j4", box.image}, {.preload = NANDPEEL_SHRINK_IMAGE,
                                                      .env = {{"NANDPEEL_SHRINK_FILE", box.image},
                                                              {"NANDPEEL_SHRINK_AT", k.at},
                                                              {"NANDPEEL_SHRINK_TO", k.to}}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(messages(r.err), k.told);
    };
    for (const shrink_case &k : cases)
        shrunk(img.bytes, k);

    // An image of several windows, emptied as its first is mapped: the
    // threads that map the windows after it meet the pages lost.
    image several = make_image(G2K);
    spread_files(several, 20, 40, 20000);
    ASSERT_GT(several.bytes.size(), size_t{16} << 20);
    const std::string lost = std::to_string(several.bytes.size());
    shrunk(several.bytes, {"map",
                           "0",
                           {"the image shrank while it was read, from " + lost +
                                " to 0 bytes: what lay in its last " + lost + " bytes is lost",
                            "0 objects made, 0 passed over, image damaged at its end"}});
}

// A device dump goes through the plan and the threads too: its headers read
// again by id (lost+found among them), holes, pages that store less than
// their chunk, chunks out of page order, zeros written under a file-size
// limit, there into a hole of a tebibyte (one piece of the plan, not one per
// chunk: AHoleOfATebibyteIsLeftUnwritten makes it a hole), a name written
// twice (the dump read again from its start, in image order), and deleted
// files recovered after the tree.
TEST_F(Jobs, DumpsComeOutAsInOrder)
{
    namespace dt = dumptest;
    // Chunks larger than a file-system block: a hole in one shows.
    const size_t c = 8192;
    auto filled = [](size_t n, char first) {
        std::string s(n, '\0');
        for (size_t i = 0; i < n; i++)
            s[i] = static_cast<char>(first + static_cast<char>(i % 23));
        return s;
    };
    auto tree = [&](dt::dump &d) {
        dt::add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
        for (uint32_t i = 0; i < 6; i++) {
            dt::add_content(d, 310 + i, filled(3000 + i, static_cast<char>('a' + i)));
            dt::add_header(
                d, 310 + i,
                {.parent = i % 2 == 0 ? 300U : 1U, .name = "f" + std::to_string(i), .size = 3000 + i});
        }
        dt::add_header(d, 320, {.type = OBJ_TYPE_SYMLINK, .parent = 300, .name = "sh", .alias = "f0"});
        dt::add_header(d, 321, {.type = OBJ_TYPE_HARDLINK, .name = "hard", .equiv = 310});
        dt::add_header(d, 322, {.parent = 999, .name = "orphan", .size = 2});
        dt::add_data(d, 322, 1, "ok");
    };
    auto holes = [&](dt::dump &d) {
        // Chunks 2-3 and 5 missing, and 7 to the end.
        dt::add_data(d, 330, 1, filled(c, 'a'));
        dt::add_data(d, 330, 4, filled(c, 'b'));
        dt::add_data(d, 330, 6, filled(c, 'c'));
        dt::add_header(d, 330, {.name = "holes", .size = 8 * c + 10});
        dt::add_data(d, 331, 1, std::string(c, '\0'));
        dt::add_data(d, 331, 2, "x");
        dt::add_header(d, 331, {.name = "zeros", .size = c + 1});
    };
    auto short_pages = [&](dt::dump &d) {
        // Chunk 1 stores 100 bytes, chunk 3 five zeros: the rest reads as zeros.
        dt::add_data(d, 332, 1, filled(100, 'a'));
        dt::add_data(d, 332, 2, filled(c, 'b'));
        dt::add_data(d, 332, 3, std::string(5, '\0'));
        dt::add_data(d, 332, 4, "end");
        dt::add_header(d, 332, {.name = "short", .size = 3 * c + 3});
    };
    auto out_of_order = [&](dt::dump &d) {
        for (uint32_t k = 6; k >= 1; k--)
            dt::add_data(d, 333, k, filled(c, static_cast<char>('a' + k)));
        dt::add_header(d, 333, {.name = "reverse", .size = 6 * c});
        for (uint32_t k = 1; k <= 4; k++) {
            dt::add_data(d, 334, k, filled(c, static_cast<char>('p' + k)));
            dt::add_data(d, 335, k, filled(c, static_cast<char>('P' + k)));
        }
        dt::add_header(d, 334, {.name = "one", .size = 4 * c});
        dt::add_header(d, 335, {.name = "other", .size = 4 * c - 7});
        // More than one read takes: a group of its own.
        for (uint32_t k = 200; k >= 1; k--)
            dt::add_data(d, 336, k, filled(c, static_cast<char>('A' + k % 26)));
        dt::add_header(d, 336, {.name = "large", .size = 200 * c});
    };
    auto large_in_ranges = [&](dt::dump &d) {
        // Over three ranges of the threads: chunks missing across the first
        // and second MiB's edges, every eleventh storing 100 bytes, in
        // reverse page order.
        for (uint32_t k = 400; k >= 1; k--) {
            if (k != 128 && k != 129 && k != 257)
                dt::add_data(d, 341, k, filled(k % 11 == 0 ? 100 : c, static_cast<char>('a' + k % 26)));
        }
        dt::add_header(d, 341, {.name = "ranges", .size = 400 * c - 5});
    };
    auto tebibyte = [&](dt::dump &d) {
        const uint64_t size = uint64_t{1} << 40;
        dt::add_data(d, 337, 1, "head");
        dt::add_header(d, 337, {.name = "huge", .size = size});
        dt::add_data(d, 337, static_cast<uint32_t>(size / c), filled(c, 'z'));
    };
    auto recoverable = [&](dt::dump &d) {
        dt::add_content(d, 338, filled(c + 4, 's'));
        dt::add_header(d, 338, {.name = "secret", .size = c + 4});
        dt::add_header(d, 338, {.parent = DELETED_ID, .name = "deleted"});
    };
    auto one_name_twice = [&](dt::dump &d) {
        dt::add_content(d, 339, "first");
        dt::add_header(d, 339, {.name = "same", .size = 5});
        dt::add_content(d, 340, "second");
        dt::add_header(d, 340, {.name = "same", .size = 6});
    };
    struct dump_case {
        std::string name;
        std::vector<std::function<void(dt::dump &)>> parts;
        std::vector<std::string> args = {};
        run_options opt = {};
        std::string told = "";
    };
    const dump_case cases[] = {
        {"a tree with links and an orphan", {tree}, {}, {}, "placed in lost+found"},
        {"holes and pages that store less", {tree, holes, short_pages}},
        {"chunks out of page order", {out_of_order, tree}},
        {"a large file in ranges: holes, short pages, out of order", {large_in_ranges, tree}},
        {"a file-size limit writes zeros",
         {tree, holes, short_pages, tebibyte},
         {},
         {.fsize = 16384},
         "huge: cannot write: File too large (16384 of 1099511627776 bytes written)"},
        {"one name twice: the dump read again in image order", {tree, holes, one_name_twice}},
        {"deleted files recovered after the tree",
         {tree, recoverable},
         {"--recover=found"},
         {},
         "1 deleted file recovered beneath found"},
    };
    for (const dump_case &dc : cases) {
        dt::dump d = dt::make_dump(c, 448, spare_tags_at(2, false));
        for (const auto &part : dc.parts)
            part(d);
        same_bytes_with_four_jobs({dc.name, nullptr, dc.args, nullptr, dc.opt, dc.told}, dt::finished(d));
    }
}

// A stretch of a device dump that cannot be read: its pages are passed over
// as erased flash, told with their bytes, and the rest of the dump is
// indexed and made, by -j 1 and the default jobs alike.
TEST_F(Jobs, AStretchOfADumpThatCannotBeReadIsPassedOver)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    namespace dt = dumptest;
    dt::dump d = dt::make_dump(2048, 64, spare_tags_at(2, false));
    dt::add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
    // Four pages to a file, 64 to a block: 600 files fill 38 blocks.
    for (uint32_t i = 0; i < 600; i++) {
        const std::string content(3 * 2048, static_cast<char>('a' + i % 26));
        dt::add_content(d, 1000 + i, content);
        dt::add_header(
            d, 1000 + i,
            {.parent = 300, .name = "f" + std::to_string(i), .size = static_cast<uint32_t>(content.size())});
    }
    // Ten pages in the twentieth block: f308's header, f309 and f310 whole,
    // and f311's first chunk; or f311's second chunk alone, which goes bad
    // once the index has read it.
    const uint64_t from = (19 * 64 + 20) * 2112;
    const uint64_t second = (19 * 64 + 30) * 2112;
    struct dump_case {
        const char *name;
        uint64_t from;
        uint64_t length;
        bool late; // the index reads it
        std::string told;
        uint64_t made;
    };
    const dump_case cases[] = {
        {"ten pages", from, 10 * 2112, false,
         "nandpeel: bytes " + std::to_string(from) + " to " + std::to_string(from + 10 * 2112 - 1) +
             " of the image cannot be read (Input/output error): 10 pages passed over\n"
             "nandpeel: ./etc/f311: a hole in its content may be what the unreadable pages held\n"
             "nandpeel: 598 objects made, 0 passed over, 21120 bytes of the image unreadable\n",
         598},
        {"a page gone bad since the index read it", second, 2112, true,
         "nandpeel: ./etc/f311: bytes " + std::to_string(second) + " to " + std::to_string(second + 2111) +
             " of the image cannot be read (Input/output error): its content there given as zeros\n"
             "nandpeel: 601 objects made, 0 passed over, 2112 bytes of the image unreadable\n",
         601},
    };
    for (const dump_case &k : cases) {
        run_options opt{.preload = NANDPEEL_FAIL_READ,
                        .env = {{"NANDPEEL_READ_LIMIT", std::to_string(k.from)},
                                {"NANDPEEL_READ_FAIL_LENGTH", std::to_string(k.length)}}};
        if (k.late)
            opt.env.push_back({"NANDPEEL_READ_FAIL_ONCE_MAKING", "1"});
        same_bytes_with_four_jobs({k.name, nullptr, {}, {}, opt}, dt::finished(d), "-j16");
        EXPECT_EQ(last_err, k.told);
        // What lies past the stretch is made whole.
        const tree_map made = read_tree(box.root + "/many");
        EXPECT_EQ(made.size(), k.made);
        for (const uint32_t i : {307U, 312U, 599U}) {
            const std::string path = "./etc/f" + std::to_string(i);
            ASSERT_EQ(made.count(path), 1U) << path;
            EXPECT_EQ(made.at(path).content, std::string(3 * 2048, static_cast<char>('a' + i % 26))) << path;
        }
        if (k.late) {
            std::string zeroed(3 * 2048, static_cast<char>('a' + 311 % 26));
            std::fill_n(zeroed.begin() + 2048, 2048, '\0');
            EXPECT_EQ(made.at("./etc/f311").content, zeroed);
        } else {
            EXPECT_EQ(made.count("./etc/f309"), 0U);
        }
        const run_result r = run({"-j1", "-d", box.root + "/one", box.image}, opt);
        EXPECT_EQ(r.status, 1);
        if (k.late)
            continue;
        // The history tells the stretch once, before its events.
        const run_result history = run({"--history", box.image}, opt);
        EXPECT_EQ(history.status, 1);
        EXPECT_EQ(history.err, k.told.substr(0, k.told.find('\n') + 1));
        EXPECT_FALSE(history.out.empty());
    }
}

// A file the full disk left: there, its content what lies before its size
// in whole, and either whole or told cut short at the size it was left
// with. True where it is whole.
bool whole_or_told_cut_short(const tree_map &t, const std::string &path, const std::string &whole,
                             const std::string &err)
{
    if (t.count(path) != 1) {
        ADD_FAILURE() << path << " was not made";
        return false;
    }
    const std::string &content = t.at(path).content;
    EXPECT_EQ(content, whole.substr(0, content.size())) << path;
    if (content.size() == whole.size())
        return true;
    const std::string told = "nandpeel: " + path + ": cannot write: No space left on device (" +
                             std::to_string(content.size()) + " of " + std::to_string(whole.size()) +
                             " bytes written)\n";
    EXPECT_NE(err.find(told), std::string::npos) << told << err;
    return false;
}

// A disk that fills while the threads write: which files it cuts short
// depends on which thread writes first, so each run is held to what holds in
// any order: every object there, each file whole or told not written at the
// size it was left with, and the summary counting as made only the others,
// with the status of the destination's failure.
TEST_F(Jobs, AFullDiskCutsFilesShortAndTellsEachOne)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    image img = make_image(G2K);
    spread_files(img, 8, 4, 5000);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    for (const char *jobs : {"-j1", "-j16"}) {
        SCOPED_TRACE(jobs);
        const std::string dest = box.root + "/full";
        const run_result r = run_on_full_disk(jobs, dest, "70000");
        EXPECT_EQ(r.status, 2) << r.err;
        const tree_map t = read_tree(dest);
        size_t cut = 0;
        for (uint32_t d = 0; d < 8; d++) {
            for (uint32_t f = 0; f < 4; f++) {
                const std::string path = "./d" + std::to_string(d) + "/f" + std::to_string(f);
                const std::string whole(5000 + f, static_cast<char>('a' + (d + f) % 26));
                cut += whole_or_told_cut_short(t, path, whole, r.err) ? 0U : 1U;
            }
        }
        EXPECT_GE(cut, 32U - 70000 / 5000);
        EXPECT_NE(r.err.find(std::to_string(40 - cut) + " objects made, 0 passed over, " +
                             std::to_string(cut) + " files not written\n"),
                  std::string::npos)
            << r.err;
    }
}

// So too where the disk fills while several threads write one file: each
// file is whole, or told cut short at the size it was left with, its
// content what lies before that in the image, nothing a later range wrote.
TEST_F(Jobs, AFullDiskCutsALargeFileAtItsFirstFailure)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    image img = make_image(G2K);
    add_dir(img, 300, ROOT, "d");
    std::vector<std::string> contents;
    for (uint32_t f = 0; f < 3; f++) {
        std::string content((3U << 20) + f, '\0');
        for (size_t i = 0; i < content.size(); i++)
            content[i] = static_cast<char>('a' + (i / 1000 + f) % 26);
        add_file(img, 400 + f, 300, "f" + std::to_string(f), 0644, content);
        contents.push_back(content);
    }
    ASSERT_TRUE(write_file(box.image, img.bytes));
    for (const char *jobs : {"-j1", "-j16"}) {
        SCOPED_TRACE(jobs);
        const std::string dest = box.root + "/full";
        const run_result r = run_on_full_disk(jobs, dest, "4206000");
        EXPECT_EQ(r.status, 2) << r.err;
        const tree_map t = read_tree(dest);
        size_t cut = 0;
        for (uint32_t f = 0; f < 3; f++)
            cut += whole_or_told_cut_short(t, "./d/f" + std::to_string(f), contents[f], r.err) ? 0U : 1U;
        EXPECT_GE(cut, 2U);
        const size_t made = 4 - cut;
        EXPECT_NE(r.err.find(std::to_string(made) + (made == 1 ? " object" : " objects") +
                             " made, 0 passed over, " + std::to_string(cut) + " files not written\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST_F(Jobs, APipeIsReadInOrder)
{
    image img = make_image(G2K);
    spread_files(img, 4, 4, 100);
    const run_result got = run_piped(NANDPEEL, {"-j4", "-"}, box.work, img.bytes, 4096);
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(tree().size(), 4U + 16);
}

// The images the file system's own image maker wrote come out as the tree
// they were made from.
TEST_F(Jobs, TheRealImagesComeOutWhole)
{
    const std::vector<tree_line> want = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    ASSERT_GT(want.size(), 100U);
    for (const char *g : {"2k", "8k"}) {
        SCOPED_TRACE(g);
        empty_work();
        const run_result r = run({"-j4", real_image(g)}, {.umask = 022});
        EXPECT_EQ(r.status, 0) << r.err;
        const tree_map got = tree();
        EXPECT_EQ(got.size(), want.size());
        std::map<std::string, ino_t> group_inode;
        for (const tree_line &w : want) {
            SCOPED_TRACE(w.path);
            auto it = got.find(w.path);
            ASSERT_NE(it, got.end());
            const node &n = it->second;
            if (w.type == "file") {
                EXPECT_EQ(n.type, 'f');
                EXPECT_EQ(n.perm, std::stoul(w.mode, nullptr, 8) & ~022U);
                EXPECT_EQ(sha256_hex(n.content), w.sha256);
            } else if (w.type == "symlink") {
                EXPECT_EQ(n.content, w.target);
            } else {
                EXPECT_EQ(n.type, 'd');
            }
            if (w.link_group != "-") {
                auto [first, fresh] = group_inode.try_emplace(w.link_group, n.ino);
                EXPECT_EQ(first->second, n.ino);
            }
        }
    }
}

} // namespace
} // namespace e2e
