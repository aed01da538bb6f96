// -l --json and --info --json read back by a strict JSON parser (Python's):
// every line one object, names that are not UTF-8 given in hex beside a
// readable form, the real images' objects as -l names them and as their
// tree holds them, every type of object with its owner, time, device number
// and extended attributes, and the figures of --info as its text gives them,
// a device dump's included.
#include "program.h"

#include <regex>
#include <sys/stat.h>

#include "cli/json_listing.h"
#include "dump_model.h"
#include "out/describe.h"
#include "out/quote.h"
#include "tree_description.h"

using namespace testimg;

namespace e2e
{
namespace
{

// Parses each line of the file argv[2] strictly (the whole text UTF-8,
// each line one object, no NaN or Infinity, no key twice) and checks that
// each "X" beside an "X_hex" is X_hex's bytes with every byte that starts no
// valid UTF-8 sequence as U+FFFD, and is needed: those bytes are not UTF-8.
// Then prints, for argv[1]:
//   dump    each object as Python writes it, non-ASCII as \u escapes;
//   fields  path, target and link in hex bytes ("-" where absent), type,
//           mode, size and extracted, tab-separated;
//   flat    each value as "key.inner=value", in JSON.
const char *const CHECK_JSON = R"py(
import json, sys

def no_constant(name):
    raise ValueError("not JSON: " + name)

def members(pairs):
    keys = [k for k, _ in pairs]
    if len(set(keys)) != len(keys):
        raise ValueError("a key twice: %r" % keys)
    return dict(pairs)

def byte_by_byte(data):
    out, i = [], 0
    while i < len(data):
        for n in (1, 2, 3, 4):
            try:
                ch = data[i:i + n].decode("utf-8")
            except UnicodeDecodeError:
                continue
            break
        else:
            ch, n = "\ufffd", 1
        out.append(ch)
        i += n
    return "".join(out)

def check_names(obj):
    for key, value in obj.items():
        if isinstance(value, dict):
            check_names(value)
        elif key.endswith("_hex"):
            data = bytes.fromhex(value)
            try:
                data.decode("utf-8")
                raise ValueError("hex of UTF-8: " + key)
            except UnicodeDecodeError:
                pass
            if obj[key[:-4]] != byte_by_byte(data):
                raise ValueError("not its bytes: " + key)

def raw(obj, key):
    if key + "_hex" in obj:
        return obj[key + "_hex"]
    return "-" if obj.get(key) is None else obj[key].encode("utf-8").hex()

def flat(obj, prefix):
    for key, value in obj.items():
        if isinstance(value, dict):
            flat(value, prefix + key + ".")
        else:
            print(prefix + key + "=" + json.dumps(value))

text = open(sys.argv[2], "rb").read().decode("utf-8")
if not text.endswith("\n"):
    raise ValueError("the last line has no line feed")
for line in text[:-1].split("\n"):
    obj = json.loads(line, parse_constant=no_constant, object_pairs_hook=members)
    if not isinstance(obj, dict) or line != line.strip():
        raise ValueError("not an object alone: " + line)
    check_names(obj)
    if sys.argv[1] == "dump":
        print(json.dumps(obj))
    elif sys.argv[1] == "fields":
        print("\t".join([raw(obj, "path"), raw(obj, "target"), raw(obj, "link"), obj["type"],
                         str(obj["mode"]), str(obj["size"]), json.dumps(obj["extracted"])]))
    else:
        flat(obj, "")
)py";

// Reverses the hex that CHECK_JSON's fields form prints: "2e2f64" gives "./d", and an empty text
// gives an empty string. The "-" that stands for an absent member comes back as it is, so callers
// compare absence with "-". Digits are taken in pairs, a lone last digit is left out, and a pair
// that is not hex makes std::stoi throw.
std::string from_hex(const std::string &hex)
{
    if (hex == "-")
        return "-";
    std::string bytes;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Keeps empty parts, so n separators always give n + 1 parts and the result is never empty: "a\tb"
// gives two, "" gives one empty part. Text that ends in the separator therefore has an empty last
// part, which the caller must drop if it wants only what the separators end.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> parts;
    size_t at = 0;
    // at is one past the last separator found; what is left when no more are found is pushed after
    // the loop, even if empty.
    for (size_t end; (end = text.find(separator, at)) != std::string::npos; at = end + 1)
        parts.push_back(text.substr(at, end - at));
    parts.push_back(text.substr(at));
    return parts;
}

class Json : public Program
{
  protected:
    // What CHECK_JSON prints for the program's output, one line per line;
    // a failure where the output is not what it takes.
    std::vector<std::string> parsed(const char *form, const std::string &json) const
    {
        // An empty path is a failure and not a skip, so a build without Python cannot pass these
        // tests unnoticed.
        const std::string python = NANDPEEL_PYTHON3;
        if (python.empty()) {
            ADD_FAILURE() << "no python3 was found when the build was configured";
            return {};
        }
        const std::string file = box.root + "/output.json";
        EXPECT_TRUE(write_file(file, json));
        // With -c, Python's sys.argv[0] is "-c" itself, which puts form at argv[1] and the file at
        // argv[2], where CHECK_JSON reads them. The JSON goes through a file so that its bytes
        // reach the parser as the program wrote them.
        run_result r = run_program(python, {"-c", CHECK_JSON, form, file}, box.root);
        // EXPECT and not ASSERT, since GoogleTest's ASSERT macros can only be used in functions
        // that return void. After a failure the lines printed up to that point are still returned.
        EXPECT_EQ(r.status, 0) << r.err << json;
        EXPECT_EQ(r.err, "");
        std::vector<std::string> all = lines(r.out);
        // Only a single empty element at the end goes, so that the count of elements is the count
        // of lines printed.
        if (!all.empty() && all.back().empty())
            all.pop_back();
        return all;
    }

    // The figures of --info's text, as CHECK_JSON's flat form gives the
    // object's values: made and xattrs, which the text does not tell, with
    // made those not passed over.
    static std::map<std::string, std::string> text_figures(const std::string &text, uint64_t xattrs)
    {
        std::map<std::string, std::string> f;
        // The result is compared whole with the JSON's members, so each reason for passing over
        // needs an entry even where the text does not name it. These zeros stand unless the
        // "passed over" line below gives a count.
        for (int i = 0; i < OUTCOME_COUNT; i++) {
            if (static_cast<outcome>(i) != outcome::made)
                f[std::string("passed_over.") + json_outcome_key(static_cast<outcome>(i))] = "0";
        }
        // Labels whose value is one plain figure, copied as it stands to the JSON key beside it.
        // Labels that hold several figures or words are taken apart in the branches below.
        const std::map<std::string, std::string> plain = {
            {"records", "records"},
            {"data records", "data_records"},
            {"erased records", "erased_records"},
            {"largest object id", "largest_object_id"},
            {"files cut short", "files_cut_short"},
            {"object headers in file content", "headers_in_file_content"},
            {"files of negative size", "files_of_negative_size"},
            {"extended attributes", "xattrs"},
        };
        // Holds iterators into value, so the captures must be copied out before the loop goes to
        // its next line.
        std::smatch m;
        for (const std::string &line : lines(text)) {
            // The first ": " parts label from value, so a path that has one of its own stays whole
            // in the value. Lines without any are passed by.
            const size_t colon = line.find(": ");
            if (colon == std::string::npos)
                continue;
            const std::string label = line.substr(0, colon);
            const std::string value = line.substr(colon + 2);
            if (plain.count(label) != 0) {
                // The shape of the value is part of the conditions below for geometry and object
                // headers. A line with the right label but another shape thus falls through to the
                // last branch and fails there, instead of leaving figures out in silence.
                f[plain.at(label)] = value;
            } else if (label == "geometry" &&
                       std::regex_match(value, m, std::regex(R"((\d+)\+(\d+) \((.*)\))"))) {
                // "2048+64 (given with -g)" gives chunk 2048, spare 64 and the source "given"; any
                // other words in the parentheses count as "found". The quotes are part of the
                // value because the flat form prints strings as JSON.
                f["geometry.chunk"] = m[1];
                f["geometry.spare"] = m[2];
                f["geometry_source"] = m[3] == "given with -g" ? "\"given\"" : "\"found\"";
            } else if (label == "object headers" &&
                       std::regex_match(value, m,
                                        std::regex(R"((\d+) \((\d+) files?, (\d+) director(?:y|ies), (\d+) )"
                                                   R"(symbolic links?, (\d+) hard links?, (\d+) other\))"))) {
                // In the order of the regex's captures. m[0] is the whole match, so key i takes
                // capture i + 1.
                const char *keys[] = {"total", "files", "directories", "symlinks", "hard_links", "other"};
                for (size_t i = 0; i < std::size(keys); i++)
                    f[std::string("object_headers.") + keys[i]] = m[i + 1];
            } else if (label == "deepest path") {
                // "3 names, ./a/b/c" gives depth 3 and the path in quotes. The path is left as the
                // text escapes it; expect_info_as_text brings the JSON's path to the same form.
                if (std::regex_match(value, m, std::regex(R"((\d+) names?, (.*))"))) {
                    f["deepest_path.depth"] = m[1];
                    f["deepest_path.path"] = "\"" + m[2].str() + "\"";
                } else {
                    // The JSON then has null in place of the inner object, so there is one key
                    // here and neither of the two inner ones.
                    f["deepest_path"] = "null";
                }
            } else if (label == "passed over") {
                // Without parentheses paren is npos, and substr takes the whole value as the
                // total.
                const size_t paren = value.find(" (");
                f["passed_over.total"] = value.substr(0, paren);
                if (paren == std::string::npos)
                    continue;
                // The 3 is the " (" before the list and the ")" after it. In "5 (2 x, 3 y)" paren
                // is 1 and the size 12, so 8 characters from position 3 are taken: "2 x, 3 y".
                for (const std::string &part :
                     split(value.substr(paren + 2, value.size() - paren - 3), ',')) {
                    // Splitting at the comma alone leaves a space before each part but the first.
                    // An outcome's name must not hold a comma itself, or it would be cut here and
                    // match nothing.
                    const std::string count_name = part.starts_with(" ") ? part.substr(1) : part;
                    const size_t space = count_name.find(' ');
                    // The count ends at the first space and the rest is the name, which may have
                    // spaces too. A name that matches no outcome is not reported here; its count
                    // stays "0", and the comparison with the JSON shows the difference.
                    for (int i = 0; i < OUTCOME_COUNT; i++) {
                        if (count_name.substr(space + 1) == outcome_name(static_cast<outcome>(i)))
                            f[std::string("passed_over.") + json_outcome_key(static_cast<outcome>(i))] =
                                count_name.substr(0, space);
                    }
                }
            } else if (label == "image end") {
                // The JSON gives the same words as one quoted word, with underscores for the
                // spaces.
                f["image_end"] = "\"" + std::regex_replace(value, std::regex(" "), "_") + "\"";
            } else {
                // A line added to the text of --info must be given a branch or an entry in plain
                // above, which also makes the test ask for it in the JSON.
                ADD_FAILURE() << "a line of --info not known here: " << line;
            }
        }
        // Every header counted is either made or passed over. Both totals must have been in the
        // text: without one, the empty string that operator[] puts in makes std::stoull throw.
        f["made"] =
            std::to_string(std::stoull(f["object_headers.total"]) - std::stoull(f["passed_over.total"]));
        // Set last, so the caller's number stands even where the text has a line for extended
        // attributes.
        f["xattrs"] = std::to_string(xattrs);
        return f;
    }

    // --info --json holds the text's figures, with the same status and
    // messages.
    void expect_info_as_text(std::vector<std::string> args, uint64_t xattrs) const
    {
        // Options go in at the front, so the second run is the first with --json added and nothing
        // else changed.
        args.insert(args.begin(), "--info");
        const run_result text = run(args);
        args.insert(args.begin(), "--json");
        const run_result json = run(args);
        EXPECT_EQ(json.status, text.status);
        EXPECT_EQ(json.err, text.err);
        std::map<std::string, std::string> got;
        // Kept as a vector beside the map, because the map alone would hide a key that comes
        // twice.
        const std::vector<std::string> flat = parsed("flat", json.out);
        for (const std::string &line : flat) {
            // Keys hold no "=", but a path may, so only the first one parts key from value.
            const size_t equals = line.find('=');
            got[line.substr(0, equals)] = line.substr(equals + 1);
        }
        // CHECK_JSON already refuses a key repeated within one object. This finds keys that are
        // the same only once flattened, such as a member "a.b" beside a member b inside a.
        EXPECT_EQ(got.size(), flat.size()) << "a key twice";
        // The text escapes a path as -l does.
        if (got.count("deepest_path.path_hex") != 0) {
            // The value is still a JSON string, so its two quotes are cut off before the hex is
            // decoded. The readable form has lost bytes to U+FFFD, so the path is built again from
            // the hex with the text's own escaping, and the hex key, which the text has no
            // counterpart for, is removed before the maps are compared.
            const std::string &hex = got["deepest_path.path_hex"];
            got["deepest_path.path"] = "\"" + escaped(from_hex(hex.substr(1, hex.size() - 2))) + "\"";
            got.erase("deepest_path.path_hex");
        }
        EXPECT_EQ(got, text_figures(text.out, xattrs));
        // Together with the next check: the only line feed is the last character.
        EXPECT_EQ(std::count(json.out.begin(), json.out.end(), '\n'), 1) << "one line";
        EXPECT_TRUE(json.out.ends_with('\n'));
    }
};

// One run of each test for every fixed program. The parameter's name picks the image and is also
// what the --info test hands to -g.
class JsonRealImages : public Json, public testing::WithParamInterface<fixed_program>
{
  protected:
    std::string image() const { return real_image(GetParam().name); }
};

// The name becomes the end of the test's name, so GoogleTest needs it unique and made of letters,
// digits and underscores only.
INSTANTIATE_TEST_SUITE_P(RealImages, JsonRealImages, testing::ValuesIn(fixed_programs()),
                         [](const testing::TestParamInfo<fixed_program> &p) { return p.param.name; });

TEST_P(JsonRealImages, ListingHoldsTheListedPathsWithWhatTheTreeHolds)
{
    const std::vector<tree_line> want = read_tree_description(NANDPEEL_TEST_DATA "/small.tree");
    // A description read as empty or cut short would leave the checks below with little to hold
    // the listing to.
    ASSERT_GT(want.size(), 100U);
    // Points into want, which must stay unchanged while the map is used.
    std::map<std::string, const tree_line *> by_path;
    for (const tree_line &w : want)
        by_path[w.path] = &w;

    const run_result r = run({"-l", "--json", image()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // -0 gives -l's paths unescaped; every object of these images is made.
    std::vector<std::string> listed = split(run({"-l", "-0", image()}).out, '\0');
    // Each path ends in a NUL, so split leaves an empty part after the last one.
    listed.pop_back();
    std::vector<std::string> paths;
    for (const std::string &line : parsed("fields", r.out)) {
        const std::vector<std::string> f = split(line, '\t');
        // The names come in hex, so a tab or line feed inside one cannot upset the seven columns.
        ASSERT_EQ(f.size(), 7U) << line;
        const std::string path = from_hex(f[0]), target = from_hex(f[1]), link = from_hex(f[2]);
        const std::string &type = f[3];
        SCOPED_TRACE(path);
        paths.push_back(path);
        EXPECT_EQ(f[6], "true");
        // Must stop the test here: operator[] on a path not described would add a null pointer,
        // and the next line would follow it.
        ASSERT_EQ(by_path.count(path), 1U);
        const tree_line &w = *by_path[path];
        // JSON has the mode in decimal and the description has it in octal, hence the base 8
        // below: 420 in the listing equals "644" there.
        const uint32_t mode = static_cast<uint32_t>(std::stoul(f[4]));
        EXPECT_EQ(target, type == "symlink" ? w.target : "-");
        // Only regular files have a size; the other types are listed with 0, hard links to files
        // included.
        EXPECT_EQ(f[5], type == "file" ? w.size : "0");
        if (type == "file") {
            EXPECT_EQ(w.type, "file");
            EXPECT_EQ(mode, std::stoul(w.mode, nullptr, 8));
        } else if (type == "directory") {
            EXPECT_EQ(w.type, "dir");
            // The tree the images were made from had its other directories at 0755.
            const std::string prefix = "./dirmodes/d";
            // A directory of this group has its mode in its name: "./dirmodes/d750" is to have
            // 0750. "./dirmodes" itself lacks the final "/d" and falls under 0755.
            EXPECT_EQ(mode, w.path.starts_with(prefix) ? std::stoul(w.path.substr(prefix.size()), nullptr, 8)
                                                       : 0755U);
        } else if (type == "symlink") {
            EXPECT_EQ(w.type, "symlink");
            EXPECT_EQ(mode, 0777U);
        } else {
            // A hard link is another name of its group's object, with that
            // object's mode.
            ASSERT_EQ(type, "hardlink");
            // A link must name a path that the tree describes; without this check the lookup after
            // it would give a null pointer.
            ASSERT_EQ(by_path.count(link), 1U) << link;
            const tree_line &to = *by_path[link];
            // "-" marks a path in no group. Without this check two such paths would have equal
            // groups and pass as linked.
            EXPECT_NE(w.link_group, "-");
            EXPECT_EQ(to.link_group, w.link_group);
            // The group's object may be a symbolic link as well as a file, and then the mode is
            // that of symbolic links.
            EXPECT_EQ(mode, to.type == "file" ? std::stoul(to.mode, nullptr, 8) : 0777U);
        }
        if (type != "hardlink") {
            EXPECT_EQ(link, "-");
        }
    }
    // Compared in order, so --json must list the objects in the same sequence as -l. The count
    // then shows whether as many were listed as the tree describes.
    EXPECT_EQ(paths, listed);
    EXPECT_EQ(paths.size(), want.size());
}

TEST_P(JsonRealImages, InfoHoldsTheFiguresOfTheText)
{
    // Run once with the geometry left to the program and once with it given, as the JSON also
    // tells where the geometry came from.
    expect_info_as_text({image()}, 0);
    expect_info_as_text({"-g", GetParam().name, image()}, 0);
}

// Every type, names and a target that are not UTF-8, a hard link to one,
// owners, 32-bit and 64-bit times (and owners and times left unset, all
// ones), device numbers, extended attributes, and objects that would not be
// made.
image every_kind_image()
{
    image img = make_image({2048, 64});
    // 0xff can start no UTF-8 sequence, so this name and each path beneath it need the hex form.
    // 040750 is listed by its permission bits alone, 0750, which is 488 in decimal.
    add_header(img, 257, {.name = "d\xff", .mode = 040750, .uid = 1000, .gid = 100, .mtime = 1700000000});
    // Both times are set and differ, so the listing shows which one is used: 4294967296, the wide
    // one, and not 7.
    add_header(img, 258,
               {.type = TYPE_FILE,
                .parent_id = 257,
                .name = "caf\xe9",
                .mode = 0100640,
                .file_size = 5,
                .uid = 1,
                .gid = 2,
                .mtime = 7,
                .mtime_wide = 0x100000000,
                .xattrs = {{"user.a", "1"}, {"security.selinux", "x"}}});
    add_data(img, 258, 1, "hello");
    // \xc0\x80 is an overlong form, which UTF-8 does not allow, so each of the two bytes becomes a
    // U+FFFD. The \x01 before them is valid and is only escaped.
    add_header(img, 259, {.type = TYPE_SYMLINK, .name = "s", .mode = 0120777, .alias = "t\x01\xc0\x80"});
    // Listed with the mode, owner and time of object 258, but with size 0 and no extended
    // attributes of its own.
    add_header(img, 260, {.type = TYPE_HARDLINK, .name = "h", .equiv_id = 258});
    // No object here has the id 999, so there is nothing to take a mode or owner from and the
    // listing gives null for them.
    add_header(img, 261, {.type = TYPE_HARDLINK, .name = "orphan", .equiv_id = 999});
    add_header(img, 262, {.type = TYPE_SPECIAL, .name = "fifo", .mode = 010644});
    // Major 4, minor 300, as Linux packs them: the minor's low byte, the
    // major, the rest of the minor.
    add_header(img, 263, {.type = TYPE_SPECIAL, .name = "tty", .mode = 020620, .rdev = 0x10042c});
    add_header(img, 264, {.type = TYPE_SPECIAL, .name = "sock", .mode = 0140755});
    add_header(img, 265, {.type = 9, .name = "odd", .mode = 0644});
    // Its parent is not in the image, so the path begins with "(parent id 888)" in place of "./".
    add_header(img, 266, {.parent_id = 888, .name = "lost", .mode = 040755});
    // Each of these characters needs care in JSON, yet the name is valid UTF-8, so it must be
    // listed without a path_hex.
    add_header(img, 267, {.type = TYPE_FILE, .name = "q\"\\\n\x7f", .mode = 0100600, .file_size = 0});
    // The image ends before its content.
    add_header(img, 268, {.type = TYPE_FILE, .name = "short", .mode = 0100644, .file_size = 10});
    return img;
}

TEST_F(Json, ListingOfEveryKindOfObject)
{
    // Where the test runs as root, the program runs as nobody, who must
    // reach the image.
    if (geteuid() == 0) {
        ASSERT_EQ(chmod(box.root.c_str(), 0755), 0);
    }
    if (const std::string why = nobody_cannot_run(); !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(write_file(box.image, every_kind_image().bytes));
    // A device node is not made by a user without privilege.
    const run_result r = run({"-l", "--json", box.image}, {.unprivileged = true});
    // Run with the same privilege, since that decides whether the device node counts as extracted.
    const run_result text = run({"-l", box.image}, {.unprivileged = true});
    EXPECT_EQ(r.status, text.status);
    // Fixed as well as compared, so that two runs failing alike for another reason do not pass.
    // The status comes with the one message below, for the file cut short.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, text.err);
    EXPECT_EQ(messages(r.err), std::vector<std::string>{"./short: content cut short: 0 of 10 bytes"});
    const std::vector<std::string> want = {
        R"({"path": "./d\ufffd", "path_hex": "2e2f64ff", "type": "directory", "mode": 488, "uid": 1000, )"
        R"("gid": 100, "size": 0, "mtime": 1700000000, "xattrs": 0, "extracted": true})",
        R"({"path": "./d\ufffd/caf\ufffd", "path_hex": "2e2f64ff2f636166e9", "type": "file", "mode": 416, )"
        R"("uid": 1, "gid": 2, "size": 5, "mtime": 4294967296, "xattrs": 2, "extracted": true})",
        R"({"path": "./s", "type": "symlink", "mode": 511, "uid": null, "gid": null, "size": 0, )"
        R"("mtime": null, "target": "t\u0001\ufffd\ufffd", "target_hex": "7401c080", "xattrs": 0, )"
        R"("extracted": true})",
        R"({"path": "./h", "type": "hardlink", "mode": 416, "uid": 1, "gid": 2, "size": 0, )"
        R"("mtime": 4294967296, "link": "./d\ufffd/caf\ufffd", "link_hex": "2e2f64ff2f636166e9", )"
        R"("xattrs": 0, "extracted": true})",
        R"({"path": "./orphan", "type": "hardlink", "mode": null, "uid": null, "gid": null, "size": 0, )"
        R"("mtime": null, "link": null, "xattrs": 0, "extracted": false, )"
        R"("reason": "hard link target id 999 has no path"})",
        R"({"path": "./fifo", "type": "fifo", "mode": 420, "uid": null, "gid": null, "size": 0, )"
        R"("mtime": null, "xattrs": 0, "extracted": true})",
        R"({"path": "./tty", "type": "char", "mode": 400, "uid": null, "gid": null, "size": 0, )"
        R"("mtime": null, "rdev": {"major": 4, "minor": 300}, "xattrs": 0, "extracted": false, )"
        R"("reason": "device nodes need root; --tar keeps them"})",
        R"({"path": "./sock", "type": "socket", "mode": 493, "uid": null, "gid": null, )"
        R"("size": 0, "mtime": null, "xattrs": 0, "extracted": false, )"
        R"("reason": "sockets are not extracted"})",
        R"({"path": "./odd", "type": "unknown", "mode": 420, "uid": null, "gid": null, )"
        R"("size": 0, "mtime": null, "xattrs": 0, "extracted": false, )"
        R"("reason": "type 9 is not extracted"})",
        R"({"path": "(parent id 888)/lost", "type": "directory", "mode": 493, "uid": null, )"
        R"("gid": null, "size": 0, "mtime": null, "xattrs": 0, "extracted": false, )"
        R"("reason": "parent id 888 has no path"})",
        R"({"path": "./q\"\\\n\u007f", "type": "file", "mode": 384, "uid": null, "gid": null, )"
        R"("size": 0, "mtime": null, "xattrs": 0, "extracted": true})",
        R"({"path": "./short", "type": "file", "mode": 420, "uid": null, "gid": null, )"
        R"("size": 10, "mtime": null, "xattrs": 0, "extracted": true})",
    };
    EXPECT_EQ(parsed("dump", r.out), want);
}

TEST_F(Json, InfoOfObjectsPassedOverHoldsTheFiguresOfTheText)
{
    ASSERT_TRUE(write_file(box.image, every_kind_image().bytes));
    // The two attributes are those of object 258; the hard link to it adds none.
    expect_info_as_text({box.image}, 2);
}

// The numbers of a text line of --info, in order: "blocks: 7 data, 2 erased"
// gives 7 and 2.
std::vector<std::string> numbers_of(const std::vector<std::string> &text, const std::string &start)
{
    std::vector<std::string> numbers;
    for (const std::string &line : text) {
        if (!line.starts_with(start))
            continue;
        const std::regex number("[0-9]+");
        // The search starts after the prefix, so digits in the label itself are not counted. The
        // regex must be a named object that outlives the iterator, which keeps only a pointer to
        // it.
        for (auto it =
                 std::sregex_iterator(line.begin() + static_cast<long>(start.size()), line.end(), number);
             it != std::sregex_iterator(); ++it)
            numbers.push_back(it->str());
    }
    return numbers;
}

TEST_F(Json, InfoOnADumpHoldsTheDumpsFiguresOfTheText)
{
    dump_model::physical_form form = {.name = "bad and flipped", .tags_ecc = true, .factory_bad = 1};
    form.single_flips = 3;
    form.double_flips = 1;
    const dump_model::dump one = dump_model::make_dump(3, form);
    const dump_model::dump other = dump_model::make_dump(4, form);
    // The gap of 0xFF bytes keeps the two dumps apart, so that two partitions are found. 2112 is
    // 2048+64, the page with its spare as the layout below names it.
    const std::string erased(64 * 2112, '\xFF');
    ASSERT_TRUE(write_file(box.image, one.bytes + erased + other.bytes));

    // Without an offset: the partitions alone, and nothing but JSON.
    const run_result refused = run({"--info", "--json", box.image});
    EXPECT_EQ(refused.status, 2);
    const std::vector<std::string> listed = parsed("flat", refused.out);
    // The flat form goes into objects but not into lists, so the whole list of partitions is a
    // single line. The check must end the test on failure, as listed[0] is read next.
    ASSERT_EQ(listed.size(), 1U);
    EXPECT_TRUE(listed[0].starts_with(R"(dump.partitions=[{"offset": 0, "length": )")) << listed[0];

    const run_result text = run({"--info", "--offset=0", box.image});
    const run_result json = run({"--info", "--json", "--offset=0", box.image});
    EXPECT_EQ(json.status, text.status);
    std::map<std::string, std::string> got;
    for (const std::string &line : parsed("flat", json.out))
        got[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    const std::vector<std::string> t = lines(text.out);
    struct figure_line {
        std::string start;
        std::vector<std::string> keys;
    };
    // The keys stand in the order in which the text line gives its numbers, since numbers_of tells
    // them apart by position only.
    const figure_line figures[] = {
        {"tags ECC: yes, ", {"dump.tags_ecc.pages_corrected", "dump.tags_ecc.uncorrectable"}},
        {"pages per block: ", {"dump.pages_per_block.count"}},
        {"blocks: ",
         {"dump.blocks.data", "dump.blocks.erased", "dump.blocks.bad", "dump.blocks.checkpoint",
          "dump.blocks.dead", "dump.blocks.foreign"}},
        {"pages: ",
         {"dump.pages.total", "dump.pages.live", "dump.pages.obsolete", "dump.pages.erased",
          "dump.pages.torn", "dump.pages.block_summaries"}},
        {"objects in the tree: ",
         {"dump.objects_in_the_tree.files", "dump.objects_in_the_tree.directories",
          "dump.objects_in_the_tree.symlinks", "dump.objects_in_the_tree.hard_links",
          "dump.objects_in_the_tree.special"}},
        {"deleted objects: ", {"dump.deleted_objects", "dump.unlinked_objects", "dump.replaced_by_a_rename"}},
        {"files with holes: ", {"dump.files_with_holes"}},
        {"deleted files that can be recovered: ", {"dump.recoverable"}},
        {"orphans placed in lost+found: ",
         {"dump.orphans.placed_in_lost_found", "dump.orphans.from_loops_of_parents"}},
    };
    for (const figure_line &f : figures) {
        SCOPED_TRACE(f.start);
        std::vector<std::string> want;
        // "missing" can equal no number, so an absent key fails with a plain message, and count()
        // keeps the lookup from adding an empty entry to got.
        for (const std::string &key : f.keys)
            want.push_back(got.count(key) != 0 ? got[key] : "missing");
        EXPECT_EQ(numbers_of(t, f.start), want);
    }
    EXPECT_EQ(got["dump.layout.name"], R"("2048+64, tags at spare 2 with tags ECC, little-endian")");
    EXPECT_EQ(got["dump.byte_order"], R"("little-endian")");
    // Equal figures could both be zero; the bad block and the flipped bits put into the form must
    // be seen in them. An absent key would read as "" and pass here, but the loop above has
    // already required both keys.
    EXPECT_NE(got["dump.blocks.bad"], "0");
    EXPECT_NE(got["dump.tags_ecc.pages_corrected"], "0");
    // Both partitions, the one described first.
    EXPECT_NE(got["dump.partitions"].find(R"("described": true}, {"offset": )"), std::string::npos)
        << got["dump.partitions"];
}

} // namespace
} // namespace e2e
