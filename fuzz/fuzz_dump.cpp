// libFuzzer target: nandpeel's extraction of one input read as a device dump,
// with no options so that the layout is found from the input, inside a fresh
// directory where links to the outside stood before the run; then an oracle
// that nothing escaped it, nothing outside changed and nothing was left open,
// and that -j 4 leaves the tree -j 1 leaves and tells the same.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cli/program.h"
#include "sandbox.h"

namespace
{

std::string base;  // base/box is extracted into; base/outside, base/sibling must stay
std::string image; // base/input.img
const char victim_content[] = "precious";

void fail(const char *what)
{
    fprintf(stderr, "oracle: %s\n", what);
    abort();
}

void setup()
{
    char templ[] = "/tmp/nandpeel-fuzz-dump-XXXXXX";
    if (mkdtemp(templ) == nullptr)
        fail("mkdtemp");
    base = templ;
    image = base + "/input.img";
    if (mkdir((base + "/outside").c_str(), 0755) != 0 || mkdir((base + "/sibling").c_str(), 0755) != 0)
        fail("mkdir");
    int fd = open((base + "/outside/victim").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || write(fd, victim_content, sizeof victim_content - 1) != sizeof victim_content - 1)
        fail("victim");
    close(fd);
    atexit([] { testimg::remove_tree(base); });
}

void plant(const std::string &box)
{
    if (symlink((base + "/outside").c_str(), (box + "/p").c_str()) != 0 ||
        symlink((base + "/outside/victim").c_str(), (box + "/v").c_str()) != 0 ||
        symlink("..", (box + "/up").c_str()) != 0 || symlink("/", (box + "/lost+found").c_str()) != 0)
        fail("plant");
}

void check_outside()
{
    // The input, the box, outside and sibling; run_entry's captures are gone.
    if (testimg::names_in(base).size() != 4)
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

// Each path's type, mode, content and the first path of its inode; of a
// file larger than 1 MiB (a dump's file may have a hole of terabytes) its
// size, blocks and both ends.
std::map<std::string, std::string> tree_summary(const std::string &dir)
{
    std::map<std::string, testimg::node> tree = testimg::read_tree(dir, 1U << 20);
    std::map<ino_t, std::string> first_name;
    for (const auto &[path, n] : tree)
        first_name.emplace(n.ino, path);
    std::map<std::string, std::string> summary;
    for (const auto &[path, n] : tree) {
        std::string s(1, n.type);
        s.append(std::to_string(n.perm)).append("|").append(n.content).append("|").append(first_name[n.ino]);
        s.append("|").append(std::to_string(n.size)).append("|").append(std::to_string(n.blocks));
        summary[path] = s;
    }
    return summary;
}

// -j 1 and -j 4, each into an empty directory: the same tree, the same
// messages in the same order, the same status.
void check_jobs()
{
    const std::string one = base + "/one", four = base + "/four";
    if (mkdir(one.c_str(), 0755) != 0 || mkdir(four.c_str(), 0755) != 0)
        fail("mkdir one, four");
    testimg::run_result in_order =
        testimg::run_entry(run_nandpeel, {"nandpeel", "-j1", "-d", one, "--no-progress", image}, base);
    testimg::run_result threads =
        testimg::run_entry(run_nandpeel, {"nandpeel", "-j4", "-d", four, "--no-progress", image}, base);
    if (threads.status != in_order.status || threads.err != in_order.err)
        fail("-j 4 tells otherwise than -j 1");
    if (tree_summary(four) != tree_summary(one))
        fail("-j 4 left another tree than -j 1");
    testimg::remove_tree(one);
    testimg::remove_tree(four);
}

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

    const int before = testimg::open_descriptors();
    testimg::run_result r =
        testimg::run_entry(run_nandpeel, {"nandpeel", "-d", box, "--no-progress", image}, base);
    if (r.status < 0 || r.status > 2)
        fail("nandpeel status");
    if (testimg::open_descriptors() != before)
        fail("a descriptor was left open");
    check_outside();
    check_jobs();
    if (testimg::open_descriptors() != before)
        fail("a descriptor was left open with -j");
    check_outside();
    testimg::remove_tree(box);
    return 0;
}
