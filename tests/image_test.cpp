// The record reader: whole records, the end, short records, read errors, and
// the header test on byte_count.
#include "common.h"

using namespace testimg;

class Reader : public Extract
{
};
FOR_BOTH_PROGRAMS(Reader);

struct length_case {
    const char *name;
    size_t whole_records; // each a directory header, d0, d1, ...
    size_t extra_bytes;   // a cut record after them
    const char *out;
    const char *err;
};

TEST_P(Reader, ImageLengths)
{
    const length_case cases[] = {
        {"empty", 0, 0, "end of image\n", ""},
        {"one byte", 0, 1, "", "broken image file\n"},
        {"one byte short of a record", 0, record() - 1, "", "broken image file\n"},
        {"one record", 1, 0, "end of image\n", ""},
        {"three records", 3, 0, "end of image\n", ""},
        {"two records and a cut one", 2, 100, "", "broken image file\n"},
        {"two records and all but a byte", 2, record() - 1, "", "broken image file\n"},
    };
    for (const length_case &c : cases) {
        SCOPED_TRACE(c.name);
        fresh_sandbox();
        for (size_t i = 0; i < c.whole_records; i++)
            add_dir(img, static_cast<uint32_t>(257 + i), ROOT, numbered("d", i));
        // The cut record is a whole header but for its tail: never interpreted.
        image cut = make_image(img.geo);
        add_dir(cut, 300, ROOT, "cut");
        img.bytes += cut.bytes.substr(0, c.extra_bytes);
        run_result r = extract();
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(tree().size(), c.whole_records);
        for (size_t i = 0; i < c.whole_records; i++)
            EXPECT_EQ(tree()[numbered("./d", i)].type, 'd');
    }
}

TEST_P(Reader, DirectoryAsImageIsAReadError)
{
    run_result r = run_program(GetParam().path, {box.outside}, box.work);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "read image file\n: Is a directory\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(tree().empty());
}

TEST_P(Reader, OnlyByteCount0xFFFFMakesAHeader)
{
    struct tag_case {
        uint32_t byte_count;
        bool header;
    };
    const tag_case cases[] = {
        {0xFFFF, true},      {0xFFFFFFFF, false}, {0x1FFFF, false},
        {0xFFFF0000, false}, {0xFFFE, false},     {0, false},
    };
    uint32_t id = 257;
    for (const tag_case &c : cases) {
        header h;
        h.name = numbered("bc", c.byte_count);
        image one = make_image(img.geo);
        add_header(one, id, h);
        // Same header bytes, other tags: sequence and chunk_id are junk too.
        std::string rec = one.bytes;
        for (int i = 0; i < 4; i++) {
            rec[chunk() + static_cast<size_t>(i)] = '\x77';
            rec[chunk() + 8 + static_cast<size_t>(i)] = '\x66';
            rec[chunk() + 12 + static_cast<size_t>(i)] = static_cast<char>((c.byte_count >> (8 * i)) & 0xFF);
        }
        add_raw(img, rec);
        id++;
    }
    add_erased(img, 3);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    auto t = tree();
    for (const tag_case &c : cases)
        EXPECT_EQ(t.count(numbered("./bc", c.byte_count)), c.header ? 1U : 0U) << c.byte_count;
}

TEST_P(Reader, BigEndianImageCreatesNothing)
{
    img.big_endian = true;
    add_dir(img, 257, ROOT, "etc");
    add_file(img, 258, 257, "hosts", 0644, "127.0.0.1 localhost\n");
    pad_to_block(img);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(tree().empty());
}

TEST_P(Reader, TheHeaderIsReadFromTheFirst512BytesOnly)
{
    // Whatever follows the header in the data area is not read: fill it with
    // bytes that would be a different header if it were.
    image one = make_image(img.geo);
    add_dir(one, 257, ROOT, "real");
    std::string rec = one.bytes;
    for (size_t i = 512; i < chunk(); i++)
        rec[i] = static_cast<char>(i);
    add_raw(img, rec);
    run_result r = extract();
    EXPECT_EQ(r.out, "end of image\n");
    EXPECT_EQ(tree().size(), 1U);
    EXPECT_EQ(tree()["./real"].type, 'd');
}
