// A dump's damage as nandpeel tells it: a dump cut inside a page, pages
// whose tags no ECC mends, a page whose sequence number is not its block's,
// a header whose data area contradicts its tags, each told with what it
// touches, counted in the summary and in --info, status 1; a layout or a
// block size the dump contradicts refused, status 2; shrink words as the
// flash holds them; the special files of a dump and their hard links.
#include "program.h"

#include <sys/stat.h>

#include "dump_model.h"
#include "dump_pages.h"

using namespace testimg;
using namespace dumptest;

namespace e2e
{
namespace
{

bool has_line(const std::vector<std::string> &lines, const std::string &prefix)
{
    return std::any_of(lines.begin(), lines.end(),
                       [&prefix](const std::string &line) { return line.starts_with(prefix); });
}

size_t lines_with(const std::vector<std::string> &lines, const std::string &part)
{
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&part](const std::string &line) {
        return line.find(part) != std::string::npos;
    }));
}

// The model's dumps of two forms, one with tags ECC (2048+64 at spare 2)
// and one without (at spare 0), as the file system wrote them.
dump_model::dump model_dump(bool tags_ecc)
{
    dump_model::physical_form form;
    form.tags_at = tags_ecc ? dump_model::placement::offset2 : dump_model::placement::offset0;
    form.tags_ecc = tags_ecc;
    return dump_model::make_dump(3, form);
}

constexpr size_t RECORD = 2048 + 64;

// Pages of the dump's file-system blocks, by the sequence number their
// tags start with: neither unused nor the checkpoint's.
std::vector<size_t> programmed_pages(const std::string &bytes, size_t tags_at)
{
    std::vector<size_t> pages;
    for (size_t i = 0; (i + 1) * RECORD <= bytes.size(); i++) {
        const auto *tags =
            reinterpret_cast<const unsigned char *>(bytes.data() + i * RECORD + 2048 + tags_at);
        const uint32_t sequence = dump_word(tags, byte_order::little);
        if (sequence >= SEQUENCE_FIRST && sequence < SEQUENCE_END)
            pages.push_back(i);
    }
    return pages;
}

struct damage_case {
    const char *name;
    bool tags_ecc;
    // Damages the dump; what the messages then hold, one line each.
    std::string (*damage)(std::string bytes);
    const char *told;
    size_t times;
    const char *summary; // the summary's note
    const char *info;    // the --info line that counts it
};

std::string cut_inside_a_page(std::string bytes)
{
    bytes.resize(bytes.size() - 1000);
    return bytes;
}

// Two bits of the object id in every seventh page: no ECC mends them.
std::string two_bits_in_tags(std::string bytes)
{
    const std::vector<size_t> pages = programmed_pages(bytes, 2);
    for (size_t n = 0; n < 12; n++)
        bytes[pages[n * 7 + 3] * RECORD + 2048 + 2 + 6] ^= 0x11;
    return bytes;
}

// Two bits of the byte count in one page of eight: read without their
// ECC, most would pass for data, so the layout is the one whose ECC
// verifies on the others.
std::string two_bits_in_many_byte_counts(std::string bytes)
{
    const std::vector<size_t> pages = programmed_pages(bytes, 2);
    for (size_t n = 0; n * 8 < pages.size() && n < 50; n++)
        bytes[pages[n * 8] * RECORD + 2048 + 2 + 13] ^= 0x21;
    return bytes;
}

// One bit of the sequence number of the first page of the dump's first
// block that holds more than one page: the rest of the block outvotes it.
std::string one_bit_in_a_first_sequence(std::string bytes)
{
    const std::vector<size_t> pages = programmed_pages(bytes, 0);
    for (size_t i = 0; i + 1 < pages.size(); i++) {
        if (pages[i] % 64 == 0 && pages[i + 1] == pages[i] + 1) {
            bytes[pages[i] * RECORD + 2048 + 1] ^= 0x02;
            break;
        }
    }
    return bytes;
}

TEST_F(Program, ADumpsDamageIsToldCountedAndGivesStatusOne)
{
    const damage_case cases[] = {
        {"cut inside a page", true, cut_inside_a_page, "the dump ends 1112 bytes into page ", 1,
         ", image damaged at its end",
         "damaged pages: 1 (0 uncorrectable, 0 against their block's sequence number, 0 headers "
         "contradicting their tags, 1 cut)"},
        {"uncorrectable tags", true, two_bits_in_tags, ": tags ECC cannot mend its tags: passed over; ", 12,
         ", 12 damaged pages of the dump", "damaged pages: 12 (12 uncorrectable, "},
        {"uncorrectable tags in many pages", true, two_bits_in_many_byte_counts,
         ": tags ECC cannot mend its tags: passed over; ", 50, ", 50 damaged pages of the dump",
         "damaged pages: 50 (50 uncorrectable, "},
        {"a flipped bit in a block's first sequence number", false, one_bit_in_a_first_sequence,
         " is not its block's ", 1, ", 1 damaged page of the dump",
         "damaged pages: 1 (0 uncorrectable, 1 against their block's"},
    };
    for (const damage_case &c : cases) {
        SCOPED_TRACE(c.name);
        const dump_model::dump clean = model_dump(c.tags_ecc);
        ASSERT_EQ(clean.pages_unusable, 0U);
        ASSERT_TRUE(write_file(box.image, clean.bytes));
        empty_work();
        const run_result whole = run({"-d", "out", "--no-progress", box.image});
        EXPECT_EQ(whole.status, 0) << whole.err;

        ASSERT_TRUE(write_file(box.image, c.damage(clean.bytes)));
        for (const char *jobs : {"-j1", "-j4"}) {
            empty_work();
            const run_result r = run({jobs, "-d", "out", "--no-progress", box.image});
            EXPECT_EQ(r.status, 1) << r.err;
            const std::vector<std::string> told = messages(r.err);
            EXPECT_EQ(lines_with(told, c.told), c.times) << r.err;
            ASSERT_FALSE(told.empty());
            EXPECT_NE(told.back().find(c.summary), std::string::npos) << told.back();
        }
        const run_result list = run({"-l", box.image});
        EXPECT_EQ(list.status, 1) << list.err;
        // The history tells it once, before its events.
        const run_result history = run({"--history", box.image});
        EXPECT_EQ(history.status, 1) << history.err;
        EXPECT_EQ(lines_with(messages(history.err), c.told), c.times) << history.err;
        EXPECT_FALSE(history.out.empty());
        const run_result info = run({"--info", box.image});
        EXPECT_EQ(info.status, 1);
        EXPECT_TRUE(has_line(lines(info.out), c.info)) << info.out;
    }
}

// The newest of a file's pages, in the last block, damaged one way or
// another: what stands instead is the older version in the first, and the
// message names the file.
TEST_F(Program, ADamagedPageIsPassedOverForTheOlderVersionAndNamesItsFile)
{
    struct page_case {
        const char *name;
        tags_placement tags;
        void (*damage)(std::string &bytes, size_t page);
        const char *told;
    };
    const page_case cases[] = {
        {"uncorrectable", spare_tags_at(2, true),
         [](std::string &bytes, size_t page) { bytes[page * RECORD + 2048 + 2 + 13] ^= 0x21; },
         ": tags ECC cannot mend its tags: passed over; its tags, perhaps wrongly, name chunk 1 of object "
         "300 "
         "(a), which may hold older content"},
        {"its sequence number against its block's, first in the block", spare_tags_at(0, false),
         [](std::string &bytes, size_t page) { bytes[page * RECORD + 2048] ^= 0x04; },
         ": its sequence number 0x1006 is not its block's 0x1002: passed over; its tags name chunk 1 of "
         "object "
         "300 (a), which may hold older content"},
    };
    for (const page_case &c : cases) {
        SCOPED_TRACE(c.name);
        dump d = make_dump(2048, 64, c.tags);
        next_block(d, 0x1001);
        add_data(d, 300, 1, "old one");
        add_data(d, 300, 2, "old two");
        add_header(d, 300, {.name = "a", .size = 2048 + 7});
        next_block(d, 0x1002);
        const size_t newest = d.bytes.size() / RECORD;
        add_data(d, 300, 1, std::string(2048, 'N'));
        add_data(d, 300, 2, "new two");
        add_header(d, 300, {.name = "a", .size = 2048 + 7});
        add_header(d, 301, {.name = "b", .size = 0});
        std::string bytes = finished(d);
        c.damage(bytes, newest);
        ASSERT_TRUE(write_file(box.image, bytes));
        empty_work();
        const run_result r = run({box.image});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{"page 64 (byte 135168)" + std::string(c.told),
                                            "2 objects made, 0 passed over, 1 damaged page of "
                                            "the dump"}));
        // The rest of the block stands: its sequence is the majority's.
        const std::string a = "old one" + std::string(2048 - 7, '\0') + "new two";
        EXPECT_TRUE(same_tree({{"./a", {.type = 'f', .perm = 0644, .content = a, .ino = 1}},
                               {"./b", {.type = 'f', .perm = 0644, .ino = 2}}},
                              tree()));
    }
}

// The newest header's data area damaged where its tags say otherwise: the
// newest header that agrees with its tags stands.
TEST_F(Program, AHeaderThatContradictsItsTagsIsPassedOverForAnOlderOne)
{
    struct header_case {
        const char *name;
        size_t offset;
        uint32_t value;
    };
    const header_case cases[] = {{"parent", HDR_PARENT_ID, 1}, {"type", HDR_TYPE, OBJ_TYPE_DIRECTORY}};
    for (const header_case &c : cases) {
        SCOPED_TRACE(c.name);
        dump d = make_dump(2048, 64, spare_tags_at(2, true));
        add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "etc", .mode = 040755});
        add_data(d, 301, 1, "hosts");
        add_header(d, 301, {.parent = 300, .name = "hosts", .size = 5});
        const size_t newest = d.bytes.size() / RECORD;
        add_header(d, 301, {.parent = 300, .name = "hosts", .size = 5});
        std::string bytes = finished(d);
        put_dump_word(reinterpret_cast<unsigned char *>(bytes.data()) + newest * RECORD + c.offset, c.value,
                      byte_order::little);
        ASSERT_TRUE(write_file(box.image, bytes));
        empty_work();
        const run_result r = run({box.image});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(
            messages(r.err),
            (std::vector<std::string>{
                "page 3 (byte 6336): a header of object 301 whose type or parent contradicts its tags (type "
                "1, parent 300): passed over; an older header of it is used",
                "2 objects made, 0 passed over, 1 damaged page of the dump"}));
        EXPECT_TRUE(same_tree({{"./etc", {.type = 'd', .perm = 0755}},
                               {"./etc/hosts", {.type = 'f', .perm = 0644, .content = "hosts"}}},
                              tree()));
    }
}

// Data older than a header that shrinks the file is cut at its size; a
// shrink word of all ones is erased flash, no shrink.
TEST_F(Program, AShrinkWordOfAllOnesIsNoShrink)
{
    struct shrink_case {
        const char *name;
        uint32_t word;
        bool shrinks;
    };
    const shrink_case cases[] = {{"one", 1, true}, {"zero", 0, false}, {"all ones", 0xFFFFFFFF, false}};
    for (const shrink_case &c : cases) {
        SCOPED_TRACE(c.name);
        dump d = make_dump(2048, 64, spare_tags_at(2, true));
        add_data(d, 300, 1, std::string(2048, 'a'));
        add_data(d, 300, 2, "b");
        add_header(d, 300, {.name = "f", .size = 2049});
        const size_t shrinking = d.bytes.size() / RECORD;
        add_header(d, 300, {.name = "f", .size = 2048, .info = false});
        add_header(d, 300, {.name = "f", .size = 2049});
        std::string bytes = finished(d);
        put_dump_word(reinterpret_cast<unsigned char *>(bytes.data()) + shrinking * RECORD + 508, c.word,
                      byte_order::little);
        ASSERT_TRUE(write_file(box.image, bytes));
        empty_work();
        const run_result r = run({box.image});
        EXPECT_EQ(r.status, 0) << r.err;
        const tree_map got = tree();
        ASSERT_EQ(got.count("./f"), 1U);
        EXPECT_EQ(got.at("./f").content, std::string(2048, 'a') + (c.shrinks ? '\0' : 'b'));
    }
}

TEST_F(Program, ABlockSizeTheSequenceNumbersContradictIsRefused)
{
    const dump_model::dump clean = model_dump(false);
    ASSERT_TRUE(write_file(box.image, clean.bytes));
    for (const char *pages : {"128", "256"}) {
        SCOPED_TRACE(pages);
        empty_work();
        const run_result r = run({"--block-pages=" + std::string(pages), box.image});
        EXPECT_EQ(r.status, 2) << r.err;
        const std::vector<std::string> told = messages(r.err);
        ASSERT_EQ(told.size(), 1U) << r.err;
        EXPECT_TRUE(
            told[0].starts_with("--block-pages=" + std::string(pages) +
                                " does not fit the dump: the sequence number changes partway through "))
            << told[0];
        EXPECT_TRUE(told[0].ends_with(" pages; blocks of 64 pages fit it")) << told[0];
        EXPECT_TRUE(tree().empty());
    }
    for (const char *pages : {"64", "32"}) {
        SCOPED_TRACE(pages);
        empty_work();
        const run_result r = run({"--block-pages=" + std::string(pages), "-d", "out", box.image});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

TEST_F(Program, ANamedLayoutUnderWhichAlmostNoPageReadsAsTagsIsRefused)
{
    // The image maker's 2k image reads a few pages as valid tags at spare
    // 2 of 8192+640 pages; its 8k image none.
    for (const char *image : {"2k", "8k"}) {
        SCOPED_TRACE(image);
        empty_work();
        for (const std::vector<std::string> &mode : std::vector<std::vector<std::string>>{{}, {"--tar"}}) {
            std::vector<std::string> args = mode;
            args.push_back("--tags=2");
            args.push_back(real_image(image));
            const run_result r = run(args);
            EXPECT_EQ(r.status, 2) << r.err;
            EXPECT_TRUE(r.out.empty());
            const std::vector<std::string> told = messages(r.err);
            ASSERT_EQ(told.size(), 1U) << r.err;
            if (std::string(image) == "2k") {
                EXPECT_NE(told[0].find(" pages looked at read as valid tags, "), std::string::npos)
                    << told[0];
                EXPECT_NE(told[0].find(": it is not the image's layout"), std::string::npos) << told[0];
            }
        }
        EXPECT_TRUE(tree().empty());
    }
}

// Reads of the dump interrupted by signals and cut short are read again,
// the layout's samples as every other read.
TEST_F(Program, ADumpReadThroughInterruptedReadsGivesTheSameTree)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    const dump_model::dump clean = model_dump(true);
    ASSERT_TRUE(write_file(box.image, clean.bytes));
    const run_result plain = run({"-d", "plain", box.image});
    EXPECT_EQ(plain.status, 0) << plain.err;
    const run_result r = run({"-d", "interrupted", box.image}, {.preload = NANDPEEL_INTERRUPT_PREAD});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, plain.err);
    EXPECT_TRUE(same_tree(read_tree(box.work + "/plain"), read_tree(box.work + "/interrupted")));
    EXPECT_FALSE(read_tree(box.work + "/plain").empty());
}

// Pages that cannot be read, in a stretch across the edge of two blocks
// that different threads read: told as one stretch, with what they held,
// as the pass on one thread tells them, whether the device fails a read
// that reaches them whole or gives the bytes before them.
TEST_F(Program, PagesOfADumpThatCannotBeReadAreToldAlikeOnThreads)
{
#if defined(NANDPEEL_SANITIZED)
    GTEST_SKIP() << "the sanitizers' runtime must be the first library loaded";
#endif
    const dump_model::dump clean = model_dump(true);
    ASSERT_TRUE(write_file(box.image, clean.bytes));
    for (const bool whole : {false, true}) {
        SCOPED_TRACE(whole ? "reads failed whole" : "bytes before the stretch given");
        run_options opt{.preload = NANDPEEL_FAIL_READ,
                        .env = {{"NANDPEEL_READ_LIMIT", std::to_string(62 * RECORD)},
                                {"NANDPEEL_READ_FAIL_LENGTH", std::to_string(4 * RECORD)}}};
        if (whole)
            opt.env.push_back({"NANDPEEL_READ_FAIL_WHOLE", "1"});
        empty_work();
        const run_result one = run({"-j1", "-d", "j1", "--no-progress", box.image}, opt);
        EXPECT_EQ(one.status, 1) << one.err;
        EXPECT_EQ(lines_with(messages(one.err), "cannot be read"), 1U) << one.err;
        for (const char *jobs : {"-j2", "-j3", "-j8"}) {
            SCOPED_TRACE(jobs);
            const std::string dest = std::string("j") + (jobs + 2);
            const run_result many = run({jobs, "-d", dest, "--no-progress", box.image}, opt);
            EXPECT_EQ(many.status, one.status);
            EXPECT_EQ(many.err, one.err);
            EXPECT_TRUE(same_tree(read_tree(box.work + "/j1"), read_tree(box.work + "/" + dest)));
        }
    }
}

// Special objects, each of its kind by its mode's file-type bits, and hard
// links to them: all in the tree, listed, counted and archived.
TEST_F(Program, ADumpsSpecialFilesAndTheirHardLinksAreInTheTree)
{
    dump d = make_dump(2048, 64, spare_tags_at(2, true));
    add_header(d, 300, {.type = OBJ_TYPE_DIRECTORY, .name = "dev", .mode = 040755});
    add_header(d, 301, {.type = OBJ_TYPE_SPECIAL, .parent = 300, .name = "fifo", .mode = 010644});
    add_header(d, 302, {.type = OBJ_TYPE_SPECIAL, .parent = 300, .name = "sock", .mode = 0140644});
    add_header(d, 303,
               {.type = OBJ_TYPE_SPECIAL, .parent = 300, .name = "null", .mode = 020666, .rdev = 0x103});
    add_header(d, 304,
               {.type = OBJ_TYPE_SPECIAL, .parent = 300, .name = "sda", .mode = 060660, .rdev = 0x800});
    add_header(d, 305, {.type = OBJ_TYPE_HARDLINK, .name = "fifo2", .equiv = 301});
    add_header(d, 306, {.type = OBJ_TYPE_HARDLINK, .name = "null2", .equiv = 303});
    ASSERT_TRUE(write_file(box.image, finished(d)));

    const run_result list = run({"-l", box.image});
    EXPECT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(lines(list.out),
              (std::vector<std::string>{"./dev", "./dev/fifo",
                                        "./dev/sock\tnot extracted: sockets are not extracted", "./dev/null",
                                        "./dev/sda", "./fifo2", "./null2"}));
    const run_result info = run({"--info", box.image});
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_TRUE(
        has_line(lines(info.out),
                 "objects in the tree: 0 files, 1 directory, 0 symbolic links, 2 hard links, 4 special"))
        << info.out;
    const run_result tar = run({"--tar", box.image});
    EXPECT_EQ(messages(tar.err),
              (std::vector<std::string>{"./dev/sock: not extracted: sockets are not extracted",
                                        "6 objects archived, 1 passed over"}));
    for (const char *name : {"dev/fifo", "dev/null", "dev/sda", "fifo2", "null2"})
        EXPECT_NE(tar.out.find(name), std::string::npos) << name;

    empty_work();
    const run_result r = run({"-d", "out", box.image});
    if (getuid() == 0) {
        EXPECT_EQ(messages(r.err),
                  (std::vector<std::string>{"./dev/sock: not extracted: sockets are not extracted",
                                            "6 objects made, 1 passed over"}));
    }
    struct stat st {
    };
    ASSERT_EQ(lstat((box.work + "/out/dev/fifo").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_nlink, 2U);
    ASSERT_EQ(lstat((box.work + "/out/fifo2").c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

} // namespace
} // namespace e2e
