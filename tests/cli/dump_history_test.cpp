// A device dump's past: --as-of against the trees the model of the file
// system's writes kept along the way, --history against a dump whose writes
// are known one by one, and the usage errors of both.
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

constexpr uint32_t SEEDS = 6;
constexpr uint32_t SHARDS = 3;

std::string position(uint32_t sequence, size_t page)
{
    char text[32];
    (void)snprintf(text, sizeof text, "0x%x:%zu", sequence, page);
    return text;
}

// Forms whose every page reads back as written: no flipped bits or bad
// blocks that the moments' trees would have to allow for.
std::vector<physical_form> clean_forms()
{
    std::vector<physical_form> forms;
    for (physical_form f : dump_model::physical_forms()) {
        if (f.single_flips != 0 || f.double_flips != 0 || f.strip_spare || f.retire || f.factory_bad != 0)
            continue;
        // Room enough that garbage collection leaves the early moments whole.
        f.blocks = 32;
        f.operations = 300;
        f.moments = 4;
        forms.push_back(f);
        if (forms.size() == 3)
            break;
    }
    return forms;
}

using form_and_shard = std::tuple<physical_form, uint32_t>;

std::string test_name(const testing::TestParamInfo<form_and_shard> &info)
{
    std::string name;
    for (const char *p = std::get<0>(info.param).name; *p != '\0'; p++)
        name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name + "_shard_" + std::to_string(std::get<1>(info.param) + 1);
}

class DumpAsOf : public Program, public testing::WithParamInterface<form_and_shard>
{
};

// Each moment's tree where garbage collection erased none of its pages;
// told as incomplete, with status 1, where it erased some.
TEST_P(DumpAsOf, ShowsTheTreeOfEachMomentOrTellsItIncomplete)
{
    const auto &[form, shard] = GetParam();
    size_t compared = 0;
    for (uint32_t seed = 1 + shard; seed <= SEEDS; seed += SHARDS) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, form);
        ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
        ASSERT_FALSE(made.model.moments.empty());
        for (size_t k = 0; k < made.model.moments.size(); k++) {
            const dump_model::moment &m = made.model.moments[k];
            const std::string at = position(m.sequence, m.page);
            SCOPED_TRACE("--as-of=" + at);
            const std::string out = std::to_string(seed) + "at" + std::to_string(k);
            const testimg::run_result r = run({"-d", out, "--no-progress", "--as-of=" + at, box.image});
            if (!m.complete) {
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find("erased since"), std::string::npos) << r.err;
                continue;
            }
            ASSERT_NE(r.status, 2) << r.err;
            tree_map want = m.expected.nodes;
            for (auto &[path, n] : want)
                if (n.type == 'f')
                    n.perm &= ~mode_t{022};
            EXPECT_TRUE(
                same_tree(want, without_empty_lost_found(testimg::read_tree(box.work + "/" + out)), false));
            compared++;
        }
        // The history is in the order of writing, and tells of every
        // object of the newest tree: a header of it stands, first or copied.
        const testimg::run_result history = run({"--history", box.image});
        // With most of the flash erased the newest state of some seeds is
        // cut into partitions, as it is with no options: nothing to compare.
        if (history.status == 2 && history.err.find("partitions") != std::string::npos)
            continue;
        EXPECT_EQ(history.status, 0) << history.err;
        std::set<uint64_t> told;
        std::pair<uint64_t, uint64_t> last{0, 0};
        for (const std::string &line : lines(history.out)) {
            unsigned sequence = 0, page = 0;
            uint64_t id = 0;
            ASSERT_EQ(sscanf(line.c_str(), "0x%x:%u %*u %lu", &sequence, &page, &id), 3) << line;
            EXPECT_GE(std::make_pair(uint64_t{sequence}, uint64_t{page}), last) << line;
            last = {sequence, page};
            told.insert(id);
        }
        for (const auto &[path, n] : made.model.expected.nodes)
            EXPECT_EQ(told.count(n.ino), 1U) << path;
        if (HasFailure())
            break;
    }
    // Early moments of some seed stand whole.
    EXPECT_GT(compared, 0U);
}

INSTANTIATE_TEST_SUITE_P(Forms, DumpAsOf,
                         testing::Combine(testing::ValuesIn(clean_forms()), testing::Range(0U, SHARDS)),
                         test_name);

// One block of known writes: a directory and a file in it, written,
// grown, renamed, its mode changed, deleted.
struct known_writes {
    physical_form form{.name = "2048+64 at 2"};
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

dump_model::header file_header(uint32_t parent, const std::string &name, uint64_t size, uint32_t mode,
                               uint32_t mtime)
{
    return {.type = dump_model::FILE,
            .parent = parent,
            .name = name,
            .mode = 0100000 | mode,
            .mtime = mtime,
            .size = size};
}

std::string known_dump()
{
    known_writes d;
    using dump_model::page;
    d.pages.push_back(
        header_page(dump_model::ROOT,
                    {.type = dump_model::DIRECTORY, .parent = 0, .name = "", .mode = 040755, .mtime = 100}));
    d.pages.push_back(header_page(300, {.type = dump_model::DIRECTORY,
                                        .parent = dump_model::ROOT,
                                        .name = "etc",
                                        .mode = 040755,
                                        .mtime = 101}));
    d.pages.push_back(header_page(301, file_header(300, "passwd", 0, 0644, 102)));
    page data;
    data.kind = page::data;
    data.bytes = "hello";
    data.t = {0, 301, 1, 5};
    d.pages.push_back(data);
    d.pages.push_back(header_page(301, file_header(300, "passwd", 5, 0644, 104)));
    d.pages.push_back(header_page(301, file_header(300, "shadow", 5, 0644, 104)));
    d.pages.push_back(header_page(301, file_header(300, "shadow", 5, 0600, 104)));
    d.pages.push_back(header_page(301, file_header(dump_model::DELETED, "deleted", 0, 0600, 107)));
    std::string bytes;
    for (size_t i = 0; i < d.form.block_pages; i++)
        bytes += dump_model::encode_page(d.form, i < d.pages.size() ? d.pages[i] : page{},
                                         dump_model::FIRST_SEQUENCE);
    return bytes;
}

class DumpHistory : public Program
{
};

TEST_F(DumpHistory, TellsEachWriteInOrderAsTextJsonAndBodyFile)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const testimg::run_result text = run({"--history", box.image});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(lines(text.out), (std::vector<std::string>{
                                   "0x1000:0 100 1 .: made",
                                   "0x1000:1 101 300 ./etc: made",
                                   "0x1000:2 102 301 ./etc/passwd: made",
                                   "0x1000:3 102 301 ./etc/passwd: content written",
                                   "0x1000:4 104 301 ./etc/passwd: size changed 0 -> 5",
                                   "0x1000:5 104 301 ./etc/shadow: renamed ./etc/passwd -> ./etc/shadow",
                                   "0x1000:6 104 301 ./etc/shadow: mode 0644 -> 0600",
                                   "0x1000:7 107 301 ./etc/shadow: deleted",
                               }));
    // A member: that object's events alone, under any of its names.
    const testimg::run_result one = run({"--history", box.image, "etc/passwd"});
    EXPECT_EQ(lines(one.out).size(), 6U) << one.out;

    const testimg::run_result json = run({"--history", "--json", box.image});
    const std::vector<std::string> objects = lines(json.out);
    ASSERT_EQ(objects.size(), 8U);
    EXPECT_EQ(objects[5], "{\"position\":\"0x1000:5\",\"mtime\":104,\"id\":301,\"path\":\"./etc/shadow\","
                          "\"event\":\"renamed\",\"from\":\"./etc/passwd\",\"to\":\"./etc/shadow\"}");

    const testimg::run_result body = run({"--history", "--bodyfile", box.image});
    const std::vector<std::string> rows = lines(body.out);
    ASSERT_EQ(rows.size(), 8U);
    EXPECT_EQ(rows[4], "0|./etc/passwd@0x1000:4|301|-rw-r--r--|0|0|5|0|104|0|0");
}

// Each position shows what the writes up to it made: the content written
// after a header counts, a later rename and deletion do not yet.
TEST_F(DumpHistory, AsOfEachPositionShowsTheTreeThen)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const struct {
        const char *as_of;
        std::vector<std::string> listed;
        const char *content; // of the file, where it stands
    } cases[] = {
        {"0x1000:1", {"./etc"}, nullptr},
        {"0x1000:2", {"./etc", "./etc/passwd"}, ""},
        {"0x1000:3", {"./etc", "./etc/passwd"}, "hello"},
        {"0x1000:5", {"./etc", "./etc/shadow"}, "hello"},
        {"0x1000:7", {"./etc"}, nullptr},
        {"104", {"./etc", "./etc/shadow"}, "hello"},
        {"1970-01-01 00:01:42", {"./etc", "./etc/passwd"}, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.as_of);
        const std::string as_of = std::string("--as-of=") + c.as_of;
        const testimg::run_result listed = run({"-l", as_of, box.image});
        EXPECT_EQ(listed.status, 0) << listed.err;
        std::vector<std::string> got = lines(listed.out);
        std::erase(got, "./lost+found");
        EXPECT_EQ(got, c.listed);
        if (c.content != nullptr) {
            const testimg::run_result cat = run({"--cat", c.listed.back().substr(2), as_of, box.image});
            EXPECT_EQ(cat.out, c.content);
        }
    }
    // A time names the last header at or before it, and says so.
    const testimg::run_result timed = run({"-l", "--as-of=103", box.image});
    EXPECT_NE(timed.err.find("0x1000:2"), std::string::npos) << timed.err;
    EXPECT_NE(timed.err.find("lower bound"), std::string::npos) << timed.err;

    const testimg::run_result info = run({"--info", "--as-of=0x1000:3", box.image});
    EXPECT_NE(info.out.find("positions: 0x1000:0 to 0x1000:7, read as of 0x1000:3"), std::string::npos)
        << info.out;
}

TEST_F(DumpHistory, UsageErrors)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const std::string dump = box.image;
    const std::string made_image = box.work + "/made.img";
    testimg::image img = testimg::make_image({2048, 64});
    testimg::add_file(img, 300, testimg::ROOT, "a", 0644, "a\n");
    ASSERT_TRUE(testimg::write_file(made_image, img.bytes));
    const struct {
        std::vector<std::string> args;
        const char *told;
    } cases[] = {
        {{"-l", "--as-of=yesterday", dump}, "invalid --as-of 'yesterday'"},
        {{"-l", "--as-of=0x1000:9", dump}, "its writes run from 0x1000:0 to 0x1000:7"},
        {{"-l", "--as-of=0x2000:0", dump}, "holds no write at that position"},
        {{"-l", "--as-of=99", dump}, "no header of the dump has a time at or before it"},
        {{"--history", "-l", dump}, "--history cannot be used with --list"},
        {{"--history", "--json", "--bodyfile", dump}, "--json cannot be used with --bodyfile"},
        {{"--history", "-d", "out", dump}, "--dest cannot be used with --history"},
        {{"--history", made_image}, "image maker's image"},
        {{"-l", "--as-of=0x1000:1", made_image}, "image maker's image"},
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
