// The last pass over directories, which gives each its mode and times once
// everything beneath it is made, on shapes that would make it costly: two
// deep chains reached in turn, and one chain whose path is longer than
// PATH_MAX, of modes that bar their owner. The work is bounded with a count
// of the calls that reach a directory, which does not depend on the
// machine's speed.
#include "program.h"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <sys/stat.h>
#include <tuple>
#include <unistd.h>

namespace e2e
{
namespace
{

using namespace testimg;

constexpr uint32_t T_DIR = 1000000;

struct shape {
    const char *name;
    uint32_t objects;
    void (*add)(image &img);
    mode_t (*mode)(uint32_t level); // of each chain's directory at level
};

// A chain of directories below parent, level i of the given mode and of
// mtime T_DIR + i; returns the id of the deepest.
uint32_t add_chain(image &img, uint32_t first_id, uint32_t depth, const std::string &name,
                   mode_t (*mode)(uint32_t))
{
    uint32_t parent = ROOT;
    for (uint32_t i = 0; i < depth; i++) {
        add_header(img, first_id + i,
                   {.type = TYPE_DIRECTORY,
                    .parent_id = parent,
                    .name = name,
                    .mode = 040000 | mode(i),
                    .mtime = T_DIR + i});
        parent = first_id + i;
    }
    return parent;
}

mode_t owner_only(uint32_t)
{
    return 0700;
}

// Modes that bar their owner from reading or searching them, among others.
mode_t barring(uint32_t level)
{
    const mode_t modes[] = {0555, 0000, 0750, 0700};
    return modes[level % 4];
}

// Paths of 6000 and 5400 bytes.
constexpr uint32_t ZIGZAG_DEPTH = 1000, LONG_DEPTH = 600;

const shape shapes[] = {
    // Files alternate between the bottoms of two chains whose paths are
    // longer than PATH_MAX, as in bench/gen_hostile.cpp's zigzag.
    {"two chains reached in turn", 2 * ZIGZAG_DEPTH + 600,
     [](image &img) {
         const uint32_t a = add_chain(img, 1000, ZIGZAG_DEPTH, "aaaaa", owner_only);
         const uint32_t b = add_chain(img, 3000, ZIGZAG_DEPTH, "bbbbb", owner_only);
         for (uint32_t i = 0; i < 600; i++)
             add_file(img, 5000 + i, i % 2 == 0 ? a : b, "f" + std::to_string(i), 0644, "");
     },
     owner_only},
    {"one chain longer than PATH_MAX, of modes that bar their owner", LONG_DEPTH,
     [](image &img) { add_chain(img, 1000, LONG_DEPTH, "dddddddd", barring); }, barring},
};

struct way {
    const char *name;
    std::string jobs;
    run_options opt;
};

class DirectoryShapes : public Program
{
  protected:
    // The calls that reached a directory in one run: openat with
    // O_DIRECTORY, and openat2. The sanitizers' runtime must be the first
    // library loaded, so there they go uncounted (0).
    unsigned long counted_run(const std::vector<std::string> &args, run_options opt, run_result &r) const
    {
#if defined(NANDPEEL_SANITIZED)
        r = run(args, opt);
        return 0;
#else
        // Where nobody may write it, for runs as nobody.
        const std::string dir = box.root + "/counts";
        EXPECT_EQ(mkdir(dir.c_str(), 0755), 0);
        EXPECT_EQ(chown(dir.c_str(), 65534, 65534), 0);
        const std::string counts = dir + "/counts";
        opt.preload = NANDPEEL_COUNT_WALK;
        opt.env.push_back({"NANDPEEL_COUNT_FILE", counts});
        r = run(args, opt);
        unsigned long openat_calls = 0, openat2_calls = 0;
        std::ifstream in(counts);
        in >> openat_calls >> openat2_calls;
        EXPECT_TRUE(in) << "no counts written";
        remove_tree(dir);
        return openat_calls + openat2_calls;
#endif
    }
};

// Each directory is opened from its parent on the way down, and a chain
// deeper than the descriptors held is opened again from a level held not
// far above; walking it again from the top for each directory would be
// depth calls for each with openat2 refused, and a call per PATH_MAX of path
// with it.
// The ways each shape is made in.
std::vector<way> last_pass_ways()
{
    const bool root = geteuid() == 0;
    return {
        {"in image order", "-j1", {}},
        {"on threads", "-j4", {}},
        {"openat2 refused", "-j1", {.refuse_openat2 = ENOSYS}},
        {"on threads, openat2 refused", "-j4", {.refuse_openat2 = ENOSYS}},
        {"as nobody", "-j4", {.unprivileged = root}},
        {"ten descriptors", "-j1", {.nofile = 10}},
    };
}

// One test for each shape and way (their indexes), so that each stays
// short on a loaded machine.
class LastPass : public DirectoryShapes, public testing::WithParamInterface<std::tuple<size_t, size_t>>
{
};

TEST_P(LastPass, CostsAFewCallsForEachDirectory)
{
    const shape &sh = shapes[std::get<0>(GetParam())];
    const way w = last_pass_ways()[std::get<1>(GetParam())];
    SCOPED_TRACE(std::string(sh.name) + ", " + w.name);
    if (w.opt.unprivileged) {
        if (const std::string why = nobody_cannot_run(); !why.empty())
            GTEST_SKIP() << why;
    }
    image img = make_image({2048, 64});
    sh.add(img);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    std::string dest = box.work;
    if (w.opt.unprivileged) {
        ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
        dest = box.work + "/dest";
        ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
        ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0);
    }
    run_result r;
    const unsigned long calls = counted_run({w.jobs, "-d", dest, box.image}, w.opt, r);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "nandpeel: " + std::to_string(sh.objects) + " objects made, 0 passed over\n");
    // Made, reached for what lies beneath, then opened on the way
    // down and again on the way up: a few calls for each.
    EXPECT_LE(calls, 6UL * sh.objects + 20) << calls;
    const tree_map t = read_tree(dest);
    EXPECT_EQ(t.size(), sh.objects);
    unsigned wrong = 0;
    for (const auto &[path, n] : t) {
        if (n.type != 'd')
            continue;
        // "./name/name...": the level is the count of names less one.
        const auto level = static_cast<uint32_t>(std::count(path.begin(), path.end(), '/') - 1);
        if (n.perm != sh.mode(level) || n.mtime != T_DIR + level)
            wrong++;
    }
    EXPECT_EQ(wrong, 0U);
}

INSTANTIATE_TEST_SUITE_P(DirectoryShapes, LastPass,
                         testing::Combine(testing::Range(size_t{0}, std::size(shapes)),
                                          testing::Range(size_t{0}, last_pass_ways().size())));

// A directory header written twice, what follows each recorded beneath its
// own: the path is gone down once, everything beneath it given its figures
// before it, and it ends with the later header's, though the earlier's bars
// its owner.
TEST_F(DirectoryShapes, APathKeptTwiceEndsWithTheLaterFigures)
{
    image img = make_image({2048, 64});
    auto dir = [&img](uint32_t id, uint32_t parent, const char *name, uint32_t mode, uint32_t mtime) {
        add_header(img, id,
                   {.type = TYPE_DIRECTORY,
                    .parent_id = parent,
                    .name = name,
                    .mode = 040000 | mode,
                    .mtime = mtime});
    };
    dir(300, ROOT, "d", 0000, T_DIR);
    dir(301, 300, "x", 0555, T_DIR + 1);
    dir(300, ROOT, "d", 0750, T_DIR + 2);
    dir(302, 300, "y", 0500, T_DIR + 3);
    ASSERT_TRUE(write_file(box.image, img.bytes));
    const std::string nobody_cannot = nobody_cannot_run();
    for (const way &w : {way{"in image order", "-j1", {}}, way{"on threads", "-j4", {}},
                         way{"as nobody", "-j1", {.unprivileged = geteuid() == 0}}}) {
        SCOPED_TRACE(w.name);
        if (w.opt.unprivileged && !nobody_cannot.empty())
            continue;
        std::string dest = box.work;
        if (w.opt.unprivileged) {
            ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
            dest = box.work + "/dest";
            ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
            ASSERT_EQ(chown(dest.c_str(), 65534, 65534), 0);
        }
        const run_result r = run({w.jobs, "-d", dest, box.image}, w.opt);
        EXPECT_EQ(r.status, 0) << r.err;
        tree_map t = read_tree(dest);
        EXPECT_EQ(t.size(), 3U);
        const std::pair<const char *, std::pair<mode_t, time_t>> want[] = {
            {"./d", {0750, T_DIR + 2}}, {"./d/x", {0555, T_DIR + 1}}, {"./d/y", {0500, T_DIR + 3}}};
        for (const auto &[path, figures] : want) {
            EXPECT_EQ(t[path].perm, figures.first) << path;
            EXPECT_EQ(t[path].mtime, figures.second) << path;
        }
        empty_work();
    }
    if (!nobody_cannot.empty())
        GTEST_SKIP() << "as nobody: " << nobody_cannot;
}

} // namespace
} // namespace e2e
