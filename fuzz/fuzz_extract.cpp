// libFuzzer target: the whole extraction of one input image by the fixed
// program's entry, inside a fresh sandbox, followed by an oracle that
// nothing escaped it, nothing outside changed and nothing was left open.
// With NANDPEEL_FUZZ_EQUIVALENCE, the nandpeel program runs on the same
// input with the geometry given: it must leave the same tree, and its
// listing, --info and --cat must tell what its extraction did; and with
// -j 4 it must make what -j 1 makes and tell it alike.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fixed_program.h"
#include "core/image.h"
#include "core/objects.h"
#include "sandbox.h"
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
#include <set>
#include <sstream>

#include "cli/program.h"
#endif

namespace
{

std::string base;  // base/box is extracted into; base/outside, base/sibling must stay
std::string image; // base/input.img
int start_fd = -1; // the fuzzer's own working directory, where its corpus paths lead
const char victim_content[] = "precious";
unsigned char record_buffer[CHUNK_SIZE + SPARE_SIZE];

void fail(const char *what)
{
    fprintf(stderr, "oracle: %s\n", what);
    abort();
}

void setup()
{
    char templ[] = "/tmp/nandpeel-fuzz-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        fail("mkdtemp");
    base = templ;
    image = base + "/input.img";
    if (mkdir((base + "/outside").c_str(), 0755) != 0 || mkdir((base + "/sibling").c_str(), 0755) != 0)
        fail("mkdir");
    std::string victim = base + "/outside/victim";
    int fd = open(victim.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, victim_content, sizeof victim_content - 1) != sizeof victim_content - 1)
        fail("victim");
    close(fd);
    start_fd = open(".", O_RDONLY | O_DIRECTORY);
    atexit([] { testimg::remove_tree(base); });
    // The program's own stdout carries only "end of image".
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    close(null_fd);
}

void plant(const std::string &box)
{
    // Links that stood in the directory before the run, to the outside.
    if (symlink((base + "/outside").c_str(), (box + "/p").c_str()) != 0 ||
        symlink((base + "/outside/victim").c_str(), (box + "/v").c_str()) != 0 ||
        symlink("..", (box + "/up").c_str()) != 0)
        fail("plant");
}

void check_outside()
{
    std::vector<std::string> top = testimg::names_in(base);
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
    const size_t expected_top = 7;
#else
    const size_t expected_top = 4;
#endif
    if (top.size() != expected_top)
        fail("something appeared beside the sandbox");
    if (!testimg::names_in(base + "/sibling").empty())
        fail("something appeared in the sibling directory");
    std::vector<std::string> outside = testimg::names_in(base + "/outside");
    if (outside.size() != 1 || outside[0] != "victim")
        fail("something appeared in the outside directory");
    struct stat st {
    };
    if (lstat((base + "/outside/victim").c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (st.st_mode & 07777) != 0644 || st.st_nlink != 1)
        fail("the outside file changed its kind, mode or links");
    if (testimg::read_file(base + "/outside/victim") != victim_content)
        fail("the outside file changed its content");
}

#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
// Each name's kind, bits, content or target, and the first name of its
// hard-link group. A directory's bits are left out: nandpeel gives it its
// header's mode, the fixed programs 0777 less the mask. A few records of a
// device dump can make a file of gigabytes, nearly all holes: of a large
// file its size and its ends stand for its content.
std::map<std::string, std::string> tree_summary(const std::string &dir)
{
    std::map<std::string, testimg::node> tree = testimg::read_tree(dir, uint64_t{1} << 24);
    std::map<ino_t, std::string> first_name;
    for (const auto &[path, n] : tree)
        first_name.emplace(n.ino, path);
    std::map<std::string, std::string> summary;
    for (const auto &[path, n] : tree) {
        std::string s(1, n.type);
        s.append(n.type == 'd' ? "" : std::to_string(n.perm))
            .append("|")
            .append(std::to_string(n.size))
            .append("|")
            .append(n.content)
            .append("|")
            .append(first_name[n.ino]);
        summary[path] = s;
    }
    return summary;
}

// The nandpeel program's entry on args.
testimg::run_result nandpeel(std::vector<std::string> args)
{
    args.insert(args.begin(), "nandpeel");
    return testimg::run_entry(run_nandpeel, std::move(args), base);
}

std::vector<std::string> text_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// "PATH<separator>REASON" lines as "PATH|REASON", without the prefix
// they may carry.
std::multiset<std::string> marked(const std::string &text, const std::string &separator,
                                  const std::string &prefix, const std::string &suffix)
{
    std::multiset<std::string> marks;
    for (std::string line : text_lines(text)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            line.erase(0, prefix.size());
        // A name may hold the separator's text; no reason does.
        size_t at = line.rfind(separator);
        if (at == std::string::npos)
            continue;
        std::string reason = line.substr(at + separator.size());
        if (!suffix.empty() && reason.size() >= suffix.size())
            reason.resize(reason.size() - suffix.size());
        marks.insert(line.substr(0, at) + "|" + reason);
    }
    return marks;
}

const std::string geometry_value = std::to_string(CHUNK_SIZE) + "+" + std::to_string(SPARE_SIZE);

// Extraction into box, where links to the outside stood before the run:
// its status follows its summary.
void check_nandpeel(const std::string &box)
{
    testimg::run_result extracted = nandpeel({"-g", geometry_value, "-d", box, "--no-progress", image});
    std::vector<std::string> messages = text_lines(extracted.err);
    // The summary, then only the one error that ends a run whose geometry
    // found no header.
    const bool none_found =
        !messages.empty() && messages.back().compare(0, 36, "nandpeel: no valid object header at ") == 0;
    if (none_found)
        messages.pop_back();
    if (extracted.status > 1 && !(extracted.status == 2 && none_found))
        fail("nandpeel status");
    const std::string &summary = messages.empty() ? std::string() : messages.back();
    const std::string whole = " made, 0 passed over";
    const size_t passed = summary.find(whole);
    const bool clean = passed != std::string::npos && summary.size() == passed + whole.size();
    if ((extracted.status == 0) != clean && !none_found)
        fail("nandpeel's status does not follow its summary");
}

// Extraction into the empty directory box leaves the fixed program's tree
// (fixed_box, also empty before), and what the listing, --info and --cat
// tell of the image alone is what it does: the objects it passes over, with
// their reasons, are the ones the listing marks and --info counts.
uint32_t word_at(const uint8_t *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// A file header whose size reads otherwise with its high word (at byte 496)
// than without, or a special object's header: only nandpeel reads that
// word, and only nandpeel makes FIFOs and device nodes.
bool only_nandpeel_reads(const uint8_t *bytes, size_t size)
{
    const size_t record = CHUNK_SIZE + SPARE_SIZE;
    for (size_t at = 0; size - at >= record; at += record) {
        const uint8_t *data = bytes + at;
        if (word_at(data + CHUNK_SIZE + 12) != 0xFFFF)
            continue;
        if (word_at(data) == 5)
            return true;
        if (word_at(data) != 1)
            continue;
        const uint32_t high = word_at(data + 496), low = word_at(data + 292);
        if (high != 0xFFFFFFFFU && (high != 0 || low >= 0x80000000U))
            return true;
    }
    return false;
}

// A hard link, and a file's name written twice (the same parent and name):
// where the file written first has other names, nandpeel makes the name
// anew and the fixed programs rewrite the file through all of them.
bool names_written_again_beside_links(const uint8_t *bytes, size_t size)
{
    const size_t record = CHUNK_SIZE + SPARE_SIZE;
    bool links = false, twice = false;
    std::set<std::string> files;
    for (size_t at = 0; size - at >= record; at += record) {
        const uint8_t *data = bytes + at;
        if (word_at(data + CHUNK_SIZE + 12) != 0xFFFF)
            continue;
        const uint32_t type = word_at(data);
        links = links || type == 4;
        if (type == 1 || type == 4) {
            const auto *name = reinterpret_cast<const char *>(data + 10);
            twice = !files
                         .insert(std::string(reinterpret_cast<const char *>(data + 4), 4) +
                                 std::string(name, strnlen(name, 256)))
                         .second ||
                    twice;
        }
    }
    return links && twice;
}

void check_inspection(const std::string &box, const std::string &fixed_box, bool same_sizes)
{
    testimg::run_result extracted = nandpeel({"-g", geometry_value, "-d", box, "--no-progress", image});
    // A geometry that reads no header in the image's first MiB where another
    // fits is refused before anything is made or told, in every mode alike.
    const std::vector<std::string> told_lines = text_lines(extracted.err);
    const std::string refused = "nandpeel: no valid object header at ";
    if (extracted.status == 2 && told_lines.size() == 1 &&
        told_lines[0].compare(0, refused.size(), refused) == 0 && told_lines[0].size() > 5 &&
        told_lines[0].compare(told_lines[0].size() - 5, 5, " fits") == 0) {
        if (!testimg::read_tree(box).empty())
            fail("a refused geometry made something");
        testimg::run_result listed = nandpeel({"-l", "-g", geometry_value, image});
        if (listed.status != 2 || !listed.out.empty() || listed.err != extracted.err)
            fail("the listing does not refuse the geometry as extraction does");
        return;
    }
    std::map<std::string, std::string> fixed = tree_summary(fixed_box), cli = tree_summary(box);
    // A geometry under which the image maker's records show no header names
    // a device dump's pages, which the fixed programs do not read.
    const bool read_as_dump =
        fixed != cli &&
        nandpeel({"--info", "-g", geometry_value, image}).out.find("(records of a device dump)") !=
            std::string::npos;
    if (same_sizes && fixed != cli && !read_as_dump) {
        for (const auto &[path, s] : fixed)
            if (cli[path] != s)
                fprintf(stderr, "differs: %s (%zu bytes against %zu)\n", path.c_str(), s.size(),
                        cli[path].size());
        fail("nandpeel left another tree than the fixed program in an empty directory");
    }
    // Extraction tells the first of the objects passed over beneath it with
    // a count of the rest; the listing marks every one.
    uint64_t beneath = 0;
    std::multiset<std::string> told;
    for (std::string mark : marked(extracted.err, ": not extracted: ", "nandpeel: ", "")) {
        const std::string end = " beneath it)";
        size_t at = mark.rfind(" (and ");
        if (at != std::string::npos && mark.size() > end.size() &&
            mark.compare(mark.size() - end.size(), end.size(), end) == 0) {
            beneath += std::stoull(mark.substr(at + 6));
            mark.resize(at);
        }
        told.insert(mark);
    }
    testimg::run_result listed = nandpeel({"-l", "-g", geometry_value, image});
    const std::multiset<std::string> listed_marks = marked(listed.out, "\tnot extracted: ", "", "");
    if (listed_marks.size() != told.size() + beneath ||
        !std::includes(listed_marks.begin(), listed_marks.end(), told.begin(), told.end())) {
        fprintf(stderr, "extraction told %zu (and %llu beneath), the listing marks %zu\n", told.size(),
                static_cast<unsigned long long>(beneath), listed_marks.size());

        fail("the listing marks other objects than extraction passes over");
    }
    testimg::run_result described = nandpeel({"--info", "-g", geometry_value, image});
    const std::string count_line = "passed over: " + std::to_string(listed_marks.size());
    bool counted = false;
    for (const std::string &line : text_lines(described.out))
        counted =
            counted || line == count_line || line.compare(0, count_line.size() + 2, count_line + " (") == 0;
    if (!counted)
        fail("--info counts another number of objects passed over");

    // Each regular file's content is what --cat gives for its path (a few
    // files per input keep the runs short).
    // A file of gigabytes, nearly all holes, is left to the size check: its
    // content would not fit in memory twice.
    constexpr uint64_t whole_up_to = uint64_t{1} << 24;
    int cats = 0;
    for (const auto &[path, n] : testimg::read_tree(box, whole_up_to)) {
        if (n.type != 'f' || n.size > whole_up_to || path.find('\n') != std::string::npos || cats++ == 4)
            continue;
        testimg::run_result cat = nandpeel({"--cat", path, "-g", geometry_value, image});
        if (cat.out != n.content)
            fail("--cat gives other content than extraction left");
    }
}

// -j 1 and -j 4, each into an empty directory or into one that holds an
// earlier run's tree and the planted links, with one of the options the
// threads take on (chosen by the input): the same tree, the same output
// and messages in the same order, the same status.
void check_jobs(size_t choice)
{
    struct jobs_variant {
        std::vector<std::string> args;
        std::vector<std::string> members;
        bool earlier;
    };
    static const jobs_variant variants[] = {
        {{}, {}, false},
        {{"-v"}, {}, false},
        {{"--exclude=*a*"}, {}, false},
        {{"--strip-components=1", "-v"}, {}, false},
        {{"-v"}, {"a", "b/c"}, false},
        {{}, {}, true},
        {{"-k", "-v"}, {}, true},
        // Links taken to files passed by, made as those files.
        {{"-v", "--exclude=*b*"}, {}, false},
        {{"--strip-components=1"}, {"b"}, false},
        {{"-k", "--exclude=*a*"}, {}, true},
    };
    const jobs_variant &v = variants[choice % std::size(variants)];
    const std::string one = base + "/one", four = base + "/four";
    if (mkdir(one.c_str(), 0755) != 0 || mkdir(four.c_str(), 0755) != 0)
        fail("mkdir one, four");
    auto args_for = [&v](const char *jobs, const std::string &dest) {
        std::vector<std::string> args = {jobs, "-g", geometry_value, "-d", dest, "--no-progress"};
        args.insert(args.end(), v.args.begin(), v.args.end());
        args.push_back(image);
        args.insert(args.end(), v.members.begin(), v.members.end());
        return args;
    };
    if (v.earlier) {
        for (const std::string &dest : {one, four}) {
            (void)nandpeel({"-j1", "-g", geometry_value, "-d", dest, "--no-progress", image});
            // Where the earlier run made nothing at these names.
            (void)symlink((base + "/outside").c_str(), (dest + "/p").c_str());
            (void)symlink("..", (dest + "/up").c_str());
        }
    }
    testimg::run_result in_order = nandpeel(args_for("-j1", one));
    testimg::run_result threads = nandpeel(args_for("-j4", four));
    if (threads.status != in_order.status || threads.err != in_order.err || threads.out != in_order.out)
        fail("-j 4 tells otherwise than -j 1");
    if (tree_summary(four) != tree_summary(one))
        fail("-j 4 left another tree than -j 1");
    testimg::remove_tree(one);
    testimg::remove_tree(four);
}
#endif

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *bytes, size_t size)
{
    if (base.empty())
        setup();
    const std::string box = base + "/box";
    if (mkdir(box.c_str(), 0755) != 0)
        fail("mkdir box");
    plant(box);
    int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, bytes, size) != static_cast<ssize_t>(size))
        fail("write input");
    close(fd);

    int before = testimg::open_descriptors();
    if (chdir(box.c_str()) != 0)
        fail("chdir");
    char arg0[] = "nandpeel";
    std::vector<char> arg1(image.begin(), image.end());
    arg1.push_back('\0');
    char *argv[] = {arg0, arg1.data(), nullptr};
    if (run_fixed_program({CHUNK_SIZE, SPARE_SIZE}, record_buffer, 2, argv) != 0)
        fail("status");
    if (fchdir(start_fd) != 0)
        fail("fchdir");
    if (testimg::open_descriptors() != before)
        fail("a descriptor was left open");
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
    const std::string box2 = base + "/box2";
    if (mkdir(box2.c_str(), 0755) != 0)
        fail("mkdir box2");
    plant(box2);
    check_nandpeel(box2);
    const std::string box3 = base + "/box3", box4 = base + "/box4";
    if (mkdir(box3.c_str(), 0755) != 0 || mkdir(box4.c_str(), 0755) != 0)
        fail("mkdir box3, box4");
    if (chdir(box4.c_str()) != 0 ||
        run_fixed_program({CHUNK_SIZE, SPARE_SIZE}, record_buffer, 2, argv) != 0 || fchdir(start_fd) != 0)
        fail("the fixed program in an empty directory");
    check_inspection(box3, box4,
                     !only_nandpeel_reads(bytes, size) && !names_written_again_beside_links(bytes, size));
    check_jobs(size > 0 ? bytes[size / 2] : 0);
    if (testimg::open_descriptors() != before)
        fail("nandpeel left a descriptor open");
    check_outside();
    testimg::remove_tree(box2);
    testimg::remove_tree(box3);
    testimg::remove_tree(box4);
#else
    check_outside();
#endif
    testimg::remove_tree(box);
    return 0;
}
