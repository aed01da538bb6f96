// nandpeel-bench-timeit RUNS WARMUP DIR PREPARE -- COMMAND...: runs PREPARE (a
// shell command) before each run, then COMMAND in DIR: WARMUP unmeasured runs
// (to bring the input into the page cache), then RUNS measured ones. Prints the
// median, lowest and highest wall time in seconds and the highest peak
// resident set in KiB.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

int main(int argc, char **argv)
{
    if (argc < 7 || strcmp(argv[5], "--") != 0) {
        fprintf(stderr, "usage: nandpeel-bench-timeit RUNS WARMUP DIR PREPARE -- COMMAND...\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const int warmup = atoi(argv[2]);
    const char *dir = argv[3];
    const char *prepare = argv[4];
    char **command = argv + 6;
    std::vector<double> seconds;
    long peak_kib = 0;
    for (int i = 0; i < warmup + runs; i++) {
        if (system(prepare) != 0) {
            fprintf(stderr, "prepare failed: %s\n", prepare);
            return 1;
        }
        auto start = std::chrono::steady_clock::now();
        pid_t pid = fork();
        if (pid == 0) {
            int null_fd = open("/dev/null", O_WRONLY);
            dup2(null_fd, 1);
            if (chdir(dir) != 0)
                _exit(126);
            execvp(command[0], command);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "command failed: %s\n", command[0]);
            return 1;
        }
        if (i >= warmup) {
            seconds.push_back(elapsed);
            peak_kib = std::max(peak_kib, usage.ru_maxrss);
        }
    }
    std::sort(seconds.begin(), seconds.end());
    printf("%.4f %.4f %.4f %ld\n", seconds[seconds.size() / 2], seconds.front(), seconds.back(), peak_kib);
    return 0;
}
