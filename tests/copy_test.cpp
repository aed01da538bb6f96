// Regular files: content, permission bits, and every way a copy can end.
#include "common.h"

#include <random>

using namespace testimg;

class Copy : public Extract
{
};
FOR_BOTH_PROGRAMS(Copy);

TEST_P(Copy, ContentOfEverySizeAroundAChunk)
{
    const size_t c = chunk();
    const size_t sizes[] = {0, 1, 130, c - 1, c, c + 1, 2 * c, 3 * c + 17};
    uint32_t id = 257;
    for (size_t size : sizes)
        add_file(img, id++, ROOT, numbered("f", size), 0644, bytes_of(size, static_cast<uint32_t>(size)));
    add_dir(img, id, ROOT, "after"); // the record after the last data chunk is a header again
    pad_to_block(img);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    auto t = tree();
    for (size_t size : sizes) {
        const node &n = t[numbered("./f", size)];
        EXPECT_EQ(n.type, 'f') << size;
        EXPECT_EQ(n.content, bytes_of(size, static_cast<uint32_t>(size))) << size;
    }
    EXPECT_EQ(t["./after"].type, 'd');
}

TEST_P(Copy, RecordCountIsTheSmallerOfByteCountAndWhatRemains)
{
    struct count_case {
        const char *name;
        int64_t file_size;
        std::vector<uint32_t> byte_counts; // one data record each, content 'a'+i
        std::string expected;
        bool next_header_extracted; // the header after the records
    };
    const uint32_t c = static_cast<uint32_t>(chunk());
    auto fill = [](size_t n, char ch) { return std::string(n, ch); };
    const count_case cases[] = {
        {"last record claims a whole chunk", 100, {c}, fill(100, 'a'), true},
        {"a zero count inside the run", 150, {100, 0, 50}, fill(100, 'a') + fill(50, 'c'), true},
        {"top bit set counts as large", 70, {0x80000000U}, fill(70, 'a'), true},
        {"erased byte count inside a run",
         static_cast<int64_t>(c) + 10,
         {0xFFFFFFFFU, 10},
         fill(c, 'a') + fill(10, 'b'),
         true},
        {"a tie", 40, {40}, fill(40, 'a'), true},
        {"two chunks", static_cast<int64_t>(c) + 130, {c, 130}, fill(c, 'a') + fill(130, 'b'), true},
        // Negative sizes: created empty, no record read; the data records are
        // passed over by the main loop and the next header is still handled.
        {"negative size", -1, {10}, "", true},
        {"size with top bit set", 0x80000000LL, {10, 10}, "", true},
        {"zero size", 0, {10}, "", true},
    };
    for (const count_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_sandbox();
        add_file_header(img, 257, ROOT, "f", 0644, static_cast<uint32_t>(k.file_size));
        char ch = 'a';
        for (uint32_t bc : k.byte_counts)
            add_data(img, 257, 1, fill(chunk(), ch++), bc);
        add_dir(img, 258, ROOT, "next");
        run_result r = extract();
        EXPECT_EQ(r.out, "end of image\n");
        auto t = tree();
        EXPECT_EQ(t["./f"].type, 'f');
        EXPECT_EQ(t["./f"].content, k.expected);
        EXPECT_EQ(t.count("./next"), k.next_header_extracted ? 1U : 0U);
    }
}

TEST_P(Copy, AHeaderInsideTheRunIsContent)
{
    // The file claims more than its one data record; the next header goes
    // into the file and its object is never created.
    add_file_header(img, 257, ROOT, "f", 0644, 100 + 600);
    add_data(img, 257, 1, std::string(100, 'a'));
    image next = make_image(img.geo);
    add_dir(next, 258, ROOT, "swallowed");
    img.bytes += next.bytes;
    add_dir(img, 259, 258, "orphan"); // its parent has no entry
    add_dir(img, 260, ROOT, "later");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    EXPECT_EQ(t["./f"].content, std::string(100, 'a') + next.bytes.substr(0, 600));
    EXPECT_EQ(t.count("./swallowed"), 0U);
    EXPECT_EQ(t["./later"].type, 'd');
    EXPECT_EQ(t.size(), 2U);
}

TEST_P(Copy, PermissionBitsUnderEveryMask)
{
    const uint32_t modes[] = {0644, 0755, 0400, 0000, 04755, 02755, 01777, 07777, 0177777, 0xFFFF0644U};
    for (mode_t mask : {022U, 0U, 077U}) {
        SCOPED_TRACE(mask);
        fresh_sandbox();
        uint32_t id = 257;
        for (uint32_t mode : modes) {
            header h;
            h.type = TYPE_FILE;
            h.name = numbered("m", mode);
            h.mode = mode; // the whole word, file-type bits and above included
            h.file_size = 5;
            add_header(img, id++, h);
            add_data(img, id, 1, "12345");
        }
        run_result r = extract({.umask = mask});
        EXPECT_EQ(r.out, "end of image\n");
        auto t = tree();
        for (uint32_t mode : modes) {
            const node &n = t[numbered("./m", mode)];
            EXPECT_EQ(n.content, "12345") << mode; // read-only modes too
            EXPECT_EQ(n.perm, mode & 07777 & ~mask) << std::oct << mode;
        }
    }
}

TEST_P(Copy, ExistingFileIsTruncatedAndKeepsItsBits)
{
    ASSERT_TRUE(write_file(box.work + "/f", std::string(50000, 'o')));
    ASSERT_EQ(chmod((box.work + "/f").c_str(), 0600), 0);
    add_file(img, 257, ROOT, "f", 0755, "new");
    run_result r = extract();
    EXPECT_EQ(tree()["./f"].content, "new");
    EXPECT_EQ(tree()["./f"].perm, 0600U);
}

TEST_P(Copy, FailedCreationConsumesOneRecord)
{
    // Each failed creation reads the record after its header and drops it;
    // here that record is a header, which is therefore not handled.
    ASSERT_TRUE(write_file(box.outside + "/victim", "precious"));
    ASSERT_EQ(symlink((box.outside + "/victim").c_str(), (box.work + "/planted").c_str()), 0);
    ASSERT_EQ(mkdir((box.work + "/isdir").c_str(), 0755), 0);
    add_symlink(img, 256, ROOT, "made-link", box.outside + "/victim");
    struct failing {
        uint32_t parent;
        const char *name;
    };
    const failing cases[] = {{ROOT, "planted"}, {ROOT, "made-link"}, {ROOT, "isdir"}, {256, "victim"}};
    uint32_t id = 300;
    for (const failing &f : cases) {
        add_file_header(img, id, f.parent, f.name, 0644, 10);
        add_dir(img, id + 1, ROOT, numbered("dropped-", id));
        add_dir(img, id + 2, ROOT, numbered("kept-", id));
        id += 3;
    }
    // A file_size of 0 reads nothing: the next header is handled.
    add_file_header(img, 400, ROOT, "isdir", 0644, 0);
    add_dir(img, 401, ROOT, "kept-after-empty");
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    auto t = tree();
    for (uint32_t i = 300; i < id; i += 3) {
        EXPECT_EQ(t.count(numbered("./dropped-", i)), 0U) << i;
        EXPECT_EQ(t.count(numbered("./kept-", i)), 1U) << i;
    }
    EXPECT_EQ(t["./kept-after-empty"].type, 'd');
    EXPECT_EQ(t["./planted"].type, 'l');
    EXPECT_EQ(t["./isdir"].type, 'd');
    EXPECT_EQ(read_file(box.outside + "/victim"), "precious");
    expect_nothing_escaped();
}

TEST_P(Copy, ImageEndingInsideAFile)
{
    struct end_case {
        const char *name;
        size_t cut; // bytes of the second data record present
        const char *merged;
    };
    const end_case cases[] = {
        {"at a record boundary", 0, "end of image\nend of image\n"},
        {"inside a record", 1000, "broken image file\nend of image\n"},
    };
    for (const end_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_sandbox();
        add_file_header(img, 257, ROOT, "f", 0644, static_cast<uint32_t>(2 * chunk()));
        add_data(img, 257, 1, std::string(chunk(), 'a'));
        image second = make_image(img.geo);
        add_data(second, 257, 2, std::string(chunk(), 'b'));
        img.bytes += second.bytes.substr(0, k.cut);
        run_result r = extract({.merge = true});
        EXPECT_EQ(r.out, k.merged);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tree()["./f"].content, std::string(chunk(), 'a'));
    }
}

TEST_P(Copy, FailedWriteAbandonsTheCopy)
{
    // RLIMIT_FSIZE makes write fail with EFBIG past the limit.
    const size_t limit = chunk() + 100;
    add_file(img, 257, ROOT, "big", 0644, bytes_of(3 * chunk(), 7));
    add_file(img, 258, ROOT, "small", 0644, "small");
    add_symlink(img, 259, ROOT, "link", "big");
    run_result r = extract({.fsize = limit});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    auto t = tree();
    // The write that crosses the limit is cut short, the rest refused.
    EXPECT_EQ(t["./big"].content, bytes_of(3 * chunk(), 7).substr(0, limit));
    EXPECT_EQ(t["./small"].content, "small");
    EXPECT_EQ(t["./link"].content, "big");
}

TEST_P(Copy, ShortWritesAreCompleted)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizer runtime must come first among the libraries";
#endif
    add_file(img, 257, ROOT, "f", 0644, bytes_of(2 * chunk() + 77, 3));
    add_file(img, 258, ROOT, "g", 0644, "x");
    run_result r = extract({.preload = NANDPEEL_SHORT_WRITE});
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(tree()["./f"].content, bytes_of(2 * chunk() + 77, 3));
    EXPECT_EQ(tree()["./g"].content, "x");
}

TEST_P(Copy, AbandonedCopiesLeaveNoDescriptorOpen)
{
    // Each copy runs into a failed write; with few descriptors allowed, a
    // leaked one per copy would soon stop every later creation.
    for (uint32_t i = 0; i < 100; i++) {
        add_dir(img, 257 + 2 * i, ROOT, numbered("d", i));
        add_file(img, 258 + 2 * i, 257 + 2 * i, "f", 0644, bytes_of(2 * chunk(), i));
    }
    add_file(img, 1000, ROOT, "last", 0644, "ok");
    run_result r = extract({.fsize = 10, .nofile = 12});
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    for (uint32_t i = 0; i < 100; i++)
        EXPECT_EQ(t[numbered("./d", i) + "/f"].content, bytes_of(10, i)) << i;
    EXPECT_EQ(t["./last"].content, "ok");
}

TEST_P(Copy, RandomTreeRoundTrip)
{
    for (uint32_t seed : {1U, 2U, 3U}) {
        SCOPED_TRACE(seed);
        fresh_sandbox();
        std::vector<entry> want = random_tree(seed, 400, 3 * chunk() + 5);
        add_tree(img, want);
        const mode_t mask = 027;
        run_result r = extract({.umask = mask});
        EXPECT_EQ(r.out, "end of image\n");
        EXPECT_EQ(r.err, "");
        auto got = tree();
        EXPECT_EQ(got.size(), want.size());
        for (const entry &e : want) {
            SCOPED_TRACE(e.path);
            auto it = got.find("./" + e.path);
            ASSERT_NE(it, got.end());
            const node &n = it->second;
            switch (e.type) {
            case TYPE_DIRECTORY:
                EXPECT_EQ(n.type, 'd');
                EXPECT_EQ(n.perm, 0777 & ~mask);
                break;
            case TYPE_FILE:
                EXPECT_EQ(n.type, 'f');
                EXPECT_EQ(n.perm, e.mode & ~mask);
                EXPECT_EQ(n.content, e.content);
                break;
            case TYPE_SYMLINK:
                EXPECT_EQ(n.type, 'l');
                EXPECT_EQ(n.content, e.target);
                break;
            case TYPE_HARDLINK:
                EXPECT_EQ(n.ino, got["./" + e.target].ino);
                break;
            default:
                break;
            }
        }
    }
}
