// Damaged and hostile images: cut anywhere, erased records between objects,
// flipped bits, the other geometry. Whatever comes, the program ends with
// status 0, says exactly what the reader met, and keeps to its directory.
#include "common.h"

#include <cerrno>
#include <random>

using namespace testimg;

namespace
{

// Builds damaged images from a sound one and checks what the extractor prints, makes and leaves
// alone. make_sound_image must run before a test reads sound, in_data or headers_before: it walks
// the records as a reader would, so that a test can foretell the messages and the number of
// objects for a cut at a given point. The tests then put altered bytes in img, extract into the
// working directory, and check the tree and the area outside it. The random seeds are fixed, so a
// failing case comes again on the next run.
class Hostile : public Extract
{
  protected:
    // A sound image of a random tree, and for each record whether a file copy
    // is waiting for it as content.
    std::string sound;
    // Has one entry more than there are records: a cut at the very end of the image looks up
    // in_data[records], which the loop leaves false.
    std::vector<bool> in_data;
    std::vector<size_t> headers_before; // headers among the first k records

    void make_sound_image()
    {
        image s = make_image(img.geo);
        add_tree(s, random_tree(11, 60, 3 * chunk()));
        sound = s.bytes;
        size_t records = sound.size() / record();
        in_data.assign(records + 1, false);
        headers_before.assign(records + 1, 0);
        size_t waiting = 0;
        for (size_t k = 0; k < records; k++) {
            const unsigned char *rec = reinterpret_cast<const unsigned char *>(sound.data()) + k * record();
            auto u32 = [](const unsigned char *p) {
                return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
                       static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
            };
            // Set before this record is counted off, so it speaks of the record itself: false for
            // a file's header, true for each of its data records.
            in_data[k] = waiting > 0;
            // The tag counts only when no content is due. A record that a file copy waits for is
            // content whatever its tag says.
            bool header = waiting == 0 && u32(rec + chunk() + 12) == 0xFFFF;
            headers_before[k + 1] = headers_before[k] + (header ? 1 : 0);
            if (waiting > 0) {
                waiting--;
            } else if (header && u32(rec) == TYPE_FILE) {
                // The size is read as signed, so zero and negative sizes wait for nothing. Others
                // round up to whole records: with chunks of 2048 bytes, 4097 bytes give (4097 +
                // 2047) / 2048 = 3.
                auto size = static_cast<int32_t>(u32(rec + 292));
                waiting = size > 0 ? (static_cast<size_t>(size) + chunk() - 1) / chunk() : 0;
            }
        }
    }
};
FOR_BOTH_PROGRAMS(Hostile);

TEST_P(Hostile, SoundImageCutAnywhere)
{
    make_sound_image();
    const size_t records = sound.size() / record();
    std::vector<size_t> cuts;
    for (size_t k = 0; k <= records; k++)
        cuts.push_back(k * record());
    std::mt19937 rng(5);
    for (int i = 0; i < 60; i++)
        cuts.push_back(rng() % sound.size());
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        remove_tree(box.work);
        ASSERT_EQ(mkdir(box.work.c_str(), 0755), 0);
        img.bytes = sound.substr(0, cut);
        size_t k = cut / record();
        bool partial = cut % record() != 0;
        std::string expected = partial ? "broken image file\n" : "end of image\n";
        // A copy that meets the end reports it and returns, and the main loop's next read reports
        // once more. A cut inside a data record therefore gives "broken image file" and then "end
        // of image", while a cut inside a header gives the first line alone.
        if (in_data[k])
            expected += "end of image\n";
        run_result r = extract({.merge = true});
        ASSERT_EQ(r.out, expected);
        ASSERT_EQ(r.status, 0);
        // Each header wholly before the cut makes one object. A file whose data is cut off still
        // counts; a header that is itself cut does not.
        EXPECT_EQ(tree().size(), headers_before[k]);
        expect_nothing_escaped();
    }
}

TEST_P(Hostile, ErasedRecordsBetweenObjectsChangeNothing)
{
    make_sound_image();
    img.bytes = sound;
    run_result plain = extract();
    auto want = tree();
    remove_tree(box.work);
    ASSERT_EQ(mkdir(box.work.c_str(), 0755), 0);

    img.bytes.clear();
    const size_t records = sound.size() / record();
    for (size_t k = 0; k < records; k++) {
        // Erased records go only where a header is looked for. Inside a file's data they would be
        // taken as its content and push the real data out of place. The run length goes 1, 2, 3
        // with k.
        if (!in_data[k])
            add_erased(img, 1 + k % 3);
        img.bytes += sound.substr(k * record(), record());
    }
    run_result r = extract();
    EXPECT_EQ(r.out, plain.out);
    expect_same_tree(want, tree());
}

TEST_P(Hostile, FlippedBitsNeverEscapeOrCrash)
{
    make_sound_image();
    // The link is there before the first round, and the working directory is not emptied between
    // rounds, so each later round also meets what the earlier ones left.
    ASSERT_EQ(symlink(box.outside.c_str(), (box.work + "/n5").c_str()), 0);
    std::mt19937 rng(99);
    for (int round = 0; round < 40; round++) {
        // Damage does not add up: each round flips up to 50 bits of a fresh copy. Two flips can
        // hit the same bit and cancel out.
        img.bytes = sound;
        for (int flips = 0; flips < 50; flips++) {
            size_t pos = rng() % img.bytes.size();
            img.bytes[pos] = static_cast<char>(img.bytes[pos] ^ (1 << (rng() % 8)));
        }
        run_result r = extract();
        ASSERT_EQ(r.status, 0) << round;
        EXPECT_TRUE(around().empty()) << round;
        expect_nothing_escaped();
    }
}

TEST_P(Hostile, ObjectsBelowAFileFarBelowADirectoryTheWalkNoLongerHolds)
{
    // a/b/c is a file. Once the walk holds neither a nor b, an object below
    // c/x walks down from the top and stops at c, having reached b; what it
    // learns there must not make c, or anything below it, stand for b.
    add_dir(img, 300, ROOT, "a");
    add_dir(img, 301, 300, "b");
    add_file(img, 302, 301, "c", 0644, "file");
    add_dir(img, 303, 302, "x");
    // Directories take the even ids 400 to 478 and their files the odd ids 401 to 479, which keeps
    // them clear of the ids from 500 on.
    for (uint32_t i = 0; i < 40; i++) {
        add_dir(img, 400 + 2 * i, ROOT, numbered("e", i));
        add_file(img, 401 + 2 * i, 400 + 2 * i, "f", 0644, "");
    }
    add_file(img, 500, 303, "below-x", 0644, "no");
    add_dir(img, 501, 302, "y");
    add_file(img, 502, 302, "z", 0644, "no");
    add_symlink(img, 503, 302, "s", "t");
    add_hardlink(img, 504, 302, "h", 401);
    add_dir(img, 505, 501, "below-y");
    add_file(img, 506, 303, "again", 0644, "no");
    const std::string geometry = std::to_string(chunk()) + "+" + std::to_string(record() - chunk());
    struct run_case {
        const char *name;
        std::string program;
        std::vector<std::string> options;
    };
    const run_case runs[] = {{"fixed", GetParam().path, {}}, {"nandpeel", NANDPEEL_CLI, {"-g", geometry}}};
    ASSERT_TRUE(write_file(box.image, img.bytes));
    for (const run_case &c : runs) {
        // With openat2 refused, paths are walked one component at a time. Both ways must leave the
        // same tree.
        for (int refuse : {0, ENOSYS}) {
            SCOPED_TRACE(std::string(c.name) + (refuse != 0 ? ", one component at a time" : ", openat2"));
            empty_work();
            std::vector<std::string> args = c.options;
            args.push_back(box.image);
            run_result r = run_program(c.program, args, box.work, {.refuse_openat2 = refuse});
            EXPECT_EQ(r.status, c.options.empty() ? 0 : 1); // nandpeel tells what it passed over
            auto t = tree();
            EXPECT_EQ(t.size(), 3U + 80U);
            std::vector<std::string> below_a;
            for (const auto &[path, n] : t)
                if (path.starts_with("./a"))
                    below_a.push_back(path);
            EXPECT_EQ(below_a, (std::vector<std::string>{"./a", "./a/b", "./a/b/c"}));
            EXPECT_EQ(t["./a/b/c"].content, "file");
            // Object 504 asks for a hard link to this file below c. A count of 1 shows that the
            // link was made nowhere, not even under another directory.
            EXPECT_EQ(t["./e0/f"].nlink, 1U);
            expect_nothing_escaped();
        }
    }
}

TEST_P(Hostile, ImageOfTheOtherGeometry)
{
    const bool is8k = chunk() == 8192;
    const std::string other = std::string(NANDPEEL_TEST_DATA "/small-") + (is8k ? "2k" : "8k") + ".img";
    img.bytes = read_file(other);
    // An empty image would also print "end of image" and pass without testing anything.
    ASSERT_GT(img.bytes.size(), 0U);
    run_result r = extract({.merge = true});
    EXPECT_EQ(r.status, 0);
    // The second line appears when the end is met by a file copy, since the main loop then reads
    // again.
    EXPECT_TRUE(r.out == "end of image\n" || r.out == "broken image file\n" ||
                r.out == "end of image\nend of image\n" || r.out == "broken image file\nend of image\n")
        << r.out;
    expect_nothing_escaped();
    EXPECT_TRUE(around().empty());
}

} // namespace
