// A device dump's past: --as-of against the trees the model of the file
// system's writes kept along the way, --history against a dump whose writes
// are known one by one, and the usage errors of both.
#include "program.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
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

// Each form on a roomy flash, and on one so small that garbage collection
// erases blocks throughout the run.
using form_and_shard = std::tuple<physical_form, bool, uint32_t>;

physical_form form_of(const form_and_shard &param)
{
    physical_form form = std::get<0>(param);
    if (std::get<1>(param)) {
        // About 400 pages: garbage collection runs from early on.
        form.blocks = std::max<size_t>(6, 384 / form.block_pages);
        form.operations = 500;
        form.moments = 6;
    }
    return form;
}

std::string test_name(const testing::TestParamInfo<form_and_shard> &info)
{
    std::string name;
    for (const char *p = std::get<0>(info.param).name; *p != '\0'; p++)
        name.push_back(isalnum(static_cast<unsigned char>(*p)) ? *p : '_');
    return name + (std::get<1>(info.param) ? "_collected" : "") + "_shard_" +
           std::to_string(std::get<2>(info.param) + 1);
}

// The sequence numbers of the blocks that stand at the end of the run.
std::set<uint32_t> standing(const dump_model::flash &chip)
{
    std::set<uint32_t> sequences;
    for (const dump_model::block &b : chip.blocks)
        if (b.state == dump_model::block_state::written)
            sequences.insert(b.sequence);
    return sequences;
}

// Whether a page of the object written at or before the moment stands: the
// dump shows something of it then, so that what it lost can be told.
bool shows_some_of(const dump_model::flash &chip, uint32_t id, const dump_model::moment &m)
{
    for (const dump_model::block &b : chip.blocks) {
        if (b.state != dump_model::block_state::written || b.sequence > m.sequence)
            continue;
        for (size_t i = 0; i < b.pages.size() && (b.sequence < m.sequence || i <= m.page); i++) {
            const dump_model::page &p = b.pages[i];
            const bool info = (p.t.chunk_id & dump_model::HEADER_INFO) != 0;
            if ((p.kind == dump_model::page::data && p.t.object_id == id) ||
                (p.kind == dump_model::page::object_header &&
                 (info ? p.t.object_id & 0x0FFFFFFF : p.t.object_id) == id))
                return true;
        }
    }
    return false;
}

class DumpAsOf : public Program, public testing::WithParamInterface<form_and_shard>
{
};

// Each moment's tree where garbage collection erased none of its pages,
// and nothing told where it erased no block written by then; told as
// incomplete, with status 1 and each object that lost pages and of which
// anything stands named, where it erased some.
TEST_P(DumpAsOf, ShowsTheTreeOfEachMomentOrTellsItIncomplete)
{
    const physical_form form = form_of(GetParam());
    const uint32_t shard = std::get<2>(GetParam());
    size_t compared = 0, incomplete = 0;
    for (uint32_t seed = 1 + shard; seed <= SEEDS; seed += SHARDS) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, form);
        ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
        ASSERT_FALSE(made.model.moments.empty());
        const std::set<uint32_t> stands = standing(made.model.chip);
        for (size_t k = 0; k < made.model.moments.size(); k++) {
            const dump_model::moment &m = made.model.moments[k];
            const std::string at = position(m.sequence, m.page);
            SCOPED_TRACE("--as-of=" + at);
            const std::string out = std::to_string(seed) + "at" + std::to_string(k);
            const testimg::run_result r = run({"-d", out, "--no-progress", "--as-of=" + at, box.image});
            if (!m.complete) {
                incomplete++;
                EXPECT_EQ(r.status, 1) << r.err;
                EXPECT_NE(r.err.find("erased since"), std::string::npos) << r.err;
                if (r.err.find("nothing of that time is shown") != std::string::npos)
                    continue;
                // --info counts as incomplete each object told.
                std::set<unsigned> named;
                for (const std::string &line : lines(r.err)) {
                    unsigned id = 0;
                    if (sscanf(line.c_str(), "nandpeel: object %u (", &id) == 1 &&
                        line.find("erased since") != std::string::npos)
                        named.insert(id);
                }
                const testimg::run_result info = run({"--info", "--as-of=" + at, box.image});
                EXPECT_NE(info.out.find("objects as of " + at + ": "), std::string::npos) << info.out;
                EXPECT_NE(info.out.find(" complete, " + std::to_string(named.size()) + " incomplete"),
                          std::string::npos)
                    << info.out;
                for (const uint32_t id : m.lost) {
                    if (shows_some_of(made.model.chip, id, m)) {
                        EXPECT_NE(r.err.find("object " + std::to_string(id) + " ("), std::string::npos)
                            << id << " lost pages\n"
                            << r.err;
                    }
                }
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
            bool erased_by_then = false;
            for (uint32_t sequence = dump_model::FIRST_SEQUENCE; sequence <= m.sequence; sequence++)
                erased_by_then = erased_by_then || stands.count(sequence) == 0;
            if (!erased_by_then) {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err.find("erased since"), std::string::npos) << r.err;
            }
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
    // Early moments of some seed stand whole on the roomy flash; on the
    // small one some are cut short.
    if (std::get<1>(GetParam())) {
        EXPECT_GT(incomplete, 0U);
    } else {
        EXPECT_GT(compared, 0U);
    }
}

// One event of --history, as its text line gives it.
struct told_event {
    std::string path, event, from, to;
};

std::map<std::string, std::vector<told_event>> events_by_position(const std::string &out)
{
    std::map<std::string, std::vector<told_event>> events;
    for (const std::string &line : lines(out)) {
        // POSITION MTIME ID PATH: EVENT[ FROM -> TO]; the model's names hold
        // no ": " and no " -> ".
        const size_t id_end = line.find(' ', line.find(' ', line.find(' ') + 1) + 1);
        const size_t colon = line.find(": ", id_end);
        told_event e{line.substr(id_end + 1, colon - id_end - 1), line.substr(colon + 2), "", ""};
        for (const char *changed : {"renamed ", "mode ", "size changed ", "owner "}) {
            if (!e.event.starts_with(changed))
                continue;
            const std::string change = e.event.substr(strlen(changed));
            e.event.resize(strlen(changed) - 1);
            e.from = change.substr(0, change.find(" -> "));
            e.to = change.substr(change.find(" -> ") + 4);
        }
        events[line.substr(0, line.find(' '))].push_back(e);
    }
    return events;
}

// A path the history gives names the operation's where they are equal, or
// where an ancestor no standing header names shows as ?ID and the names
// they end in are. Where garbage collection erased headers, an ancestor's
// older name may stand for its name then: the names they end in alone.
bool same_path(const std::string &told, const std::string &want, bool strict)
{
    if (told == want)
        return true;
    return (!strict || told.find('?') != std::string::npos) &&
           told.substr(told.rfind('/') + 1) == want.substr(want.rfind('/') + 1);
}

// --history against the model's operations one by one: every operation
// whose headers stand has its event at their position, with the paths the
// operation named; on a flash garbage collection left whole, every object
// made has its event at an operation that made one.
TEST_P(DumpAsOf, HistoryTellsEachOperationAtItsHeaders)
{
    using dump_model::operation;
    const physical_form form = form_of(GetParam());
    const uint32_t shard = std::get<2>(GetParam());
    size_t matched = 0, truncations = 0;
    for (uint32_t seed = 1 + shard; seed <= SEEDS; seed += SHARDS) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        const dump_model::dump made = dump_model::make_dump(seed, form);
        ASSERT_TRUE(testimg::write_file(box.image, made.bytes));
        const testimg::run_result history = run({"--history", box.image});
        if (history.status == 2 && history.err.find("partitions") != std::string::npos)
            continue;
        ASSERT_EQ(history.status, 0) << history.err;
        const auto events = events_by_position(history.out);
        const std::set<uint32_t> stands = standing(made.model.chip);
        const std::vector<operation> &ops = made.model.ops;
        const bool strict = made.model.collections == 0;
        // Each operation's header positions, and whether all stand.
        std::map<size_t, std::vector<std::string>> positions;
        std::set<size_t> erased_ops;
        for (const dump_model::header_write &h : made.model.header_writes) {
            if (h.operations == 0)
                continue;
            positions[h.operations - 1].push_back(position(h.sequence, h.page));
            if (stands.count(h.sequence) == 0)
                erased_ops.insert(h.operations - 1);
        }
        for (const auto &entry : positions) {
            // Named apart: a lambda takes no structured binding in clang 14.
            const size_t i = entry.first;
            const std::vector<std::string> &at = entry.second;
            if (erased_ops.count(i) != 0)
                continue;
            const operation &op = ops[i];
            SCOPED_TRACE("operation " + std::to_string(i) + " at " + at.front());
            auto told_as = [&](const char *event, const std::string &path, const char *named_as,
                               bool any_path) {
                for (const std::string &p : at) {
                    const auto found = events.find(p);
                    if (found == events.end())
                        continue;
                    for (const told_event &e : found->second)
                        if (e.event == event &&
                            (any_path ||
                             same_path(std::string(named_as) == "path" ? e.path : e.from, path, strict)))
                            return true;
                }
                return false;
            };
            // Whether an event of the operation's headers names path as its
            // path, or as where it was renamed from. Where the object's
            // earlier headers were erased, its first standing one makes it,
            // and a deletion names no path.
            auto told = [&](const char *event, const std::string &path, const char *named_as) {
                if (!strict && std::string(event) == "renamed" && told_as("made", path, "path", true))
                    return true;
                return told_as(event, path, named_as,
                               !strict &&
                                   (std::string(event) == "deleted" || std::string(event) == "unlinked"));
            };
            // Each event of that kind the operation's headers tell, whatever
            // path it names.
            auto each_told = [&](const char *event, const auto &check) {
                for (const std::string &p : at) {
                    const auto found = events.find(p);
                    if (found == events.end())
                        continue;
                    for (const told_event &e : found->second)
                        if (e.event == event)
                            check(e);
                }
            };
            char mode[16];
            (void)snprintf(mode, sizeof mode, "%04o", op.mode & 07777);
            switch (op.kind) {
            case operation::mkdir:
            case operation::create:
            case operation::symlink:
                EXPECT_TRUE(told("made", op.path, "path")) << op.path;
                break;
            case operation::link:
                EXPECT_TRUE(told("made", op.other, "path")) << op.other;
                break;
            case operation::rename:
                EXPECT_TRUE(told("renamed", op.other, "path")) << op.path << " -> " << op.other;
                break;
            case operation::unlink:
            case operation::rmdir:
                // A hard link's target moves to the link's name instead.
                EXPECT_TRUE(told("deleted", op.path, "path") || told("unlinked", op.path, "path") ||
                            told("renamed", op.path, "from"))
                    << op.path;
                break;
            case operation::truncate:
                // Always to a smaller size; a file unlinked while open
                // changes no event, and where earlier headers were erased
                // the one before may hold the same size.
                each_told("size changed", [&](const told_event &e) {
                    EXPECT_EQ(e.to, std::to_string(op.offset));
                    truncations++;
                });
                break;
            case operation::chmod:
                // An unchanged mode is no event.
                each_told("mode", [&](const told_event &e) { EXPECT_EQ(e.to, mode) << op.path; });
                break;
            default:
                break;
            }
            matched++;
        }
        if (made.model.collections != 0)
            continue;
        // Nothing erased: each object made is made by an operation that
        // makes one, or is the root the file system starts with.
        std::map<std::string, size_t> op_at;
        for (const auto &[i, at] : positions)
            for (const std::string &p : at)
                op_at[p] = i;
        size_t made_events = 0;
        for (const auto &[p, told] : events)
            for (const told_event &e : told) {
                if (e.event != "made" || e.path == ".")
                    continue;
                made_events++;
                ASSERT_EQ(op_at.count(p), 1U) << p;
                const operation::kind_t kind = ops[op_at[p]].kind;
                EXPECT_TRUE(kind == operation::mkdir || kind == operation::create ||
                            kind == operation::symlink || kind == operation::link)
                    << p << " " << e.path;
            }
        EXPECT_EQ(made_events,
                  static_cast<size_t>(std::count_if(ops.begin(), ops.end(), [](const operation &op) {
                      return op.kind == operation::mkdir || op.kind == operation::create ||
                             op.kind == operation::symlink || op.kind == operation::link;
                  })));
        if (HasFailure())
            break;
    }
    EXPECT_GT(matched, 0U);
    EXPECT_GT(truncations, 0U);
}

INSTANTIATE_TEST_SUITE_P(Forms, DumpAsOf,
                         testing::Combine(testing::ValuesIn(clean_forms()), testing::Bool(),
                                          testing::Range(0U, SHARDS)),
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
    // Nothing erased: the root, the directory and the file stand whole.
    EXPECT_NE(info.out.find("objects as of 0x1000:3: 3 complete, 0 incomplete"), std::string::npos)
        << info.out;
    const testimg::run_result json = run({"--info", "--json", "--as-of=0x1000:3", box.image});
    EXPECT_NE(json.out.find("\"as_of_objects\":{\"complete\":3,\"incomplete\":0}"), std::string::npos)
        << json.out;
    EXPECT_NE(run({"--info", "--json", box.image}).out.find("\"as_of_objects\":null"), std::string::npos);
}

TEST_F(DumpHistory, UsageErrors)
{
    ASSERT_TRUE(testimg::write_file(box.image, known_dump()));
    const std::string dump = box.image;
    const std::string made_image = box.work + "/made.img";
    testimg::image img = testimg::make_image({2048, 64});
    testimg::add_file(img, 300, testimg::ROOT, "a", 0644, "a\n");
    ASSERT_TRUE(testimg::write_file(made_image, img.bytes));
    expect_refused({
        {{"-l", "--as-of=yesterday", dump}, "invalid --as-of 'yesterday'"},
        {{"-l", "--as-of=0x1000:9", dump}, "its writes run from 0x1000:0 to 0x1000:7"},
        {{"-l", "--as-of=0x2000:0", dump}, "holds no write at that position"},
        {{"-l", "--as-of=99", dump}, "no header of the dump has a time at or before it"},
        {{"--history", "-l", dump}, "--history cannot be used with --list"},
        {{"--history", "--json", "--bodyfile", dump}, "--json cannot be used with --bodyfile"},
        {{"--history", "-d", "out", dump}, "--dest cannot be used with --history"},
        {{"--history", made_image}, "image maker's image"},
        {{"-l", "--as-of=0x1000:1", made_image}, "image maker's image"},
    });
}

} // namespace
} // namespace e2e
