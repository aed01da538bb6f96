// Finding the geometry: the real images, built images of every candidate, the
// record sizes that are multiples of one another or share a chunk size, images
// that hold other images, planted and deliberate double fits, damage, what
// makes a header valid, and the refusal messages.
#include <gtest/gtest.h>

#include <random>
#include <span>
#include <string>
#include <vector>

#include "cli/detect.h"
#include "double_fit.h"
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
    testimg::image one_header = make_image({2048, 64});
    testimg::add_dir(one_header, 257, testimg::ROOT, "only");
    testimg::pad_to_block(one_header);
    testimg::image wrong_order = make_image({2048, 64});
    wrong_order.big_endian = true;
    testimg::add_tree(wrong_order, testimg::random_tree(1, 100, 5000));
    testimg::image headers_cut = make_image({2048, 64});
    testimg::add_dir(headers_cut, 257, testimg::ROOT, "a");
    testimg::add_dir(headers_cut, 258, testimg::ROOT, "b");
    struct nothing_case {
        const char *name;
        std::string bytes;
    };
    const nothing_case cases[] = {
        {"empty", ""},
        {"a few bytes", "\xFF\xFF\x00\x00"},
        {"one header", one_header.bytes},
        {"two headers, the second cut short", headers_cut.bytes.substr(0, 2 * 2112 - 1)},
        {"erased", std::string(MIB, '\xFF')},
        {"zeros", std::string(MIB, '\0')},
        {"noise", noise},
        {"wrong byte order", wrong_order.bytes},
    };
    for (const nothing_case &c : cases) {
        SCOPED_TRACE(c.name);
        detection found = detect(c.bytes);
        EXPECT_EQ(fitting(found), "");
        EXPECT_EQ(detected_geometry(found), nullptr);
        EXPECT_EQ(
            detection_problem(found),
            "cannot tell the geometry: none of 2048+64, 4096+128, 4096+224, 8192+448, 8192+640, 2032+16, "
            "512+16 fits; name it with -g CHUNK+SPARE");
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
        {"type 0", named(0, "x"), false},
        {"type 5", named(5, "x"), false},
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
