/*
 * Turns argv into an options record or a one-line problem. parse_options resets the record, then
 * takes options one by one from getopt_long, storing values and stopping at the first bad one.
 * After the loop it checks which options go together, so those checks do not depend on the order
 * of the command line, and last it takes the operands. The *_problem helpers hold the longer
 * checks and return an empty string when nothing is wrong. LONG_OPTIONS, SHORT_OPTIONS and the
 * switch must agree on the option values. getopt_long keeps its state in globals, so two threads
 * must not parse at once.
 */
#include "run/options.h"

#include <cstring>
#include <getopt.h>
#include <utility>

#include "out/quote.h"
#include "run/option_values.h"

// Values of the long options that have no short form.
enum : int {
    // getopt_long returns a short option as its character, so these start at 256, above any
    // character value, and one switch in parse_options can take both kinds.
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
    OPT_ALL_VERSIONS,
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
    {"all-versions",   no_argument,       nullptr, OPT_ALL_VERSIONS},
    {"help",           no_argument,       nullptr, 'h'},
    {"version",        no_argument,       nullptr, 'V'},
    {nullptr,          0,                 nullptr, 0},
};
// clang-format on
// The leading ':' makes getopt_long tell a missing argument (':') from an
// unknown option ('?'); opterr = 0 keeps its own messages, which name argv[0]
// rather than the program, off stderr.
static const char SHORT_OPTIONS[] = ":g:d:C:j:vqk0lmphV";

// Finds the first table entry with this value, so 'p' gives preserve-permissions though
// same-permissions shares it. Returns null for a value with no long form, such as 'C'.
static const option *option_by_value(int value)
{
    for (const option *o = LONG_OPTIONS; o->name != nullptr; o++) {
        if (o->val == value)
            return o;
    }
    return nullptr;
}

// Names the mode for messages. Extraction has no option of its own and gives an empty string, so
// callers deal with it before they put the name in a sentence. With no default label, a compiler
// that warns of unhandled enumerators points out a new mode.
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
    // The table's character values all stand in SHORT_OPTIONS too, so an unknown short option
    // matches no entry: a match means a long option given an argument it does not take, as in
    // --list=x. A character added to the table alone would break this.
    if (const option *o = option_by_value(optopt); o != nullptr && optopt != 0)
        return "option '--" + std::string(o->name) + "' doesn't allow an argument";
    if (optopt != 0)
        return "invalid option -- " + quoted(std::string(1, static_cast<char>(optopt)));
    // A long option, which getopt_long has stepped past.
    if (!given.starts_with("--"))
        return "unrecognized option " + quoted(given);
    // Without "=", find gives npos and substr cuts the huge count down to the rest of the text.
    // For "--tag=0" the "=" is at 5, so the name is the 3 characters "tag", which begin both tags
    // and tags-ecc: ambiguous.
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
    // -j and --jobs set the same optopt, so the text as typed decides which form the message
    // names.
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
    // parse_options returns for help and version before these checks, so the modes that get this
    // far are cat, info and tar.
    return std::string("--hash cannot be used with ") + mode_option(opts.mode);
}

// --all-versions tells what --recover writes, or what -l lists, of every
// version: with the other modes it has no place.
static std::string all_versions_problem(const options &opts)
{
    if (!opts.all_versions || opts.history || opts.mode == run_mode::list)
        return "";
    if (opts.mode == run_mode::extract)
        return opts.recover_dir != nullptr ? "" : "--all-versions needs --recover=DIR or --list";
    return std::string("--all-versions cannot be used with ") + mode_option(opts.mode);
}

// --history is a mode of its own, or the body file's lines one an event:
// what goes with extraction alone goes not with it.
static std::string history_problem(const options &opts, bool dest_given)
{
    if (!opts.history)
        return "";
    if (opts.mode != run_mode::extract && opts.mode != run_mode::bodyfile)
        return std::string("--history cannot be used with ") + mode_option(opts.mode);
    // Refused here because the later --json check in parse_options lets --history through whatever
    // the mode.
    if (opts.json && opts.mode == run_mode::bodyfile)
        return "--json cannot be used with --bodyfile";
    // Plain --history leaves the mode at extract, so the later checks that refuse options outside
    // extraction would let these pass. The first row that holds is the one reported, in the order
    // of this table and not of the command line.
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
        {opts.all_versions, "--all-versions"},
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
        // Cases for plain options end in continue; those that choose a mode set this variable and
        // break, to reach the conflict check under the switch. A new mode whose case used continue
        // would not be recorded in opts.mode.
        run_mode mode = run_mode::extract;
        switch (c) {
        case 'g':
            if (const char *problem = parse_geometry(optarg, opts.given_geometry); problem != nullptr)
                return "invalid geometry " + quoted(optarg) + ": " + problem;
            opts.geometry_given = true;
            continue;
        case 'd':
        case 'C':
            // optarg points into argv, and dest, like the other text options, keeps that pointer:
            // argv must outlive opts.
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
            // 0 is refused because jobs == 0 stands for no -j at all, both when the number is
            // chosen and in the mode checks below.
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
            // Takes back an earlier --xattrs: the mode checks below then see nothing given, so
            // --xattrs --no-xattrs passes even with --list.
            opts.xattrs = false;
            continue;
        case OPT_EXCLUDE:
            opts.excludes.push_back(optarg);
            continue;
        case OPT_STRIP: {
            size_t n = 0;
            // The limit keeps the cast to uint32_t from losing anything; 0 is accepted and equals
            // the default.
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
            // SEQ:PAGE is tried first, and a moment only if that fails. as_of_is_time then says
            // which of as_of and as_of_time counts; it is set anew each time, so a repeated
            // --as-of of the other kind replaces the first.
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
            // The request is shared with --tags-ecc, --byte-order and --block-pages. parse_tags
            // leaves their fields as they are, so these options may come in any order.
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
        case OPT_ALL_VERSIONS:
            opts.all_versions = true;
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
            // An offset of 0 is valid but a length of 0 is not, since a dump_length of 0 means to
            // the end.
            if (read_decimal(optarg, SIZE_MAX / 10, n) != number_read::ok || (c == OPT_LENGTH && n == 0))
                return std::string(c == OPT_OFFSET ? "invalid --offset " : "invalid --length ") +
                       quoted(optarg) +
                       (c == OPT_OFFSET ? ": expected a number of bytes"
                                        : ": expected a number of bytes above 0");
            (c == OPT_OFFSET ? opts.dump_offset : opts.dump_length) = n;
            // Stays true once set, so that a --length after --offset does not clear it. It tells
            // --offset=0 from no offset at all.
            opts.dump_offset_given = opts.dump_offset_given || c == OPT_OFFSET;
            opts.dump_named = true;
            continue;
        }
        case 'h':
            // Returns at once, past the mode conflict, the later checks and the operands: after
            // "-l -h" the mode is help and image is still null, so callers must look at the mode
            // first.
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
            // The values in both tables have their cases above, so this is met only if an option
            // is added without one.
            return "unexpected option value " + std::to_string(c);
        }
        // mode_given is needed because extract is the default: without it the first -l would clash
        // with a mode that no option chose. Repeating one mode is fine, so --tar=a --tar=b keeps
        // b.
        if (mode_given && opts.mode != mode)
            return std::string(mode_option(opts.mode)) + " and " + mode_option(mode) +
                   " cannot be used together";
        opts.mode = mode;
        mode_given = true;
    }
    // Must run before the other checks: all_versions_problem and the --json check below pass over
    // --history, taking its conflicts as settled here.
    if (std::string problem = history_problem(opts, dest_given); !problem.empty())
        return problem;
    if (opts.keep_old_files && opts.mode != run_mode::extract)
        return std::string("--keep-old-files cannot be used with ") + mode_option(opts.mode);
    if (opts.jobs != 0 && opts.mode != run_mode::extract)
        return std::string("--jobs cannot be used with ") + mode_option(opts.mode);
    if (dest_given && opts.mode != run_mode::extract)
        return std::string("--dest cannot be used with ") + mode_option(opts.mode);
    // These fields are compared with their defaults, so what counts is where the last option left
    // them. unset is distinct from masked, so --no-same-permissions is refused with --list
    // although masking is the default.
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
    // Extraction, --list and --info may go with --recover; its use with --history was refused
    // above.
    if (opts.recover_dir != nullptr &&
        (opts.mode == run_mode::cat || opts.mode == run_mode::tar || opts.mode == run_mode::bodyfile))
        return std::string("--recover cannot be used with ") + mode_option(opts.mode);
    // Extraction gets its own wording, here and for --json below, because mode_option has no name
    // for it.
    if (opts.map && opts.mode != run_mode::info)
        return opts.mode == run_mode::extract
                   ? "--map needs --info"
                   : std::string("--map cannot be used with ") + mode_option(opts.mode);
    // Without a file the map is text after the figures on standard output, where the JSON goes.
    if (opts.map && opts.map_file == nullptr && opts.json)
        return "--map without a file cannot be used with --json, whose blocks hold the map";
    // history_problem has refused --json with --history and --bodyfile together, so the exception
    // for --history leaves just its JSON lines.
    if (opts.json && opts.mode != run_mode::list && opts.mode != run_mode::info && !opts.history)
        return opts.mode == run_mode::extract
                   ? "--json needs --list or --info"
                   : std::string("--json cannot be used with ") + mode_option(opts.mode);
    if (std::string problem = hash_problem(opts); !problem.empty())
        return problem;
    if (std::string problem = all_versions_problem(opts); !problem.empty())
        return problem;
    const bool lists = opts.mode == run_mode::extract || opts.mode == run_mode::list;
    if (opts.verbose && !lists)
        return std::string("--verbose cannot be used with ") + mode_option(opts.mode);
    if (opts.null_terminated && !lists)
        return std::string("--null cannot be used with ") + mode_option(opts.mode);
    // Extraction prints paths only with -v.
    if (opts.null_terminated && opts.mode == run_mode::extract && !opts.verbose)
        return "--null needs --list or --verbose";
    // By now the mode can only be list: --info was refused with either option just above, and
    // --history earlier still. When both are given, --verbose is the one named.
    if (opts.json && (opts.verbose || opts.null_terminated))
        return std::string(opts.verbose ? "--verbose" : "--null") + " cannot be used with --json";
    // getopt_long has moved the operands behind the options, so they run from optind to argc. This
    // comes after the option checks, so a bad combination is reported before a missing image.
    if (optind >= argc)
        return "missing IMAGE operand";
    // --cat takes IMAGE alone: for "nandpeel --cat a img x", optind is 3 and argc 5, so two
    // operands are left and argv[4], x, is named.
    if (argc - optind > 1 && opts.mode == run_mode::cat)
        return "extra operand " + quoted(argv[optind + 1]);
    opts.image = argv[optind];
    for (int i = optind + 1; i < argc; i++)
        opts.members.push_back(argv[i]);
    return "";
}
