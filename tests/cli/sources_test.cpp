// Every mode takes its records from the one source the run opened: an
// image-maker image read from a file or through a pipe, and a device dump.
// Under each selection (none, a member, an exclusion, stripped names), -lv,
// --json, --tar, extraction on one thread and on the default jobs, and
// --cat name what -l names, as often as -l names it, and --info in text and
// in JSON counts it.
#include "program.h"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <set>
#include <sstream>

#include "dump_model.h"
#include "out/quote.h"

using namespace testimg;

namespace e2e
{
namespace
{

enum class source { file, pipe, dump };
enum class chosen { none, member, exclude, strip };

struct source_case {
    source from;
    chosen selection;
};

void PrintTo(const source_case &c, std::ostream *os)
{
    static const char *const sources[] = {"file", "pipe", "dump"};
    static const char *const selections[] = {"none", "member", "exclude", "strip"};
    *os << sources[static_cast<int>(c.from)] << "_" << selections[static_cast<int>(c.selection)];
}

std::string case_name(const testing::TestParamInfo<source_case> &info)
{
    std::ostringstream name;
    PrintTo(info.param, &name);
    return name.str();
}

// A seeded tree of directories, files, symbolic and hard links, names with
// blanks, tabs and UTF-8 among them, as the image maker writes it.
std::string maker_image()
{
    image img = make_image({2048, 64});
    add_tree(img, random_tree(31, 90, 7000));
    return img.bytes;
}

// What a running file system leaves: renames, rewrites, deletions, garbage
// collection, tags with ECC at spare offset 2.
std::string device_dump()
{
    dump_model::physical_form form = dump_model::physical_forms()[2];
    form.blocks = 24;
    form.operations = 900;
    return dump_model::make_dump(5, form, nullptr);
}

using names = std::multiset<std::string>;

// Each line of -l: the path, without the mark of an object passed over.
names listed(const std::string &out, bool made_only)
{
    names all;
    for (const std::string &line : lines(out)) {
        const size_t tab = line.find('\t');
        if (!made_only || tab == std::string::npos)
            all.insert(line.substr(0, tab));
    }
    return all;
}

// The path column of -lv: past the mode, owners, size, date and time, up to
// a symbolic link's " -> " or a hard link's " link to ".
names long_listed(const std::string &out)
{
    names all;
    for (std::string line : lines(out)) {
        line = line.substr(0, line.find('\t'));
        size_t at = 0;
        for (int field = 0; field < 5; field++) {
            at = line.find_first_not_of(' ', at);
            at = line.find(' ', at);
        }
        std::string path = line.substr(at + 1);
        if (line[0] == 'l')
            path = path.substr(0, path.find(" -> "));
        if (line[0] == 'h')
            path = path.substr(0, path.find(" link to "));
        all.insert(path);
    }
    return all;
}

std::string json_value(const std::string &line, const std::string &key)
{
    const std::string start = "\"" + key + "\":\"";
    size_t at = line.find(start);
    if (at == std::string::npos)
        return {};
    std::string value;
    for (at += start.size(); at < line.size() && line[at] != '"'; at++) {
        if (line[at] != '\\') {
            value.push_back(line[at]);
            continue;
        }
        const char c = line[++at];
        const std::string from = "bfnrt", to = "\b\f\n\r\t";
        if (c == 'u') {
            // Only control characters come as \u escapes here; what is no
            // UTF-8 has its bytes under the _hex key.
            value.push_back(static_cast<char>(std::stoi(line.substr(at + 1, 4), nullptr, 16)));
            at += 4;
        } else {
            const size_t i = from.find(c);
            value.push_back(i == std::string::npos ? c : to[i]);
        }
    }
    return value;
}

// The paths of -l --json, escaped as -l escapes them, and how many would be
// made.
names json_listed(const std::string &out, size_t &made)
{
    names all;
    made = 0;
    for (const std::string &line : lines(out)) {
        std::string hex = json_value(line, "path_hex"), path;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            path.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
        if (hex.empty())
            path = json_value(line, "path");
        all.insert(escaped(path));
        if (line.find("\"extracted\":true") != std::string::npos)
            made++;
    }
    return all;
}

// The archive's members as extraction names them, escaped as -l does.
names archived(const std::string &file)
{
    names all;
    struct archive *reader = archive_read_new();
    archive_read_support_format_all(reader);
    EXPECT_EQ(archive_read_open_filename(reader, file.c_str(), 10240), ARCHIVE_OK)
        << archive_error_string(reader);
    archive_entry *entry = nullptr;
    int result = ARCHIVE_OK;
    // A warning is a UTF-8 name in the C locale, whose bytes are kept.
    while ((result = archive_read_next_header(reader, &entry)) == ARCHIVE_OK || result == ARCHIVE_WARN) {
        std::string path = archive_entry_pathname(entry);
        if (path.ends_with('/'))
            path.pop_back();
        all.insert(escaped("./" + path));
    }
    EXPECT_EQ(result, ARCHIVE_EOF) << archive_error_string(reader);
    archive_read_free(reader);
    return all;
}

// Each path and the directories that lead to it, as a tree holds them.
std::set<std::string> with_leading(const names &paths)
{
    std::set<std::string> all;
    for (const std::string &path : paths) {
        for (size_t at = path.find('/', 2); at != std::string::npos; at = path.find('/', at + 1))
            all.insert(path.substr(0, at));
        all.insert(path);
    }
    return all;
}

std::set<std::string> escaped_names(const tree_map &tree)
{
    std::set<std::string> all;
    for (const auto &[path, n] : tree)
        all.insert(escaped(path));
    return all;
}

class Sources : public Program, public testing::WithParamInterface<source_case>
{
  protected:
    std::string bytes;
    std::vector<std::string> selection; // options
    std::vector<std::string> members;

    // The program on the case's source, the image and the members last
    // (none for --cat, which takes none).
    run_result run_on(std::vector<std::string> args, bool with_members = true) const
    {
        args.insert(args.end(), selection.begin(), selection.end());
        args.push_back(GetParam().from == source::pipe ? "-" : box.image);
        if (with_members)
            args.insert(args.end(), members.begin(), members.end());
        if (GetParam().from != source::pipe)
            return run(args);
        run_options opt;
        opt.env = {{"TZ", "UTC"}, {"LC_ALL", "C"}};
        return run_piped(NANDPEEL, args, box.work, bytes, 65536, opt);
    }

    // A member, an exclusion and a depth to strip that each take away part
    // of what the tree holds and leave part of it: the member a directory
    // that holds some of the tree but not most of it, the directories that
    // lead to it made too.
    void choose(const tree_map &whole)
    {
        std::string directory, excluded;
        for (auto it = whole.begin(); it != whole.end(); ++it) {
            const auto &[path, n] = *it;
            if (n.type != 'd')
                continue;
            size_t beneath = 0;
            for (auto next = std::next(it); next != whole.end() && next->first.starts_with(path + "/");
                 ++next)
                beneath++;
            if (directory.empty() && beneath >= 3 && beneath < whole.size() / 2)
                directory = path;
            if (excluded.empty() && path.find('/', 2) != std::string::npos && beneath >= 1 &&
                beneath < whole.size() / 3)
                excluded = path.substr(path.rfind('/') + 1);
        }
        ASSERT_FALSE(directory.empty());
        ASSERT_FALSE(excluded.empty());
        switch (GetParam().selection) {
        case chosen::none:
            break;
        case chosen::member:
            // As "./a/b": a name the image gives may start with '-'.
            members = {directory};
            break;
        case chosen::exclude:
            selection = {"--exclude=" + excluded};
            break;
        case chosen::strip:
            selection = {"--strip-components=1"};
            break;
        }
    }
};

TEST_P(Sources, EveryModeNamesWhatTheListingNames)
{
    bytes = GetParam().from == source::dump ? device_dump() : maker_image();
    ASSERT_TRUE(write_file(box.image, bytes));
    run_result whole = run({"-j", "1", box.image});
    ASSERT_LE(whole.status, 1) << whole.err;
    const tree_map whole_tree = tree();
    ASSERT_GT(whole_tree.size(), 30U);
    choose(whole_tree);
    if (HasFatalFailure())
        return;
    empty_work();

    // The dump's flipped tags are told as damage in every mode alike.
    const run_result list = run_on({"-l"});
    ASSERT_LE(list.status, 1) << list.err;
    const names all = listed(list.out, false), made = listed(list.out, true);
    ASSERT_GE(made.size(), 3U);
    if (GetParam().selection != chosen::none) {
        EXPECT_LT(made.size(), whole_tree.size());
    }

    const run_result long_list = run_on({"-lv"});
    EXPECT_EQ(long_list.status, list.status) << long_list.err;
    EXPECT_EQ(long_listed(long_list.out), all);

    const run_result json = run_on({"-l", "--json"});
    EXPECT_EQ(json.status, list.status) << json.err;
    size_t json_made = 0;
    EXPECT_EQ(json_listed(json.out, json_made), all);
    EXPECT_EQ(json_made, made.size());

    // --info counts the headers -l lists; its JSON gives the text's figures.
    const run_result info = run_on({"--info"});
    const run_result info_json = run_on({"--info", "--json"});
    EXPECT_EQ(info.status, list.status) << info.err;
    EXPECT_EQ(info_json.status, list.status) << info_json.err;
    std::map<std::string, std::string> figures;
    for (const std::string &line : lines(info.out))
        figures[line.substr(0, line.find(':'))] = line.substr(line.find(':') + 2);
    EXPECT_TRUE(figures["object headers"].starts_with(std::to_string(all.size()) + " ("))
        << figures["object headers"];
    EXPECT_NE(info_json.out.find("\"object_headers\":{\"total\":" + std::to_string(all.size()) + ","),
              std::string::npos);
    EXPECT_NE(info_json.out.find("\"data_records\":" + figures["data records"] + ","), std::string::npos)
        << info_json.out;
    const std::string deepest = figures["deepest path"];
    EXPECT_NE(info_json.out.find("\"deepest_path\":{\"depth\":" + deepest.substr(0, deepest.find(' ')) + ","),
              std::string::npos)
        << deepest << "\n"
        << info_json.out;

    const std::string archive = box.root + "/tree.tar";
    const run_result tar = run_on({"--tar=" + archive});
    EXPECT_EQ(archived(archive), made);

    // In image order, each path told as it is made.
    const run_result verbose = run_on({"-v", "-j", "1"});
    const std::vector<std::string> told = lines(verbose.out);
    EXPECT_EQ(names(told.begin(), told.end()), made);
    EXPECT_EQ(escaped_names(tree()), with_leading(made));
    EXPECT_EQ(tar.status, verbose.status) << tar.err << verbose.err;
    empty_work();

    // On the default jobs, which make an unselected image or dump from its
    // plan.
    const run_result extracted = run_on({});
    EXPECT_EQ(extracted.status, verbose.status) << extracted.err;
    const tree_map made_tree = tree();
    EXPECT_EQ(escaped_names(made_tree), with_leading(made));

    // The deleted files are no part of the tree: each selection writes them
    // all, as the listing without one names them.
    if (GetParam().from == source::dump) {
        const std::string recovered = box.root + "/recovered";
        std::vector<std::string> want;
        for (const std::string &line : lines(run({"-l", "--recover=" + recovered, box.image}).out))
            if (line.starts_with(recovered + "/"))
                want.push_back(line.substr(recovered.size() + 1));
        EXPECT_GT(want.size(), 3U);
        empty_work();
        run_on({"-q", "--recover=" + recovered});
        std::vector<std::string> got;
        for (const auto &[path, n] : read_tree(recovered))
            got.push_back(path.substr(2));
        std::sort(want.begin(), want.end());
        EXPECT_EQ(got, want);
        remove_tree(recovered);
    }

    // One file of the tree the selection leaves, as extraction left it.
    auto file = std::find_if(made_tree.begin(), made_tree.end(), [](const auto &n) {
        return n.second.type == 'f' && n.second.content.size() > 1;
    });
    ASSERT_NE(file, made_tree.end());
    const run_result cat = run_on({"--cat", file->first}, false);
    if (GetParam().from == source::pipe) {
        EXPECT_EQ(cat.status, 2);
        EXPECT_EQ(messages(cat.err),
                  std::vector<std::string>{
                      "--cat reads the image twice, which a pipe cannot be; save it to a file first"});
    } else {
        EXPECT_EQ(cat.status, list.status) << cat.err;
        EXPECT_TRUE(cat.out == file->second.content) << file->first;
    }
}

std::vector<source_case> source_cases()
{
    std::vector<source_case> all;
    for (source from : {source::file, source::pipe, source::dump})
        for (chosen selection : {chosen::none, chosen::member, chosen::exclude, chosen::strip})
            all.push_back({from, selection});
    return all;
}

INSTANTIATE_TEST_SUITE_P(SourceModeSelection, Sources, testing::ValuesIn(source_cases()), case_name);

} // namespace
} // namespace e2e
