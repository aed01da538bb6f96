// nandpeel writes a file's content in gathered writes over the records of a
// block of 1 MiB, each write taking at most 1024 pieces. Wherever a file
// crosses a block or fills more pieces than one write takes, the tree is the
// one the fixed program leaves. How a gathered write ends early (taking part
// of what it is given, failing at a file-size limit) is tested with the
// other copies, in copy_test.cpp.
#include "common.h"

using namespace testimg;

namespace
{

class Gather : public Extract
{
};
FOR_BOTH_PROGRAMS(Gather);

TEST_P(Gather, FilesAcrossBlocks)
{
    // Files that cross one block or several, with empty and
    // headers-as-content records. A block holds fewer records of these
    // geometries than one write takes pieces: the write is split by the
    // refill.
    const std::string pieces = bytes_of(1500 * chunk() + 7, 1);
    const std::string across = bytes_of((5U << 20) + 11, 2);
    add_file(img, 257, ROOT, "pieces", 0644, pieces);
    add_file(img, 258, ROOT, "across", 0600, across);
    add_file_header(img, 259, ROOT, "zeros", 0644, static_cast<uint32_t>(2 * chunk()));
    add_data(img, 259, 1, bytes_of(chunk(), 3));
    add_data(img, 259, 2, "", 0);
    add_data(img, 259, 3, bytes_of(chunk(), 4));
    add_file(img, 260, ROOT, "after", 0644, "made");
    extract_both({}, [&](const run_result &r, bool) {
        EXPECT_EQ(r.status, 0) << r.err;
        auto t = tree();
        EXPECT_EQ(t.size(), 4U);
        EXPECT_TRUE(t["./pieces"].content == pieces);
        EXPECT_TRUE(t["./across"].content == across);
        EXPECT_TRUE(t["./zeros"].content == bytes_of(chunk(), 3) + bytes_of(chunk(), 4));
        EXPECT_EQ(t["./after"].content, "made");
    });
}

} // namespace
