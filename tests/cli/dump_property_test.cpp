// Device dumps as a running file system leaves them, from the model in
// tests/support/dump_model.h: for many seeds and every physical form, the
// tree nandpeel extracts with no options is the tree a mount shows, and its
// listing names exactly those paths; -j 4 makes what -j 1 makes and tells
// the same. Then what the property cannot show: a
// dump that fits two layouts, orphans, a loop of parents, and a dump without
// spare areas.
#include "program.h"

#include <cstdlib>
#include <set>
#include <tuple>

#include "dump_model.h"

namespace dump_model
{
inline void PrintTo(const physical_form &form, std::ostream *os)
{
    *os << form.name;
}
} // namespace dump_model

namespace e2e
{
namespace
{

using dump_model::physical_form;

// NANDPEEL_DUMP_SEEDS runs more seeds by hand.
uint32_t seeds()
{
    const char *asked = getenv("NANDPEEL_DUMP_SEEDS");
    return asked != nullptr ? static_cast<uint32_t>(std::stoul(asked)) : 20;
}

// The model's tree as read_tree shows it after extraction under a mask.
tree_map mounted(const dump_model::tree &t, mode_t mask)
{
    tree_map want = t.nodes;
    for (auto &[path, n] : want)
        if (n.type == 'f')
            n.perm &= ~mask;
    return want;
}

// The seeds of one form are shared among this many tests, each of which
// takes every SHARDS-th seed: a loaded machine then keeps each test short,
// and every seed still runs.
constexpr uint32_t SHARDS = 10;

using form_and_shard = std::tuple<physical_form, uint32_t>;

std::string test_name(const testing::TestParamInfo<form_and_shard> &info)
{
    std::string name;
    for (const char *p = std::get<0>(info.param).name; *p != '\0'; p++)
        name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name + "_shard_" + std::to_string(std::get<1>(info.param) + 1) + "_of_" + std::to_string(SHARDS);
}

std::vector<physical_form> readable_forms()
{
    std::vector<physical_form> forms = dump_model::physical_forms();
    std::erase_if(forms, [](const physical_form &f) {
        return f.strip_spare && f.tags_at != dump_model::placement::inband;
    });
    return forms;
}

class DumpProperty : public Program, public testing::WithParamInterface<form_and_shard>
{
};

TEST_P(DumpProperty, ExtractsAndListsTheMountedTree)
{
    const auto &[form, shard] = GetParam();
    for (uint32_t seed = 1 + shard; seed <= seeds(); seed += SHARDS) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, form);
        const dump_model::tree &expected = made.model.expected;
        ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
        // Pages whose tags no ECC mends are told, though the model put
        // them where their loss changes nothing.
        const int status = made.pages_unusable > 0 ? 1 : 0;
        empty_work();
        const testimg::run_result extracted = run({"-d", "out", "--no-progress", box.image});
        EXPECT_EQ(extracted.status, status) << extracted.err;
        const tree_map want = mounted(expected, 022);
        EXPECT_TRUE(same_tree(want, without_empty_lost_found(testimg::read_tree(box.work + "/out")), false));

        // On threads and in image order: the same tree, messages and status.
        const testimg::run_result one = run({"-j1", "-d", "one", "--no-progress", box.image});
        const testimg::run_result four = run({"-j4", "-d", "four", "--no-progress", box.image});
        EXPECT_EQ(four.status, one.status);
        EXPECT_EQ(four.err, one.err);
        EXPECT_TRUE(same_tree(testimg::read_tree(box.work + "/one"), testimg::read_tree(box.work + "/four")));

        const testimg::run_result listed = run({"-l", box.image});
        EXPECT_EQ(listed.status, status) << listed.err;
        std::set<std::string> paths;
        for (const std::string &line : lines(listed.out))
            if (line != "./lost+found")
                paths.insert(line);
        std::set<std::string> want_paths;
        for (const auto &[path, n] : want)
            want_paths.insert(path);
        EXPECT_EQ(paths, want_paths);
        if (HasFailure())
            break;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, DumpProperty,
                         testing::Combine(testing::ValuesIn(readable_forms()), testing::Range(0U, SHARDS)),
                         test_name);

// Hand-made dumps: pages in one block of sequence 0x1000, then erased pages
// to the block's end.
struct hand_dump {
    physical_form form;
    std::vector<dump_model::page> pages;
};

dump_model::page header_page(uint32_t id, const dump_model::header &h)
{
    dump_model::page p;
    p.kind = dump_model::page::object_header;
    p.h = h;
    p.t.object_id = h.type << 28 | id;
    p.t.chunk_id = dump_model::HEADER_INFO | h.parent;
    p.t.byte_count = h.type == dump_model::FILE ? static_cast<uint32_t>(h.size) : 0;
    return p;
}

dump_model::page data_page(uint32_t id, uint32_t chunk_id, const std::string &bytes)
{
    dump_model::page p;
    p.kind = dump_model::page::data;
    p.bytes = bytes;
    p.t = {0, id, chunk_id, static_cast<uint32_t>(bytes.size())};
    return p;
}

dump_model::header dir_header(uint32_t parent, const std::string &name)
{
    return {.type = dump_model::DIRECTORY, .parent = parent, .name = name, .mode = 040755};
}

dump_model::header file_header(uint32_t parent, const std::string &name, uint64_t size)
{
    return {.type = dump_model::FILE, .parent = parent, .name = name, .mode = 0100644, .size = size};
}

std::string encode(const hand_dump &d)
{
    std::string bytes;
    for (size_t i = 0; i < d.form.block_pages; i++)
        bytes += dump_model::encode_page(d.form, i < d.pages.size() ? d.pages[i] : dump_model::page{},
                                         dump_model::FIRST_SEQUENCE);
    return bytes;
}

physical_form offset2_ecc()
{
    return {.name = "2048+64 at 2 ECC", .tags_ecc = true};
}

// An object whose parent's headers are gone lands in lost+found, and is
// reported; so does the rest of a loop of parents, which is broken.
TEST_F(Program, DumpOrphansAndLoopsLandInLostAndFound)
{
    struct orphan_case {
        const char *what;
        std::vector<dump_model::page> pages;
        std::vector<std::string> want; // paths that must stand, files holding "data"
    };
    const orphan_case cases[] = {
        {"parent gone",
         {header_page(300, file_header(299, "f", 4)), data_page(300, 1, "data"),
          header_page(301, dir_header(dump_model::ROOT, "kept"))},
         {"./kept", "./lost+found/f"}},
        {"parent not a directory",
         {header_page(300, file_header(dump_model::ROOT, "plain", 0)),
          header_page(301, file_header(300, "f", 4)), data_page(301, 1, "data")},
         {"./plain", "./lost+found/f"}},
        {"loop of parents",
         {header_page(300, dir_header(301, "a")), header_page(301, dir_header(300, "b")),
          header_page(302, file_header(300, "f", 4)), data_page(302, 1, "data")},
         {}},
    };
    for (const orphan_case &c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(testimg::write_file(box.image, encode({offset2_ecc(), c.pages})));
        empty_work();
        const testimg::run_result r = run({"-d", "out", "--no-progress", box.image});
        EXPECT_LE(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("lost+found"), std::string::npos) << r.err;
        const tree_map got = testimg::read_tree(box.work + "/out");
        for (const std::string &path : c.want)
            EXPECT_EQ(got.count(path), 1U) << path;
        // Every file stands once, beneath lost+found where its parents are lost.
        size_t files = 0;
        for (const auto &[path, n] : got) {
            if (n.type != 'f')
                continue;
            files++;
            EXPECT_EQ(n.content, path == "./plain" ? "" : "data") << path;
            if (path != "./plain") {
                EXPECT_TRUE(path.starts_with("./lost+found/")) << path;
            }
        }
        EXPECT_EQ(files, c.want.empty() ? 1U : c.want.size() - (c.want[0] == "./kept"));
    }
}

// A dump whose pages decode alike in two layouts is refused with the layouts
// named, and read as told once one is chosen.
TEST_F(Program, DumpFittingTwoLayoutsNeedsOneNamed)
{
    // Inband tags in each page's data area, and the same tags at spare
    // offset 2.
    physical_form inband = {.name = "inband", .tags_at = dump_model::placement::inband};
    inband.controller_ecc = false;
    const std::vector<dump_model::page> pages = {header_page(300, dir_header(dump_model::ROOT, "d")),
                                                 header_page(301, file_header(300, "f", 5)),
                                                 data_page(301, 1, "hello")};
    std::string both;
    const physical_form at2 = {
        .name = "at 2", .tags_at = dump_model::placement::offset2, .controller_ecc = false};
    for (size_t i = 0; i < inband.block_pages; i++) {
        const dump_model::page p = i < pages.size() ? pages[i] : dump_model::page{};
        std::string one = dump_model::encode_page(inband, p, dump_model::FIRST_SEQUENCE);
        const std::string spare = dump_model::encode_page(at2, p, dump_model::FIRST_SEQUENCE).substr(2048);
        one.replace(2048, spare.size(), spare);
        both += one;
    }
    ASSERT_TRUE(testimg::write_file(box.image, both));
    struct layout_case {
        std::vector<std::string> args;
        int status;
        std::string message; // found in stderr
    };
    const layout_case cases[] = {
        {{"-d", "out", "--no-progress"},
         2,
         "2048+64, tags at spare 2, little-endian (--geometry=2048+64 --tags=2 --tags-ecc=no "
         "--byte-order=le); "
         "2048+64, inband tags, little-endian (--geometry=2048+64 --tags=inband --byte-order=le) all fit"},
        {{"-d", "out", "--no-progress", "--tags=inband"}, 0, ""},
    };
    for (const layout_case &c : cases) {
        SCOPED_TRACE(c.args.back());
        empty_work();
        std::vector<std::string> args = c.args;
        args.push_back(box.image);
        const testimg::run_result r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        if (c.status == 0) {
            const tree_map got = without_empty_lost_found(testimg::read_tree(box.work + "/out"));
            ASSERT_EQ(got.size(), 2U);
            EXPECT_EQ(got.at("./d/f").content, "hello");
        } else {
            EXPECT_EQ(testimg::read_tree(box.work).size(), 0U);
        }
    }
}

// A dump of data areas alone holds no tags: refused, saying how to dump the
// flash, with nothing made.
TEST_F(Program, DumpWithoutSpareAreasIsRefused)
{
    for (physical_form form : dump_model::physical_forms()) {
        if (form.tags_at == dump_model::placement::inband || form.foreign_before != 0)
            continue;
        SCOPED_TRACE(form.name);
        form.strip_spare = true;
        ASSERT_TRUE(testimg::write_file(box.image, dump_model::make_dump(1, form, nullptr)));
        empty_work();
        const testimg::run_result r = run({"-d", "out", "--no-progress", box.image});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("OOB"), std::string::npos) << r.err;
        EXPECT_EQ(testimg::read_tree(box.work).size(), 0U);
    }
}

} // namespace
} // namespace e2e
