// The pass over a dump: the newest page of each chunk by (sequence, page),
// wherever its block lies; bad, dead and checkpoint blocks, summaries,
// torn and uncorrectable pages passed over and counted; data made stale by
// truncation dropped, data newer than the last header kept; a table of many
// chunks that grows to hold them all.
#include <gtest/gtest.h>

#include "dump_pages.h"
#include "formats/dump_index.h"

using namespace dumptest;

namespace
{

struct indexed {
    dump_index index;
    explicit indexed(const dump &d)
    {
        const std::string bytes = finished(d);
        const int fd = dump_file(bytes);
        index.layout = d.layout;
        index.end = bytes.size();
        EXPECT_TRUE(build_index(index, fd));
        close(fd);
        settle_chunks(index);
    }
    ~indexed() { free_index(index); }
    indexed(const indexed &) = delete;
    indexed &operator=(const indexed &) = delete;

    // The live chunks of an object: (chunk number, page) each.
    std::vector<std::pair<uint32_t, uint32_t>> chunks(uint32_t id) const
    {
        std::vector<std::pair<uint32_t, uint32_t>> out;
        for (size_t i = first_chunk_of(index, id);
             i < index.chunk_count && chunk_object(index.chunks[i]) == id; i++)
            out.emplace_back(chunk_number(index.chunks[i]), index.chunks[i].age.page);
        return out;
    }
};

using chunk_list = std::vector<std::pair<uint32_t, uint32_t>>;

TEST(DumpIndex, TheNewestPageOfEachChunkWinsAndBlocksThatHoldNoneArePassedOver)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, true), byte_order::little, 4);
    next_block(d, 0x1002);
    add_data(d, 300, 1, "new"); // page 0
    add_data(d, 300, 2, "two"); // page 1
    add_data(d, 300, 2, "TWO"); // page 2: later in the block
    next_block(d, 0x1001);
    add_data(d, 300, 1, "old"); // page 4
    add_data(d, 300, 3, "three");
    next_block(d, 0x1003); // retired: its marker byte set below
    add_data(d, 300, 1, "bad");
    next_block(d, SEQUENCE_DEAD);
    add_page(d, {SEQUENCE_DEAD, 300, 1, 4}, "dead");
    next_block(d, SEQUENCE_CHECKPOINT);
    add_page(d, {SEQUENCE_CHECKPOINT, 300, 1, 4}, "ckpt");
    next_block(d, 0x1004);
    add_data(d, 300, 3, "flipped"); // page 20: two bits flipped below
    add_page(d, {0, SUMMARY_ID, 1, 100}, "summary");
    std::string bytes = finished(d);
    const size_t record = d.layout.record();
    bytes[8 * record + 2048] = 0;          // bad block marker
    bytes[20 * record + 2048 + 6] ^= 0x11; // two flips in the object id
    bytes[22 * record + 5] = 0;            // a torn page: data without tags
    dump raw = d;
    raw.bytes = bytes;
    raw.in_block = 0;
    const indexed x(raw);
    EXPECT_EQ(x.chunks(300), (chunk_list{{1, 0}, {2, 2}, {3, 5}}));
    const dump_figures &f = x.index.figures;
    EXPECT_EQ(f.blocks_data, 3U);
    EXPECT_EQ(f.blocks_bad, 1U);
    EXPECT_EQ(f.blocks_dead, 1U);
    EXPECT_EQ(f.blocks_checkpoint, 1U);
    EXPECT_EQ(f.uncorrectable, 1U);
    EXPECT_EQ(f.summaries, 1U);
    EXPECT_EQ(f.torn, 1U);
    EXPECT_EQ(f.sequence_low, 0x1001U);
    EXPECT_EQ(f.sequence_high, 0x1004U);
}

TEST(DumpIndex, APageAgainstItsBlocksSequenceAndABlockMarkedOnItsLastPageArePassedOver)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, false), byte_order::little, 4);
    next_block(d, 0x1001);
    add_data(d, 300, 1, "one");
    add_page(d, {0x1009, 300, 2, 3}, "two"); // a flipped bit in its sequence
    add_data(d, 300, 3, "three");
    next_block(d, 0x1002);
    add_data(d, 300, 2, "TWO");
    next_block(d, 0x1008); // marked bad on its last page below
    add_data(d, 300, 1, "bad");
    add_data(d, 300, 1, "bad");
    add_data(d, 300, 1, "bad");
    add_data(d, 300, 1, "bad");
    std::string bytes = finished(d);
    bytes[11 * d.layout.record() + 2048] = 0;
    dump raw = d;
    raw.bytes = bytes;
    raw.in_block = 0;
    const indexed x(raw);
    EXPECT_EQ(x.chunks(300), (chunk_list{{1, 0}, {2, 4}, {3, 2}}));
    EXPECT_EQ(x.index.figures.blocks_bad, 1U);
    EXPECT_EQ(x.index.figures.foreign_pages, 1U);
}

// Blocks of 4 pages read as blocks of 8: the sequence number changes
// inside them, at a multiple of 4 even where the page there is damaged; a
// lone page of another number is a flipped bit, and outvoted wherever it
// stands.
TEST(DumpIndex, SequenceNumbersThatChangeInsideABlockShowItsSize)
{
    struct split_case {
        const char *name;
        uint32_t read_as;
        size_t damaged; // a page whose sequence gets a flipped bit, or SIZE_MAX
        uint64_t split_blocks;
        uint32_t fits;
        size_t against_block;
    };
    const split_case cases[] = {
        {"read as they were written", 4, SIZE_MAX, 0, 0, 0},
        {"read as blocks of 8", 8, SIZE_MAX, 2, 4, 8},
        {"read as blocks of 8, the page on the boundary damaged", 8, 4, 2, 4, 8},
        {"a flipped bit in a block's first page", 4, 0, 0, 0, 1},
    };
    for (const split_case &c : cases) {
        SCOPED_TRACE(c.name);
        dump d = make_dump(2048, 64, spare_tags_at(0, false), byte_order::little, 4);
        for (uint32_t block = 0; block < 4; block++) {
            next_block(d, 0x1001 + block);
            for (uint32_t page = 0; page < 4; page++)
                add_data(d, 300 + block, page + 1, "x");
        }
        std::string bytes = finished(d);
        if (c.damaged != SIZE_MAX)
            bytes[c.damaged * d.layout.record() + 2048 + 1] ^= 0x40;
        dump raw = d;
        raw.bytes = bytes;
        raw.in_block = 0;
        raw.layout.block_pages = c.read_as;
        const indexed x(raw);
        EXPECT_EQ(x.index.split_blocks, c.split_blocks);
        EXPECT_EQ(x.index.fitting_block_pages, c.fits);
        EXPECT_EQ(x.index.damage.size(), c.against_block);
    }
}

TEST(DumpIndex, TruncationMakesOlderDataStaleAndDataAfterTheLastHeaderCounts)
{
    const size_t c = 2048;
    struct stale_case {
        const char *name;
        void (*write)(dump &d);
        chunk_list live; // chunk numbers, pages
        uint64_t data_end;
    };
    const stale_case cases[] = {
        {"older than the header, past its size",
         [](dump &d) {
             add_content(d, 300, std::string(3 * c, 'a'));
             add_header(d, 300, {.name = "f", .size = c});
         },
         {{1, 0}},
         0},
        {"newer than the header",
         [](dump &d) {
             add_header(d, 300, {.name = "f", .size = 10});
             add_content(d, 300, std::string(c + 5, 'a'));
         },
         {{1, 1}, {2, 2}},
         c + 5},
        {"older than a shrink header that an ordinary one follows",
         [](dump &d) {
             add_content(d, 300, std::string(3 * c, 'a'));
             add_header(d, 300, {.name = "f", .size = c, .shrink = true});
             add_data(d, 300, 6, "x");
             add_header(d, 300, {.name = "f", .size = 5 * c + 1});
         },
         {{1, 0}, {6, 4}},
         0},
        {"of an earlier object of the same id",
         [](dump &d) {
             add_content(d, 300, std::string(2 * c, 'a'));
             add_header(d, 300, {.name = "f", .size = 2 * c});
             add_header(d, 300, {.parent = DELETED_ID, .name = "deleted"});
             add_data(d, 300, 2, "b");
             add_header(d, 300, {.name = "g", .size = 2 * c});
         },
         {{2, 4}},
         0},
    };
    for (const stale_case &k : cases) {
        SCOPED_TRACE(k.name);
        dump d = make_dump(2048, 64, spare_tags_at(2, false));
        k.write(d);
        const indexed x(d);
        EXPECT_EQ(x.chunks(300), k.live);
        EXPECT_EQ(x.index.objects[300].data_end, k.data_end);
    }
}

TEST(DumpIndex, ATableOfManyChunksHoldsThemAll)
{
    dump d = make_dump(512, 16, spare_tags_at(0, false), byte_order::big, 32);
    for (uint32_t id = 300; id < 340; id++) {
        for (uint32_t chunk = 1; chunk <= 400; chunk++)
            add_data(d, id, chunk, "z");
    }
    const indexed x(d);
    EXPECT_EQ(x.index.chunk_count, 40U * 400U);
    for (uint32_t id = 300; id < 340; id++) {
        const chunk_list live = x.chunks(id);
        ASSERT_EQ(live.size(), 400U);
        EXPECT_EQ(live.back(), std::make_pair(400U, (id - 300) * 400 + 399));
    }
    // No more than 16 bytes a chunk, at a load of at least two thirds.
    EXPECT_LE(x.index.capacity * sizeof(dump_chunk), x.index.chunk_count * 24);
}

} // namespace
