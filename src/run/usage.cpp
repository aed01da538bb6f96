// What the command line prints where there is nothing to run: the usage,
// the version, and a usage error.
#include "run/options.h"

#include <cerrno>
#include <cstring>

#include "out/message.h"

// The build sets NANDPEEL_VERSION from the project's version (a test holds it
// to that); the fallback serves tools that read the sources without the
// build's definitions, such as cppcheck.
#ifndef NANDPEEL_VERSION
#define NANDPEEL_VERSION "unknown"
#endif

// The synopsis and the options most runs use; the manual has the rest.
static constexpr std::string_view USAGE =
    "Usage: nandpeel [OPTIONS] IMAGE [MEMBER...]\n"
    "       nandpeel -l|--list [OPTIONS] IMAGE [MEMBER...]\n"
    "       nandpeel --tar[=FILE] [OPTIONS] IMAGE [MEMBER...]\n"
    "       nandpeel --cat PATH [OPTIONS] IMAGE\n"
    "       nandpeel --info [OPTIONS] IMAGE [MEMBER...]\n"
    "       nandpeel --bodyfile [OPTIONS] IMAGE [MEMBER...]\n"
    "       nandpeel -h|--help\n"
    "       nandpeel -V|--version\n"
    "Extract, list or describe a YAFFS2 image or a raw NAND dump. IMAGE '-' is\n"
    "standard input; MEMBERs name paths of the image: only they and what lies\n"
    "beneath them are taken.\n"
    "\n"
    "  -l, --list               list the paths; with -v a long listing\n"
    "      --tar[=FILE]         write the tree as a pax archive, to standard output\n"
    "      --cat=PATH           write the regular file at PATH to standard output\n"
    "      --info               describe the image: geometry, records, objects\n"
    "      --json               with -l or --info, JSON for other programs\n"
    "      --map[=FILE.svg]     with --info, a dump's block map (FILE: as SVG)\n"
    "      --bodyfile           print a timeline's body file, as mactime reads it\n"
    "      --hash=ALGORITHM     sha256 or md5: each file's digest in -l --json\n"
    "  -d, --dest=DIR, -C DIR   extract beneath DIR, made with its missing parents\n"
    "  -g, --geometry=GEOMETRY  2k, 4k, 8k or CHUNK+SPARE; found when not given\n"
    "  -j, --jobs=N             make files on N threads (default: the processors)\n"
    "  -k, --keep-old-files     leave what already stands in the destination alone\n"
    "  -m, --touch              leave the times at extraction time\n"
    "  -p, --preserve-permissions  modes as the image gives them, no creation mask\n"
    "      --same-owner, --no-same-owner\n"
    "                           the image's owners (default as root), or the user's\n"
    "      --xattrs             restore extended attributes\n"
    "      --exclude=PATTERN    pass over what matches, and what lies beneath it\n"
    "      --strip-components=N drop the first N names of every path\n"
    "  -v, --verbose            print each path as it is extracted\n"
    "  -0, --null               end each printed path with a NUL byte, unescaped\n"
    "  -q, --quiet              no summary when all went well, no progress line\n"
    "A device dump's layout is found from it; --tags, --tags-ecc, --byte-order and\n"
    "--block-pages name it, --offset and --length a partition; --recover=DIR writes\n"
    "its deleted files or all versions (--all-versions), --history, --as-of its past.\n"
    "\n"
    "Exit status: 0 all done, 1 something passed over or damaged, 2 usage or fatal\n"
    "error. Every option, message and figure: man nandpeel\n";

// As GNU programs print their version, with the licence the sources carry.
static constexpr std::string_view VERSION_TEXT = "nandpeel (nandpeel) " NANDPEEL_VERSION "\n"
                                                 "Copyright (C) 2026-2027 nandpeel developers.\n"
                                                 "License: MIT <https://opensource.org/licenses/MIT>.\n"
                                                 "There is NO WARRANTY, to the extent permitted by law.\n";

// The view points at a string literal, so it stays valid for the whole run and the caller has
// nothing to free.
std::string_view usage_text()
{
    return USAGE;
}

// The text is joined at compile time from adjacent literals, so NANDPEEL_VERSION has to be defined
// as a quoted string: a bare 1.2 would not compile.
std::string_view version_text()
{
    return VERSION_TEXT;
}

// Fills opts and settles whatever needs no image. GO_ON means that nothing was printed and the
// caller should run with opts; any other value is the exit status to end with, 0 once the help or
// version text is written. GO_ON therefore has to differ from 0 and from EXIT_USAGE, or a run
// would be taken for a finished one.
int read_command_line(int argc, char *argv[], options &opts, int out_fd, int err_fd)
{
    std::string problem = parse_options(argc, argv, opts);
    // An empty string is how parse_options says that all went well, so opts.mode is looked at only
    // past this check.
    if (!problem.empty()) {
        // The parts are views, joined only as they are written, and problem outlives the call. A
        // problem of "--hash with --list needs --json" gives "nandpeel: --hash with --list needs
        // --json" and the hint on a line of its own. The count passed below has to match this
        // array.
        const std::string_view parts[] = {"nandpeel: ", problem,
                                          "\nTry 'nandpeel --help' for more information.\n"};
        // A usage error that cannot be written has nowhere else to go.
        (void)write_parts(err_fd, parts, 3);
        return EXIT_USAGE;
    }
    std::string_view text;
    if (opts.mode == run_mode::help) {
        text = USAGE;
    } else if (opts.mode == run_mode::version) {
        text = VERSION_TEXT;
    } else {
        // Every other mode has work to do, so standard output is left untouched for what the run
        // itself writes there.
        return GO_ON;
    }
    // One view is passed as an array of one part. Failing here matters: help sent to a full disk
    // must not end with status 0.
    if (!write_parts(out_fd, &text, 1)) {
        // errno is saved first because building the message allocates memory, which may change it
        // before strerror reads it.
        int error = errno;
        (void)write_message(err_fd, std::string("cannot write to standard output: ") + strerror(error));
        // The usage text gives usage and fatal errors the same status, so an unwritable output
        // shares this one.
        return EXIT_USAGE;
    }
    return 0;
}
