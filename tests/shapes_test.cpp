// Images whose shape, not their size, would make extraction costly: deep
// chains of long names, jumps between deep branches, many objects below a
// parent that cannot be reached, many large ids. Memory is bounded with an
// address-space limit and the work with a count of the calls that reach a
// directory, neither of which depends on the machine's speed.
#include "common.h"

#include <cerrno>
#include <climits>
#include <fstream>

using namespace testimg;

namespace
{

std::string long_name(uint32_t i)
{
    return std::string(254, 'n') + static_cast<char>('a' + i % 26);
}

// A chain of directories below parent; returns the id of the deepest.
uint32_t add_chain(image &img, uint32_t first_id, uint32_t parent, uint32_t depth, const std::string &name)
{
    for (uint32_t i = 0; i < depth; i++) {
        add_dir(img, first_id + i, parent, name);
        parent = first_id + i;
    }
    return parent;
}

class Shapes : public Extract
{
  protected:
    // The least address space in which the program extracts a tiny image.
    rlim_t address_space_floor()
    {
        image tiny = make_image(GetParam().geo);
        add_dir(tiny, 257, ROOT, "d");
        const std::string tiny_path = box.root + "/tiny.img";
        EXPECT_TRUE(write_file(tiny_path, tiny.bytes));
        rlim_t floor = 0;
        for (rlim_t mib = 1; mib <= 64 && floor == 0; mib++) {
            remove_tree(box.work);
            EXPECT_EQ(mkdir(box.work.c_str(), 0755), 0);
            if (run_program(GetParam().path, {tiny_path}, box.work, {.address_space = mib << 20}).out ==
                "end of image\n")
                floor = mib << 20;
        }
        remove_tree(box.work);
        EXPECT_EQ(mkdir(box.work.c_str(), 0755), 0);
        unlink(tiny_path.c_str());
        EXPECT_NE(floor, 0U);
        return floor;
    }

    // Calls that reached a directory during one extraction. The sanitizers'
    // runtime must be the first library loaded, so there they go uncounted.
    unsigned long walk_calls(int refuse = 0, rlim_t nofile = RLIM_INFINITY)
    {
#if defined(NANDPEEL_SANITIZED)
        EXPECT_EQ(extract({.nofile = nofile, .refuse_openat2 = refuse}).out, "end of image\n");
        return 0;
#else
        const std::string counts = box.root + "/counts";
        run_result r = extract({.nofile = nofile,
                                .preload = NANDPEEL_COUNT_WALK,
                                .refuse_openat2 = refuse,
                                .env = {{"NANDPEEL_COUNT_FILE", counts}}});
        EXPECT_EQ(r.out, "end of image\n");
        unsigned long openat_calls = 0, openat2_calls = 0;
        std::ifstream in(counts);
        in >> openat_calls >> openat2_calls;
        EXPECT_TRUE(in) << "no counts written";
        unlink(counts.c_str());
        return openat_calls + openat2_calls;
#endif
    }
};
FOR_BOTH_PROGRAMS(Shapes);

TEST_P(Shapes, MemoryFollowsTheNumberOfHeadersNotTheirDepth)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers reserve more address space than the limit leaves";
#endif
    const rlim_t floor = address_space_floor();
    struct shape {
        const char *name;
        void (*add)(image &img);
    };
    const shape shapes[] = {
        // Whole paths held per entry would ask for gigabytes here.
        {"6000 nested headers of a type that makes nothing",
         [](image &im) {
             uint32_t parent = ROOT;
             for (uint32_t i = 0; i < 6000; i++) {
                 add_header(im, 257 + i, {.type = 7, .parent_id = parent, .name = long_name(i)});
                 parent = 257 + i;
             }
         }},
        {"300 nested directories of 255-byte names",
         [](image &im) {
             uint32_t parent = ROOT;
             for (uint32_t i = 0; i < 300; i++) {
                 add_dir(im, 257 + i, parent, long_name(i));
                 parent = 257 + i;
             }
         }},
        // A replaced entry that is not freed would leak 20 000 of them.
        {"20000 repeats of one header",
         [](image &im) {
             for (int i = 0; i < 20000; i++)
                 add_header(im, 257, {.type = 7, .name = long_name(0)});
         }},
    };
    for (const shape &sh : shapes) {
        SCOPED_TRACE(sh.name);
        img = make_image(GetParam().geo);
        sh.add(img);
        add_file(img, 100000, ROOT, "after", 0644, "made");
        run_result r = extract({.address_space = floor + (4U << 20)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(read_file(box.work + "/after"), "made");
        empty_work();
    }
}

TEST_P(Shapes, ReachingADirectoryCostsAFewCallsHoweverDeep)
{
    const uint32_t depth = 400;
    struct shape {
        const char *name;
        unsigned long objects;
        void (*add)(image &img, uint32_t depth);
    };
    const shape shapes[] = {
        // Objects alternate between the bottoms of two deep branches.
        {"zig-zag", 2 * 400 + 400,
         [](image &im, uint32_t d) {
             uint32_t a = add_chain(im, 1000, ROOT, d, "a");
             uint32_t b = add_chain(im, 2000, ROOT, d, "b");
             for (uint32_t i = 0; i < 400; i++)
                 add_file(im, 3000 + i, i % 2 == 0 ? a : b, "f" + std::to_string(i), 0644, "");
         }},
        // Every child of a regular file at the bottom fails to be made.
        {"below a file", 400 + 2000,
         [](image &im, uint32_t d) {
             uint32_t bottom = add_chain(im, 1000, ROOT, d, "d");
             add_file(im, 2000, bottom, "file", 0644, "x");
             for (uint32_t i = 0; i < 2000; i++)
                 add_dir(im, 3000 + i, 2000, "c" + std::to_string(i));
         }},
        // Siblings whose names begin alike, deep down: each lands in its own.
        {"similar names", 2 * 400 + 400,
         [](image &im, uint32_t d) {
             uint32_t a = add_chain(im, 1000, ROOT, d, "a");
             uint32_t ab = add_chain(im, 2000, ROOT, d, "ab");
             for (uint32_t i = 0; i < 400; i++)
                 add_file(im, 3000 + i, i % 2 == 0 ? a : ab, "f" + std::to_string(i), 0644,
                          i % 2 == 0 ? "a" : "ab");
         }},
    };
    for (int refuse : {0, ENOSYS}) {
        for (const shape &sh : shapes) {
            SCOPED_TRACE(std::string(sh.name) + (refuse != 0 ? ", one component at a time" : ""));
            img = make_image(GetParam().geo);
            sh.add(img, depth);
            unsigned long calls = walk_calls(refuse);
            // One walk per component would be depth calls per object.
            EXPECT_LE(calls, 2 * sh.objects + 20) << calls;
            auto t = tree();
            if (std::string(sh.name) == "similar names") {
                std::string a = ".", ab = ".";
                for (uint32_t i = 0; i < depth; i++) {
                    a += "/a";
                    ab += "/ab";
                }
                for (uint32_t i = 0; i < 400; i++) {
                    const std::string &dir = i % 2 == 0 ? a : ab;
                    EXPECT_EQ(t[dir + "/f" + std::to_string(i)].content, i % 2 == 0 ? "a" : "ab") << i;
                }
                EXPECT_EQ(t.size(), 2 * depth + 400);
            }
            empty_work();
        }
    }
}

TEST_P(Shapes, DirectoriesUsedLastStayHeld)
{
    // Five directories deep down are used again and again among 1000 new ones
    // that are used once each. Held, the five cost nothing after their first
    // use; a cache that gave up the directories used last, or never used
    // what it holds, would walk down to them again and again.
    const uint32_t depth = 10, steps = 1000;
    for (int refuse : {0, ENOSYS}) {
        SCOPED_TRACE(refuse != 0 ? "one component at a time" : "openat2");
        img = make_image(GetParam().geo);
        uint32_t hot[5];
        for (uint32_t k = 0; k < 5; k++)
            hot[k] = add_chain(img, 1000 + 100 * k, ROOT, depth, numbered("h", k));
        for (uint32_t i = 0; i < steps; i++) {
            add_dir(img, 2000 + 2 * i, ROOT, numbered("n", i));
            add_file(img, 2001 + 2 * i, 2000 + 2 * i, "f", 0644, "");
            add_file(img, 4000 + i, hot[i % 5], numbered("f", i), 0644, "");
        }
        // A slot for each of the 32 directories the cache holds at most.
        unsigned long calls = walk_calls(refuse, 1024);
        // One call for each new directory, and a walk down each chain to
        // make it and to reach its bottom once.
        EXPECT_LE(calls, steps + 2 * 5 * depth + 10) << calls;
        EXPECT_EQ(tree().size(), 5 * depth + 3 * steps);
        empty_work();
    }
}

TEST_P(Shapes, FewDescriptorsForRepeatedWalksOfLongPaths)
{
    // Under a low descriptor limit the walk holds two directories, so each
    // object below the bottoms of three chains longer than PATH_MAX walks
    // its chain from the top again: in pieces with openat2, one component at
    // a time without. A descriptor left open on the way, or by a slot given
    // up, soon stops every later creation.
    for (int refuse : {0, ENOSYS}) {
        SCOPED_TRACE(refuse != 0 ? "one component at a time" : "openat2");
        img = make_image(GetParam().geo);
        uint32_t bottom[3];
        for (uint32_t k = 0; k < 3; k++)
            bottom[k] = add_chain(img, 1000 + 100 * k, ROOT, 25, long_name(k));
        for (uint32_t i = 0; i < 60; i++)
            add_file(img, 2000 + i, bottom[i % 3], numbered("f", i), 0644, numbered("content ", i));
        add_file(img, 3000, ROOT, "last", 0644, "made");
        run_result r = extract({.nofile = 16, .refuse_openat2 = refuse});
        EXPECT_EQ(r.out, "end of image\n");
        auto t = tree();
        EXPECT_EQ(t.size(), 3 * 25 + 60 + 1);
        std::string path[3] = {".", ".", "."};
        for (uint32_t k = 0; k < 3; k++)
            for (uint32_t level = 0; level < 25; level++)
                path[k] += "/" + long_name(k);
        for (uint32_t i = 0; i < 60; i++)
            EXPECT_EQ(t[path[i % 3] + numbered("/f", i)].content, numbered("content ", i)) << i;
        EXPECT_EQ(t["./last"].content, "made");
        empty_work();
    }
}

TEST_P(Shapes, ChainWhosePathIsPathMaxBytesLongAndAroundIt)
{
    // Reached from the top, a path goes to openat2 in as few pieces as hold
    // it with its terminator: one below PATH_MAX bytes, two from PATH_MAX on.
    // Sixteen names of 240 bytes and a last one make the path's length.
    for (size_t length : {size_t{PATH_MAX} - 1, size_t{PATH_MAX}, size_t{PATH_MAX} + 1}) {
        SCOPED_TRACE(length);
        const size_t last = length - 16 * 241;
        auto chain_image = [&](bool leaf) {
            img = make_image(GetParam().geo);
            uint32_t parent = ROOT;
            for (uint32_t i = 0; i < 17; i++) {
                add_dir(img, 1000 + i, parent, std::string(i < 16 ? 240 : last, static_cast<char>('a' + i)));
                parent = 1000 + i;
            }
            // The walk then holds none of the chain.
            for (uint32_t i = 0; i < 40; i++) {
                add_dir(img, 2000 + 2 * i, ROOT, numbered("e", i));
                add_file(img, 2001 + 2 * i, 2000 + 2 * i, "f", 0644, "");
            }
            if (leaf)
                add_file(img, 3000, parent, "leaf", 0644, "at the bottom");
        };
        chain_image(false);
        const unsigned long without = walk_calls();
        empty_work();
        chain_image(true);
        const unsigned long with = walk_calls();
        EXPECT_LE(with - without, length < PATH_MAX ? 1U : 2U) << with << " " << without;
        std::string path = ".";
        for (uint32_t i = 0; i < 17; i++)
            path += "/" + std::string(i < 16 ? 240 : last, static_cast<char>('a' + i));
        ASSERT_EQ(path.size(), length + 2);
        auto t = tree();
        EXPECT_EQ(t[path + "/leaf"].content, "at the bottom");
        EXPECT_EQ(t.size(), 17U + 80U + 1U);
        empty_work();
    }
}

TEST_P(Shapes, AFailureToReachHoldsOnlyUntilADirectoryIsMade)
{
    // A path that could not be reached is remembered, so that the objects
    // below it cost nothing; once a later header makes a directory at that
    // path, the objects after it are made there. A header of type 7 records
    // the path ./d and makes nothing.
    struct late_case {
        const char *name;
        void (*add)(image &img);
        std::vector<std::string> names;
    };
    const late_case cases[] = {
        {"the parent",
         [](image &im) {
             add_header(im, 300, {.type = 7, .name = "d"});
             add_file(im, 301, 300, "early", 0644, "not made");
             add_dir(im, 302, ROOT, "d");
             add_file(im, 303, 300, "late", 0644, "made");
         },
         {"./d", "./d/late"}},
        {"two levels up",
         [](image &im) {
             add_header(im, 300, {.type = 7, .name = "d"});
             add_dir(im, 301, 300, "e");
             add_file(im, 302, 301, "early", 0644, "not made");
             add_dir(im, 303, ROOT, "d");
             add_dir(im, 304, 300, "e");
             add_file(im, 305, 301, "late", 0644, "made");
         },
         {"./d", "./d/e", "./d/e/late"}},
    };
    for (const late_case &c : cases) {
        SCOPED_TRACE(c.name);
        img = make_image(GetParam().geo);
        c.add(img);
        run_result r = extract();
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(names(), c.names);
        empty_work();
    }
}

TEST_P(Shapes, LargeIdsAtEveryFillOfTheirTable)
{
    // A lookup of an id that was never recorded, with the table at each size
    // where it grows: it must end, and the objects after it are made.
    for (uint32_t count : {31U, 32U, 33U, 63U, 64U, 65U, 128U, 1000U}) {
        SCOPED_TRACE(count);
        img = make_image(GetParam().geo);
        for (uint32_t i = 0; i < count; i++)
            add_dir(img, 0x80000000U + i * 7919U, ROOT, "d" + std::to_string(i));
        add_dir(img, 5000, 0x7FFFFFFFU, "orphan");
        add_dir(img, 5001, 0x80000000U + (count - 1) * 7919U, "child");
        run_result r = extract();
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(tree().size(), count + 1);
        EXPECT_EQ(tree().count("./d" + std::to_string(count - 1) + "/child"), 1U);
        empty_work();
    }
}

TEST_P(Shapes, FewDescriptorsForDeepTreesAndManyHardLinks)
{
    // Under a low descriptor limit a leak shows as objects not made.
    uint32_t bottom = add_chain(img, 1000, ROOT, 100, "d");
    add_file(img, 2000, bottom, "file", 0644, "linked");
    for (uint32_t i = 0; i < 100; i++)
        add_hardlink(img, 3000 + i, i % 2 == 0 ? ROOT : 1000 + i, "h" + std::to_string(i), 2000);
    add_file(img, 4000, ROOT, "last", 0644, "made");
    run_result r = extract({.nofile = 16});
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    EXPECT_EQ(t.size(), 100U + 1U + 100U + 1U);
    EXPECT_EQ(t["./last"].content, "made");
    EXPECT_EQ(t["./h0"].nlink, 101U);
}

} // namespace
