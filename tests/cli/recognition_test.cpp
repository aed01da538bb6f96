// Without -g the geometry is found from the image's records: the real images
// and built images of every listed geometry are recognised and extract as the
// fixed programs extract them, or where none serves the geometry, as the tree
// the image describes. What fits no geometry, or two, is refused. Images whose
// first MiB does not tell are found from a file and from a pipe alike, and
// what never tells is given up on after a bounded read.
#include "program.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <sys/wait.h>
#include <unistd.h>

#include "double_fit.h"

using namespace testimg;

namespace e2e
{
namespace
{

TEST_F(Program, RealImagesExtractAsTheFixedProgramsExtractThem)
{
    const std::string fixed_dir = box.root + "/fixed";
    for (const fixed_program &fixed : fixed_programs()) {
        SCOPED_TRACE(fixed.name);
        empty_work();
        remove_tree(fixed_dir);
        ASSERT_EQ(mkdir(fixed_dir.c_str(), 0755), 0);
        run_program(fixed.path, {real_image(fixed.name)}, fixed_dir);
        run_result r = run({real_image(fixed.name)});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "nandpeel: 111 objects made, 0 passed over\n");
        tree_map want = read_tree(fixed_dir);
        EXPECT_EQ(want.size(), 111U);
        const tree_map got = tree();
        EXPECT_TRUE(same_tree(want, got, false));
        // Directories take their headers' modes, less the mask, once their
        // contents are made; every object its header's time.
        const std::pair<const char *, mode_t> directory_modes[] = {{"./dirmodes/d0555", 0555},
                                                                   {"./dirmodes/d0700", 0700},
                                                                   {"./dirmodes/d1777", 01755},
                                                                   {"./dirmodes/d2775", 02755},
                                                                   {"./deep", 0755}};
        for (const auto &[path, mode] : directory_modes)
            EXPECT_EQ(got.at(path).perm, mode) << path;
        for (const auto &[path, n] : got)
            EXPECT_EQ(n.mtime, 1797600537) << path;
    }
    remove_tree(fixed_dir);
}

TEST_F(Program, BuiltImagesOfEveryListedGeometryAreRecognised)
{
    const testimg::geometry geometries[] = {{2048, 64},  {4096, 128}, {4096, 224}, {8192, 448},
                                            {8192, 640}, {2032, 16},  {512, 16}};
    const mode_t mask = 027;
    uint32_t seed = 30;
    for (const testimg::geometry &g : geometries) {
        const std::string name = std::to_string(g.chunk) + "+" + std::to_string(g.spare);
        SCOPED_TRACE(name);
        image img = make_image(g);
        const std::vector<entry> want = random_tree(seed++, 120, 3 * g.chunk + 5);
        add_tree(img, want);
        empty_work();
        run_result r = extract(img, {}, {.umask = mask});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nandpeel: 120 objects made, 0 passed over\n");
        EXPECT_TRUE(tree_is(tree(), want, mask));
        for (const fixed_program &fixed : fixed_programs()) {
            if (fixed.geo.chunk != g.chunk || fixed.geo.spare != g.spare)
                continue;
            const std::string fixed_dir = box.root + "/fixed";
            ASSERT_EQ(mkdir(fixed_dir.c_str(), 0755), 0);
            run_program(fixed.path, {box.image}, fixed_dir, {.umask = mask});
            EXPECT_TRUE(same_tree(read_tree(fixed_dir), tree()));
            remove_tree(fixed_dir);
        }
        run_result info = run({"--info", box.image});
        EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
                  "geometry: " + name + " (found from the image's records)");
    }
}

TEST_F(Program, ImageAQuarterOfWhoseRecordsContradictIsRecognisedFromAPipe)
{
    // Thirty files of one data record, and records of noise between them:
    // 20 of 80 written records contradict 2048+64, as many as the share
    // allows, and 21 of 81 are one too many. From a pipe the prefix alone
    // decides; a file may also be followed from header to header.
    const std::string none =
        "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, 512+16 "
        "fits; name it with -g CHUNK+SPARE";
    for (uint32_t noise : {20U, 21U}) {
        image img = make_image({2048, 64});
        std::vector<entry> want;
        for (uint32_t i = 0; i < 30; i++) {
            const std::string file = "f" + std::to_string(i), content = "content " + std::to_string(i);
            add_file(img, 300 + i, ROOT, file, 0644, content);
            want.push_back({TYPE_FILE, file, 0644, content, ""});
            if (i < noise)
                add_raw(img, std::string(2112, 'z'));
        }
        ASSERT_TRUE(write_file(box.image, img.bytes));
        for (const bool piped : {true, false}) {
            SCOPED_TRACE(std::to_string(noise) + (piped ? " from a pipe" : " from a file"));
            empty_work();
            run_result r = piped ? run_piped(NANDPEEL, {"-"}, box.work, img.bytes, 4096) : run({box.image});
            if (noise == 20) {
                EXPECT_EQ(r.status, 0);
                EXPECT_EQ(r.err, "nandpeel: 30 objects made, 0 passed over\n");
                EXPECT_TRUE(tree_is(tree(), want, 022));
            } else {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(messages(r.err), std::vector<std::string>{none});
                EXPECT_TRUE(tree().empty());
            }
        }
    }
}

TEST_F(Program, ImageThatStartsWithAFileLargerThanWhatDetectionLooksAt)
{
    // The first MiB holds one header, the big file's; its content, of no
    // whole number of records, leads to the next header.
    std::string big((1U << 20) + 1000, '\0');
    std::mt19937 rng(7);
    for (char &c : big)
        c = static_cast<char>(rng());
    const testimg::geometry geometries[] = {{2048, 64},  {4096, 128}, {4096, 224}, {8192, 448},
                                            {8192, 640}, {2032, 16},  {512, 16}};
    for (const testimg::geometry &g : geometries) {
        const std::string name = std::to_string(g.chunk) + "+" + std::to_string(g.spare);
        SCOPED_TRACE(name);
        std::vector<entry> want = {{TYPE_FILE, "big", 0640, big, ""}};
        for (const entry &e : random_tree(50, 30, 2 * g.chunk + 3))
            want.push_back(e);
        image img = make_image(g);
        add_tree(img, want);
        empty_work();
        run_result r = extract(img);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "nandpeel: 31 objects made, 0 passed over\n");
        EXPECT_TRUE(tree_is(tree(), want, 022));
        run_result info = run({"--info", box.image});
        EXPECT_EQ(info.out.substr(0, info.out.find('\n')),
                  "geometry: " + name + " (found from the image's records)");
    }
}

std::string random_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// Words of 1 read as the tags of a data chunk wherever they are read, so that
// the other spare of the same chunk agrees with a file of them too.
std::string tag_like_words(size_t size)
{
    std::string bytes;
    while (bytes.size() < size)
        bytes.append("\x01\x00\x00\x00", 4);
    return bytes;
}

std::string geometry_arg(const testimg::geometry &g)
{
    return std::to_string(g.chunk) + "+" + std::to_string(g.spare);
}

TEST_F(Program, ImagesThatFitNoGeometryOrTwoAreRefused)
{
    const std::string noise = random_bytes(300000, 8);
    // Every other record noise: the headers are there, the agreement is not.
    image damaged = make_image({2048, 64});
    add_tree(damaged, random_tree(9, 100, 3000));
    for (size_t at = 0; at + 2112 <= damaged.bytes.size(); at += 2 * 2112)
        damaged.bytes.replace(at, 2112, random_bytes(2112, static_cast<uint32_t>(at)));
    image one_dir_4k = make_image({4096, 128});
    add_dir(one_dir_4k, 257, ROOT, "only");
    pad_to_block(one_dir_4k);
    const std::string none = "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, "
                             "8192+448, 8192+640, 2032+16, 512+16 "
                             "fits; name it with -g CHUNK+SPARE";
    const std::string two = "cannot tell the geometry: both 2048+64 and 4096+128 "
                            "fit; name one with -g";
    struct refused_case {
        const char *name;
        std::string bytes;
        std::string message;
    };
    const refused_case cases[] = {
        {"empty", "", "cannot tell the geometry: the image is empty"},
        {"shorter than one record", std::string(527, '\0'),
         "cannot tell the geometry: the image is shorter than one record"},
        {"erased", std::string(1U << 20, '\xFF'), "cannot tell the geometry: the image is all erased"},
        {"random bytes", noise, "no YAFFS2 object header in the image"},
        {"every other record noise", damaged.bytes, none},
        {"made to fit two", double_fit_image().bytes, two},
        {"one header, read alike at both spares of its chunk", one_dir_4k.bytes,
         "cannot tell the geometry: both 4096+128 and 4096+224 fit; name one "
         "with -g"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        for (const std::vector<std::string> &mode :
             {std::vector<std::string>{}, {"-l"}, {"-l", "-v"}, {"--info"}, {"--cat", "n300"}}) {
            for (bool piped : {false, true}) {
                SCOPED_TRACE(piped ? "from a pipe" : "from a file");
                std::vector<std::string> args = mode;
                args.push_back(piped ? "-" : box.image);
                run_result r = piped ? run_piped(NANDPEEL, args, box.work, c.bytes, 4096) : run(args);
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
                EXPECT_TRUE(tree().empty());
            }
        }
    }
    // Naming the geometry settles it.
    ASSERT_TRUE(write_file(box.image, double_fit_image().bytes));
    run_result r = run({"-g", "2k", box.image});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(tree().size(), 40U);
}

// Images whose first MiB does not tell their geometry: a first file larger
// than that, erased flash or noise first, a single object. Read from a file
// and from a pipe, each extracts as it does with its geometry named, and
// that is the tree it describes. From a pipe, detection keeps what it looked
// at for the extraction, past one block: a file cut by a size limit there
// hands its remaining records back to the record loop within the kept bytes.
TEST_F(Program, ImagesTheFirstMiBDoesNotTellAreFoundFromAFileAndFromAPipe)
{
    const size_t MIB = 1U << 20;
    const std::vector<entry> some_tree = random_tree(40, 80, 5000);
    // Fewer records than the noise before it could be outweighed by.
    const std::vector<entry> small_tree = random_tree(45, 12, 3000);
    auto with_first = [&some_tree](entry first) {
        std::vector<entry> tree{std::move(first)};
        tree.insert(tree.end(), some_tree.begin(), some_tree.end());
        return tree;
    };
    // Files that claim more content than their records hold, each followed
    // by a directory: where a write fails, the records after it go back to
    // the record loop, which makes the directory.
    image claiming = make_image({2048, 64});
    add_erased(claiming, 2 * MIB / 2112 + 1);
    for (uint32_t i = 0; i < 6; i++) {
        add_file_header(claiming, 257 + 2 * i, ROOT, "claims" + std::to_string(i), 0644, 300000);
        for (uint32_t chunk = 1; chunk <= 20; chunk++)
            add_data(claiming, 257 + 2 * i, chunk, random_bytes(2048, 60 + i));
        add_dir(claiming, 258 + 2 * i, ROOT, "after" + std::to_string(i));
    }
    struct far_case {
        const char *name;
        testimg::geometry geo;
        std::string lead; // raw bytes before the tree
        std::vector<entry> tree;
        run_options opt;
        int status;
        size_t made = 0; // names made where the status is not 0
    };
    const far_case cases[] = {
        {"a first file of 3 MiB",
         {2048, 64},
         "",
         with_first({TYPE_FILE, "big", 0640, random_bytes(3 * MIB, 41), ""}),
         {},
         0},
        {"a first file of 3 MiB",
         {8192, 448},
         "",
         with_first({TYPE_FILE, "big", 0640, random_bytes(3 * MIB, 42), ""}),
         {},
         0},
        {"a first file of 5 MiB read alike at the other spare",
         {4096, 128},
         "",
         with_first({TYPE_FILE, "words", 0644, tag_like_words(5 * MIB), ""}),
         {},
         0},
        {"2 MiB of erased records first",
         {8192, 640},
         std::string(2 * MIB / 8832 * 8832 + 8832, '\xFF'),
         some_tree,
         {},
         0},
        {"32 records of noise first", {8192, 448}, random_bytes(32 * 8640, 43), small_tree, {}, 0},
        {"32 records of noise first", {2048, 64}, random_bytes(32 * 2112, 44), small_tree, {}, 0},
        {"one directory", {2048, 64}, "", {{TYPE_DIRECTORY, "only", 0755, "", ""}}, {}, 0},
        {"one empty file", {512, 16}, "", {{TYPE_FILE, "empty", 0600, "", ""}}, {}, 0},
        {"erased first, files cut by a size limit",
         {2048, 64},
         claiming.bytes,
         {{TYPE_DIRECTORY, "last", 0755, "", ""}},
         {.fsize = 10000},
         2,
         13},
    };
    for (const far_case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + " at " + geometry_arg(c.geo));
        image img = make_image(c.geo);
        add_raw(img, c.lead);
        add_tree(img, c.tree);
        ASSERT_TRUE(write_file(box.image, img.bytes));
        empty_work();
        run_result want = run({"-g", geometry_arg(c.geo), box.image}, c.opt);
        EXPECT_EQ(want.status, c.status) << want.err;
        const tree_map want_tree = tree();
        if (c.status == 0) {
            EXPECT_TRUE(tree_is(want_tree, c.tree, 022));
        } else {
            EXPECT_EQ(want_tree.size(), c.made);
        }
        for (bool piped : {false, true}) {
            SCOPED_TRACE(piped ? "from a pipe" : "from a file");
            empty_work();
            run_result got = piped ? run_piped(NANDPEEL, {"-"}, box.work, img.bytes, 1U << 16, c.opt)
                                   : run({box.image}, c.opt);
            EXPECT_EQ(got.status, want.status);
            EXPECT_EQ(got.err, want.err);
            EXPECT_TRUE(same_tree(want_tree, tree()));
        }
    }
}

// Feeds size bytes of value through a pipe to the program, as long as it
// reads; fed tells how many went in, the pipe's capacity more than it read.
run_result run_fed(const std::vector<std::string> &args, const std::string &cwd, char value, uint64_t size,
                   uint64_t &fed)
{
    int data[2], report[2];
    if (pipe2(data, O_CLOEXEC) != 0 || pipe2(report, O_CLOEXEC) != 0)
        abort();
    pid_t feeder = fork();
    if (feeder == 0) {
        signal(SIGPIPE, SIG_IGN);
        close(data[0]);
        close(report[0]);
        static char piece[1 << 16];
        memset(piece, value, sizeof piece);
        uint64_t done = 0;
        while (done < size) {
            ssize_t n =
                write(data[1], piece, static_cast<size_t>(std::min<uint64_t>(sizeof piece, size - done)));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            done += static_cast<uint64_t>(n);
        }
        close(data[1]);
        (void)!write(report[1], &done, sizeof done);
        _exit(0);
    }
    close(data[1]);
    close(report[1]);
    run_result r = run_program(NANDPEEL, args, cwd, {.stdin_fd = data[0]});
    close(data[0]);
    fed = 0;
    if (read(report[0], &fed, sizeof fed) != static_cast<ssize_t>(sizeof fed))
        fed = UINT64_MAX;
    close(report[0]);
    waitpid(feeder, nullptr, 0);
    return r;
}

// What can never tell a geometry, however long it runs, is given up on after
// a bounded read: a few MiB where the bytes are written, the bytes kept of a
// pipe where all is erased. A first file of a pipe that runs past them is
// told as such, and read from a file, it is followed there.
TEST_F(Program, WhatNeverTellsEndsAfterABoundedRead)
{
    const uint64_t MIB = 1U << 20;
    const std::string zeros_message = "no YAFFS2 object header in the first 3 MiB";
    struct endless_case {
        const char *name;
        char value;
        std::string message;
        uint64_t most_fed;
    };
    const endless_case cases[] = {
        {"200 MiB of zeros", '\0', zeros_message, 4 * MIB},
        {"200 MiB erased", '\xFF', "cannot tell the geometry: the first 64 MiB are all erased", 65 * MIB},
    };
    for (const endless_case &c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t fed = 0;
        run_result r = run_fed({"-"}, box.work, c.value, 200 * MIB, fed);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
        EXPECT_LE(fed, c.most_fed);
        EXPECT_TRUE(tree().empty());
    }

    // The device that never ends, and a file of zeros as long, all holes.
    run_result r = run({"/dev/zero"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{zeros_message});
    int fd = open(box.image.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(200 * MIB)), 0);
    close(fd);
    r = run({box.image});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{zeros_message});

    image words = make_image({4096, 128});
    const std::vector<entry> tree_of_words = {{TYPE_FILE, "words", 0644, tag_like_words(70 * MIB), ""},
                                              {TYPE_DIRECTORY, "after", 0755, "", ""}};
    add_tree(words, tree_of_words);
    r = run_piped(NANDPEEL, {"-"}, box.work, words.bytes, 1U << 20);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{
                                   "cannot tell the geometry: the first file runs past the 64 MiB kept of a "
                                   "pipe; name it with -g or read the image from a file"});
    EXPECT_TRUE(tree().empty());
    ASSERT_TRUE(write_file(box.image, words.bytes));
    r = run({box.image});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(tree_is(tree(), tree_of_words, 022));
}

} // namespace
} // namespace e2e
