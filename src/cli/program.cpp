#include "cli/program.h"

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "cli/dump_run.h"
#include "cli/history.h"
#include "cli/inputs.h"
#include "core/objects.h"
#include "core/process.h"
#include "formats/detect.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

int run_mode_asked(run_state &run)
{
    if ((run.opts.history || run.opts.as_of_given) && run.dump == nullptr) {
        say(run, std::string(run.opts.history ? "--history" : "--as-of") + " reads a device dump's past: " +
                     escaped(run.opts.image) + " is an image maker's image, which holds no past");
        return EXIT_USAGE;
    }
    if (run.opts.history)
        return write_history(run);
    switch (run.opts.mode) {
    case run_mode::list:
        return list_image(run);
    case run_mode::info:
        return describe_image(run);
    case run_mode::cat:
        return cat_file(run);
    case run_mode::tar:
        return write_archive(run);
    case run_mode::bodyfile:
        return write_bodyfile(run);
    default:
        return extract_image(run);
    }
}

// Tells each member the image did not hold, as tar tells one not found
// in an archive; false when there was one.
bool members_found(run_state &run)
{
    const std::vector<const char *> missing = missing_members(run.selected);
    for (const char *member : missing)
        say(run, escaped(member) + ": not found in the image");
    return missing.empty();
}

int run_on_image(run_state &run)
{
    const bool from_stdin = strcmp(run.opts.image, "-") == 0;
    // As tar refuses: a terminal holds no image, and reading one would wait
    // for typing that cannot make one.
    if (from_stdin && isatty(STDIN_FILENO) == 1) {
        say(run, "refusing to read the image from a terminal");
        return EXIT_USAGE;
    }
    run.image_fd =
        from_stdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : open(run.opts.image, O_RDONLY | O_CLOEXEC);
    if (run.image_fd < 0) {
        say(run, escaped(run.opts.image) + ": cannot open: " + strerror(errno));
        return EXIT_USAGE;
    }
    struct stat st {
    };
    if (fstat(run.image_fd, &st) == 0 && S_ISREG(st.st_mode)) {
        run.status.image_size = static_cast<uint64_t>(st.st_size);
        run.image_start = lseek(run.image_fd, 0, SEEK_CUR);
    }
    if (!open_blocks(run.core.reader, run.image_fd)) {
        close(run.image_fd);
        say(run, "no memory for the image's blocks");
        return EXIT_USAGE;
    }
    int status = EXIT_USAGE;
    if (choose_input(run, st)) {
        // What fits the image is known before its records are taken, for a
        // given geometry that turns out to find nothing.
        const bool given_image = run.opts.geometry_given && run.input == &IMAGE_MAKER_INPUT;
        detection found{};
        if (given_image) {
            const unsigned char *prefix = nullptr;
            const size_t n = peek_blocks(run.core.reader, DETECTION_PREFIX_SIZE, &prefix);
            found = detect_geometry(std::span<const unsigned char>(prefix, n));
        }
        status = run_mode_asked(run);
        if (run.selected.applied && !members_found(run) && status == 0)
            status = EXIT_PASSED_OVER;
        // Headers of objects the run did not take were valid all the same.
        if (given_image && run.counts.usable_headers + run.selected.untold_usable == 0 &&
            status != EXIT_USAGE && run.core.reader.bytes_read > 0) {
            std::string text = "no valid object header at " + geometry_name(run.geo);
            if (const geometry *one = detected_geometry(found); one != nullptr)
                text += "; " + geometry_name(*one) + " fits";
            say(run, text);
            status = EXIT_FATAL;
        }
    }
    close_dump_run(run);
    close_blocks(run.core.reader);
    return status;
}

// Allocation failure anywhere in the program: told, and the run ends with
// what it made so far left in place.
[[noreturn]] void out_of_memory()
{
    static const char text[] = "\r\x1b[Knandpeel: out of memory\n";
    const bool terminal = isatty(STDERR_FILENO) == 1;
    const size_t skip = terminal ? 0 : 4;
    // With no memory left, a message that cannot be written is all there is.
    if (write(STDERR_FILENO, text + skip, sizeof text - 1 - skip) < 0)
        _exit(EXIT_FATAL);
    _exit(EXIT_FATAL);
}

bool writes_standard_output(const options &opts)
{
    if (opts.mode == run_mode::tar)
        return opts.tar_file == nullptr || strcmp(opts.tar_file, "-") == 0;
    return opts.mode != run_mode::extract || opts.verbose;
}

int run_with_handler(int argc, char **argv, unsigned closed)
{
    run_state run;
    int early = read_command_line(argc, argv, run.opts, STDOUT_FILENO, STDERR_FILENO);
    if (early != GO_ON)
        return early;
    run.selected = make_selection(run.opts);
    // Output to a standard output that was closed goes to /dev/null, so
    // nothing lands in a file, and is told at the end as a failed write.
    if ((closed & 1U << STDOUT_FILENO) != 0 && writes_standard_output(run.opts))
        run.out_error = EBADF;
    const bool progress = run.opts.progress && !run.opts.quiet && run.opts.mode == run_mode::extract;
    status_start(run.status, STDERR_FILENO, progress, getenv("TERM"), 0);
    ending_signals saved;
    if (run.status.drawing)
        catch_ending_signals(saved);
    int status = run_on_image(run);
    release_ending_signals(saved);
    return status;
}

} // namespace

int run_nandpeel(int argc, char **argv)
{
    const unsigned closed = guard_process();
    std::new_handler previous_handler = std::set_new_handler(out_of_memory);
    // Names are printed in the character set of the user's locale, as tar
    // prints them; messages stay in English, so LC_MESSAGES is not taken.
    // The caller's setting comes back at the end.
    const char *caller = setlocale(LC_CTYPE, nullptr);
    const std::string caller_locale = caller != nullptr ? caller : "C";
    (void)setlocale(LC_CTYPE, "");
    int status = run_with_handler(argc, argv, closed);
    (void)setlocale(LC_CTYPE, caller_locale.c_str());
    std::set_new_handler(previous_handler);
    return status;
}
