// Runs a built program in a fresh directory and reads back what it made,
// never following a symbolic link.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace testimg
{

// root/work is where the program runs, root/outside a sibling that must stay
// as it was, root/image.img the usual place for the image.
struct sandbox {
    std::string root, work, outside, image;
};

sandbox make_sandbox();
// Removes a tree without following links, making its directories writable
// through descriptors first.
void remove_tree(const std::string &path);

struct run_options {
    mode_t umask = 022;
    rlim_t fsize = RLIM_INFINITY;         // RLIMIT_FSIZE, with SIGXFSZ ignored
    rlim_t nofile = RLIM_INFINITY;        // RLIMIT_NOFILE
    bool merge = false;                   // stderr into the same capture as stdout
    std::string preload;                  // LD_PRELOAD for the program
    bool unprivileged = false;            // when run as root, run the program as nobody
    rlim_t address_space = RLIM_INFINITY; // RLIMIT_AS
    bool default_sigxfsz = false;         // with fsize: leave SIGXFSZ at its default action
    bool close_stdin = false, close_stdout = false, close_stderr = false; // started with these closed
    bool stdout_reader_gone = false; // stdout a pipe whose reader has gone
    int refuse_openat2 = 0;          // when set, openat2 fails with this errno (a seccomp filter)
    std::vector<std::pair<std::string, std::string>> env; // set for the program
    int stdin_fd = -1; // when set, the program's standard input (a pipe the test feeds)
};

struct run_result {
    std::string out, err;
    int status = -1;   // exit status, or 128 + signal
    long peak_kib = 0; // the program's largest resident set (run_program alone)
};

run_result run_program(const std::string &program, const std::vector<std::string> &args,
                       const std::string &cwd, const run_options &opt = {});

// Why a run of program in cwd with unprivileged set cannot start: a
// directory on either path that nobody may search, as a build tree of its
// owner's alone or such a TMPDIR is. "" where it can start, and for a user
// other than root, whose runs stay the user's own.
std::string why_nobody_cannot_run(const std::string &program, const std::string &cwd);

// Runs a program's entry function in this process on args (args[0] the
// program's name), its standard output and error caught in files of dir
// (which it removes again).
run_result run_entry(int (*entry)(int, char **), std::vector<std::string> args, const std::string &dir);

struct node {
    char type = '?';     // 'd' directory, 'f' regular file, 'l' symbolic link, 'o' other
    mode_t perm = 0;     // the low twelve bits
    std::string content; // a file's content or a link's target
    ino_t ino = 0;
    nlink_t nlink = 0;
    mode_t file_type = 0; // S_IFMT bits: tells FIFOs and devices among 'o'
    uid_t uid = 0;
    gid_t gid = 0;
    time_t atime = 0;
    time_t mtime = 0;
    dev_t rdev = 0;
    blkcnt_t blocks = 0; // 512-byte blocks allocated: fewer where a file has holes
    uint64_t size = 0;   // a regular file's
};

// Every name beneath dir, as "./a/b", the way the program names them. A
// file of more than whole_up_to bytes keeps only its first and last
// whole_up_to / 2 bytes as content.
std::map<std::string, node> read_tree(const std::string &dir, uint64_t whole_up_to = UINT64_MAX);

std::string read_file(const std::string &path);

// The names in a directory, "." and ".." left out.
std::vector<std::string> list_names(int dirfd);
// The names in the directory at path, opened without following a final
// symbolic link; none where it cannot be opened so.
std::vector<std::string> names_in(const std::string &path);
// The descriptors this process holds open.
int open_descriptors();

} // namespace testimg
