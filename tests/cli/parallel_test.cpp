// nandpeel -j N against -j 1: the shapes whose meaning depends on image
// order, what stands in the destination, the options that keep the run in
// image order, a pipe, failures met on the threads (a file-size limit,
// short writes, few descriptors), times and owners, device dumps, and the
// real images.
#include "program.h"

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
            ASSERT_EQ(geteuid(), 0U) << "runs the program as nobody, which needs root";
            ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
            ASSERT_EQ(chown(one.c_str(), 65534, 65534), 0);
            ASSERT_EQ(chown(many.c_str(), 65534, 65534), 0);
        }
        if (c.before) {
            c.before(one);
            c.before(many);
        }
        auto args_for = [&](const std::string &j, const std::string &dest) {
            std::vector<std::string> args = {j, "-d", dest};
            args.insert(args.end(), c.args.begin(), c.args.end());
            args.push_back(box.image);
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
    };
    for (const jobs_case &c : cases)
        same_with_four_jobs(c, "-j16");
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
        remove_tree(dest);
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        const run_result r = run({jobs, "-d", dest, box.image},
                                 {.preload = NANDPEEL_DISK_FULL, .env = {{"NANDPEEL_DISK_BYTES", "70000"}}});
        EXPECT_EQ(r.status, 2) << r.err;
        const tree_map t = read_tree(dest);
        size_t cut = 0;
        for (uint32_t d = 0; d < 8; d++) {
            for (uint32_t f = 0; f < 4; f++) {
                const std::string path = "./d" + std::to_string(d) + "/f" + std::to_string(f);
                ASSERT_EQ(t.count(path), 1U) << path;
                const std::string whole(5000 + f, static_cast<char>('a' + (d + f) % 26));
                const std::string &content = t.at(path).content;
                EXPECT_EQ(content, whole.substr(0, content.size())) << path;
                if (content.size() == whole.size())
                    continue;
                cut++;
                const std::string told = "nandpeel: " + path + ": cannot write: No space left on device (" +
                                         std::to_string(content.size()) + " of " +
                                         std::to_string(whole.size()) + " bytes written)\n";
                EXPECT_NE(r.err.find(told), std::string::npos) << told << r.err;
            }
        }
        EXPECT_GE(cut, 32U - 70000 / 5000);
        EXPECT_NE(r.err.find(std::to_string(40 - cut) + " objects made, 0 passed over, " +
                             std::to_string(cut) + " files not written\n"),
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
