// libFuzzer target: a dump's past, on one input read as a device dump. Each
// input runs --history, --as-of, --all-versions and --bodyfile, and an
// oracle holds them to what the newest state and each other say:
// - --as-of at the last position lists exactly what -l lists, with a status
//   no better;
// - the path of each object's last event is where -l puts that object;
// - -l --all-versions names each version that --recover --all-versions
//   writes, and a version whose moment --as-of reads without doubt holds
//   what --cat --as-of gives of that file then;
// - every body-file line has its eleven fields, numbers where numbers go,
//   and --bodyfile ends as -l does.
// One position is picked from the input, so that an input's runs stay short.
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/program.h"
#include "sandbox.h"

namespace
{

std::string base;                // base/box is extracted into, base/versions recovered into
std::string image;               // base/input.img
std::vector<std::string> layout; // the input's, as --info --json gives its options

void fail(const char *what, const std::string &detail = {})
{
    fprintf(stderr, "oracle: %s\n%s\n", what, detail.c_str());
    abort();
}

void setup()
{
    char templ[] = "/tmp/nandpeel-fuzz-past-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        fail("mkdtemp");
    base = templ;
    image = base + "/input.img";
    atexit([] { testimg::remove_tree(base); });
}

testimg::run_result run(std::vector<std::string> args)
{
    args.insert(args.begin(), "nandpeel");
    args.insert(args.end(), layout.begin(), layout.end());
    args.push_back(image);
    testimg::run_result r = testimg::run_entry(run_nandpeel, std::move(args), base);
    if (r.status < 0 || r.status > 2)
        fail("nandpeel status", r.err);
    return r;
}

std::vector<std::string> lines_of(const std::string &text)
{
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
        size_t end = text.find('\n', from);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 1;
    }
    return lines;
}

bool all_digits(std::string_view s)
{
    return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return isdigit(c) != 0; });
}

// A header's wide time may stand before 1970.
bool signed_digits(std::string_view s)
{
    if (s.starts_with('-'))
        s.remove_prefix(1);
    return all_digits(s);
}

std::vector<std::string> fields_of(const std::string &line)
{
    std::vector<std::string> fields;
    size_t from = 0;
    for (;;) {
        size_t bar = line.find('|', from);
        fields.push_back(line.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos)
            return fields;
        from = bar + 1;
    }
}

// MD5|name|inode|mode|UID|GID|size|atime|mtime|ctime|crtime, the name's bars
// escaped; inode, the ids and the times numbers (a time signed), MD5 0 or 32
// hex digits.
void check_bodyfile(const std::string &out, const char *what)
{
    for (const std::string &line : lines_of(out)) {
        std::vector<std::string> f = fields_of(line);
        if (f.size() != 11)
            fail(what, "not eleven fields: " + line);
        const bool md5 =
            f[0] == "0" || (f[0].size() == 32 && std::all_of(f[0].begin(), f[0].end(), [](char c) {
                                return isxdigit(static_cast<unsigned char>(c)) != 0;
                            }));
        if (!md5 || f[1].empty() || f[3].size() != 10)
            fail(what, "a field out of its form: " + line);
        for (size_t i : {2U, 4U, 5U, 6U, 7U, 8U, 9U, 10U})
            if (i < 7 ? !all_digits(f[i]) : !signed_digits(f[i]))
                fail(what, "not a number where a number goes: " + line);
    }
}

// The string members of --info --json's "KEY":{... "MEMBER":[...]} or
// "MEMBER":"..." that follows KEY; empty where there is none.
std::vector<std::string> json_strings_after(const std::string &json, const std::string &key,
                                            const std::string &member)
{
    size_t at = json.find("\"" + key + "\":{");
    if (at == std::string::npos)
        return {};
    at = json.find("\"" + member + "\":", at);
    if (at == std::string::npos)
        return {};
    at += member.size() + 3;
    const bool list = json[at] == '[';
    const size_t end = list ? json.find(']', at) : json.find('"', at + 1) + 1;
    std::vector<std::string> strings;
    for (size_t from = json.find('"', at); from < end; from = json.find('"', from + 1)) {
        const size_t to = json.find('"', from + 1);
        strings.push_back(json.substr(from + 1, to - from - 1));
        from = to;
    }
    return strings;
}

// inode -> the names the body file gives it ("./a/b", a link's target cut).
std::map<std::string, std::set<std::string>> names_by_inode(const std::string &bodyfile)
{
    std::map<std::string, std::set<std::string>> names;
    for (const std::string &line : lines_of(bodyfile)) {
        std::vector<std::string> f = fields_of(line);
        std::string name = f[1];
        if (f[3][0] == 'l')
            name = name.substr(0, name.rfind(" -> "));
        names[f[2]].insert(name);
    }
    return names;
}

struct last_event {
    std::string path, event;
};

// id -> its last event: "POS MTIME ID PATH: EVENT[ FROM -> TO]".
std::map<std::string, last_event> last_events(const std::string &history)
{
    static const char *const events[] = {"made", "content written", "size changed", "renamed",
                                         "mode", "owner",           "unlinked",     "deleted"};
    std::map<std::string, last_event> last;
    for (const std::string &line : lines_of(history)) {
        size_t a = line.find(' '), b = line.find(' ', a + 1), c = line.find(' ', b + 1);
        if (c == std::string::npos || !all_digits(line.substr(a + 1, b - a - 1)) ||
            !all_digits(line.substr(b + 1, c - b - 1)))
            fail("a --history line out of its form", line);
        const std::string id = line.substr(b + 1, c - b - 1);
        // The path ends at the first ": EVENT" that the rest of the line fits.
        bool parsed = false;
        for (size_t colon = line.find(": ", c + 1); colon != std::string::npos && !parsed;
             colon = line.find(": ", colon + 1)) {
            std::string_view rest = std::string_view(line).substr(colon + 2);
            for (const char *e : events) {
                std::string_view ev(e);
                const bool change = ev == "size changed" || ev == "renamed" || ev == "mode" || ev == "owner";
                if (change ? rest.starts_with(std::string(e) + " ") && rest.find(" -> ") != std::string::npos
                           : rest == ev) {
                    last[id] = {line.substr(c + 1, colon - c - 1), e};
                    parsed = true;
                    break;
                }
            }
        }
        if (!parsed)
            fail("a --history line with no event", line);
    }
    return last;
}

std::string bars_escaped(std::string path)
{
    std::string out;
    for (char ch : path)
        out += ch == '|' ? std::string("\\174") : std::string(1, ch);
    return out;
}

// Each object -l lists stands where its last event puts it. (A hard link's
// line carries its target's inode, so an id -l does not give is no fault.)
void check_history(const std::string &history, const std::string &bodyfile)
{
    std::map<std::string, std::set<std::string>> listed = names_by_inode(bodyfile);
    for (const auto &[id, e] : last_events(history)) {
        if (e.event == "deleted" || e.event == "unlinked" || !e.path.starts_with("./"))
            continue;
        auto it = listed.find(id);
        if (it == listed.end())
            continue;
        const bool in_lost_found =
            std::any_of(it->second.begin(), it->second.end(),
                        [](const std::string &n) { return n.starts_with("./lost+found/"); });
        if (!in_lost_found && it->second.count(bars_escaped(e.path)) == 0)
            fail("--history puts an object elsewhere than -l",
                 id + " " + e.path + " / " + *it->second.begin());
    }
}

uint32_t pick(const uint8_t *bytes, size_t size)
{
    uint32_t h = 2166136261U;
    for (size_t i = 0; i < size; i += 61)
        h = (h ^ bytes[i]) * 16777619U;
    return h;
}

// The versions -l names and --recover writes; one of them, where --as-of
// reads its moment without doubt, against --cat --as-of.
void check_versions(uint32_t choice)
{
    const std::string box = base + "/box", versions = base + "/versions";
    testimg::run_result listed = run({"-l", "--all-versions"});
    testimg::run_result written =
        run({"-d", box, "--recover=" + versions, "--all-versions", "--no-progress"});
    std::vector<std::string> lines = lines_of(listed.out);
    std::vector<std::string> files = testimg::names_in(versions);
    if (listed.status != 2 && written.status != 2 && lines.size() != files.size())
        fail("-l --all-versions lists other versions than --recover writes",
             std::to_string(lines.size()) + " listed, " + std::to_string(files.size()) + " written");
    std::set<std::string> file_set(files.begin(), files.end());
    for (const std::string &line : lines)
        if (line.find('\\') == std::string::npos && file_set.count(line.substr(2)) == 0 && !files.empty())
            fail("-l --all-versions lists a version --recover does not write", line);
    if (!files.empty()) {
        const std::string version = files[choice % files.size()];
        const size_t dot = version.find('.'), at = version.rfind('@');
        if (dot == std::string::npos || at == std::string::npos || at < dot)
            fail("a version named otherwise than ID.NAME@POSITION", version);
        const std::string id = version.substr(0, dot), position = version.substr(at + 1);
        const bool told_lost = written.err.find(version) != std::string::npos;
        testimg::run_result then = run({"--bodyfile", "--as-of=" + position});
        check_bodyfile(then.out, "--bodyfile --as-of");
        std::string path;
        for (const std::string &line : lines_of(then.out)) {
            std::vector<std::string> f = fields_of(line);
            if (f[2] == id && f[3][0] == '-' && f[1].find('\\') == std::string::npos)
                path = f[1];
        }
        if (!path.empty() && then.status == 0 && !told_lost) {
            testimg::run_result cat = run({"--cat", path, "--as-of=" + position});
            if (cat.status == 0 && cat.out != testimg::read_file(versions + "/" + version))
                fail("a version holds otherwise than --cat --as-of gives", version + " " + path);
        }
    }
    testimg::remove_tree(box);
    testimg::remove_tree(versions);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (base.empty())
        setup();
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes, size) != static_cast<ssize_t>(size))
        fail("write input");
    close(fd);
    const int before = testimg::open_descriptors();

    // The layout is found once, and the past's modes read the dump with it:
    // finding it is the dump target's to try, and each input's runs stay short.
    layout.clear();
    testimg::run_result info = run({"--info", "--json"});
    layout = json_strings_after(info.out, "dump", "options");
    const std::vector<std::string> last = json_strings_after(info.out, "positions", "last");
    if (last.size() != 1 || layout.empty()) {
        if (testimg::open_descriptors() != before)
            fail("a descriptor was left open");
        return 0;
    }
    testimg::run_result newest = run({"-l"});
    testimg::run_result then = run({"-l", "--as-of=" + last[0]});
    if (then.status == 2 && newest.status != 2)
        fail("--as-of at the last position refused", then.err);
    if (then.out != newest.out)
        fail("--as-of at the last position lists otherwise than -l", then.out + "----\n" + newest.out);
    if (then.status < newest.status)
        fail("--as-of at the last position tells less than -l", then.err + "----\n" + newest.err);

    testimg::run_result body = run({"--bodyfile"});
    check_bodyfile(body.out, "--bodyfile");
    if (body.status != newest.status)
        fail("--bodyfile ends otherwise than -l", body.err + "----\n" + newest.err);
    testimg::run_result history = run({"--history"});
    testimg::run_result history_body = run({"--history", "--bodyfile"});
    check_bodyfile(history_body.out, "--history --bodyfile");
    if (body.status == 0 || body.status == 1)
        check_history(history.out, body.out);

    check_versions(pick(bytes, size));
    if (testimg::open_descriptors() != before)
        fail("a descriptor was left open");
    return 0;
}
