// The tree a dump mounts as: deleted, unlinked and shadowed objects out;
// objects without a directory to stand in, and loops of parents, placed in
// lost+found; parents made before what they hold, hard links last; a
// file's size the larger of its header's and its newer data's end.
#include <gtest/gtest.h>

#include "dump_pages.h"
#include "formats/dump_tree.h"

using namespace dumptest;

namespace
{

// Runs a finished dump through the index and tree steps as one fixture, so each test states only
// its headers and data. The destructor frees the index, so copying is deleted to keep one owner
// for it.
struct mounted {
    dump_index index;
    dump_tree tree;
    explicit mounted(const dump &d)
    {
        const std::string bytes = finished(d);
        const int fd = dump_file(bytes);
        index.layout = d.layout;
        index.end = bytes.size();
        // A fatal ASSERT cannot stand in a constructor, so a failed build is only recorded here
        // and the steps below still run.
        EXPECT_TRUE(build_index(index, fd));
        // The descriptor is needed only up to here: settling the chunks and building the tree work
        // from the index alone.
        close(fd);
        settle_chunks(index);
        build_tree(index, tree);
    }
    ~mounted() { free_index(index); }
    mounted(const mounted &) = delete;
    mounted &operator=(const mounted &) = delete;
};

std::vector<uint32_t> ids(const std::vector<placed_object> &placed)
{
    std::vector<uint32_t> out;
    for (const placed_object &p : placed)
        out.push_back(p.id);
    return out;
}

constexpr uint32_t DIR = OBJ_TYPE_DIRECTORY;

TEST(DumpTree, ObjectsComeParentsFirstAndHardLinksLast)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    // Children written before their parents, and a link before its target.
    add_header(d, 303, {.parent = 302, .name = "deep"});
    add_header(d, 304, {.type = OBJ_TYPE_HARDLINK, .name = "link", .equiv = 303});
    add_header(d, 302, {.type = DIR, .parent = 301, .name = "b", .mode = 040755});
    add_header(d, 301, {.type = DIR, .name = "a", .mode = 040755});
    add_header(d, 305, {.name = "z"});
    const mounted m(d);
    // 303 waits for 302, and 302 for 301, though they were written in the reverse order; 304 comes
    // after 305 despite its lower id, because it is a hard link.
    EXPECT_EQ(m.tree.order, (std::vector<uint32_t>{301, 302, 303, 305, 304}));
    EXPECT_TRUE(m.tree.orphans.empty());
    EXPECT_TRUE(m.tree.loops.empty());
}

TEST(DumpTree, DeletedUnlinkedAndShadowedObjectsAreNotInTheTree)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    add_header(d, 301, {.name = "deleted"});
    // A second header for the same id replaces the first, so the object counts as deleted although
    // its older header has an ordinary parent.
    add_header(d, 301, {.parent = DELETED_ID, .name = "deleted"});
    add_header(d, 302, {.name = "open"});
    add_header(d, 302, {.parent = UNLINKED_ID, .name = "unlinked"});
    // A renamed over B; C renamed over D, which was written again later.
    add_header(d, 303, {.name = "b"});
    add_header(d, 304, {.name = "a", .shadows = 303});
    add_header(d, 306, {.name = "d"});
    add_header(d, 305, {.name = "c", .shadows = 306});
    // This header is newer than the one of 305 that shadows 306, so 306 stays in the tree and only
    // 303 counts as shadowed.
    add_header(d, 306, {.name = "d2"});
    const mounted m(d);
    EXPECT_EQ(m.tree.order, (std::vector<uint32_t>{304, 305, 306}));
    const dump_figures &f = m.index.figures;
    EXPECT_EQ(f.deleted, 1U);
    EXPECT_EQ(f.unlinked, 1U);
    EXPECT_EQ(f.shadowed, 1U);
}

TEST(DumpTree, OrphansAndLoopsArePlacedInLostAndFound)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    add_header(d, 301, {.parent = 999, .name = "no parent"});
    add_header(d, 302, {.name = "file"});
    // The parent exists but is a file, so 303 is as much an orphan as 301, whose parent 999 has no
    // header.
    add_header(d, 303, {.parent = 302, .name = "beneath a file"});
    add_header(d, 304, {.type = DIR, .parent = 305, .name = "x", .mode = 040755});
    add_header(d, 305, {.type = DIR, .parent = 304, .name = "y", .mode = 040755});
    add_header(d, 306, {.parent = 305, .name = "in the loop"});
    const mounted m(d);
    EXPECT_EQ(ids(m.tree.orphans), (std::vector<uint32_t>{301, 303}));
    // Moving 304 alone breaks the loop: 305 keeps 304 as its parent and 306 keeps 305, so neither
    // is listed.
    EXPECT_EQ(ids(m.tree.loops), (std::vector<uint32_t>{304}));
    EXPECT_EQ(m.tree.order, (std::vector<uint32_t>{302, LOST_FOUND_ID, 301, 303, 304, 305, 306}));
    // build_tree writes the new parent back into the index, not only into the tree.
    EXPECT_EQ(m.index.objects[304].parent, LOST_FOUND_ID);
    // The two orphans and the one loop are counted together.
    EXPECT_EQ(m.index.figures.orphans, 3U);
}

TEST(DumpTree, AFileIsAsLongAsItsNewestDataAndItsHolesAreCounted)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    add_header(d, 301, {.name = "grown", .size = 100});
    add_data(d, 301, 1, std::string(2048, 'a'));
    add_data(d, 301, 2, "end");
    add_data(d, 302, 1, "x");
    add_data(d, 302, 9, "y");
    add_header(d, 302, {.name = "holes", .size = 8 * 2048 + 1});
    const mounted m(d);
    // Chunk 2 ends at 2048 + 3 = 2051, beyond the 100 of the older header.
    EXPECT_EQ(m.index.objects[301].size, 2051U);
    EXPECT_EQ(m.index.objects[302].size, 8U * 2048 + 1);
    // Chunks 2 to 8 of 302 were never written, yet the figure is 1: it does not count missing
    // chunks singly.
    EXPECT_EQ(m.index.figures.holes, 1U);
}

} // namespace
