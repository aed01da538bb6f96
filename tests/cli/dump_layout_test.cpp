// Finding a dump's layout: each page size, placement, byte order and block
// size the reader knows, found from the pages alone; tags ECC chosen where
// it verifies; two layouts that both read the pages told, each by a name and
// options of its own; options that name a layout the dump does not have find
// nothing.
#include <gtest/gtest.h>

#include "dump_model.h"
#include "dump_pages.h"
#include "formats/dump_layout.h"
#include "run/options.h"

using namespace dumptest;

namespace
{

std::string pattern(size_t size, char first)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return s;
}

// A directory, a symbolic link and a file that runs a little past the first
// block, so that two blocks show the block size.
std::string small_tree(dump d)
{
    add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
    add_header(d, 301, {.type = OBJ_TYPE_SYMLINK, .parent = 300, .name = "sh", .alias = "busybox"});
    const std::string content = pattern((d.layout.block_pages + 4) * d.layout.chunk(), 'a');
    add_content(d, 302, content);
    add_header(d, 302, {.parent = 300, .name = "big", .size = content.size()});
    return finished(d);
}

layout_found found_in(const std::string &bytes, const layout_request &q = {})
{
    const int fd = dump_file(bytes);
    EXPECT_GE(fd, 0);
    layout_found f = find_layout(fd, 0, bytes.size(), q);
    close(fd);
    return f;
}

tags_placement spread()
{
    tags_placement p = spare_tags_at(2, true);
    p.ranges[0] = {2, 17};
    p.ranges[1] = {30, 41};
    p.range_count = 2;
    return p;
}

// The i.MX controller's free regions of a 64-byte spare.
tags_placement imx_spread(bool ecc)
{
    tags_placement p = spare_tags_at(2, ecc);
    const spare_range regions[] = {{2, 5}, {11, 20}, {27, 36}, {43, 52}, {59, 63}};
    std::copy(std::begin(regions), std::end(regions), p.ranges);
    p.range_count = std::size(regions);
    return p;
}

TEST(DumpLayout, EachKnownLayoutIsFoundFromThePages)
{
    struct layout_case {
        size_t page, spare;
        tags_placement tags;
        byte_order order;
        uint32_t block_pages;
        const char *name;
    };
    const byte_order le = byte_order::little, be = byte_order::big;
    const layout_case cases[] = {
        {2048, 64, spare_tags_at(2, true), le, 64, "2048+64, tags at spare 2 with tags ECC, little-endian"},
        {2048, 64, spare_tags_at(2, false), be, 64, "2048+64, tags at spare 2, big-endian"},
        {2048, 64, spread(), le, 64, "2048+64, tags in spare 2-17,30-41 with tags ECC, little-endian"},
        {2048, 64, imx_spread(true), be, 64,
         "2048+64, tags in spare 2-5,11-20,27-36,43-52,59-63 with tags ECC, big-endian"},
        {2048, 64, imx_spread(false), le, 64,
         "2048+64, tags in spare 2-5,11-20,27-36,43-52,59-63, little-endian"},
        {2048, 128, spare_tags_at(0, false), le, 64, "2048+128, tags at spare 0, little-endian"},
        {4096, 128, spare_tags_at(2, true), be, 128, "4096+128, tags at spare 2 with tags ECC, big-endian"},
        {4096, 232, spare_tags_at(2, true), le, 64, "4096+232, tags at spare 2 with tags ECC, little-endian"},
        {8192, 448, spare_tags_at(2, false), le, 64, "8192+448, tags at spare 2, little-endian"},
        {512, 16, spare_tags_at(0, false), le, 32, "512+16, tags at spare 0, little-endian"},
        {2048, 0, inband_tags(), le, 64, "2048+0, inband tags, little-endian"},
        {4096, 0, inband_tags(), be, 64, "4096+0, inband tags, big-endian"},
        {2048, 64, inband_tags(), le, 64, "2048+64, inband tags, little-endian"},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.name);
        const layout_found f =
            found_in(small_tree(make_dump(c.page, c.spare, c.tags, c.order, c.block_pages)));
        ASSERT_TRUE(f.found) << (f.fitting.empty() ? "none fits" : f.fitting[0] + " ...");
        EXPECT_EQ(layout_name(f.layout), c.name);
        EXPECT_EQ(f.layout.block_pages, c.block_pages);
        EXPECT_TRUE(f.block_pages_found);
    }
}

// Tags read from the wrong bytes or in the wrong order pass for data
// chunks where sequence numbers below 0x10000 leave zero bytes: big-endian
// tags at spare 2 read little-endian from spare 0 give every page sequence
// 0xFFFF and small ids and byte counts. Only the byte order and place that
// read the object headers, and one sequence per block, are the layout.
TEST(DumpLayout, TagsThatPassForDataInAnotherOrderAreReadInTheirOwn)
{
    struct order_case {
        size_t page, spare;
        tags_placement tags;
        byte_order order;
        const char *name;
    };
    const order_case cases[] = {
        {2048, 64, spare_tags_at(2, false), byte_order::big, "2048+64, tags at spare 2, big-endian"},
        {2048, 128, spare_tags_at(2, true), byte_order::big,
         "2048+128, tags at spare 2 with tags ECC, big-endian"},
        {4096, 232, spare_tags_at(2, false), byte_order::big, "4096+232, tags at spare 2, big-endian"},
    };
    for (const order_case &c : cases) {
        SCOPED_TRACE(c.name);
        // Files over several blocks, of as many full chunks as misread byte
        // counts (a chunk id's low byte, shifted up by 8) let fit a chunk.
        dump d = make_dump(c.page, c.spare, c.tags, c.order);
        next_block(d, 0x1005);
        for (uint32_t id = 300; id < 340; id++) {
            const std::string content = pattern(d.layout.chunk() / 256 * d.layout.chunk(), 'a');
            add_content(d, id, content);
            add_header(d, id, {.name = "f" + std::to_string(id), .size = content.size()});
        }
        const layout_found f = found_in(finished(d));
        ASSERT_TRUE(f.found) << (f.fitting.empty() ? "none fits" : f.fitting[0] + "; ...");
        EXPECT_EQ(layout_name(f.layout), c.name);
    }
}

TEST(DumpLayout, TwoLayoutsThatReadThePagesAreBothTold)
{
    // Every page carries its tags both at spare 2 and inband, and every
    // chunk fits either.
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    for (uint32_t id = 300; id < 340; id++) {
        add_data(d, id, 1, pattern(1000, 'a'));
        add_header(d, id, {.name = "f" + std::to_string(id), .size = 1000});
    }
    std::string bytes = finished(d);
    for (size_t at = 0; at < bytes.size(); at += 2112)
        bytes.replace(at + 2048 - 16, 16, bytes.substr(at + 2048 + 2, 16));
    const layout_found f = found_in(bytes);
    EXPECT_FALSE(f.found);
    EXPECT_EQ(f.fitting, (std::vector<std::string>{"2048+64, tags at spare 2, little-endian",
                                                   "2048+64, inband tags, little-endian"}));
}

TEST(DumpLayout, NamedLayoutsNarrowTheSearch)
{
    const std::string be = small_tree(make_dump(2048, 64, spare_tags_at(2, true), byte_order::big));
    struct request_case {
        const char *name;
        layout_request q;
        bool found;
    };
    const request_case cases[] = {
        {"the dump's byte order", {.order = 1}, true},
        {"the other byte order", {.order = 0}, false},
        {"no tags ECC", {.ecc = 0}, true},
        {"tags at offset 0", {.tags_offset = 0}, false},
        {"inband", {.inband = true}, false},
        {"another geometry", {.page = 4096, .spare = 128, .spare_given = true}, false},
        {"the ranges the tags take", {.ranges = {{2, 17}, {18, 29}}, .ecc = 1}, true},
        {"the block size", {.block_pages = 128}, true},
    };
    for (const request_case &c : cases) {
        SCOPED_TRACE(c.name);
        const layout_found f = found_in(be, c.q);
        EXPECT_EQ(f.found, c.found);
        if (c.found && c.q.block_pages != 0) {
            EXPECT_EQ(f.layout.block_pages, c.q.block_pages);
        }
    }
}

// The request that a layout's options make, as the command line reads them.
layout_request request_of(const std::vector<std::string> &options)
{
    layout_request q;
    for (const std::string &o : options) {
        const std::string value = o.substr(o.find('=') + 1);
        if (o.starts_with("--geometry=")) {
            geometry g{};
            EXPECT_EQ(parse_geometry(value, g), nullptr) << o;
            q.page = g.chunk;
            q.spare = g.spare;
            q.spare_given = true;
        } else if (o.starts_with("--tags=")) {
            EXPECT_EQ(parse_tags(value, q), nullptr) << o;
        } else if (o.starts_with("--tags-ecc=")) {
            q.ecc = value == "yes" ? 1 : 0;
        } else if (o.starts_with("--byte-order=")) {
            q.order = value == "be" ? 1 : 0;
        } else {
            ADD_FAILURE() << "an option the layout should not need: " << o;
        }
    }
    return q;
}

// Every layout tried has a name of its own, and options that find it and
// nothing else; ranges the options give that are those of a placement tried
// anyway are that one layout, not two of one name that both fit.
TEST(DumpLayout, EachLayoutIsNamedAndFoundByItsOptions)
{
    struct named_case {
        dump layout;
        const char *name;
        const char *tags; // the --tags option
    };
    const named_case cases[] = {
        {make_dump(2048, 64, spare_tags_at(2, true)), "2048+64, tags at spare 2 with tags ECC, little-endian",
         "--tags=2"},
        {make_dump(2048, 64, spare_tags_at(0, false), byte_order::big),
         "2048+64, tags at spare 0, big-endian", "--tags=0"},
        {make_dump(2048, 64, spread()), "2048+64, tags in spare 2-17,30-41 with tags ECC, little-endian",
         "--tags=2-17,30-41"},
        {make_dump(2048, 64, inband_tags()), "2048+64, inband tags, little-endian", "--tags=inband"},
    };
    for (const named_case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = small_tree(c.layout);
        const layout_found f = found_in(bytes);
        ASSERT_TRUE(f.found);
        EXPECT_EQ(layout_name(f.layout), c.name);
        const std::vector<std::string> options = layout_options(f.layout);
        EXPECT_NE(std::find(options.begin(), options.end(), c.tags), options.end());
        const layout_found again = found_in(bytes, request_of(options));
        ASSERT_TRUE(again.found);
        EXPECT_EQ(layout_name(again.layout), c.name);
    }
    struct ranges_case {
        dump layout;
        std::vector<spare_range> ranges;
        const char *name;
    };
    const ranges_case ranges[] = {
        {make_dump(2048, 64, spare_tags_at(0, false)), {{0, 15}}, "2048+64, tags at spare 0, little-endian"},
        {make_dump(2048, 64, spare_tags_at(2, true)),
         {{2, 29}},
         "2048+64, tags at spare 2 with tags ECC, little-endian"},
        {make_dump(2048, 64, spare_tags_at(2, true)),
         {{2, 40}},
         "2048+64, tags in spare 2-40 with tags ECC, little-endian"},
    };
    for (const ranges_case &c : ranges) {
        SCOPED_TRACE(c.name);
        const layout_found f = found_in(small_tree(c.layout), {.ranges = c.ranges});
        ASSERT_TRUE(f.found) << (f.fitting.empty() ? "none fits" : f.fitting[0] + "; ...");
        EXPECT_EQ(layout_name(f.layout), c.name);
    }
}

TEST(DumpLayout, HeadersMarkedAsTheImageMakerMarksThemAreNoDump)
{
    dump d = make_dump(2048, 64, spare_tags_at(0, false));
    for (uint32_t id = 300; id < 310; id++)
        add_page(d, {0, id, 0, HEADER_BYTE_COUNT},
                 std::string("\x03\0\0\0\x01\0\0\0\0\0dir", 13) + std::string(256, '\0'));
    const layout_found f = found_in(finished(d));
    EXPECT_FALSE(f.found);
    EXPECT_TRUE(f.image_maker);
}

} // namespace

// Where most of the flash is erased, few written blocks stand beside
// another: a block shows its size by where its pages start, after erased
// pages, as well as by its neighbours.
TEST(DumpLayout, TheBlockSizeOfAMostlyErasedDumpIsFound)
{
    struct sized_case {
        const char *form; // of dump_model::physical_forms()
        size_t blocks;
    };
    const sized_case cases[] = {
        {"512+16 at 0", 48},
        {"2048+64 at 2 BE", 48},
        {"4096+232 at 2 BE", 32},
    };
    for (const sized_case &c : cases) {
        dump_model::physical_form form;
        for (const dump_model::physical_form &f : dump_model::physical_forms())
            if (std::string(f.name) == c.form)
                form = f;
        ASSERT_EQ(std::string(form.name), c.form);
        form.blocks = c.blocks;
        for (uint32_t seed = 1; seed <= 6; seed++) {
            SCOPED_TRACE(std::string(c.form) + ", seed " + std::to_string(seed));
            const layout_found f = found_in(dump_model::make_dump(seed, form).bytes);
            ASSERT_TRUE(f.found);
            EXPECT_EQ(f.layout.block_pages, form.block_pages);
            EXPECT_TRUE(f.block_pages_found);
        }
    }
}
