#include "cli/program.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <span>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/detect.h"
#include "cli/quote.h"
#include "cli/run.h"
#include "objects.h"
#include "process.h"

namespace
{

// The geometry given with -g, or the one that detection finds; false (and
// told) when there is none.
bool choose_geometry(run_state &run, const struct stat &st)
{
    if (run.opts.geometry_given) {
        run.geo = run.opts.given_geometry;
        run.how = "given with -g";
        return true;
    }
    // What detection peeks stays in the block reader, whose first records
    // it is, so that a pipe is read once.
    image_source source;
    source.peek = [](size_t want) {
        const unsigned char *bytes = nullptr;
        size_t n = peek_blocks(want, &bytes);
        return peeked{std::span<const unsigned char>(bytes, n), peeked_to_end()};
    };
    source.keep_limit = PEEK_LIMIT;
    source.fd = S_ISREG(st.st_mode) ? run.image_fd : -1;
    detection found = find_geometry(source);
    const geometry *one = detected_geometry(found);
    if (one == nullptr) {
        // What could not be read was not looked at: that is the problem.
        if (block_end == image_end::read_error)
            say(run, escaped(run.opts.image) + ": cannot read: " + strerror(block_error));
        else
            say(run, detection_problem(found));
        return false;
    }
    run.geo = *one;
    run.how = "found from the image's records";
    return true;
}

int run_mode_asked(run_state &run)
{
    switch (run.opts.mode) {
    case run_mode::list:
        return list_image(run);
    case run_mode::info:
        return describe_image(run);
    case run_mode::cat:
        return cat_file(run);
    default:
        return extract_image(run);
    }
}

int run_on_image(run_state &run)
{
    const bool from_stdin = strcmp(run.opts.image, "-") == 0;
    run.image_fd =
        from_stdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : open(run.opts.image, O_RDONLY | O_CLOEXEC);
    if (run.image_fd < 0) {
        say(run, escaped(run.opts.image) + ": cannot open: " + strerror(errno));
        return EXIT_USAGE;
    }
    struct stat st {
    };
    if (fstat(run.image_fd, &st) == 0 && S_ISREG(st.st_mode))
        run.status.image_size = static_cast<uint64_t>(st.st_size);
    if (!open_blocks(run.image_fd)) {
        close(run.image_fd);
        say(run, "no memory for the image's blocks");
        return EXIT_USAGE;
    }
    int status = choose_geometry(run, st) ? run_mode_asked(run) : EXIT_USAGE;
    close_blocks();
    return status;
}

} // namespace

int run_nandpeel(int argc, char **argv)
{
    guard_process();
    run_state run;
    int early = read_command_line(argc, argv, run.opts, STDOUT_FILENO, STDERR_FILENO);
    if (early != GO_ON)
        return early;
    status_start(run.status, STDERR_FILENO, run.opts.progress && run.opts.mode == run_mode::extract,
                 getenv("TERM"), 0);
    reset_objects();
    int status = run_on_image(run);
    reset_objects();
    return status;
}
