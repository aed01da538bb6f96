/*
 * Runs a program in a child process, or an entry function inside this one, collecting its status
 * and output, and makes, removes and reads back the directory trees such runs work on. A run goes
 * from fork through the child's setup to execv, while the parent drains the pipes before it reaps
 * the child. The tree walks list names over directory descriptors and open entries with
 * O_NOFOLLOW, so a symbolic link inside a tree never leads them out of it. Pipes, capture files or
 * sandbox directories that cannot be made abort the process; the child reports checked setup
 * failures as exit codes 123 to 126, and a failed execv as 127.
 */
#include "sandbox.h"

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testimg
{

// The image path is only named here; no file is made at it. The caller owns the directories, which
// stay until something such as remove_tree deletes them.
sandbox make_sandbox()
{
    const char *tmp = getenv("TMPDIR");
    // An empty TMPDIR counts as unset, since it would otherwise put the directory at the file
    // system's root. mkdtemp then replaces the six X's in place, so templ holds the real name
    // afterwards.
    std::string templ = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/nandpeel-test-XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        abort();
    sandbox s{templ, templ + "/work", templ + "/outside", templ + "/image.img"};
    if (mkdir(s.work.c_str(), 0755) != 0 || mkdir(s.outside.c_str(), 0755) != 0)
        abort();
    return s;
}

// Leaves dirfd open, but the duplicate shares its read position: a second call on the same
// descriptor would start where the first ended. The callers here each pass a freshly opened one. A
// directory that cannot be read gives an empty list.
std::vector<std::string> list_names(int dirfd)
{
    std::vector<std::string> names;
    // closedir closes the descriptor given to fdopendir, so it gets a duplicate.
    int fd = dup(dirfd);
    DIR *d = fd < 0 ? nullptr : fdopendir(fd);
    if (d == nullptr) {
        if (fd >= 0)
            close(fd);
        return names;
    }
    while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    closedir(d);
    return names;
}

// Reads fd to its end and closes it.
static std::string read_all(int fd)
{
    std::string out;
    char buf[65536];
    ssize_t n;
    // A read error ends the loop just as the end of the file does, and what came before it is
    // returned.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<size_t>(n));
    close(fd);
    return out;
}

// Empties the directory depth first. All names are gathered before the first removal, so deleting
// entries cannot disturb a listing in progress.
static void remove_entries(int dirfd)
{
    for (const std::string &name : list_names(dirfd)) {
        if (unlinkat(dirfd, name.c_str(), 0) == 0)
            continue;
        // unlinkat without AT_REMOVEDIR refuses a directory, so what is left at this point is
        // tried as one. Whatever does not open is skipped and stays, which also makes the final
        // rmdir of its parent fail.
        int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (sub < 0)
            continue;
        (void)fchmod(sub, 0700);
        remove_entries(sub);
        close(sub);
        (void)unlinkat(dirfd, name.c_str(), AT_REMOVEDIR);
    }
}

void remove_tree(const std::string &path)
{
    // A path that is not a directory, or is a symbolic link to one, fails to open here and is
    // unlinked itself; the link's target is untouched.
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        (void)unlink(path.c_str());
        return;
    }
    (void)fchmod(fd, 0700);
    remove_entries(fd);
    close(fd);
    (void)rmdir(path.c_str());
}

std::string read_file(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    return fd < 0 ? std::string() : read_all(fd);
}

// A seccomp filter that makes openat2 fail with error, as a container's
// filter does on systems that predate it.
static bool refuse_openat2(int error)
{
    // The jump falls through to the errno return when the call number is openat2's and skips one
    // instruction, to the allow, for any other. The error travels in the low 16 bits of the return
    // value.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
    // Without no_new_privs the kernel lets only a privileged process install a filter, and the
    // child may already have become nobody. The filter stays in force across execv.
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
}

// Polls both pipes together, because a program blocked on a full stderr pipe would never finish if
// stdout were read to its end first. Closes both descriptors as they end.
static void read_pipes(int out_fd, int err_fd, run_result &r)
{
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    // With merged output err_fd is -1. poll ignores negative descriptors, so that slot stays idle,
    // and setting fd to -1 below retires a finished pipe the same way.
    int open_count = err_fd >= 0 ? 2 : 1;
    while (open_count > 0) {
        if (poll(fds, 2, -1) < 0 && errno != EINTR)
            return;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            char buf[4096];
            // A hangup also sets revents; reads go on returning buffered text until they give 0,
            // so nothing written before the exit is lost.
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                sinks[i]->append(buf, static_cast<size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                open_count--;
            }
        }
    }
}

// The order of the child's steps matters: descriptors and limits are set first, the filter goes in
// just before the exec, and the status tells a setup failure only by its code, which the program
// could also return itself.
run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, const run_options &opt)
{
    run_result r;
    // Pipes, not files: a file-size limit for the program must not cut its
    // messages.
    int out_pipe[2], err_pipe[2] = {-1, -1};
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || (!opt.merge && pipe2(err_pipe, O_CLOEXEC) != 0))
        abort();
    pid_t pid = fork();
    if (pid == 0) {
        if (chdir(cwd.c_str()) != 0)
            _exit(126);
        umask(opt.umask);
        if (opt.stdin_fd >= 0)
            dup2(opt.stdin_fd, 0);
        // dup2 clears close-on-exec on the copy, so descriptors 1 and 2 survive execv while the
        // pipe ends they came from do not.
        dup2(out_pipe[1], 1);
        dup2(opt.merge ? out_pipe[1] : err_pipe[1], 2);
        if (opt.fsize != RLIM_INFINITY) {
            // An ignored signal stays ignored across execv, so a write past the limit fails with
            // EFBIG. With the default action the signal kills the program instead.
            signal(SIGXFSZ, opt.default_sigxfsz ? SIG_DFL : SIG_IGN);
            rlimit lim{opt.fsize, opt.fsize};
            setrlimit(RLIMIT_FSIZE, &lim);
        }
        if (opt.nofile != RLIM_INFINITY) {
            rlimit lim{opt.nofile, opt.nofile};
            setrlimit(RLIMIT_NOFILE, &lim);
        }
        // Root passes every permission check; nobody does not.
        if (opt.unprivileged && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(125);
        if (!opt.preload.empty())
            setenv("LD_PRELOAD", opt.preload.c_str(), 1);
        // These come after the preload, so an LD_PRELOAD given in env replaces it.
        for (const auto &[name, value] : opt.env)
            setenv(name.c_str(), value.c_str(), 1);
        if (opt.address_space != RLIM_INFINITY) {
            rlimit lim{opt.address_space, opt.address_space};
            setrlimit(RLIMIT_AS, &lim);
        }
        if (opt.stdout_reader_gone) {
            // Closing the only read end makes the program's first write to stdout raise SIGPIPE.
            // The default action is restored because an ignored SIGPIPE would be inherited through
            // execv.
            int gone[2];
            if (pipe(gone) != 0 || dup2(gone[1], 1) < 0)
                _exit(124);
            close(gone[0]);
            signal(SIGPIPE, SIG_DFL);
        }
        if (opt.close_stdin)
            close(0);
        if (opt.close_stdout)
            close(1);
        if (opt.close_stderr)
            close(2);
        if (opt.refuse_openat2 != 0 && !refuse_openat2(opt.refuse_openat2))
            _exit(123);
        std::vector<char *> argv;
        argv.push_back(const_cast<char *>(program.c_str()));
        for (const std::string &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        // Only the standard descriptors go over to the program.
        for (int fd = 3; fd < 1024; fd++)
            close(fd);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    // While the parent held a write end, the pipe would never report its end and read_pipes would
    // wait forever.
    close(out_pipe[1]);
    if (err_pipe[1] >= 0)
        close(err_pipe[1]);
    read_pipes(out_pipe[0], err_pipe[0], r);
    int wstatus = 0;
    rusage usage{};
    // Reaped only after the pipes are drained, since a program with more output than a pipe holds
    // cannot exit before someone reads it. wait4 also gives this one child's peak memory, in KiB
    // on Linux.
    wait4(pid, &wstatus, 0, &usage);
    // A death by signal maps as in a shell: SIGKILL, 9, gives 137.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.peak_kib = usage.ru_maxrss;
    return r;
}

// Returns an empty string when there is no obstacle, or when this process is not root and so never
// becomes nobody; otherwise the reason as text. The test runs in a child because a process that
// gives up root this way cannot take it back.
std::string why_nobody_cannot_run(const std::string &program, const std::string &cwd)
{
    if (geteuid() != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        // As run_program becomes nobody; access() asks with the real ids.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(2);
        _exit(chdir(cwd.c_str()) == 0 && access(program.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int wstatus = 0;
    if (pid < 0 || waitpid(pid, &wstatus, 0) != pid)
        return "cannot tell whether nobody may run " + program;
    if (WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0)
        return {};
    return "runs the program as nobody, who cannot reach " + program + " and " + cwd +
           ": a directory on the way is closed to others (TMPDIR)";
}

// A file's first and last half bytes, for one too large to hold whole.
static std::string read_ends(int fd, uint64_t size, uint64_t half)
{
    std::string head(half, '\0'), tail(half, '\0');
    const ssize_t h = pread(fd, head.data(), half, 0);
    const ssize_t t = pread(fd, tail.data(), half, static_cast<off_t>(size - half));
    close(fd);
    if (h < 0 || t < 0)
        return {};
    return head.substr(0, static_cast<size_t>(h)) + tail.substr(0, static_cast<size_t>(t));
}

static void read_dir(int dirfd, const std::string &prefix, std::map<std::string, node> &tree,
                     uint64_t whole_up_to)
{
    for (const std::string &name : list_names(dirfd)) {
        struct stat st {
        };
        if (fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        node n;
        // Keeps the set-id and sticky bits with the permissions: a mode of 0104755 gives perm
        // 04755 and file_type 0100000.
        n.perm = st.st_mode & 07777;
        n.ino = st.st_ino;
        n.nlink = st.st_nlink;
        n.file_type = st.st_mode & S_IFMT;
        n.uid = st.st_uid;
        n.gid = st.st_gid;
        n.atime = st.st_atim.tv_sec;
        n.mtime = st.st_mtim.tv_sec;
        n.rdev = st.st_rdev;
        n.blocks = st.st_blocks;
        std::string path = prefix + "/" + name;
        if (S_ISDIR(st.st_mode)) {
            n.type = 'd';
            // Stored before the descent, so a directory that cannot be opened still appears,
            // without its contents.
            tree[path] = n;
            int sub = openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub >= 0) {
                read_dir(sub, path, tree, whole_up_to);
                close(sub);
            }
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            n.type = 'l';
            char buf[4096];
            ssize_t len = readlinkat(dirfd, name.c_str(), buf, sizeof buf);
            if (len > 0)
                n.content.assign(buf, static_cast<size_t>(len));
        } else if (S_ISREG(st.st_mode)) {
            n.type = 'f';
            int f = openat(dirfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
            n.size = static_cast<uint64_t>(st.st_size);
            // Both readers close f themselves. A file that cannot be opened keeps its size but has
            // empty content.
            if (f >= 0)
                n.content = n.size > whole_up_to ? read_ends(f, n.size, whole_up_to / 2) : read_all(f);
        } else {
            n.type = 'o';
        }
        tree[path] = n;
    }
}

// Keys start with "./", as in "./etc/hosts", and the root itself has no entry. Files larger than
// whole_up_to bytes hold only their two ends as content. A root that cannot be opened gives an
// empty map.
std::map<std::string, node> read_tree(const std::string &dir, uint64_t whole_up_to)
{
    std::map<std::string, node> tree;
    int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
        read_dir(fd, ".", tree, whole_up_to);
        close(fd);
    }
    return tree;
}

static std::string read_back(int fd)
{
    std::string text;
    char buffer[65536];
    // The descriptor shares its position with the stdout or stderr copy that was written through,
    // so it stands at the end of the text.
    lseek(fd, 0, SEEK_SET);
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    return text;
}

// Calls entry in this process with stdout and stderr pointed at files in dir, then restores both.
// Files take any amount of output, whereas a pipe would fill with nobody reading it while entry
// runs. The peak memory is not measured.
run_result run_entry(int (*entry)(int, char **), std::vector<std::string> args, const std::string &dir)
{
    std::vector<char *> argv;
    for (std::string &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out_path = dir + "/entry-out", err_path = dir + "/entry-err";
    int out = open(out_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int err = open(err_path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // The saved copies are numbered 3 or higher, so they cannot land on a standard descriptor that
    // happens to be closed.
    int saved_out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3),
        saved_err = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
    if (out < 0 || err < 0 || saved_out < 0 || saved_err < 0)
        abort();
    // Text already buffered belongs to the caller's own output and must leave before the
    // descriptors change, or it would end up in the capture files.
    fflush(stdout);
    fflush(stderr);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    run_result r;
    r.status = entry(static_cast<int>(args.size()), argv.data());
    dup2(saved_out, STDOUT_FILENO);
    dup2(saved_err, STDERR_FILENO);
    close(saved_out);
    close(saved_err);
    r.out = read_back(out);
    r.err = read_back(err);
    close(out);
    close(err);
    unlink(out_path.c_str());
    unlink(err_path.c_str());
    return r;
}

std::vector<std::string> names_in(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return {};
    std::vector<std::string> names = list_names(fd);
    close(fd);
    return names;
}

// The count includes the two descriptors the listing itself holds open, so with only 0, 1 and 2
// open it gives 5. Differences between two calls are unaffected.
int open_descriptors()
{
    return static_cast<int>(names_in("/proc/self/fd").size());
}

} // namespace testimg
