// Every version of a dump's files: --recover --all-versions against the
// contents the model of the file system's writes kept at each header, with
// and without garbage collection, and a block of known writes for the
// cases that matter one by one; -l --all-versions and the usage errors.
#include "program.h"

#include <cstdio>
#include <set>

#include "dump_model.h"
#include "image_builder.h"

namespace e2e
{
namespace
{

using dump_model::physical_form;

std::string position(uint32_t sequence, size_t page)
{
    char text[32];
    (void)snprintf(text, sizeof text, "0x%x:%zu", sequence, page);
    return text;
}

std::string version_name(const dump_model::file_version &v)
{
    return std::to_string(v.id) + "." + v.name + "@" + position(v.sequence, v.page);
}

// A 2k and an 8k form whose pages all read back as written; few blocks make
// garbage collection run often, many leave it out.
struct versions_case {
    physical_form form;
    bool collected;
};

std::vector<versions_case> versions_cases()
{
    std::vector<versions_case> cases;
    for (physical_form f : dump_model::physical_forms()) {
        const bool wanted =
            std::string(f.name) == "2048+64 at 2 BE" || std::string(f.name) == "8192+448 at 2 ECC BE";
        if (!wanted)
            continue;
        f.single_flips = f.double_flips = f.factory_bad = 0;
        f.retire = false;
        f.versions = true;
        for (const bool collected : {true, false}) {
            versions_case c{f, collected};
            c.form.blocks = collected ? 6 : 40;
            c.form.operations = collected ? 900 : 150;
            cases.push_back(c);
        }
    }
    return cases;
}

void PrintTo(const versions_case &c, std::ostream *os)
{
    *os << c.form.name << (c.collected ? ", garbage collected" : ", no garbage collection");
}

std::string test_name(const testing::TestParamInfo<versions_case> &info)
{
    std::string name;
    for (const char *p = info.param.form.name; *p != '\0'; p++)
        name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name + (info.param.collected ? "_collected" : "_uncollected");
}

class DumpVersions : public Program, public testing::WithParamInterface<versions_case>
{
};

// Each version whose header stands is written under its name; one whose
// chunks all stand holds the model's content of that time, one that lost
// some is told, its other chunks that content or zeros.
TEST_P(DumpVersions, WritesEachStandingVersionAsItStoodOrTellsItIncomplete)
{
    const versions_case &c = GetParam();
    const size_t chunk = dump_model::chunk_bytes(c.form);
    size_t incomplete = 0, compared = 0;
    for (uint32_t seed = 1; seed <= 3; seed++) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, c.form);
        if (!c.collected) {
            ASSERT_EQ(made.model.collections, 0U);
        }
        ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
        const std::string out = "v" + std::to_string(seed);
        const testimg::run_result r =
            run({"--recover=" + out, "--all-versions", "-d", "tree" + std::to_string(seed), box.image});
        ASSERT_NE(r.status, 2) << r.err;
        const tree_map got = testimg::read_tree(box.work + "/" + out);
        std::set<std::string> wanted;
        bool any_lost = false;
        for (const dump_model::file_version &v : made.model.versions) {
            if (!v.stands)
                continue;
            const std::string name = version_name(v);
            SCOPED_TRACE(name);
            wanted.insert("./" + name);
            const auto it = got.find("./" + name);
            ASSERT_NE(it, got.end());
            ASSERT_EQ(it->second.type, 'f');
            const std::string &content = it->second.content;
            ASSERT_EQ(content.size(), v.content.size());
            const bool told = r.err.find(out + "/" + name + ": ") != std::string::npos;
            if (v.complete && !told) {
                EXPECT_EQ(content, v.content);
                compared++;
                continue;
            }
            EXPECT_TRUE(told || v.complete) << "incomplete, and not told:\n" << r.err;
            any_lost = true;
            incomplete += v.complete ? 0 : 1;
            for (size_t at = 0; at < content.size(); at += chunk) {
                const std::string piece = content.substr(at, chunk);
                EXPECT_TRUE(piece == v.content.substr(at, chunk) || piece == std::string(piece.size(), '\0'))
                    << "chunk " << at / chunk + 1;
            }
        }
        std::set<std::string> written;
        for (const auto &[path, n] : got)
            written.insert(path);
        EXPECT_EQ(written, wanted);
        EXPECT_EQ(r.status, any_lost ? 1 : 0) << r.err;
        if (HasFailure())
            break;
    }
    EXPECT_GT(compared, 0U);
    if (c.collected) {
        EXPECT_GT(incomplete, 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, DumpVersions, testing::ValuesIn(versions_cases()), test_name);

dump_model::page header_page(uint32_t id, const dump_model::header &h)
{
    dump_model::page p;
    p.kind = dump_model::page::object_header;
    p.h = h;
    p.t.object_id = h.type << 28 | id;
    p.t.chunk_id = dump_model::HEADER_INFO | h.parent | (h.shrink ? dump_model::SHRINK_FLAG : 0);
    p.t.byte_count = h.type == dump_model::FILE ? static_cast<uint32_t>(h.size) : 0;
    return p;
}

dump_model::header file_header(uint32_t parent, const std::string &name, uint64_t size, bool shrink = false)
{
    return {.type = dump_model::FILE,
            .parent = parent,
            .name = name,
            .mode = 0100644,
            .mtime = 1700000000,
            .size = size,
            .shrink = shrink};
}

dump_model::page data_page(uint32_t id, uint32_t chunk, const std::string &bytes)
{
    dump_model::page p;
    p.kind = dump_model::page::data;
    p.bytes = bytes;
    p.t = {0, id, chunk, static_cast<uint32_t>(bytes.size())};
    return p;
}

const physical_form KNOWN_FORM{.name = "2048+64 at 2"};

// Blocks of pages, each block with its sequence number, in the dump's order.
std::string known_blocks(const std::vector<std::pair<uint32_t, std::vector<dump_model::page>>> &blocks)
{
    std::string bytes;
    for (const auto &[sequence, pages] : blocks)
        for (size_t i = 0; i < KNOWN_FORM.block_pages; i++)
            bytes += dump_model::encode_page(KNOWN_FORM, i < pages.size() ? pages[i] : dump_model::page{},
                                             sequence);
    return bytes;
}

dump_model::page root_page()
{
    return header_page(dump_model::ROOT,
                       {.type = dump_model::DIRECTORY, .parent = 0, .name = "", .mode = 040755, .mtime = 1});
}

// A file made, written, renamed, shrunk and grown past a hole; another
// with a name that is no usable component, written and deleted; a third
// truncated, then written past a hole, the shrink header cutting its older
// second chunk for good.
std::string known_dump()
{
    using dump_model::DELETED;
    using dump_model::ROOT;
    return known_blocks({{dump_model::FIRST_SEQUENCE,
                          {
                              root_page(),
                              header_page(301, file_header(ROOT, "a", 0)),
                              data_page(301, 1, "hello"),
                              header_page(301, file_header(ROOT, "a", 5)),
                              header_page(301, file_header(ROOT, "b", 5)),
                              data_page(301, 1, "he"),
                              header_page(301, file_header(ROOT, "b", 2, true)),
                              header_page(301, file_header(ROOT, "b", 5000)),
                              data_page(302, 1, "secret"),
                              header_page(302, file_header(ROOT, "../../x", 6)),
                              header_page(302, file_header(DELETED, "deleted", 0)),
                              header_page(304, file_header(ROOT, "g", 0)),
                              data_page(304, 1, std::string(2048, 'x')),
                              data_page(304, 2, "tail"),
                              header_page(304, file_header(ROOT, "g", 2052)),
                              data_page(304, 1, std::string(100, 'x')),
                              header_page(304, file_header(ROOT, "g", 100)),
                              header_page(304, file_header(ROOT, "g", 100, true)),
                              data_page(304, 7, "end"),
                              header_page(304, file_header(ROOT, "g", 6 * 2048 + 3)),
                          }}});
}

TEST_F(DumpVersions, EachVersionOfKnownWrites)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const testimg::run_result r = run({"--recover=R", "--all-versions", "-d", "tree", box.image});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string grown = "he" + std::string(4998, '\0');
    const struct {
        const char *name;
        std::string content;
    } cases[] = {
        {"301.a@0x1000:1", ""},             // made empty
        {"301.a@0x1000:3", "hello"},        // written
        {"301.b@0x1000:4", "hello"},        // renamed
        {"301.b@0x1000:6", "he"},           // shrunk
        {"301.b@0x1000:7", grown},          // grown past a hole
        {"302..._.._x@0x1000:9", "secret"}, // deleted since; its name one component
        {"304.g@0x1000:11", ""},
        {"304.g@0x1000:14", std::string(2048, 'x') + "tail"},
        {"304.g@0x1000:16", std::string(100, 'x')}, // truncated
        {"304.g@0x1000:17", std::string(100, 'x')}, // its shrink header
        {"304.g@0x1000:19", std::string(100, 'x') + std::string(6 * 2048 - 100, '\0') + "end"},
    };
    const tree_map got = testimg::read_tree(box.work + "/R");
    EXPECT_EQ(got.size(), std::size(cases)) << r.err;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto it = got.find(std::string("./") + c.name);
        ASSERT_NE(it, got.end());
        EXPECT_EQ(it->second.content, c.content);
        // The tree as of the header's position holds the same content, where
        // the file stands in it under a usable name.
        const std::string name(c.name);
        const size_t dot = name.find('.'), at = name.find('@');
        if (name.starts_with("302"))
            continue;
        const testimg::run_result then =
            run({"--cat", name.substr(dot + 1, at - dot - 1), "--as-of=" + name.substr(at + 1), box.image});
        EXPECT_EQ(then.status, 0) << then.err;
        EXPECT_EQ(then.out, c.content);
    }
    // Nothing but the tree and the versions was made.
    const tree_map work = testimg::read_tree(box.work);
    for (const auto &[path, n] : work)
        EXPECT_TRUE(path == "." || path.starts_with("./R") || path.starts_with("./tree")) << path;

    // The listing names the same versions, as -l, -lv and --json list.
    const testimg::run_result listed = run({"-l", "--all-versions", box.image});
    EXPECT_EQ(listed.status, 0) << listed.err;
    std::vector<std::string> names;
    for (const auto &c : cases)
        names.push_back(std::string("./") + c.name);
    EXPECT_EQ(lines(listed.out), names);
    const testimg::run_result long_listed = run({"-lv", "--all-versions", box.image});
    EXPECT_EQ(lines(long_listed.out).at(4),
              "-rw-r--r-- 0/0            5000 2023-11-14 22:13 ./301.b@0x1000:7");
    const testimg::run_result json = run({"-l", "--json", "--all-versions", box.image});
    ASSERT_EQ(lines(json.out).size(), std::size(cases)) << json.err;
    EXPECT_NE(lines(json.out)[1].find("\"path\":\"./301.a@0x1000:3\""), std::string::npos) << json.out;
    EXPECT_NE(lines(json.out)[1].find("\"size\":5"), std::string::npos) << json.out;
}

// A block written between a chunk's page and a later header is gone: the
// chunk may have been written again there, so the version tells it lost and
// holds zeros for it, never the older content; what was written after the
// gone block stands, and so does a hole a header after it made.
TEST_F(DumpVersions, ChunkBehindAnErasedBlockIsLostNotShownOlder)
{
    using dump_model::ROOT;
    const std::string first(2048, 'A');
    ASSERT_TRUE(testimg::write_file(
        box.image,
        known_blocks({{dump_model::FIRST_SEQUENCE,
                       {root_page(), header_page(310, file_header(ROOT, "f", 0)), data_page(310, 1, first),
                        data_page(310, 2, "B"), header_page(310, file_header(ROOT, "f", 2049))}},
                      {dump_model::FIRST_SEQUENCE + 2,
                       {data_page(310, 2, "D"), header_page(310, file_header(ROOT, "f", 2049)),
                        // Written past a hole of two chunks.
                        header_page(310, file_header(ROOT, "f", 2049, true)), data_page(310, 5, "E"),
                        header_page(310, file_header(ROOT, "f", 4 * 2048 + 1))}}})));
    const testimg::run_result r =
        run({"--recover=R", "--all-versions", "--block-pages=64", "-d", "t", box.image});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("R/310.f@0x1002:1: 1 of 2 chunks of that version lost"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("R/310.f@0x1002:4: 1 of 5 chunks of that version lost"), std::string::npos) << r.err;
    const tree_map got = testimg::read_tree(box.work + "/R");
    EXPECT_EQ(got.at("./310.f@0x1000:4").content, first + "B");
    EXPECT_EQ(got.at("./310.f@0x1002:1").content, std::string(2048, '\0') + "D");
    EXPECT_EQ(got.at("./310.f@0x1000:1").content, "");
    EXPECT_EQ(got.at("./310.f@0x1002:4").content,
              std::string(2048, '\0') + "D" + std::string(3 * 2048 - 1, '\0') + "E");
    // A member lists one version: only its own losses count.
    const testimg::run_result whole =
        run({"-l", "--all-versions", "--block-pages=64", box.image, "310.f@0x1000:4"});
    EXPECT_EQ(whole.status, 0) << whole.err;
    EXPECT_EQ(lines(whole.out), std::vector<std::string>{"./310.f@0x1000:4"});
    const testimg::run_result lost =
        run({"-l", "--all-versions", "--block-pages=64", box.image, "310.f@0x1002:1"});
    EXPECT_EQ(lost.status, 1) << lost.err;
    EXPECT_NE(lost.err.find("./310.f@0x1002:1: 1 of 2 chunks"), std::string::npos) << lost.err;
}

// A page that reads well in the pass and fails when a version reads it
// again: the versions from it on lose its chunk, and it is told.
TEST_F(DumpVersions, APageThatFailsWhenReadAgainIsToldAndItsChunkLost)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const size_t record = KNOWN_FORM.page + KNOWN_FORM.spare;
    // The page of 301's data "he", read again once the tree's first file is made.
    const testimg::run_options opt{.preload = NANDPEEL_FAIL_READ,
                                   .env = {{"NANDPEEL_READ_LIMIT", std::to_string(5 * record)},
                                           {"NANDPEEL_READ_FAIL_LENGTH", std::to_string(record)},
                                           {"NANDPEEL_READ_FAIL_ONCE_MAKING", "1"}}};
    const testimg::run_result r = run({"--recover=R", "--all-versions", "-d", "tree", box.image}, opt);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("--all-versions: 1 page of the dump could not be read again as the pass read it "
                         "(Input/output error): what it held is taken as lost"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("R/301.b@0x1000:6: 1 of 1 chunk of that version lost"), std::string::npos) << r.err;
    const tree_map got = testimg::read_tree(box.work + "/R");
    EXPECT_EQ(got.at("./301.b@0x1000:4").content, "hello");
    EXPECT_EQ(got.at("./301.b@0x1000:6").content, std::string(2, '\0'));
}

TEST_F(DumpVersions, UsageErrors)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const struct {
        std::vector<std::string> args;
        const char *told;
    } cases[] = {
        {{"--all-versions", box.image}, "--all-versions needs --recover=DIR or --list"},
        {{"--all-versions", "--info", box.image}, "--all-versions cannot be used with --info"},
        {{"--all-versions", "--tar=x.tar", box.image}, "--all-versions cannot be used with --tar"},
        {{"--all-versions", "--history", box.image}, "--all-versions cannot be used with --history"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.told);
        const testimg::run_result r = run(c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.told), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

} // namespace
} // namespace e2e
