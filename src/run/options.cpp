#include "run/options.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <getopt.h>
#include <iterator>
#include <numeric>
#include <utility>

#include "out/message.h"
#include "out/quote.h"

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
    "A device dump's layout is found from the dump; --tags, --tags-ecc,\n"
    "--byte-order and --block-pages name it, --offset and --length one partition,\n"
    "--recover=DIR writes its deleted files, --history and --as-of=WHEN its past.\n"
    "\n"
    "Exit status: 0 all done, 1 something passed over or damaged, 2 usage or fatal\n"
    "error. Every option, message and figure: man nandpeel\n";

// As GNU programs print their version, with the licence the sources carry.
static constexpr std::string_view VERSION_TEXT = "nandpeel (nandpeel) " NANDPEEL_VERSION "\n"
                                                 "Copyright (C) 2026-2027 nandpeel developers.\n"
                                                 "License: MIT <https://opensource.org/licenses/MIT>.\n"
                                                 "There is NO WARRANTY, to the extent permitted by law.\n";

std::string_view usage_text()
{
    return USAGE;
}

std::string_view version_text()
{
    return VERSION_TEXT;
}

// Reads decimal digits alone into value; false for anything else. A value
// above max stops growing, so that no number of digits can overflow it.
enum class number_read { ok, not_digits, too_large };
static number_read read_decimal(std::string_view digits, size_t max, size_t &value)
{
    if (digits.empty())
        return number_read::not_digits;
    size_t n = 0;
    for (char c : digits) {
        if (c < '0' || c > '9')
            return number_read::not_digits;
        if (n <= max)
            n = n * 10 + static_cast<size_t>(c - '0');
    }
    if (n > max)
        return number_read::too_large;
    value = n;
    return number_read::ok;
}

struct named_geometry {
    std::string_view name;
    geometry value;
};
static const named_geometry NAMED_GEOMETRIES[] = {
    {"2k", {2048, 64}}, {"4k", {4096, 128}}, {"8k", {8192, 448}}};

const char *parse_geometry(std::string_view text, geometry &out)
{
    const named_geometry *end = std::end(NAMED_GEOMETRIES);
    const named_geometry *named = std::find_if(std::begin(NAMED_GEOMETRIES), end,
                                               [text](const named_geometry &n) { return n.name == text; });
    if (named != end) {
        out = named->value;
        return nullptr;
    }
    static const char form[] = "expected 2k, 4k, 8k or CHUNK+SPARE";
    size_t plus = text.find('+');
    if (plus == std::string_view::npos)
        return form;
    geometry read{};
    number_read chunk = read_decimal(text.substr(0, plus), MAX_CHUNK, read.chunk);
    number_read spare = read_decimal(text.substr(plus + 1), MAX_SPARE, read.spare);
    if (chunk == number_read::not_digits || spare == number_read::not_digits)
        return form;
    if (chunk == number_read::too_large || read.chunk < MIN_CHUNK)
        return "the chunk must be 512 to 65536 bytes";
    if (spare == number_read::too_large || read.spare < MIN_SPARE)
        return "the spare area must be 16 to 4096 bytes";
    out = read;
    return nullptr;
}

const char *parse_tags(std::string_view text, layout_request &out)
{
    layout_request read = out;
    read.tags_offset = -1;
    read.inband = false;
    read.ranges.clear();
    if (text == "0" || text == "2") {
        read.tags_offset = text[0] - '0';
    } else if (text == "inband") {
        read.inband = true;
    } else {
        static const char form[] = "expected 0, 2, inband or ranges of spare bytes such as 2-17,30-41";
        for (size_t at = 0; at <= text.size();) {
            size_t comma = text.find(',', at);
            if (comma == std::string_view::npos)
                comma = text.size();
            const std::string_view range = text.substr(at, comma - at);
            const size_t dash = range.find('-');
            size_t first = 0, last = 0;
            if (dash == std::string_view::npos ||
                read_decimal(range.substr(0, dash), MAX_SPARE, first) != number_read::ok ||
                read_decimal(range.substr(dash + 1), MAX_SPARE, last) != number_read::ok)
                return form;
            if (last < first || last >= MAX_SPARE ||
                (!read.ranges.empty() && first <= read.ranges.back().last))
                return "the ranges must rise, each first to last within the spare";
            if (read.ranges.size() == MAX_SPARE_RANGES)
                return "at most 8 ranges";
            read.ranges.push_back({static_cast<uint16_t>(first), static_cast<uint16_t>(last)});
            at = comma + 1;
        }
        const size_t bytes = std::accumulate(
            read.ranges.begin(), read.ranges.end(), size_t{0},
            [](size_t n, const spare_range &r) { return n + static_cast<size_t>(r.last - r.first) + 1; });
        if (bytes < 16)
            return "the ranges must hold the 16 bytes of the tags";
    }
    out = read;
    return nullptr;
}

// Values of the long options that have no short form.
enum : int {
    OPT_NO_PROGRESS = 256,
    OPT_CAT,
    OPT_INFO,
    OPT_TAR,
    OPT_SAME_OWNER,
    OPT_NO_SAME_OWNER,
    OPT_NO_SAME_PERMISSIONS,
    OPT_XATTRS,
    OPT_NO_XATTRS,
    OPT_EXCLUDE,
    OPT_STRIP,
    OPT_JSON,
    OPT_TAGS,
    OPT_TAGS_ECC,
    OPT_BYTE_ORDER,
    OPT_BLOCK_PAGES,
    OPT_OFFSET,
    OPT_LENGTH,
    OPT_RECOVER,
    OPT_BODYFILE,
    OPT_HASH,
    OPT_MAP,
    OPT_HISTORY,
    OPT_AS_OF,
};

// More threads than this only wait on one another in the kernel.
constexpr size_t MAX_JOBS = 256;

// clang-format off
static const option LONG_OPTIONS[] = {
    {"geometry",       required_argument, nullptr, 'g'},
    {"dest",           required_argument, nullptr, 'd'},
    {"verbose",        no_argument,       nullptr, 'v'},
    {"quiet",          no_argument,       nullptr, 'q'},
    {"null",           no_argument,       nullptr, '0'},
    {"jobs",           required_argument, nullptr, 'j'},
    {"keep-old-files", no_argument,       nullptr, 'k'},
    {"no-progress",    no_argument,       nullptr, OPT_NO_PROGRESS},
    {"list",           no_argument,       nullptr, 'l'},
    {"cat",            required_argument, nullptr, OPT_CAT},
    {"info",           no_argument,       nullptr, OPT_INFO},
    {"tar",            optional_argument, nullptr, OPT_TAR},
    {"touch",          no_argument,       nullptr, 'm'},
    {"same-owner",     no_argument,       nullptr, OPT_SAME_OWNER},
    {"no-same-owner",  no_argument,       nullptr, OPT_NO_SAME_OWNER},
    {"preserve-permissions", no_argument, nullptr, 'p'},
    {"same-permissions", no_argument,     nullptr, 'p'},
    {"no-same-permissions", no_argument,  nullptr, OPT_NO_SAME_PERMISSIONS},
    {"xattrs",         no_argument,       nullptr, OPT_XATTRS},
    {"no-xattrs",      no_argument,       nullptr, OPT_NO_XATTRS},
    {"exclude",        required_argument, nullptr, OPT_EXCLUDE},
    {"strip-components", required_argument, nullptr, OPT_STRIP},
    {"json",           no_argument,       nullptr, OPT_JSON},
    {"tags",           required_argument, nullptr, OPT_TAGS},
    {"tags-ecc",       required_argument, nullptr, OPT_TAGS_ECC},
    {"byte-order",     required_argument, nullptr, OPT_BYTE_ORDER},
    {"block-pages",    required_argument, nullptr, OPT_BLOCK_PAGES},
    {"offset",         required_argument, nullptr, OPT_OFFSET},
    {"length",         required_argument, nullptr, OPT_LENGTH},
    {"recover",        required_argument, nullptr, OPT_RECOVER},
    {"bodyfile",       no_argument,       nullptr, OPT_BODYFILE},
    {"hash",           required_argument, nullptr, OPT_HASH},
    {"map",            optional_argument, nullptr, OPT_MAP},
    {"history",        no_argument,       nullptr, OPT_HISTORY},
    {"as-of",          required_argument, nullptr, OPT_AS_OF},
    {"help",           no_argument,       nullptr, 'h'},
    {"version",        no_argument,       nullptr, 'V'},
    {nullptr,          0,                 nullptr, 0},
};
// clang-format on
// The leading ':' makes getopt_long tell a missing argument (':') from an
// unknown option ('?'); opterr = 0 keeps its own messages, which name argv[0]
// rather than the program, off stderr.
static const char SHORT_OPTIONS[] = ":g:d:C:j:vqk0lmphV";

static const option *option_by_value(int value)
{
    for (const option *o = LONG_OPTIONS; o->name != nullptr; o++) {
        if (o->val == value)
            return o;
    }
    return nullptr;
}

static const char *mode_option(run_mode mode)
{
    switch (mode) {
    case run_mode::list:
        return "--list";
    case run_mode::cat:
        return "--cat";
    case run_mode::info:
        return "--info";
    case run_mode::tar:
        return "--tar";
    case run_mode::bodyfile:
        return "--bodyfile";
    case run_mode::extract:
    case run_mode::help:
    case run_mode::version:
        break;
    }
    return "";
}

static std::string quoted(std::string_view text)
{
    std::string out(1, '\'');
    append_escaped(out, text);
    out.push_back('\'');
    return out;
}

// What getopt_long returned '?' for: an unknown short option, an unknown or
// ambiguous long option, or a long option given an argument it does not take.
// given is the argument getopt_long last stepped past.
static std::string unknown_option(std::string_view given)
{
    if (const option *o = option_by_value(optopt); o != nullptr && optopt != 0)
        return "option '--" + std::string(o->name) + "' doesn't allow an argument";
    if (optopt != 0)
        return "invalid option -- " + quoted(std::string(1, static_cast<char>(optopt)));
    // A long option, which getopt_long has stepped past.
    if (!given.starts_with("--"))
        return "unrecognized option " + quoted(given);
    std::string_view name = given.substr(2, given.find('=') - 2);
    int matches = 0;
    for (const option *o = LONG_OPTIONS; o->name != nullptr; o++) {
        if (std::string_view(o->name).starts_with(name))
            matches++;
    }
    if (matches > 1)
        return "option " + quoted(given) + " is ambiguous";
    return "unrecognized option " + quoted(given);
}

// What getopt_long returned ':' for: an option whose argument is missing,
// given as the last argument, which getopt_long has stepped past.
static std::string missing_argument(std::string_view given)
{
    const option *o = option_by_value(optopt);
    if (o != nullptr && given.starts_with("--"))
        return "option '--" + std::string(o->name) + "' requires an argument";
    return "option requires an argument -- " + quoted(std::string(1, static_cast<char>(optopt)));
}

// --hash goes with the outputs that have a place for a digest: -l --json's
// objects, and the body file's MD5 field, which no other digest may fill.
static std::string hash_problem(const options &opts)
{
    if (opts.hash == digest_kind::none)
        return "";
    if (opts.mode == run_mode::bodyfile)
        return opts.hash == digest_kind::md5 ? "" : "--bodyfile's digest is its MD5 field: give --hash=md5";
    if (opts.mode == run_mode::list)
        return opts.json ? "" : "--hash with --list needs --json";
    if (opts.mode == run_mode::extract)
        return "--hash needs --list --json or --bodyfile";
    return std::string("--hash cannot be used with ") + mode_option(opts.mode);
}

// --history is a mode of its own, or the body file's lines one an event:
// what goes with extraction alone goes not with it.
static std::string history_problem(const options &opts, bool dest_given)
{
    if (!opts.history)
        return "";
    if (opts.mode != run_mode::extract && opts.mode != run_mode::bodyfile)
        return std::string("--history cannot be used with ") + mode_option(opts.mode);
    if (opts.json && opts.mode == run_mode::bodyfile)
        return "--json cannot be used with --bodyfile";
    const std::pair<bool, const char *> extraction_only[] = {
        {dest_given, "--dest"},
        {opts.verbose, "--verbose"},
        {opts.null_terminated, "--null"},
        {opts.keep_old_files, "--keep-old-files"},
        {opts.jobs != 0, "--jobs"},
        {opts.touch, "--touch"},
        {opts.owners != owner_policy::by_privilege, "--same-owner"},
        {opts.permissions != mode_policy::unset, "--preserve-permissions"},
        {opts.xattrs, "--xattrs"},
        {opts.recover_dir != nullptr, "--recover"},
        {opts.map, "--map"},
    };
    for (const auto &[given, name] : extraction_only) {
        if (given)
            return std::string(name) + " cannot be used with --history";
    }
    return "";
}

std::string parse_options(int argc, char *argv[], options &opts)
{
    opts = options{};
    bool mode_given = false;
    bool dest_given = false;
    // optind 0 makes glibc start afresh, GNU extensions included.
    optind = 0;
    opterr = 0;
    for (;;) {
        int c = getopt_long(argc, argv, SHORT_OPTIONS, LONG_OPTIONS, nullptr);
        if (c == -1)
            break;
        run_mode mode = run_mode::extract;
        switch (c) {
        case 'g':
            if (const char *problem = parse_geometry(optarg, opts.given_geometry); problem != nullptr)
                return "invalid geometry " + quoted(optarg) + ": " + problem;
            opts.geometry_given = true;
            continue;
        case 'd':
        case 'C':
            opts.dest = optarg;
            dest_given = true;
            continue;
        case 'v':
            opts.verbose = true;
            continue;
        case 'q':
            opts.quiet = true;
            continue;
        case '0':
            opts.null_terminated = true;
            continue;
        case 'j': {
            size_t n = 0;
            if (read_decimal(optarg, MAX_JOBS, n) != number_read::ok || n == 0)
                return "invalid number of jobs " + quoted(optarg);
            opts.jobs = static_cast<unsigned>(n);
            continue;
        }
        case 'k':
            opts.keep_old_files = true;
            continue;
        case OPT_NO_PROGRESS:
            opts.progress = false;
            continue;
        case 'm':
            opts.touch = true;
            continue;
        case OPT_SAME_OWNER:
            opts.owners = owner_policy::same;
            continue;
        case OPT_NO_SAME_OWNER:
            opts.owners = owner_policy::none;
            continue;
        case 'p':
            opts.permissions = mode_policy::unmasked;
            continue;
        case OPT_NO_SAME_PERMISSIONS:
            opts.permissions = mode_policy::masked;
            continue;
        case OPT_XATTRS:
            opts.xattrs = true;
            continue;
        case OPT_NO_XATTRS:
            opts.xattrs = false;
            continue;
        case OPT_EXCLUDE:
            opts.excludes.push_back(optarg);
            continue;
        case OPT_STRIP: {
            size_t n = 0;
            if (read_decimal(optarg, UINT32_MAX, n) != number_read::ok)
                return "invalid number of components " + quoted(optarg);
            opts.strip_components = static_cast<uint32_t>(n);
            continue;
        }
        case OPT_JSON:
            opts.json = true;
            continue;
        case OPT_HISTORY:
            opts.history = true;
            continue;
        case OPT_AS_OF:
            opts.as_of_given = true;
            opts.as_of_is_time = !parse_position(optarg, opts.as_of);
            if (opts.as_of_is_time && !parse_moment(optarg, opts.as_of_time))
                return "invalid --as-of " + quoted(optarg) +
                       ": expected SEQ:PAGE (0x1004:7), Unix seconds or YYYY-MM-DD[ HH:MM[:SS]]";
            continue;
        case OPT_HASH:
            if (!parse_digest_kind(optarg, opts.hash))
                return "invalid --hash " + quoted(optarg) + ": expected sha256 or md5";
            continue;
        case OPT_TAGS:
            if (const char *problem = parse_tags(optarg, opts.dump); problem != nullptr)
                return "invalid --tags " + quoted(optarg) + ": " + problem;
            opts.dump_named = true;
            continue;
        case OPT_TAGS_ECC:
            if (strcmp(optarg, "yes") != 0 && strcmp(optarg, "no") != 0)
                return "invalid --tags-ecc " + quoted(optarg) + ": expected yes or no";
            opts.dump.ecc = strcmp(optarg, "yes") == 0 ? 1 : 0;
            opts.dump_named = true;
            continue;
        case OPT_BYTE_ORDER:
            if (strcmp(optarg, "le") != 0 && strcmp(optarg, "be") != 0)
                return "invalid --byte-order " + quoted(optarg) + ": expected le or be";
            opts.dump.order = strcmp(optarg, "be") == 0 ? 1 : 0;
            opts.dump_named = true;
            continue;
        case OPT_BLOCK_PAGES: {
            size_t n = 0;
            if (read_decimal(optarg, 256, n) != number_read::ok ||
                (n != 32 && n != 64 && n != 128 && n != 256))
                return "invalid --block-pages " + quoted(optarg) + ": expected 32, 64, 128 or 256";
            opts.dump.block_pages = static_cast<uint32_t>(n);
            opts.dump_named = true;
            continue;
        }
        case OPT_RECOVER:
            opts.recover_dir = optarg;
            continue;
        case OPT_MAP:
            // The figures take standard output: the SVG needs a file of its own.
            if (optarg != nullptr && (*optarg == '\0' || strcmp(optarg, "-") == 0))
                return "invalid --map " + quoted(optarg) + ": the SVG map needs a file";
            opts.map = true;
            opts.map_file = optarg;
            continue;
        case OPT_OFFSET:
        case OPT_LENGTH: {
            size_t n = 0;
            if (read_decimal(optarg, SIZE_MAX / 10, n) != number_read::ok || (c == OPT_LENGTH && n == 0))
                return std::string(c == OPT_OFFSET ? "invalid --offset " : "invalid --length ") +
                       quoted(optarg) +
                       (c == OPT_OFFSET ? ": expected a number of bytes"
                                        : ": expected a number of bytes above 0");
            (c == OPT_OFFSET ? opts.dump_offset : opts.dump_length) = n;
            opts.dump_offset_given = opts.dump_offset_given || c == OPT_OFFSET;
            opts.dump_named = true;
            continue;
        }
        case 'h':
            opts.mode = run_mode::help;
            return "";
        case 'V':
            opts.mode = run_mode::version;
            return "";
        case ':':
            return missing_argument(argv[optind - 1]);
        case '?':
            return unknown_option(argv[optind - 1]);
        case 'l':
            mode = run_mode::list;
            break;
        case OPT_CAT:
            mode = run_mode::cat;
            opts.cat_path = optarg;
            break;
        case OPT_INFO:
            mode = run_mode::info;
            break;
        case OPT_TAR:
            mode = run_mode::tar;
            opts.tar_file = optarg;
            break;
        case OPT_BODYFILE:
            mode = run_mode::bodyfile;
            break;
        default:
            return "unexpected option value " + std::to_string(c);
        }
        if (mode_given && opts.mode != mode)
            return std::string(mode_option(opts.mode)) + " and " + mode_option(mode) +
                   " cannot be used together";
        opts.mode = mode;
        mode_given = true;
    }
    if (std::string problem = history_problem(opts, dest_given); !problem.empty())
        return problem;
    if (opts.keep_old_files && opts.mode != run_mode::extract)
        return std::string("--keep-old-files cannot be used with ") + mode_option(opts.mode);
    if (opts.jobs != 0 && opts.mode != run_mode::extract)
        return std::string("--jobs cannot be used with ") + mode_option(opts.mode);
    if (dest_given && opts.mode != run_mode::extract)
        return std::string("--dest cannot be used with ") + mode_option(opts.mode);
    if (opts.mode != run_mode::extract) {
        if (opts.touch)
            return std::string("--touch cannot be used with ") + mode_option(opts.mode);
        if (opts.owners != owner_policy::by_privilege)
            return std::string(opts.owners == owner_policy::same ? "--same-owner" : "--no-same-owner") +
                   " cannot be used with " + mode_option(opts.mode);
        if (opts.xattrs)
            return std::string("--xattrs cannot be used with ") + mode_option(opts.mode);
        if (opts.permissions != mode_policy::unset)
            return std::string(opts.permissions == mode_policy::unmasked ? "--preserve-permissions"
                                                                         : "--no-same-permissions") +
                   " cannot be used with " + mode_option(opts.mode);
    }
    if (opts.recover_dir != nullptr &&
        (opts.mode == run_mode::cat || opts.mode == run_mode::tar || opts.mode == run_mode::bodyfile))
        return std::string("--recover cannot be used with ") + mode_option(opts.mode);
    if (opts.map && opts.mode != run_mode::info)
        return opts.mode == run_mode::extract
                   ? "--map needs --info"
                   : std::string("--map cannot be used with ") + mode_option(opts.mode);
    if (opts.map && opts.map_file == nullptr && opts.json)
        return "--map without a file cannot be used with --json, whose blocks hold the map";
    if (opts.json && opts.mode != run_mode::list && opts.mode != run_mode::info && !opts.history)
        return opts.mode == run_mode::extract
                   ? "--json needs --list or --info"
                   : std::string("--json cannot be used with ") + mode_option(opts.mode);
    if (std::string problem = hash_problem(opts); !problem.empty())
        return problem;
    const bool lists = opts.mode == run_mode::extract || opts.mode == run_mode::list;
    if (opts.verbose && !lists)
        return std::string("--verbose cannot be used with ") + mode_option(opts.mode);
    if (opts.null_terminated && !lists)
        return std::string("--null cannot be used with ") + mode_option(opts.mode);
    // Extraction prints paths only with -v.
    if (opts.null_terminated && opts.mode == run_mode::extract && !opts.verbose)
        return "--null needs --list or --verbose";
    if (opts.json && (opts.verbose || opts.null_terminated))
        return std::string(opts.verbose ? "--verbose" : "--null") + " cannot be used with --json";
    if (optind >= argc)
        return "missing IMAGE operand";
    if (argc - optind > 1 && opts.mode == run_mode::cat)
        return "extra operand " + quoted(argv[optind + 1]);
    opts.image = argv[optind];
    for (int i = optind + 1; i < argc; i++)
        opts.members.push_back(argv[i]);
    return "";
}

int read_command_line(int argc, char *argv[], options &opts, int out_fd, int err_fd)
{
    std::string problem = parse_options(argc, argv, opts);
    if (!problem.empty()) {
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
        return GO_ON;
    }
    if (!write_parts(out_fd, &text, 1)) {
        int error = errno;
        (void)write_message(err_fd, std::string("cannot write to standard output: ") + strerror(error));
        return EXIT_USAGE;
    }
    return 0;
}
