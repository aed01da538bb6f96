// libFuzzer target: the whole extraction of one input image, the program's
// own main included, inside a fresh sandbox, followed by an oracle that
// nothing escaped it, nothing outside changed and nothing was left open.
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

#include "image.h"
#include "objects.h"
#include "sandbox.h"

int nandpeel_main(int argc, char **argv);
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
// The nandpeel program's own main, run on the same input with the geometry
// given: it must leave exactly the tree the fixed program leaves.
int nandpeel_cli_main(int argc, char **argv);
#endif

namespace
{

std::string base;  // base/box is extracted into; base/outside, base/sibling must stay
std::string image; // base/input.img
int start_fd = -1; // the fuzzer's own working directory, where its corpus paths lead
const char victim_content[] = "precious";

std::vector<std::string> names_in(const std::string &dir)
{
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<std::string> names = testimg::list_names(fd);
    close(fd);
    return names;
}

int open_descriptors()
{
    return static_cast<int>(names_in("/proc/self/fd").size());
}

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
    std::vector<std::string> top = names_in(base);
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
    const size_t expected_top = 5;
#else
    const size_t expected_top = 4;
#endif
    if (top.size() != expected_top)
        fail("something appeared beside the sandbox");
    if (!names_in(base + "/sibling").empty())
        fail("something appeared in the sibling directory");
    std::vector<std::string> outside = names_in(base + "/outside");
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
// hard-link group.
std::map<std::string, std::string> tree_summary(const std::string &dir)
{
    std::map<std::string, testimg::node> tree = testimg::read_tree(dir);
    std::map<ino_t, std::string> first_name;
    for (const auto &[path, n] : tree)
        first_name.emplace(n.ino, path);
    std::map<std::string, std::string> summary;
    for (const auto &[path, n] : tree) {
        std::string s(1, n.type);
        s.append(std::to_string(n.perm)).append("|").append(n.content).append("|").append(first_name[n.ino]);
        summary[path] = s;
    }
    return summary;
}

void run_nandpeel(const std::string &box)
{
    char arg0[] = "nandpeel";
    char geometry_option[] = "-g";
    std::string geometry_value = std::to_string(CHUNK_SIZE) + "+" + std::to_string(SPARE_SIZE);
    char dest_option[] = "-d";
    std::vector<char> dest(box.begin(), box.end());
    dest.push_back('\0');
    std::vector<char> input(image.begin(), image.end());
    input.push_back('\0');
    char quiet[] = "--no-progress";
    char *argv[] = {arg0,        geometry_option, geometry_value.data(), dest_option,
                    dest.data(), quiet,           input.data(),          nullptr};
    if (nandpeel_cli_main(7, argv) > 1)
        fail("nandpeel status");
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

    int before = open_descriptors();
    if (chdir(box.c_str()) != 0)
        fail("chdir");
    char arg0[] = "nandpeel";
    std::vector<char> arg1(image.begin(), image.end());
    arg1.push_back('\0');
    char *argv[] = {arg0, arg1.data(), nullptr};
    if (nandpeel_main(2, argv) != 0)
        fail("status");
    if (fchdir(start_fd) != 0)
        fail("fchdir");
    reset_objects();
    if (open_descriptors() != before)
        fail("a descriptor was left open");
#if defined(NANDPEEL_FUZZ_EQUIVALENCE)
    const std::string box2 = base + "/box2";
    if (mkdir(box2.c_str(), 0755) != 0)
        fail("mkdir box2");
    plant(box2);
    run_nandpeel(box2);
    reset_objects();
    if (open_descriptors() != before)
        fail("nandpeel left a descriptor open");
    check_outside();
    std::map<std::string, std::string> fixed = tree_summary(box), cli = tree_summary(box2);
    if (fixed != cli) {
        for (const auto &[path, s] : fixed)
            if (cli[path] != s)
                fprintf(stderr, "differs: %s (%zu bytes against %zu)\n", path.c_str(), s.size(),
                        cli[path].size());
        fail("nandpeel left another tree than the fixed program");
    }
    testimg::remove_tree(box2);
#else
    check_outside();
#endif
    testimg::remove_tree(box);
    return 0;
}
