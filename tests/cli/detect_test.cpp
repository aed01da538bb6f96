// Finding the geometry: the real images, built images of every candidate, the
// record sizes that are multiples of one another or share a chunk size, images
// that hold other images, planted and deliberate double fits, damage, what
// makes a header valid, the refusal messages, images whose first MiB does not
// show their geometry, a first file followed past it, and how far detection
// reads.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

#include "double_fit.h"
#include "formats/detect.h"
#include "image_builder.h"
#include "sandbox.h"

using testimg::entry;
using testimg::make_image;

constexpr size_t MIB = DETECTION_PREFIX_SIZE;

static testimg::geometry builder_geometry(geometry g)
{
    return {g.chunk, g.spare};
}

// What detection makes of the first prefix_size bytes.
static detection detect(const std::string &image_bytes, size_t prefix_size = MIB)
{
    size_t size = std::min(prefix_size, image_bytes.size());
    return detect_geometry({reinterpret_cast<const unsigned char *>(image_bytes.data()), size});
}

static geometry_score score(const std::string &image_bytes, geometry candidate)
{
    return score_geometry(
        {reinterpret_cast<const unsigned char *>(image_bytes.data()), std::min(MIB, image_bytes.size())},
        candidate);
}

// The fitting candidates' names, "2048+64 4096+128".
static std::string fitting(const detection &found)
{
    std::string names;
    for (const geometry_score &s : found.scores) {
        if (s.fits)
            names += (names.empty() ? "" : " ") + geometry_name(s.candidate);
    }
    return names;
}

static std::string image_of(geometry g, const std::vector<entry> &tree)
{
    testimg::image img = make_image(builder_geometry(g));
    testimg::add_tree(img, tree);
    return img.bytes;
}

TEST(Detect, RealImages)
{
    struct real_case {
        const char *file;
        const char *geometry;
    };
    for (const real_case &c :
         {real_case{"/small-2k.img", "2048+64"}, real_case{"/small-8k.img", "8192+448"}}) {
        std::string bytes = testimg::read_file(std::string(NANDPEEL_TEST_DATA) + c.file);
        ASSERT_FALSE(bytes.empty()) << c.file;
        detection found = detect(bytes);
        EXPECT_EQ(fitting(found), c.geometry) << c.file;
        EXPECT_EQ(detection_problem(found), "") << c.file;
        const geometry *g = detected_geometry(found);
        ASSERT_NE(g, nullptr);
        EXPECT_EQ(geometry_name(*g), c.geometry);
    }
}

TEST(Detect, BuiltImagesOfEveryCandidate)
{
    for (geometry g : DETECTION_CANDIDATES) {
        for (uint32_t seed : {1U, 2U, 3U}) {
            SCOPED_TRACE(geometry_name(g) + " seed " + std::to_string(seed));
            std::string bytes = image_of(g, testimg::random_tree(seed, 200, 20000));
            EXPECT_EQ(fitting(detect(bytes)), geometry_name(g));
            // The whole image, and a prefix that ends inside a record.
            EXPECT_EQ(fitting(detect(bytes, bytes.size())), geometry_name(g));
            EXPECT_EQ(fitting(detect(bytes, 5 * g.record() + 100)), geometry_name(g));
        }
    }
}

// Candidates with the same chunk size read the tags at the same place of the
// records where their grids meet (record 0 always; 4096+128 and 4096+224
// every 44 and 43 records), so the wrong one finds real headers there. Between
// them lies content of zeros, whose words read as tags look like empty data
// chunks but for the object id.
TEST(Detect, SameChunkOtherSpareOverContentOfZeros)
{
    std::vector<entry> tree;
    for (int i = 0; i < 60; i++)
        tree.push_back({testimg::TYPE_FILE, "empty" + std::to_string(i), 0644, "", ""});
    tree.push_back({testimg::TYPE_FILE, "zeros", 0644, std::string(4 * MIB, '\0'), ""});
    for (geometry g : DETECTION_CANDIDATES) {
        SCOPED_TRACE(geometry_name(g));
        std::string bytes = image_of(g, tree);
        detection found = detect(bytes);
        EXPECT_EQ(fitting(found), geometry_name(g));
        for (const geometry_score &s : found.scores) {
            if (s.candidate.chunk == g.chunk && s.candidate.spare != g.spare) {
                EXPECT_GE(s.headers, MIN_HEADERS)
                    << "the grids no longer meet: " << geometry_name(s.candidate);
            }
        }
    }
}

// A file whose content is an image of another geometry puts that geometry's
// headers at its record boundaries now and then; the outer image still tells.
TEST(Detect, ImageHoldingAnImageOfAnotherGeometry)
{
    bool some_inner_headers_seen = false;
    for (geometry outer : DETECTION_CANDIDATES) {
        for (geometry inner : DETECTION_CANDIDATES) {
            if (outer.chunk == inner.chunk && outer.spare == inner.spare)
                continue;
            SCOPED_TRACE(geometry_name(inner) + " inside " + geometry_name(outer));
            std::string nested = image_of(inner, testimg::random_tree(7, 300, 3000));
            std::string bytes = image_of(outer, {{testimg::TYPE_DIRECTORY, "d", 0755, "", ""},
                                                 {testimg::TYPE_FILE, "d/nested.img", 0644, nested, ""},
                                                 {testimg::TYPE_FILE, "after", 0644, "x", ""}});
            detection found = detect(bytes);
            EXPECT_EQ(fitting(found), geometry_name(outer));
            for (const geometry_score &s : found.scores) {
                if (!s.fits && s.headers > MIN_HEADERS)
                    some_inner_headers_seen = true;
            }
        }
    }
    // Else the case no longer shows what it is for.
    EXPECT_TRUE(some_inner_headers_seen);
}

TEST(Detect, PlantedDecoysDoNotMakeTheDoubleRecordSizeFit)
{
    testimg::image img = make_image({2048, 64});
    add_header_and_decoy(img, 5000, "decoy1");
    add_header_and_decoy(img, 5001, "decoy2");
    add_header_and_decoy(img, 5002, "decoy3");
    testimg::add_tree(img, testimg::random_tree(4, 150, 10000));
    detection found = detect(img.bytes);
    EXPECT_EQ(fitting(found), "2048+64");
    EXPECT_EQ(score(img.bytes, {4096, 128}).headers, 3U);
}

TEST(Detect, ImageMadeToFitTwoIsRefused)
{
    testimg::image img = double_fit_image();
    detection found = detect(img.bytes);
    EXPECT_EQ(fitting(found), "2048+64 4096+128");
    EXPECT_EQ(detected_geometry(found), nullptr);
    EXPECT_EQ(detection_problem(found),
              "cannot tell the geometry: both 2048+64 and 4096+128 fit; name one with -g");
}

TEST(Detect, DamagedImageStillFitsItsOwnGeometry)
{
    for (geometry g : {geometry{2048, 64}, geometry{8192, 448}}) {
        SCOPED_TRACE(geometry_name(g));
        std::string bytes = image_of(g, testimg::random_tree(5, 300, 30000));
        std::mt19937 rng(9);
        // One record in six turned to noise.
        for (size_t at = 0; at + g.record() <= bytes.size(); at += 6 * g.record()) {
            for (size_t i = 0; i < g.record(); i++)
                bytes[at + i] = static_cast<char>(rng());
        }
        detection found = detect(bytes);
        EXPECT_EQ(fitting(found), geometry_name(g));
        const geometry_score &own = found.scores[g.chunk == 2048 ? 0 : 3];
        EXPECT_GT(own.contradictions, 0U);
    }
}

// The share is a bound an image may reach: a quarter of its written records
// contradicting still fits, one more does not.
TEST(Detect, AQuarterOfTheWrittenRecordsMayContradict)
{
    for (size_t noise : {20U, 21U}) {
        SCOPED_TRACE(noise);
        testimg::image img = make_image({2048, 64});
        for (uint32_t i = 0; i < 30; i++) {
            testimg::add_file(img, 300 + i, testimg::ROOT, "f" + std::to_string(i), 0644, "content");
            if (i < noise)
                testimg::add_raw(img, std::string(2112, 'z'));
        }
        testimg::pad_to_block(img);
        geometry_score s = score(img.bytes, {2048, 64});
        EXPECT_EQ(s.contradictions, noise);
        EXPECT_EQ(s.records - s.erased, 60 + noise);
        EXPECT_EQ(s.fits, noise == 20);
        EXPECT_EQ(fitting(detect(img.bytes)), noise == 20 ? "2048+64" : "");
    }
}

TEST(Detect, NothingToFind)
{
    std::string noise(MIB, '\0');
    std::mt19937 rng(3);
    for (char &c : noise)
        c = static_cast<char>(rng());
    testimg::image wrong_order = make_image({2048, 64});
    wrong_order.big_endian = true;
    testimg::add_tree(wrong_order, testimg::random_tree(1, 100, 5000));
    // Every other record noise: the headers are there, the agreement is not.
    testimg::image damaged = make_image({2048, 64});
    testimg::add_tree(damaged, testimg::random_tree(2, 100, 3000));
    for (size_t at = 0; at + 2112 <= damaged.bytes.size(); at += 2 * 2112)
        damaged.bytes.replace(at, 2112, noise.substr(at % 4096, 2112));
    const std::string no_header = "no object header in the image; name it with -g CHUNK+SPARE";
    struct nothing_case {
        const char *name;
        std::string bytes;
        std::string problem;
    };
    const nothing_case cases[] = {
        {"empty", "", "the image is empty"},
        {"a few bytes", "\xFF\xFF\x00\x00", "the image is shorter than one record"},
        {"a byte short of the smallest record", std::string(SMALLEST_CANDIDATE_RECORD - 1, '\0'),
         "the image is shorter than one record"},
        {"erased", std::string(MIB, '\xFF'), "the image is all erased"},
        {"zeros", std::string(MIB, '\0'), no_header},
        {"noise", noise, no_header},
        {"wrong byte order", wrong_order.bytes, no_header},
        {"every other record noise", damaged.bytes,
         "none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, 512+16 fits; name it with -g "
         "CHUNK+SPARE"},
    };
    for (const nothing_case &c : cases) {
        SCOPED_TRACE(c.name);
        detection found = detect(c.bytes);
        EXPECT_EQ(fitting(found), "");
        EXPECT_EQ(detected_geometry(found), nullptr);
        EXPECT_EQ(detection_problem(found), "cannot tell the geometry: " + c.problem);
    }
}

// The candidates of the same chunk size as g, as fitting() names them.
static std::string same_chunk(geometry g)
{
    std::string names;
    for (geometry c : DETECTION_CANDIDATES) {
        if (c.chunk == g.chunk)
            names += (names.empty() ? "" : " ") + geometry_name(c);
    }
    return names;
}

static std::string random_bytes(size_t size, uint32_t seed)
{
    std::string bytes(size, '\0');
    std::mt19937 rng(seed);
    for (char &c : bytes)
        c = static_cast<char>(rng());
    return bytes;
}

// Words of 1, which read as the tags of a data chunk wherever they are read:
// a wrong spare of the same chunk agrees with a file of them as the right one
// does, and only the header after it tells the two apart.
static std::string tag_like_words(size_t size)
{
    std::string bytes;
    while (bytes.size() < size)
        bytes.append("\x01\x00\x00\x00", 4);
    return bytes;
}

static void add_some_tree(testimg::image &img)
{
    testimg::add_tree(img, testimg::random_tree(11, 60, 3000));
}

// Images whose first MiB does not show their geometry: a larger first file,
// erased flash or noise first, a single object. Each fits its own geometry
// and no other, but where a single header and erased flash read alike at the
// other spare of the same chunk: then both fit, and the image is refused.
TEST(Detect, PastWhatTheFirstMiBShows)
{
    using builder = void (*)(testimg::image &);
    using expected = std::string (*)(geometry);
    const expected own = [](geometry g) { return geometry_name(g); };
    // A header and erased flash read alike at both spares of a chunk.
    const expected alike = same_chunk;
    struct far_case {
        const char *name;
        builder build;
        expected fits;
    };
    const far_case cases[] = {
        {"a first file of 3 MiB",
         [](testimg::image &img) {
             testimg::add_file(img, 257, testimg::ROOT, "big", 0644, random_bytes(3 * MIB, 5));
             add_some_tree(img);
         },
         own},
        {"a first file of 4 MiB that reads alike at the other spare",
         [](testimg::image &img) {
             testimg::add_file(img, 257, testimg::ROOT, "words", 0644, tag_like_words(4 * MIB));
             add_some_tree(img);
         },
         own},
        {"2 MiB of erased records first",
         [](testimg::image &img) {
             testimg::add_erased(img, 2 * MIB / img.geo.record() + 1);
             add_some_tree(img);
         },
         own},
        {"32 records of noise first",
         [](testimg::image &img) {
             testimg::add_raw(img, random_bytes(32 * img.geo.record(), 6));
             add_some_tree(img);
         },
         own},
        {"erased records, then noise",
         [](testimg::image &img) {
             testimg::add_erased(img, 3 * MIB / img.geo.record());
             testimg::add_raw(img, random_bytes(LEADING_NOISE_RECORDS * img.geo.record() / 2, 7));
             add_some_tree(img);
         },
         own},
        {"one directory",
         [](testimg::image &img) {
             testimg::add_dir(img, 257, testimg::ROOT, "only");
             testimg::pad_to_block(img);
         },
         alike},
        {"one empty file",
         [](testimg::image &img) {
             testimg::add_file(img, 257, testimg::ROOT, "empty", 0644, "");
             testimg::pad_to_block(img);
         },
         alike},
        {"one file, its content told apart",
         [](testimg::image &img) {
             testimg::add_file(img, 257, testimg::ROOT, "f", 0644, random_bytes(5 * img.geo.chunk, 8));
             testimg::pad_to_block(img);
         },
         own},
        {"two directories, the second cut short",
         [](testimg::image &img) {
             testimg::add_dir(img, 257, testimg::ROOT, "a");
             testimg::add_dir(img, 258, testimg::ROOT, "b");
             img.bytes.resize(2 * img.geo.record() - 1);
         },
         // The larger spare has a second record, cut across, to tell by.
         [](geometry g) { return g.spare == 224 || g.spare == 640 ? geometry_name(g) : same_chunk(g); }},
        {"one directory after noise",
         [](testimg::image &img) {
             testimg::add_raw(img, random_bytes(32 * img.geo.record(), 9));
             testimg::add_dir(img, 257, testimg::ROOT, "only");
             testimg::pad_to_block(img);
         },
         // The header stands where the other spare's grid does not meet.
         own},
    };
    for (const far_case &c : cases) {
        for (geometry g : DETECTION_CANDIDATES) {
            SCOPED_TRACE(std::string(c.name) + " at " + geometry_name(g));
            testimg::image img = make_image(builder_geometry(g));
            c.build(img);
            detection found = detect(img.bytes, img.bytes.size());
            EXPECT_EQ(fitting(found), c.fits(g));
            EXPECT_EQ(detection_problem(found) == "", c.fits(g) == geometry_name(g));
        }
    }
}

// Where a wrong spare of the same chunk agrees with a first file's content,
// only the chain of headers tells: followed in the bytes kept of a pipe up
// to what can be kept, with pread in a file.
TEST(Detect, FollowingTheFirstFile)
{
    for (geometry g : {geometry{4096, 128}, geometry{8192, 640}}) {
        SCOPED_TRACE(geometry_name(g));
        testimg::image img = make_image(builder_geometry(g));
        testimg::add_file(img, 257, testimg::ROOT, "words", 0644, tag_like_words(4 * MIB));
        testimg::add_dir(img, 258, testimg::ROOT, "after");
        testimg::pad_to_block(img);

        // Else the case no longer shows what it is for.
        for (const geometry_score &s : detect(img.bytes, 3 * MIB).scores) {
            if (s.candidate.chunk == g.chunk) {
                EXPECT_EQ(s.headers, 1U) << geometry_name(s.candidate);
                EXPECT_LE(s.contradictions * CONTRADICTION_SHARE, s.records - s.erased)
                    << geometry_name(s.candidate);
            }
        }

        image_source pipe_like;
        pipe_like.keep_limit = 2 * MIB;
        pipe_like.peek = [&img](size_t want) {
            size_t n = std::min({want, size_t{2 * MIB}, img.bytes.size()});
            return peeked{{reinterpret_cast<const unsigned char *>(img.bytes.data()), n}, false};
        };
        detection found = find_geometry(pipe_like);
        EXPECT_EQ(fitting(found), "");
        EXPECT_TRUE(found.past_kept);
        EXPECT_EQ(detection_problem(found),
                  "cannot tell the geometry: the first file runs past the 2 MiB kept "
                  "of a pipe; name it with -g or read the image from a file");

        int fd = memfd_create("image", MFD_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(write(fd, img.bytes.data(), img.bytes.size()), static_cast<ssize_t>(img.bytes.size()));
        image_source file = pipe_like;
        file.fd = fd;
        found = find_geometry(file);
        close(fd);
        EXPECT_EQ(fitting(found), geometry_name(g));
        EXPECT_FALSE(found.past_kept);

        // Kept up to 64 MiB, a pipe has all it needs.
        EXPECT_EQ(fitting(detect(img.bytes, img.bytes.size())), geometry_name(g));
    }
}

// A source of size bytes: the first of them given, the rest all fill; keeping
// as much as a pipe may, and noting how far it was asked to read.
struct endless_source {
    std::string first;
    char fill;
    uint64_t size;
    std::string kept{};
    size_t furthest = 0;
};

static image_source source_of(endless_source &e)
{
    image_source source;
    source.peek = [&e](size_t want) {
        want = std::min(want, PEEK_LIMIT);
        e.furthest = std::max(e.furthest, want);
        size_t n = static_cast<size_t>(std::min<uint64_t>(want, e.size));
        while (e.kept.size() < n)
            e.kept += e.kept.size() < e.first.size() ? e.first[e.kept.size()] : e.fill;
        return peeked{{reinterpret_cast<const unsigned char *>(e.kept.data()), n}, n == e.size};
    };
    return source;
}

// How far detection reads: no further than the first MiB where that tells,
// and a bounded stretch of what can never tell, however long it runs.
TEST(Detect, HowFarItReads)
{
    testimg::image plain = make_image({2048, 64});
    testimg::add_tree(plain, testimg::random_tree(12, 300, 20000));
    testimg::image erased_first = make_image({2048, 64});
    testimg::add_erased(erased_first, 5 * MIB / 2112);
    testimg::add_tree(erased_first, testimg::random_tree(13, 100, 3000));
    constexpr uint64_t LONG = uint64_t{200} << 20;
    struct far_case {
        const char *name;
        std::string first;
        char fill;
        uint64_t size;
        const char *fits;
        std::string problem;
        size_t furthest;
    };
    const far_case cases[] = {
        {"an image of 2048+64", plain.bytes, '\xFF', LONG, "2048+64", "", MIB},
        {"5 MiB erased first", erased_first.bytes, '\xFF', LONG, "2048+64", "", 8 * MIB},
        {"zeros", "", '\0', LONG, "",
         "cannot tell the geometry: no object header in the first 3 MiB; name it with -g CHUNK+SPARE",
         3 * MIB},
        {"erased", "", '\xFF', LONG, "", "cannot tell the geometry: the first 64 MiB are all erased",
         PEEK_LIMIT},
        {"noise", random_bytes(4 * MIB, 14), '\0', LONG, "",
         "cannot tell the geometry: no object header in the first 3 MiB; name it with -g CHUNK+SPARE",
         3 * MIB},
    };
    for (const far_case &c : cases) {
        SCOPED_TRACE(c.name);
        endless_source e{c.first, c.fill, c.size};
        detection found = find_geometry(source_of(e));
        EXPECT_EQ(fitting(found), c.fits);
        EXPECT_EQ(detection_problem(found), c.problem);
        EXPECT_LE(e.furthest, c.furthest);
    }
}

TEST(Detect, WhatMakesAHeaderValid)
{
    using testimg::header;
    auto named = [](uint32_t type, std::string name) {
        header h;
        h.type = type;
        h.name = std::move(name);
        if (type == testimg::TYPE_SYMLINK)
            h.alias = "target";
        return h;
    };
    struct header_case {
        const char *name;
        header h;
        bool valid;
    };
    header no_parent = named(testimg::TYPE_DIRECTORY, "d");
    no_parent.parent_id = 0;
    header unterminated = named(testimg::TYPE_FILE, "");
    unterminated.name_unterminated = true;
    header alias_unterminated = named(testimg::TYPE_SYMLINK, "l");
    alias_unterminated.alias_unterminated = true;
    header alias_unterminated_file = named(testimg::TYPE_FILE, "f");
    alias_unterminated_file.alias_unterminated = true;
    header far_parent = named(testimg::TYPE_DIRECTORY, "d");
    far_parent.parent_id = 0xFFFFFFFF;
    const header_case cases[] = {
        {"file", named(testimg::TYPE_FILE, "f"), true},
        {"symbolic link", named(testimg::TYPE_SYMLINK, "l"), true},
        {"directory", named(testimg::TYPE_DIRECTORY, "d"), true},
        {"hard link", named(testimg::TYPE_HARDLINK, "h"), true},
        {"special object", named(testimg::TYPE_SPECIAL, "p"), true},
        {"type 0", named(0, "x"), false},
        {"type 6", named(6, "x"), false},
        {"type 0xFFFFFFFF", named(0xFFFFFFFF, "x"), false},
        {"parent 0", no_parent, false},
        {"any other parent", far_parent, true},
        {"empty name", named(testimg::TYPE_FILE, ""), false},
        {"name .", named(testimg::TYPE_DIRECTORY, "."), false},
        {"name ..", named(testimg::TYPE_DIRECTORY, ".."), false},
        {"name ...", named(testimg::TYPE_DIRECTORY, "..."), true},
        {"name .x", named(testimg::TYPE_DIRECTORY, ".x"), true},
        {"name with a slash", named(testimg::TYPE_FILE, "a/b"), false},
        {"name of a slash", named(testimg::TYPE_FILE, "/"), false},
        {"name of 255 bytes", named(testimg::TYPE_FILE, std::string(255, 'n')), true},
        {"name without a NUL", unterminated, false},
        {"name of odd bytes", named(testimg::TYPE_FILE, "\n\\\xff"), true},
        {"symbolic link's alias without a NUL", alias_unterminated, false},
        {"alias without a NUL in a file", alias_unterminated_file, true},
    };
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        testimg::image img = make_image({2048, 64});
        testimg::add_dir(img, 257, testimg::ROOT, "valid");
        testimg::add_header(img, 258, c.h);
        geometry_score s = score(img.bytes, {2048, 64});
        EXPECT_EQ(s.headers, c.valid ? 2U : 1U);
        EXPECT_EQ(s.fits, c.valid);
        EXPECT_EQ(s.contradictions, 0U);
    }
}

TEST(Detect, OnlyByteCount0xFFFFMarksAHeader)
{
    for (uint32_t byte_count : {0xFFFEU, 0x1FFFFU, 0xFFFF0000U, 0U, 2048U}) {
        testimg::image img = make_image({2048, 64});
        testimg::add_dir(img, 257, testimg::ROOT, "valid");
        testimg::image other = make_image({2048, 64});
        testimg::add_dir(other, 258, testimg::ROOT, "tagged");
        testimg::add_record(img, other.bytes.substr(0, 2048), 258, 0, byte_count);
        EXPECT_EQ(score(img.bytes, {2048, 64}).headers, 1U) << byte_count;
    }
}

TEST(Detect, Scores)
{
    testimg::image img = make_image({2048, 64});
    testimg::add_dir(img, 257, testimg::ROOT, "a");
    testimg::add_file(img, 258, 257, "f", 0644, std::string(5000, 'x'));
    testimg::add_dir(img, 259, testimg::ROOT, "b");
    testimg::add_erased(img, 2);
    testimg::add_raw(img, std::string(2112, 'z'));
    testimg::add_raw(img, std::string(100, 'y')); // a cut record: not counted
    geometry_score s = score(img.bytes, {2048, 64});
    EXPECT_EQ(s.records, 9U);
    EXPECT_EQ(s.headers, 3U);
    EXPECT_EQ(s.erased, 2U);
    EXPECT_EQ(s.contradictions, 1U);
    EXPECT_TRUE(s.fits);
    // A geometry that holds no header or no tags is never a fit.
    EXPECT_EQ(score(img.bytes, {511, 16}).records, 0U);
    EXPECT_EQ(score(img.bytes, {2048, 15}).records, 0U);
}

TEST(Detect, ManyFitting)
{
    detection found;
    for (size_t i = 0; i < DETECTION_CANDIDATE_COUNT; i++)
        found.scores[i].candidate = DETECTION_CANDIDATES[i];
    for (size_t i : {1U, 3U, 6U})
        found.scores[i].fits = true;
    found.fitting = 3;
    EXPECT_EQ(detection_problem(found),
              "cannot tell the geometry: 4096+128, 8192+448 and 512+16 all fit; name one with -g");
    EXPECT_EQ(detected_geometry(found), nullptr);
}
