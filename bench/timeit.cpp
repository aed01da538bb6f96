// nandpeel-bench-timeit RUNS DIR PREPARE -- COMMAND...: runs PREPARE (a shell
// command) before each run, then COMMAND in DIR; one run more than RUNS, the
// first unmeasured, so the input is in the page cache. Prints the median,
// lowest and highest wall time in seconds and the highest peak resident set
// in KiB.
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
    if (argc < 6 || strcmp(argv[4], "--") != 0) {
        fprintf(stderr, "usage: nandpeel-bench-timeit RUNS DIR PREPARE -- COMMAND...\n");
        return 2;
    }
    const int runs = atoi(argv[1]);
    const char *dir = argv[2];
    const char *prepare = argv[3];
    std::vector<double> seconds;
    long peak_kib = 0;
    for (int i = 0; i <= runs; i++) {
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
            execvp(argv[5], argv + 5);
            _exit(127);
        }
        int status = 0;
        rusage usage{};
        wait4(pid, &status, 0, &usage);
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            fprintf(stderr, "command failed: %s\n", argv[5]);
            return 1;
        }
        if (i > 0) {
            seconds.push_back(elapsed);
            peak_kib = std::max(peak_kib, usage.ru_maxrss);
        }
    }
    std::sort(seconds.begin(), seconds.end());
    printf("%.4f %.4f %.4f %ld\n", seconds[seconds.size() / 2], seconds.front(), seconds.back(), peak_kib);
    return 0;
}
