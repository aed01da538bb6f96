// The block map of a device dump (--info --map, --map=FILE.svg) and the
// blocks of --info --json: over the model's dumps the three agree with one
// another and with the figures of --info; a small dump pins each character;
// colour only where asked, never on a pipe or with NO_COLOR; the SVG file
// written as an output file is, and --map refused on an image.
#include "program.h"

#include <cinttypes>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "capture.h"
#include "dump_model.h"
#include "dump_pages.h"

namespace e2e
{
namespace
{

// The SVG's block rectangles, then each one's title; the JSON's blocks, one
// line each: kind, sequence (0 for null), pages live, obsolete, erased.
const char *const CHECK_MAP = R"py(
import json, sys
import xml.etree.ElementTree as ET

svg = ET.parse(sys.argv[1]).getroot()
ns = "{http://www.w3.org/2000/svg}"
assert svg.tag == ns + "svg", svg.tag
groups = [g for g in svg.iter(ns + "g") if g.get("id") == "blocks"]
assert len(groups) == 1
rects = list(groups[0].iter(ns + "rect"))
print(len(rects))
for r in rects:
    titles = r.findall(ns + "title")
    assert len(titles) == 1
    print(titles[0].text)
with open(sys.argv[2], "rb") as f:
    info = json.loads(f.read().decode("utf-8"))
for i, b in enumerate(info["blocks"]):
    assert b["index"] == i
    p = b["pages"]
    print(b["kind"], b["sequence"] or 0, p["live"], p["obsolete"], p["erased"])
)py";

// Filled by operator>> in the order CHECK_MAP prints the fields. A sequence of 0 also tells the
// title check that no sequence is to be shown.
struct json_block {
    std::string kind;
    uint64_t sequence = 0, live = 0, obsolete = 0, erased = 0;
};

// The character the map gives a block of the JSON's.
char expected_character(const json_block &b)
{
    // Every kind but data has a fixed character. at() throws on a kind missing here, so a new one
    // fails the test instead of passing unnoticed.
    static const std::map<std::string, char> by_kind = {
        {"summary_only", '?'}, {"unreadable", '?'}, {"erased", '.'}, {"bad", 'B'},
        {"dead", 'B'},         {"checkpoint", 'C'}, {"outside", ' '}};
    if (b.kind != "data")
        return by_kind.at(b.kind);
    // Tested first, so the division below never has a zero divisor. Erased pages play no part: a
    // half-written block whose written pages are all live is still '#'.
    if (b.obsolete == 0)
        return '#';
    if (b.live == 0)
        return '0';
    // Tenths of the written pages that are live, rounded down: 5 live and 5 obsolete give 50 / 10
    // = '5'. The lower bound matters for 1 live of 64, where 10 / 64 is 0 but '0' is kept for
    // blocks with nothing live.
    return static_cast<char>('0' + std::clamp<uint64_t>(b.live * 10 / (b.live + b.obsolete), 1, 9));
}

// The map's characters, row after row, from --info --map's lines.
std::string map_characters(const std::vector<std::string> &out, size_t blocks)
{
    // Indexes are as wide as the last one, so 6 blocks need one digit and 100 need two. There must
    // be at least one block, since 0 - 1 would wrap.
    const size_t width = std::to_string(blocks - 1).size();
    std::string map;
    bool in_map = false;
    for (const std::string &line : out) {
        if (line.starts_with("legend: "))
            break;
        if (in_map) {
            // A row's index must equal the number of characters gathered so far, which catches a
            // lost, repeated or short row.
            EXPECT_EQ(std::stoul(line.substr(0, width)), map.size()) << line;
            EXPECT_EQ(line[width], ' ') << line;
            map += line.substr(width + 1);
        }
        // Set after the row has been handled, so that the heading itself is not read as a row.
        in_map = in_map || line.starts_with("block map: ");
    }
    return map;
}

// The numbers of a figure line of --info ("blocks: 3 data, 1 erased, ..."), in order.
std::vector<uint64_t> figures(const std::vector<std::string> &out, const std::string &name)
{
    std::vector<uint64_t> numbers;
    for (const std::string &line : out) {
        if (!line.starts_with(name + ": "))
            continue;
        // A named object because sregex_iterator keeps a pointer to its regex, which must outlive
        // the loop.
        const std::regex number("[0-9]+");
        for (std::sregex_iterator it(line.begin(), line.end(), number), end; it != end; ++it)
            numbers.push_back(std::stoull(it->str()));
    }
    return numbers;
}

// Pins the colour variables for the runs, so that results don't depend on the shell the tests
// start from.
class DumpMap : public Program
{
  protected:
    // Neither colour asked for nor refused by the caller's environment.
    testimg::run_result plain_run(std::vector<std::string> args) const
    {
        // TERM names a terminal that can show colour, so output without escapes is owed to the
        // pipe and not to the terminal's name.
        return run(args, {.env = {{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", ""}, {"TERM", "xterm-256color"}}});
    }
};

// The JSON is the common measure: its totals are held against the figures of --info, and each of
// its blocks against the map's character and the SVG's title of the same index.
TEST_F(DumpMap, MapSvgAndJsonAgreeWithTheFiguresOverTheModelsDumps)
{
    const std::string python = NANDPEEL_PYTHON3;
    ASSERT_FALSE(python.empty()) << "no python3 was found when the build was configured";
    const std::string svg = box.root + "/map.svg", json = box.root + "/info.json";
    for (const dump_model::physical_form &form : dump_model::physical_forms()) {
        // Tags kept in the spare area are lost when it is stripped, so a stripped form is used
        // only with in-band tags.
        if (form.strip_spare && form.tags_at != dump_model::placement::inband)
            continue;
        for (uint32_t seed = 1; seed <= 2; seed++) {
            SCOPED_TRACE(std::string(form.name) + ", seed " + std::to_string(seed));
            ASSERT_TRUE(testimg::write_file(box.image, dump_model::make_dump(seed, form, nullptr)));
            const testimg::run_result text = plain_run({"--info", "--map", box.image});
            const testimg::run_result as_json = plain_run({"--info", "--json", box.image});
            const testimg::run_result drawn = plain_run({"--info", "--map=" + svg, box.image});
            // Status 1 is accepted here, but all three runs must then end with the same status, as
            // they read the same dump.
            ASSERT_LE(text.status, 1) << text.err;
            ASSERT_EQ(as_json.status, text.status) << as_json.err;
            ASSERT_EQ(drawn.status, text.status) << drawn.err;
            EXPECT_EQ(text.out.find('\x1b'), std::string::npos);
            // The SVG goes to its file; the figures stay on standard output.
            EXPECT_EQ(drawn.out.find("block map: "), std::string::npos);
            ASSERT_TRUE(testimg::write_file(json, as_json.out));
            const testimg::run_result checked =
                testimg::run_program(python, {"-c", CHECK_MAP, svg, json}, box.root);
            // A failed assert in the script ends python with a nonzero status and leaves its
            // traceback in err.
            ASSERT_EQ(checked.status, 0) << checked.err;
            std::vector<std::string> parsed = lines(checked.out);
            if (!parsed.empty() && parsed.back().empty())
                parsed.pop_back();
            const size_t rects = std::stoul(parsed.at(0));
            // One count, then a title and a JSON line for each block: 6 blocks make 13 lines,
            // titles at 1 to 6 and JSON at 7 to 12. The sum also fails when the SVG and the JSON
            // differ in their number of blocks.
            ASSERT_EQ(parsed.size(), 1 + 2 * rects) << checked.out;

            std::vector<json_block> blocks;
            std::map<std::string, uint64_t> kinds;
            uint64_t live = 0, obsolete = 0, erased = 0;
            for (size_t i = 1 + rects; i < 1 + 2 * rects; i++) {
                json_block b;
                std::istringstream fields(parsed[i]);
                fields >> b.kind >> b.sequence >> b.live >> b.obsolete >> b.erased;
                // operator[] starts a kind at 0, so kinds absent from this dump also compare as 0
                // below.
                kinds[b.kind]++;
                live += b.live;
                obsolete += b.obsolete;
                erased += b.erased;
                blocks.push_back(b);
            }
            // The figures fold eight kinds into six: summary_only counts as data, and unreadable
            // joins outside as foreign.
            const std::vector<std::string> out = lines(text.out);
            // blocks: data, erased, bad, checkpoint, dead, foreign
            EXPECT_EQ(figures(out, "blocks"),
                      (std::vector<uint64_t>{kinds["data"] + kinds["summary_only"], kinds["erased"],
                                             kinds["bad"], kinds["checkpoint"], kinds["dead"],
                                             kinds["outside"] + kinds["unreadable"]}));
            // pages: all, live, obsolete, erased, ...
            const std::vector<uint64_t> pages = figures(out, "pages");
            // Stops the test before the indexing below could run past the end.
            ASSERT_GE(pages.size(), 4U);
            EXPECT_EQ(pages[1], live);
            EXPECT_EQ(pages[2], obsolete);
            EXPECT_EQ(pages[3], erased);

            const std::string map = map_characters(out, blocks.size());
            ASSERT_EQ(map.size(), blocks.size());
            for (size_t i = 0; i < blocks.size(); i++) {
                const json_block &b = blocks[i];
                EXPECT_EQ(map[i], expected_character(b)) << "block " << i;
                const std::string &title = parsed[1 + i];
                EXPECT_TRUE(title.starts_with("block " + std::to_string(i) + " (byte ")) << title;
                // Large enough for the widest value: 13 characters up to "0x", 16 hex digits, the
                // semicolon and the terminator make 31.
                char sequence[32];
                snprintf(sequence, sizeof sequence, ", sequence 0x%" PRIx64 ";", b.sequence);
                // Both sides are bools: the title must name the sequence exactly when the JSON has
                // one.
                EXPECT_EQ(title.find(sequence) != std::string::npos, b.sequence != 0) << title;
                EXPECT_NE(title.find("; pages: " + std::to_string(b.live) + " live, " +
                                     std::to_string(b.obsolete) + " obsolete, " + std::to_string(b.erased) +
                                     " erased, of "),
                          std::string::npos)
                    << title;
            }
            // Ends at the first dump that disagrees, as further ones would bury its messages.
            if (HasFailure())
                return;
        }
    }
}

// Six blocks, each of one kind: half its headers rewritten later, one of
// ten live, erased, all live, bad, checkpoint.
std::string six_blocks()
{
    using namespace dumptest;
    dump d = make_dump(2048, 64, spare_tags_at(2, true));
    const size_t block = d.layout.block_pages * d.layout.record();
    // Block 0: ten headers, of which 300 to 304 are replaced in block 3. That leaves 5 live of 10
    // written, drawn '5'.
    next_block(d, 0x1001);
    for (uint32_t id = 300; id < 310; id++)
        add_header(d, id, {.name = "f" + std::to_string(id)});
    // Block 1: ten headers of one object, so only the last is live, 1 of 10, drawn '1'.
    next_block(d, 0x1002);
    for (int i = 0; i < 10; i++)
        add_header(d, 310, {.name = "renamed" + std::to_string(i)});
    // Closes block 1 before raw bytes are appended; otherwise the erased block would start in the
    // middle of it and every later block would be shifted.
    erase_rest_of_block(d);
    d.bytes.append(block, '\xFF');
    // Block 3: the higher sequence number makes these headers newer than those of block 0. Its
    // five written pages are all live, hence '#'.
    next_block(d, 0x1004);
    for (uint32_t id = 300; id < 305; id++)
        add_header(d, id, {.name = "g" + std::to_string(id)});
    next_block(d, 0x1005);
    add_header(d, 311, {.name = "lost"});
    erase_rest_of_block(d);
    // Marks block 4 bad through the marker byte, which lies behind the data of the block's first
    // page. The offset counts from the start of the dump, so block 4 must be the fifth one
    // appended.
    d.bytes[4 * block + d.layout.page + static_cast<size_t>(marker_offset(d.layout))] = '\0';
    next_block(d, SEQUENCE_CHECKPOINT);
    add_page(d, {SEQUENCE_CHECKPOINT, 0, 0, 0}, "state");
    return finished(d);
}

TEST_F(DumpMap, EachKindOfBlockHasItsCharacter)
{
    ASSERT_TRUE(testimg::write_file(box.image, six_blocks()));
    const testimg::run_result r = plain_run({"--info", "--map", box.image});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> out = lines(r.out);
    const auto heading =
        std::find(out.begin(), out.end(),
                  "block map: 6 blocks, 64 to a row, each row after the index of its first block");
    ASSERT_NE(heading, out.end()) << r.out;
    // Ensures that the row and the legend after the heading exist before they are indexed.
    ASSERT_LT(heading + 2, out.end());
    // The index 0 and a space, then one character for each block in the order six_blocks writes
    // them.
    EXPECT_EQ(heading[1], "0 51.#BC");
    EXPECT_TRUE(heading[2].starts_with("legend: # every page live")) << heading[2];
}

// The uncoloured run is the reference: colour may add escapes but must not change the characters
// of the map.
TEST_F(DumpMap, ColourOnlyWhereAskedAndNeverWithNoColor)
{
    ASSERT_TRUE(testimg::write_file(box.image, six_blocks()));
    const testimg::run_result plain = plain_run({"--info", "--map", box.image});
    struct colour_case {
        const char *what;
        std::vector<std::pair<std::string, std::string>> env;
        bool coloured;
    };
    const colour_case cases[] = {
        {"a pipe", {{"CLICOLOR_FORCE", "0"}, {"NO_COLOR", ""}}, false},
        {"forced", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", ""}}, true},
        {"forced, but NO_COLOR", {{"CLICOLOR_FORCE", "1"}, {"NO_COLOR", "1"}}, false},
    };
    for (const colour_case &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::pair<std::string, std::string>> env = c.env;
        env.emplace_back("TERM", "xterm");
        const testimg::run_result r = run({"--info", "--map", box.image}, {.env = env});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("\x1b[") != std::string::npos, c.coloured) << r.out;
        // Without the escapes, the same map but the legend's note on shading.
        const std::string bare = std::regex_replace(r.out, std::regex("\x1b\\[[0-9;]*m"), "");
        // The cut is at the last "legend: ", so everything before it is compared, figures
        // included.
        EXPECT_EQ(bare.substr(0, bare.rfind("legend: ")), plain.out.substr(0, plain.out.rfind("legend: ")));
    }
}

// On a terminal nine columns wide: rows of four blocks after their index,
// the newest block bold.
TEST_F(DumpMap, RowsOnATerminalAreAsWideAsItIs)
{
    SKIP_WITHOUT_PTY();
    ASSERT_TRUE(testimg::write_file(box.image, six_blocks()));
    // The index and its space take 2 of the 9 columns. The 7 left hold 4 blocks, as the next power
    // of two, 8, would need 10.
    pty_capture terminal(9);
    const pid_t pid = fork();
    if (pid == 0) {
        // Only standard output becomes the terminal, and the variables are changed in the child
        // alone, so the other tests keep their environment.
        dup2(terminal.tty, 1);
        setenv("TERM", "xterm", 1);
        setenv("LC_ALL", "C", 1);
        unsetenv("NO_COLOR");
        unsetenv("CLICOLOR_FORCE");
        unsetenv("COLORTERM");
        execl(NANDPEEL.c_str(), NANDPEEL.c_str(), "--info", "--map", box.image.c_str(), nullptr);
        // Reached only if execl fails. _exit keeps the child from running on as a second copy of
        // the test, and 127 fails the status check below.
        _exit(127);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::vector<std::string> out = lines(terminal.take());
    const auto heading =
        std::find(out.begin(), out.end(),
                  "block map: 6 blocks, 4 to a row, each row after the index of its first block");
    ASSERT_NE(heading, out.end());
    ASSERT_LT(heading + 2, out.end());
    // Block 3 is bold as the newest: block 4 has the higher sequence, 0x1005 against 0x1004, but
    // is marked bad.
    EXPECT_EQ(heading[1], "0 51.\x1b[0;1m#\x1b[0m");
    EXPECT_EQ(heading[2], "4 BC");
}

TEST_F(DumpMap, TheSvgFileIsWrittenAsAnOutputFileIs)
{
    ASSERT_TRUE(testimg::write_file(box.image, six_blocks()));
    struct file_case {
        std::string file;
        std::string message; // in stderr
    };
    // Three ways to fail: the path is the image itself, it can't be opened, or it opens but takes
    // no bytes, as /dev/full answers each write with ENOSPC.
    const file_case cases[] = {
        {box.image, ": is the image; refusing to write the map into it"},
        {box.root + "/missing/map.svg", ": cannot open: No such file or directory"},
        {"/dev/full", "/dev/full: No space left on device"},
    };
    for (const file_case &c : cases) {
        SCOPED_TRACE(c.file);
        const testimg::run_result r = plain_run({"--info", "--map=" + c.file, box.image});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    // six_blocks builds the same bytes at each call, so this shows that no case altered the image,
    // not even the one naming it as output.
    EXPECT_EQ(testimg::read_file(box.image), six_blocks());
}

TEST_F(DumpMap, AnImageOfTheImageMakerHasNoMap)
{
    // The second form names a relative path, looked up in box.work below.
    for (const char *form : {"--map", "--map=map.svg"}) {
        SCOPED_TRACE(form);
        const testimg::run_result r = plain_run({"--info", form, real_image("2k")});
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("not a device dump"), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    struct stat st {
    };
    // The refusal must come before the output is created, so not even an empty file may remain.
    // lstat would also notice a dangling link.
    EXPECT_NE(lstat((box.work + "/map.svg").c_str(), &st), 0);
}

} // namespace
} // namespace e2e
