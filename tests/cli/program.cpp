#include "program.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace e2e
{

testimg::run_result run_piped(const std::string &program, const std::vector<std::string> &args,
                              const std::string &cwd, const std::string &bytes, size_t large_piece,
                              testimg::run_options opt)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        abort();
    pid_t feeder = fork();
    if (feeder == 0) {
        // Only calls that are safe after fork: the program may stop reading
        // at any time, which ends the feeding.
        signal(SIGPIPE, SIG_IGN);
        // While the feeder held a read end, its writes could not fail with EPIPE once the program
        // had gone; it would block on a full pipe.
        close(fds[0]);
        uint32_t seed = 12345;
        size_t at = 0;
        for (unsigned piece = 1; at < bytes.size(); piece++) {
            seed = seed * 1103515245U + 12345U;
            // The fixed seed gives the same sizes on each run. With large_piece 4096, pieces 8, 16
            // and so on ask for 1 to 4096 bytes and the others for 1 to 16. large_piece must not
            // be 0.
            size_t want = piece % 8 == 0 ? 1 + (seed >> 8) % large_piece : 1 + (seed >> 16) % 16;
            ssize_t n = write(fds[1], bytes.data() + at, std::min(want, bytes.size() - at));
            // An interrupted write leaves the position alone, so no byte is lost; the next round
            // merely draws another size.
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                _exit(0);
            at += static_cast<size_t>(n);
            if (piece % 32 == 0) {
                // At most 499 microseconds, so the reader can find the pipe empty in mid-stream.
                timespec pause{0, static_cast<long>((seed >> 4) % 500) * 1000};
                nanosleep(&pause, nullptr);
            }
        }
        _exit(0);
    }
    // A write end left open here would keep the program from ever seeing the end of its input.
    close(fds[1]);
    opt.stdin_fd = fds[0];
    opt.env.insert(opt.env.begin(), {"LC_ALL", "C"});
    testimg::run_result r = testimg::run_program(program, args, cwd, opt);
    // Closed before the wait: a feeder still writing input the program left unread then gets EPIPE
    // and exits, instead of blocking both processes.
    close(fds[0]);
    waitpid(feeder, nullptr, 0);
    return r;
}

// A copy of file in dir, made on the first call, that everyone may read
// and run.
static std::string copied_for_everyone(const std::string &dir, const std::string &file)
{
    const std::string copy = dir + file.substr(file.rfind('/'));
    struct stat st {
    };
    if (lstat(copy.c_str(), &st) != 0) {
        EXPECT_TRUE(testimg::write_file(copy, testimg::read_file(file))) << copy;
        EXPECT_EQ(chmod(copy.c_str(), 0755), 0) << copy;
    }
    return copy;
}

std::string Program::program_for(testimg::run_options &opt) const
{
    if (!opt.unprivileged || geteuid() != 0)
        return NANDPEEL;
    const std::string dir = box.root + "/for-nobody";
    EXPECT_EQ(chmod(box.root.c_str(), 0755), 0);
    if (mkdir(dir.c_str(), 0755) != 0) {
        EXPECT_EQ(errno, EEXIST) << dir;
    }
    if (!opt.preload.empty())
        opt.preload = copied_for_everyone(dir, opt.preload);
    return copied_for_everyone(dir, NANDPEEL);
}

// Each path's hard-link group, named by the group's first path; paths
// without another link name themselves.
static std::map<std::string, std::string> link_groups(const tree_map &tree)
{
    std::map<ino_t, std::string> first;
    std::map<std::string, std::string> group;
    for (const auto &[path, n] : tree) {
        if (n.type == 'd')
            continue;
        // Inode numbers differ between two trees, so groups go by path: if a and b share an inode,
        // both map to a.
        auto [it, fresh] = first.try_emplace(n.ino, path);
        group[path] = it->second;
    }
    return group;
}

static std::string shown(const std::string &text)
{
    return text.size() <= 40 ? '"' + text + '"' : std::to_string(text.size()) + " bytes";
}

testing::AssertionResult same_tree(const tree_map &want, const tree_map &got, bool directory_modes)
{
    std::string problems;
    int count = 0;
    auto problem = [&](const std::string &path, const std::string &what) {
        // Counting goes on past the ten problems spelled out, so the total reported is the full
        // one.
        if (count++ < 10)
            problems.append("\n  ").append(path).append(": ").append(what);
    };
    for (const auto &[path, n] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            problem(path, "missing");
            continue;
        }
        const testimg::node &g = it->second;
        if (g.type != n.type)
            problem(path, std::string("type ") + g.type + ", expected " + n.type);
        else if (g.perm != n.perm && (directory_modes || n.type != 'd'))
            problem(path, "mode " + std::to_string(g.perm) + ", expected " + std::to_string(n.perm));
        else if (g.content != n.content)
            problem(path, "content " + shown(g.content) + ", expected " + shown(n.content));
    }
    for (const auto &[path, n] : got) {
        if (want.count(path) == 0)
            problem(path, "not expected");
    }
    // Compared only when all else agrees, since a missing path would change the groups too.
    if (count == 0 && link_groups(want) != link_groups(got))
        problem("hard links", "grouped otherwise");
    if (count == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << count << " differences:" << problems;
}

testing::AssertionResult tree_is(const tree_map &got, const std::vector<testimg::entry> &want, mode_t mask)
{
    tree_map expected;
    for (const testimg::entry &e : want) {
        testimg::node n;
        switch (e.type) {
        case testimg::TYPE_DIRECTORY:
            n.type = 'd';
            n.perm = 0777 & ~mask;
            break;
        case testimg::TYPE_FILE:
            n.type = 'f';
            // Mode 0666 under mask 022 is expected as 0644.
            n.perm = e.mode & 07777 & ~mask;
            n.content = e.content;
            break;
        case testimg::TYPE_SYMLINK:
            n.type = 'l';
            n.perm = 0777;
            n.content = e.target;
            break;
        default: // a hard link is its target once more
            // The target must come earlier in the list, or at() throws. The node is copied as it
            // stands at that point.
            n = expected.at("./" + e.target);
            break;
        }
        expected["./" + e.path] = n;
    }
    // The description holds no inodes: hard links are the targets' nodes
    // again, each holding the same inode as its target on disk.
    tree_map got_without_inodes = got;
    // Pairs with a missing path are passed over here; same_tree reports them.
    for (const testimg::entry &e : want) {
        if (e.type == testimg::TYPE_HARDLINK && got.count("./" + e.path) != 0 &&
            got.count("./" + e.target) != 0 && got.at("./" + e.path).ino != got.at("./" + e.target).ino)
            return testing::AssertionFailure() << "./" << e.path << " is not a hard link of ./" << e.target;
    }
    // With every inode 0, link_groups puts all non-directories in one group on both sides, so
    // links are judged by the loop above alone.
    for (auto &[path, n] : got_without_inodes) {
        n.ino = 0;
        n.nlink = 0;
    }
    for (auto &[path, n] : expected) {
        n.ino = 0;
        n.nlink = 0;
    }
    return same_tree(expected, got_without_inodes);
}

testing::AssertionResult same_figures(const tree_map &want, const tree_map &got)
{
    for (const auto &[path, n] : want) {
        auto it = got.find(path);
        if (it == got.end())
            return testing::AssertionFailure() << path << ": missing";
        const testimg::node &g = it->second;
        // A directory's link count may depend on the file system, so it is not compared. Paths
        // found only in got are left to same_tree.
        if (g.uid != n.uid || g.gid != n.gid || g.file_type != n.file_type || g.rdev != n.rdev ||
            (n.type != 'd' && g.nlink != n.nlink))
            return testing::AssertionFailure() << path << ": owner, type, device or links differ";
    }
    return testing::AssertionSuccess();
}

std::vector<std::string> lines(const std::string &text)
{
    std::vector<std::string> all;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        // A final newline adds no empty line: "a\n\nb\n" gives "a", "" and "b", and empty text
        // gives nothing.
        all.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos)
            break;
        at = end + 1;
    }
    return all;
}

std::vector<std::string> messages(const std::string &err)
{
    static const std::string prefix = "nandpeel: ";
    std::vector<std::string> all = lines(err);
    for (std::string &line : all) {
        if (line.starts_with(prefix))
            line.erase(0, prefix.size());
    }
    return all;
}

tree_map without_empty_lost_found(tree_map got)
{
    auto it = got.find("./lost+found");
    if (it != got.end() && it->second.type == 'd') {
        auto next = std::next(it);
        if (next == got.end() || !next->first.starts_with("./lost+found/"))
            got.erase(it);
    }
    return got;
}

} // namespace e2e
