// Regular files: content, permission bits, and every way a copy can end.
#include "common.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <sys/sysmacros.h>
#include <thread>

using namespace testimg;

namespace
{

// What a test expects to find: each name with its type and content (a
// file's bytes, a link's target), and nothing else.
struct made {
    char type;
    std::string content;
};
using expected_tree = std::map<std::string, made>;

void expect_tree_is(const expected_tree &want, const std::map<std::string, node> &got)
{
    std::vector<std::string> want_names, got_names;
    for (const auto &[path, m] : want)
        want_names.push_back(path);
    for (const auto &[path, n] : got)
        got_names.push_back(path);
    EXPECT_EQ(got_names, want_names);
    for (const auto &[path, m] : want) {
        auto it = got.find(path);
        if (it == got.end())
            continue;
        EXPECT_EQ(it->second.type, m.type) << path;
        // Told by size: the content is binary.
        EXPECT_TRUE(it->second.content == m.content)
            << path << ": " << it->second.content.size() << " bytes, " << m.content.size() << " expected";
    }
}

// Something other than a regular file at a file's path, and how the bytes
// written to it would be seen.
struct planted {
    int reader = -1;          // a FIFO's reader, attached before the run
    bool late_reader = false; // a FIFO that the test reads only if the run waits
    testimg::run_options opt; // for the run
    std::string skip;         // why it could not be made here
};

planted fifo(const std::string &path, bool late)
{
    planted p;
    p.late_reader = late;
    if (mkfifo(path.c_str(), 0644) != 0)
        p.skip = "no FIFO here";
    else if (!late && (p.reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC)) < 0)
        ADD_FAILURE() << "no reader for the FIFO";
    return p;
}

// The null device: what is written there is gone, so a preloaded library
// tells of every write to a descriptor that is not a regular file. Under
// the sanitizers, whose runtime must be the first library loaded, only
// nandpeel's report tells.
planted null_device(const std::string &path)
{
    planted p;
    int fd = -1;
    if (geteuid() != 0)
        p.skip = "only root makes device nodes";
    else if (mknod(path.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0)
        p.skip = "no device node here";
    else if ((fd = open(path.c_str(), O_WRONLY | O_CLOEXEC)) < 0)
        p.skip = "device nodes do not open here";
    if (fd >= 0)
        close(fd);
#if !defined(NANDPEEL_SANITIZED)
    p.opt.preload = NANDPEEL_TELL_WRITES;
#endif
    return p;
}

// Everything that reached the reader, if there is one.
std::string received(int reader)
{
    std::string got;
    char buf[4096];
    ssize_t n;
    while (reader >= 0 && (n = read(reader, buf, sizeof buf)) > 0)
        got.append(buf, static_cast<size_t>(n));
    return got;
}

} // namespace

class Copy : public Extract
{
  protected:
    // Each program in turn, on a file f whose path holds what plant puts
    // there, and a file after it: nothing is written to f, nothing waits
    // for it, and the run goes on. nandpeel replaces it with the file, as
    // tar does, or with -k leaves it and tells.
    void expect_left_alone(const std::function<planted(const std::string &path)> &plant)
    {
        using namespace std::chrono_literals;
        enum { fixed, replacing, keeping };
        for (int run_kind : {fixed, replacing, keeping}) {
            SCOPED_TRACE(run_kind == fixed       ? GetParam().name
                         : run_kind == replacing ? "nandpeel"
                                                 : "nandpeel -k");
            fresh_sandbox();
            add_file(img, 257, ROOT, "f", 0644, "never written");
            add_file(img, 258, ROOT, "after", 0644, "made");
            const std::string path = box.work + "/f";
            planted p = plant(path);
            if (!p.skip.empty())
                GTEST_SKIP() << p.skip;
            std::atomic<bool> finished{false};
            bool waited = false;
            std::thread late;
            if (p.late_reader) {
                late = std::thread([&] {
                    for (int i = 0; i < 500 && !finished; i++)
                        std::this_thread::sleep_for(10ms);
                    if (!finished) {
                        waited = true;
                        p.reader = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                    }
                });
            }
            const run_result r = run_kind == fixed       ? extract(p.opt)
                                 : run_kind == replacing ? extract_gathered(p.opt)
                                                         : extract_gathered(p.opt, {"-k"});
            finished = true;
            if (late.joinable())
                late.join();
            EXPECT_FALSE(waited) << "the run waited for a reader";
            EXPECT_EQ(received(p.reader), "");
            if (p.reader >= 0)
                close(p.reader);
            auto t = tree();
            EXPECT_EQ(t.size(), 2U);
            EXPECT_EQ(t["./after"].content, "made");
            if (run_kind == replacing) {
                EXPECT_EQ(t["./f"].type, 'f');
                EXPECT_EQ(t["./f"].content, "never written");
                EXPECT_EQ(r.status, 0) << r.err;
            } else {
                EXPECT_EQ(t["./f"].type, 'o');
            }
            if (run_kind == keeping) {
                EXPECT_EQ(r.status, 1);
                EXPECT_NE(r.err.find("nandpeel: ./f: not extracted: "), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find("write to a non-regular file"), std::string::npos) << r.err;
            } else if (run_kind == fixed) {
                EXPECT_EQ(r.out, "end of image\n");
                EXPECT_EQ(r.err, "");
                EXPECT_EQ(r.status, 0);
            }
        }
    }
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

// A write past the file-size limit fails (SIGXFSZ ignored, or left at its
// default, which the programs ignore themselves), and the file is abandoned
// at the record it failed in: that record is consumed whatever it holds, a
// header included, and the records after it go back to the record loop.
// nandpeel's gathered write fails over many records at once, at the file's
// end or when its block is refilled, and must hand back exactly the records
// after the one it failed in.
TEST_P(Copy, FileSizeLimitAbandonsTheFileAtTheRecordItFailsIn)
{
    const size_t c = chunk();
    // nandpeel reads blocks of 1 MiB; its writes go out when one is refilled.
    const size_t per_block = (size_t{1} << 20) / record();
    // The record of a directory header, to stand inside a file's content.
    auto header_record = [&](const char *name) {
        image one = make_image(img.geo);
        add_dir(one, 258, ROOT, name);
        return one.bytes;
    };
    // big claims records data records; the one at index at is a header.
    // later is a file after it.
    auto add_big = [&](size_t records, size_t at, const char *name) {
        add_file_header(img, 257, ROOT, "big", 0644, static_cast<uint32_t>(records * c));
        for (size_t i = 0; i < records; i++) {
            if (i == at)
                add_raw(img, header_record(name));
            else
                add_data(img, 257, static_cast<uint32_t>(i + 1), bytes_of(c, static_cast<uint32_t>(i)));
        }
        add_file(img, 259, ROOT, "later", 0644, "made");
    };
    // What big holds when its writes stop at limit.
    auto big_up_to = [&](size_t limit, size_t at, const char *name) {
        std::string s;
        for (size_t i = 0; s.size() < limit; i++)
            s += i == at ? header_record(name).substr(0, c) : bytes_of(c, static_cast<uint32_t>(i));
        return s.substr(0, limit);
    };

    expected_tree every_copy;
    for (uint32_t i = 0; i < 100; i++) {
        every_copy[numbered("./d", i)] = {'d', ""};
        every_copy[numbered("./d", i) + "/f"] = {'f', bytes_of(10, i)};
    }
    every_copy["./last"] = {'f', "ok"};

    struct limit_case {
        const char *name;
        std::function<void()> add;
        size_t limit;
        expected_tree want;
        rlim_t nofile = RLIM_INFINITY;
    };
    const limit_case cases[] = {
        {"inside the second of three records",
         [&] {
             add_file(img, 257, ROOT, "big", 0644, bytes_of(3 * c, 7));
             add_file(img, 258, ROOT, "small", 0644, "small");
             add_symlink(img, 259, ROOT, "link", "big");
         },
         c + 100,
         {{"./big", {'f', bytes_of(3 * c, 7).substr(0, c + 100)}},
          {"./link", {'l', "big"}},
          {"./small", {'f', "small"}}}},
        // With few descriptors allowed, one left open by each abandoned
        // copy would soon stop every later creation.
        {"every copy, with few descriptors",
         [&] {
             for (uint32_t i = 0; i < 100; i++) {
                 add_dir(img, 257 + 2 * i, ROOT, numbered("d", i));
                 add_file(img, 258 + 2 * i, 257 + 2 * i, "f", 0644, bytes_of(2 * c, i));
             }
             add_file(img, 1000, ROOT, "last", 0644, "ok");
         },
         10, every_copy, 12},
        {"a header two records after the one the write fails in",
         [&] { add_big(10, 5, "inside-the-run"); },
         3 * c + 100,
         {{"./big", {'f', big_up_to(3 * c + 100, 5, "inside-the-run")}},
          {"./inside-the-run", {'d', ""}},
          {"./later", {'f', "made"}}}},
        {"a header right after the record the write fails in",
         [&] { add_big(10, 3, "right-after"); },
         2 * c + 100,
         {{"./big", {'f', big_up_to(2 * c + 100, 3, "right-after")}},
          {"./later", {'f', "made"}},
          {"./right-after", {'d', ""}}}},
        {"a header in the record the write fails in, at its first byte",
         [&] { add_big(10, 3, "swallowed"); },
         3 * c,
         {{"./big", {'f', big_up_to(3 * c, 3, "swallowed")}}, {"./later", {'f', "made"}}}},
        {"a header in the record the write fails in, inside it",
         [&] { add_big(10, 3, "swallowed"); },
         3 * c + 100,
         {{"./big", {'f', big_up_to(3 * c + 100, 3, "swallowed")}}, {"./later", {'f', "made"}}}},
        // The last record of the first block is a header; nandpeel's write
        // fails when that block is refilled, on the record before it.
        {"a header right after the record the write fails in, at the end of a block",
         [&] { add_big(per_block + 10, per_block - 2, "at-the-refill"); },
         (per_block - 3) * c + 100,
         {{"./at-the-refill", {'d', ""}},
          {"./big", {'f', big_up_to((per_block - 3) * c + 100, per_block - 2, "at-the-refill")}},
          {"./later", {'f', "made"}}}},
    };
    for (const limit_case &k : cases) {
        SCOPED_TRACE(k.name);
        fresh_sandbox();
        k.add();
        for (bool default_signal : {false, true}) {
            SCOPED_TRACE(default_signal ? "SIGXFSZ at its default" : "SIGXFSZ ignored");
            extract_both({.fsize = k.limit, .nofile = k.nofile, .default_sigxfsz = default_signal},
                         [&](const run_result &r, bool gathered) {
                             if (gathered) {
                                 // A write the destination refused is its failure.
                                 EXPECT_EQ(r.status, 2);
                                 EXPECT_NE(r.err.find(": cannot write: File too large ("), std::string::npos)
                                     << r.err;
                             } else {
                                 EXPECT_EQ(r.out, "end of image\n");
                                 EXPECT_EQ(r.err, "");
                                 EXPECT_EQ(r.status, 0);
                             }
                             expect_tree_is(k.want, tree());
                         });
        }
    }
}

// A write may take fewer bytes than it was given (a nearly full disk, a
// signal); the rest is written at once, after one write per record and
// after a gathered write alike.
TEST_P(Copy, ShortWritesAreCompleted)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizer runtime must come first among the libraries";
#endif
    struct short_case {
        const char *name;
        size_t size;
        uint32_t seed;
        const char *small; // a file after it
    };
    const short_case cases[] = {
        {"a few records", 2 * chunk() + 77, 3, "x"},
        {"forty records", 40 * chunk() + 3, 5, "abc"},
    };
    // Half of each write, and of a gathered write's first piece; or half of
    // all a gathered write is given, which stops it inside a later piece.
    for (const char *preload : {NANDPEEL_SHORT_WRITE, NANDPEEL_HALF_GATHER}) {
        SCOPED_TRACE(preload);
        for (const short_case &k : cases) {
            SCOPED_TRACE(k.name);
            fresh_sandbox();
            add_file(img, 257, ROOT, "f", 0644, bytes_of(k.size, k.seed));
            add_file(img, 258, ROOT, "g", 0644, k.small);
            extract_both({.preload = preload}, [&](const run_result &r, bool gathered) {
                EXPECT_EQ(r.status, 0) << r.err;
                if (!gathered) {
                    EXPECT_EQ(r.out, "end of image\n");
                }
                expect_tree_is({{"./f", {'f', bytes_of(k.size, k.seed)}}, {"./g", {'f', k.small}}}, tree());
            });
        }
    }
}

// Only a regular file is written at a file's path. Whatever else stands
// there is opened without waiting for it and left alone, and the run goes
// on: a reader attached to a FIFO there receives nothing.
TEST_P(Copy, AFifoAtAFilesPathIsNotWritten)
{
    expect_left_alone([](const std::string &path) { return fifo(path, false); });
    // Nobody reads it until long after the run should have ended: a run
    // that waits for a reader is let go by a late one, and fails.
    expect_left_alone([](const std::string &path) { return fifo(path, true); });
}

TEST_P(Copy, ADeviceAtAFilesPathIsNotWritten)
{
    expect_left_alone(null_device);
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
