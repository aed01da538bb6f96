// nandpeel on device dumps: the tree the file system would mount, made,
// listed, catted and described, for several physical forms; dumps it
// cannot read refused with status 2 and a reason; a whole-chip dump of two
// partitions read one at a time with --offset.
#include "program.h"

#include <sys/stat.h>

#include "dump_pages.h"

using namespace testimg;
using namespace dumptest;

namespace e2e
{
namespace
{

// Fills size bytes with a run of 23 characters starting at first. 23 divides none of the page
// sizes used here, so neighbouring chunks differ: 2048 % 23 is 1, and the second 2048-byte chunk
// of an 'a' pattern starts at 'b'. A chunk read into the wrong place therefore shows in the
// content.
std::string pattern(size_t size, char first)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>(first + static_cast<char>(i % 23));
    return s;
}

// A life on the flash: renames, rewrites, a hole, a truncation before a
// growth past a hole, data after the last header, a deletion, an unlink
// while open, an orphan, a bad block with newer pages, and blocks out of
// sequence order in the dump.
std::string lived_dump(dump d)
{
    // Sizes are counted in chunks, not bytes, so each form gets the same chunk numbers and the
    // same holes whatever its page size.
    const size_t chunk = d.layout.chunk();
    // The 13 pages up to the next next_block must fit in one block, 32 pages in the smallest form,
    // because the return below moves exactly one block to the end.
    next_block(d, 0x1001);
    add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc.old", .mode = 040755});
    add_data(d, 301, 1, "old");
    add_header(d, 301, {.parent = 300, .name = "hosts", .size = 3});
    // Three full chunks. The shrink header in the newer block must hide the second and third,
    // which still stand on the flash.
    add_content(d, 309, pattern(3 * chunk, 'a'));
    add_header(d, 309, {.name = "shrunk", .size = 3 * chunk});
    add_header(d, 306, {.name = "gone", .size = 0});
    // The same object gets a newer header whose parent is DELETED_ID, so 306 is absent from
    // lived_tree and --info counts it as deleted. 307 takes the same path through UNLINKED_ID and
    // is counted as unlinked.
    add_header(d, 306, {.parent = DELETED_ID, .name = "deleted"});
    add_header(d, 307, {.name = "open", .size = 0});
    add_header(d, 307, {.parent = UNLINKED_ID, .name = "unlinked"});
    // No object 999 is written, so this file can only be placed in lost+found. It is the reason
    // runs on this dump end with status 1.
    add_header(d, 308, {.parent = 999, .name = "orphan", .size = 2});
    add_data(d, 308, 1, "ok");
    // A block the file system retired later: newer pages, not to be read.
    next_block(d, 0x1005);
    // Taken after next_block and before the first page, so it is the byte at which the block to be
    // marked bad begins.
    const size_t bad_at = d.bytes.size();
    // 0x1005 is the highest sequence number in the dump. If the block were not passed over, hosts
    // would read "BAD" instead of its 20 bytes.
    add_data(d, 301, 1, "BAD");
    add_header(d, 301, {.parent = 300, .name = "hosts", .size = 3});
    next_block(d, 0x1003);
    // A rename is only a newer header for the same id: 300 stays the parent of hosts, and etc.old
    // must not appear.
    add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
    add_data(d, 301, 1, "127.0.0.1 localhost\n");
    add_header(d, 301, {.parent = 300, .name = "hosts", .size = 20});
    add_data(d, 302, 1, pattern(chunk, 'k'));
    // Chunk ids count from 1, so chunk 5 starts at 4 * chunk and chunks 2 to 4 are a hole. The
    // size is then 4 * chunk + 100.
    add_data(d, 302, 5, pattern(100, 'p'));
    add_header(d, 302, {.name = "big", .size = 4 * chunk + 100});
    // Cuts the file to one chunk before it grows again. Without this header the old chunks 2 and 3
    // would show through the hole that the next two pages create.
    add_header(d, 309, {.name = "shrunk", .size = chunk, .shrink = true});
    add_data(d, 309, 8, "end");
    // Chunk 8 starts at 7 * chunk and holds 3 bytes, which gives this size.
    add_header(d, 309, {.name = "shrunk", .size = 7 * chunk + 3});
    add_header(d, 304, {.type = OBJ_TYPE_SYMLINK, .name = "sh", .alias = "busybox"});
    add_header(d, 305, {.type = OBJ_TYPE_HARDLINK, .name = "hosts2", .equiv = 301});
    // The header says 10 bytes, but a full chunk follows it with no newer header. The tree expects
    // the whole chunk, so the later data must extend the file.
    add_header(d, 303, {.name = "tail", .size = 10});
    add_data(d, 303, 1, pattern(chunk, 't'));
    std::string bytes = finished(d);
    // With a marker position in the layout, one zero byte in the spare of the block's first page
    // marks it bad. A negative offset means there is none, and the whole block is zeroed instead,
    // which leaves no tags to read.
    const int marker = marker_offset(d.layout);
    if (marker >= 0)
        bytes[bad_at + d.layout.page + static_cast<size_t>(marker)] = '\0';
    else
        bytes.replace(bad_at, d.layout.block_pages * d.layout.record(),
                      d.layout.block_pages * d.layout.record(), '\0');
    // The oldest block last in the dump.
    const size_t block = d.layout.block_pages * d.layout.record();
    // The blocks now stand as 0x1005, 0x1003, 0x1001. A reader that took the later position for
    // the newer data would bring back etc.old and the 3-byte hosts.
    return bytes.substr(block) + bytes.substr(0, block);
}

// What lived_dump must read as, for the same chunk size. A change to the pages there needs its
// counterpart here, and in the counts and listings the tests spell out.
tree_map lived_tree(size_t chunk)
{
    const std::string hosts = "127.0.0.1 localhost\n";
    tree_map t;
    t["./etc"] = {.type = 'd', .perm = 0755};
    t["./etc/hosts"] = {.type = 'f', .perm = 0644, .content = hosts};
    t["./hosts2"] = {.type = 'f', .perm = 0644, .content = hosts};
    t["./big"] = {.type = 'f',
                  .perm = 0644,
                  .content = pattern(chunk, 'k') + std::string(3 * chunk, '\0') + pattern(100, 'p')};
    // Only the first of the three 'a' chunks survives the shrink. Chunks 2 to 7 read as zeros, six
    // in all, and "end" is chunk 8.
    t["./shrunk"] = {
        .type = 'f', .perm = 0644, .content = pattern(chunk, 'a') + std::string(6 * chunk, '\0') + "end"};
    t["./sh"] = {.type = 'l', .perm = 0777, .content = "busybox"};
    t["./tail"] = {.type = 'f', .perm = 0644, .content = pattern(chunk, 't')};
    t["./lost+found"] = {.type = 'd', .perm = 0700};
    t["./lost+found/orphan"] = {.type = 'f', .perm = 0644, .content = "ok"};
    // One inode for each object; a hard link shares its target's.
    ino_t ino = 1;
    for (auto &[path, n] : t)
        n.ino = ino++;
    t["./hosts2"].ino = t["./etc/hosts"].ino;
    return t;
}

// A physical form to run the same life through: the name goes into the failure trace, and layout
// is an empty dump that lived_dump copies and fills.
struct dump_form {
    const char *name;
    dump layout;
};

// The first entry must stay the 2048+64 big-endian form with tags ECC: the --info test takes
// forms()[0] and expects that form's text.
std::vector<dump_form> forms()
{
    return {
        {"2048+64 big-endian, tags at spare 2 with tags ECC",
         make_dump(2048, 64, spare_tags_at(2, true), byte_order::big)},
        {"2048 inband without spare", make_dump(2048, 0, inband_tags())},
        {"512+16 tags at spare 0", make_dump(512, 16, spare_tags_at(0, false), byte_order::little, 32)},
        {"4096+128 big-endian, 128 pages a block",
         make_dump(4096, 128, spare_tags_at(2, false), byte_order::big, 128)},
    };
}

TEST_F(Program, DumpsExtractToTheTreeTheFileSystemWouldMount)
{
    for (const dump_form &f : forms()) {
        SCOPED_TRACE(f.name);
        empty_work();
        ASSERT_TRUE(write_file(box.image, lived_dump(f.layout)));
        // The orphan is worked around and told: every mode's status is 1.
        run_result r = run({box.image});
        EXPECT_EQ(r.status, 1) << r.err;
        // The nine are etc, hosts, hosts2, big, shrunk, sh, tail, lost+found itself and the orphan
        // in it.
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{
                      "object 308 (orphan): placed in lost+found: its parent 999 is not in the tree",
                      "9 objects made, 0 passed over, 1 object placed in lost+found"}));
        EXPECT_TRUE(same_tree(lived_tree(f.layout.layout.chunk()), tree()));

        run_result list = run({"-l", box.image});
        EXPECT_EQ(list.status, 1);
        // The order is by object id, 300 to 304 and then 309, followed by lost+found with its
        // orphan. The hard link 305 comes last, after its target.
        EXPECT_EQ(lines(list.out),
                  (std::vector<std::string>{"./etc", "./etc/hosts", "./big", "./tail", "./sh", "./shrunk",
                                            "./lost+found", "./lost+found/orphan", "./hosts2"}));
        run_result cat = run({"--cat", "shrunk", box.image});
        EXPECT_EQ(cat.status, 1);
        EXPECT_EQ(cat.out, lived_tree(f.layout.layout.chunk())["./shrunk"].content);
    }
}

TEST_F(Program, InfoOnADumpTellsItsLayoutAndWhatItsPassFound)
{
    ASSERT_TRUE(write_file(box.image, lived_dump(forms()[0].layout)));
    run_result r = run({"--info", box.image});
    EXPECT_EQ(r.status, 1) << r.err;
    const std::vector<std::string> out = lines(r.out);
    auto has = [&out](const std::string &line) {
        return std::find(out.begin(), out.end(), line) != out.end();
    };
    EXPECT_TRUE(has("byte order: big-endian"));
    EXPECT_TRUE(has("tags ECC: yes, 0 pages corrected, 0 uncorrectable"));
    EXPECT_TRUE(has("pages per block: 64 (found from the runs of sequence numbers)"));
    // The bad block is counted apart from the two data blocks, and its 0x1005 is left out of the
    // range of sequence numbers below.
    EXPECT_TRUE(has("blocks: 2 data, 0 erased, 1 bad, 0 checkpoint, 0 dead, 0 foreign"));
    EXPECT_TRUE(has("sequence numbers: 0x1001 to 0x1003"));
    // The five files are hosts, big, shrunk, tail and the orphan. The lost+found made for the
    // orphan is not counted as a directory.
    EXPECT_TRUE(has("objects in the tree: 5 files, 1 directory, 1 symbolic link, 1 hard link, 0 special"));
    EXPECT_TRUE(has("deleted objects: 1, unlinked objects: 1, replaced by a rename: 0"));
    // These are big, with chunks 2 to 4 absent, and shrunk, with chunks 2 to 7 absent.
    EXPECT_TRUE(has("files with holes: 2"));
    EXPECT_TRUE(has("orphans placed in lost+found: 1 (0 from loops of parents)"));
    EXPECT_TRUE(has("damaged pages: 0 (0 uncorrectable, 0 against their block's sequence number, 0 headers "
                    "contradicting their tags, 0 cut)"));
    ASSERT_FALSE(out.empty());
    // 65 is the length of the expected text up to and including the opening parenthesis; what
    // stands inside it is not compared.
    EXPECT_EQ(out[1].substr(0, 65), "dump layout: 2048+64, tags at spare 2 with tags ECC, big-endian (");
}

TEST_F(Program, DumpsThatCannotBeReadAreRefused)
{
    const dump plain = make_dump(2048, 64, spare_tags_at(2, false));
    const std::string whole = lived_dump(plain);
    std::string stripped;
    // Each record is 2112 bytes, 2048 of data and 64 of spare. Keeping the first 2048 leaves the
    // object headers but drops their tags.
    for (size_t at = 0; at < whole.size(); at += 2112)
        stripped += whole.substr(at, 2048);
    struct refused_case {
        const char *name;
        std::string bytes;
        std::vector<std::string> args;
        bool piped;
        std::string message;
    };
    const refused_case cases[] = {
        {"no spare areas",
         stripped,
         {},
         false,
         box.image +
             ": object headers without tags: the dump holds no spare areas; dump the flash with its spare "
             "(OOB) areas"},
        {"from a pipe",
         whole,
         {"--tags=2"},
         true,
         "-: a device dump is read at any offset: give it as a file, not a pipe"},
        {"a layout it does not have",
         whole,
         {"--byte-order=be"},
         false,
         box.image + ": no device dump layout fits what the options name"},
    };
    for (const refused_case &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(write_file(box.image, c.bytes));
        std::vector<std::string> args = c.args;
        args.push_back(c.piped ? "-" : box.image);
        // A piped case names "-" and feeds the same bytes through standard input; the other cases
        // name the image.
        run_result r = c.piped ? run_piped(NANDPEEL, args, box.work, c.bytes, 4096) : run(args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(messages(r.err), std::vector<std::string>{c.message});
        EXPECT_TRUE(tree().empty());
    }
}

TEST_F(Program, APartitionOfAWholeChipDumpIsReadWithItsOffset)
{
    const dump layout = make_dump(2048, 64, spare_tags_at(2, true));
    dump second = layout;
    add_header(second, 400, {.type = OBJ_TYPE_DIRECTORY, .name = "data", .mode = 040755});
    add_header(second, 401, {.type = OBJ_TYPE_SYMLINK, .parent = 400, .name = "log", .alias = "/tmp"});
    // A kernel's block: data, and the controller's ECC in the spare.
    std::string block_of_noise;
    // Each page is 2048 + 40 + 24 = 2112 bytes, the record size of the layout, so 64 of them make
    // a block of 135168 bytes. That is the offset at which the first partition is expected.
    for (int page = 0; page < 64; page++)
        block_of_noise +=
            pattern(2048, static_cast<char>('0' + page)) + std::string(40, '\xFF') + pattern(24, 'e');
    const std::string first = lived_dump(layout);
    const std::string chip = block_of_noise + first + block_of_noise + finished(second) + block_of_noise;
    ASSERT_TRUE(write_file(box.image, chip));
    // The second partition lies behind two noise blocks and the whole first partition.
    const std::string second_at = std::to_string(2 * block_of_noise.size() + first.size());

    run_result info = run({"--info", box.image});
    EXPECT_EQ(info.status, 2);
    const std::string layout_text = "2048+64, tags at spare 2 with tags ECC, little-endian";
    EXPECT_EQ(lines(info.out),
              (std::vector<std::string>{"partition at byte 135168, " + std::to_string(first.size()) +
                                            " bytes: 2 file-system blocks, " + layout_text,
                                        "partition at byte " + second_at + ", " +
                                            std::to_string(finished(second).size()) +
                                            " bytes: 1 file-system block, " + layout_text}));
    EXPECT_EQ(messages(info.err),
              std::vector<std::string>{"the dump holds 2 YAFFS2 partitions: name one with --offset=135168 or "
                                       "--offset=" +
                                       second_at});
    EXPECT_TRUE(tree().empty());

    run_result one = run({"--offset=" + second_at, box.image});
    // Status 0, because this partition has no orphan; the first one ends with 1 for its own.
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_TRUE(same_tree({{"./data", {.type = 'd', .perm = 0755}},
                           {"./data/log", {.type = 'l', .perm = 0777, .content = "/tmp"}}},
                          tree()));
    empty_work();
    run_result other = run({"--offset=135168", "--length=" + std::to_string(first.size()), box.image});
    EXPECT_EQ(other.status, 1) << other.err; // its orphan
    EXPECT_TRUE(same_tree(lived_tree(2048), tree()));
    // The offset alone reads up to the next partition's blocks, not into them.
    empty_work();
    run_result alone = run({"--offset=135168", box.image});
    EXPECT_EQ(alone.status, 1) << alone.err; // its orphan
    EXPECT_TRUE(same_tree(lived_tree(2048), tree()));
}

TEST_F(Program, AHoleOfATebibyteIsLeftUnwritten)
{
    // A file a program grew by seeking far past its end: a chunk at each end.
    dump d = make_dump(2048, 64, spare_tags_at(2, false));
    // 2^40 bytes are 2^29 chunks of 2048, so the chunk id written below still fits in 32 bits.
    // That chunk ends exactly at the size in the header, so although it follows the header it does
    // not lengthen the file.
    const uint64_t size = uint64_t{1} << 40;
    add_data(d, 300, 1, "head");
    add_header(d, 300, {.name = "huge", .size = size});
    add_data(d, 300, static_cast<uint32_t>(size / 2048), pattern(2048, 'z'));
    ASSERT_TRUE(write_file(box.image, finished(d)));
    run_result r = run({box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    struct stat st {
    };
    ASSERT_EQ(lstat((box.work + "/huge").c_str(), &st), 0);
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), size);
    // st_blocks counts units of 512 bytes, so this allows less than 512 KiB on disk for a file of
    // 1 TiB. The work directory must be on a file system that supports sparse files.
    EXPECT_LT(st.st_blocks, 1024);
    run_result list = run({"-lv", box.image});
    EXPECT_EQ(list.status, 0);
    EXPECT_NE(list.out.find(" 1099511627776 "), std::string::npos) << list.out;
}

TEST_F(Program, DeletedFilesWhoseDataStandsAreRecoveredApartFromTheTree)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, true));
    add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
    add_content(d, 301, pattern(2048, 's') + "tail");
    // The slash cannot stand in a file name, so the recovered name is 301.se_cret. Name and mode
    // come from this header, since the deletion header after it says only "deleted".
    add_header(d, 301, {.parent = 300, .name = "se/cret", .mode = 0100600, .size = 2052});
    add_header(d, 301, {.parent = DELETED_ID, .name = "deleted"});
    add_header(d, 302, {.name = "open", .size = 0});
    add_header(d, 302, {.parent = UNLINKED_ID, .name = "unlinked"});
    add_content(d, 303, "kept");
    add_header(d, 303, {.parent = 300, .name = "kept", .size = 4});
    // Taken before the two damaged files are added, so the first run sees only deleted files that
    // can be recovered whole and ends with status 0.
    const std::string whole = finished(d);
    // Erased already: a name, but no data left; and a file whose middle
    // chunk was erased.
    add_header(d, 304, {.name = "erased", .size = 100});
    add_header(d, 304, {.parent = DELETED_ID, .name = "deleted"});
    add_data(d, 305, 1, pattern(2048, 'a'));
    add_data(d, 305, 3, "end");
    // Two full chunks and 3 bytes make three chunks, of which chunk 2 was never written: hence "1
    // of 3 chunks" and 2048 zeros in the middle.
    add_header(d, 305, {.name = "part", .size = 2 * 2048 + 3});
    add_header(d, 305, {.parent = DELETED_ID, .name = "deleted"});
    ASSERT_TRUE(write_file(box.image, whole));
    run_result all = run({"--recover=found", box.image});
    EXPECT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(messages(all.err), (std::vector<std::string>{"2 deleted files recovered beneath found",
                                                           "2 objects made, 0 passed over"}));
    empty_work();
    ASSERT_TRUE(write_file(box.image, finished(d)));

    run_result r = run({"--recover=found", box.image});
    EXPECT_EQ(r.status, 1) << r.err;
    // The three recovered are 301, 302 and 305. The two not whole are 304, which is not made at
    // all, and 305, which is in both counts. The objects made are etc and kept alone.
    EXPECT_EQ(messages(r.err),
              (std::vector<std::string>{
                  "--recover: found/304.erased: not recovered: its data was erased already",
                  "--recover: found/305.part: 1 of 3 chunks erased already: they read as zeros",
                  "3 deleted files recovered beneath found, 2 not recovered whole",
                  "2 objects made, 0 passed over"}));
    tree_map want = {
        {"./etc", {.type = 'd', .perm = 0755}},
        {"./etc/kept", {.type = 'f', .perm = 0644, .content = "kept", .ino = 1}},
        {"./found", {.type = 'd', .perm = 0700}},
        {"./found/301.se_cret",
         {.type = 'f', .perm = 0600, .content = pattern(2048, 's') + "tail", .ino = 2}},
        {"./found/302.open", {.type = 'f', .perm = 0644, .ino = 3}},
        {"./found/305.part",
         {.type = 'f',
          .perm = 0644,
          .content = pattern(2048, 'a') + std::string(2048, '\0') + "end",
          .ino = 4}},
    };
    EXPECT_TRUE(same_tree(want, tree()));

    // The trailing slash is not doubled in the listed paths. 304 is not listed, and listing ends
    // with status 0 where extraction of the same dump ended with 1.
    run_result list = run({"-l", "--recover=found/", box.image});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(lines(list.out), (std::vector<std::string>{"./etc", "./etc/kept", "found/301.se_cret",
                                                         "found/302.open", "found/305.part"}));
    run_result info = run({"--info", box.image});
    EXPECT_NE(info.out.find("\ndeleted files that can be recovered: 3\n"), std::string::npos);
}

} // namespace
} // namespace e2e
