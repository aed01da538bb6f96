// The command line: every form and option, each kind of usage error with its
// message, geometry values, and what reaches stdout and stderr with which
// status.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <regex>
#include <string>
#include <vector>

#include "capture.h"
#include "run/options.h"

// Owns the argument strings that parse_options leaves pointers into.
struct command_line {
    // argv points into these strings, so args must not grow, shrink or be reassigned once the
    // constructor has run. A copied command_line would carry an argv that still points at the
    // strings of the one it was copied from.
    std::vector<std::string> args;
    // Holds one entry more than args, the closing null, which argc() leaves out.
    std::vector<char *> argv;
    options opts;

    explicit command_line(std::vector<std::string> operands) : args(std::move(operands))
    {
        // The program name goes in before any pointer is taken: inserting moves the other strings
        // and may reallocate the vector, which would leave earlier data() pointers dangling.
        args.insert(args.begin(), "nandpeel");
        for (std::string &a : args)
            argv.push_back(a.data());
        // argv[argc] is null, as it is for the argv that main receives.
        argv.push_back(nullptr);
    }
    // Counts the program name but not the closing null: command_line({"img"}) gives 2, while argv
    // holds three entries.
    int argc() const { return static_cast<int>(args.size()); }
    // Returns the problem as text, and an empty string when the command line is accepted. The
    // results land in opts, whose char pointers are good only while this object lives.
    std::string parse() { return parse_options(argc(), argv.data(), opts); }
};

// Lets EXPECT_EQ compare two geometries by both of their numbers.
static bool operator==(const geometry &a, const geometry &b)
{
    return a.chunk == b.chunk && a.spare == b.spare;
}
// GoogleTest uses this to print a geometry in a failure message, in the CHUNK+SPARE form of the
// command line, such as 2048+64.
static std::ostream &operator<<(std::ostream &os, const geometry &g)
{
    return os << g.chunk << "+" << g.spare;
}

// Building a std::string from a null pointer is undefined, and EXPECT_EQ on two char pointers
// would compare addresses. This turns both sides into strings, so contents are compared and null
// equals only null or the literal text "(null)".
static std::string text_or_null(const char *s)
{
    return s == nullptr ? "(null)" : s;
}

// One row of the table below: the arguments without the program name, then what opts must hold
// afterwards. Rows are filled by position and stop at the last field that differs from its
// default, so a new field belongs at the end, with a default.
struct accepted_case {
    std::vector<std::string> args;
    run_mode mode;
    const char *image;
    geometry given = {}; // {0, 0}: none given
    // Null when no destination is expected; the spellings -d, --dest and -C all fill the same
    // option.
    const char *dest = nullptr;
    bool verbose = false;
    // True by default, because the command line can only turn progress off.
    bool progress = true;
    const char *cat_path = nullptr;
    bool quiet = false;
    bool null_terminated = false;
    bool keep_old_files = false;
};

TEST(Options, AcceptedCommandLines)
{
    // The sizes that the names 2k, 4k and 8k stand for. none has a chunk of 0, which the check
    // below reads as no geometry given; rows use it to reach the fields after given.
    const geometry none{}, g2k{2048, 64}, g4k{4096, 128}, g8k{8192, 448};
    const accepted_case cases[] = {
        {{"img"}, run_mode::extract, "img"},
        {{"-"}, run_mode::extract, "-"},
        {{"-g", "2k", "img"}, run_mode::extract, "img", g2k},
        {{"--geometry=4k", "img"}, run_mode::extract, "img", g4k},
        {{"-g8k", "img"}, run_mode::extract, "img", g8k},
        {{"--geo", "2032+16", "img"}, run_mode::extract, "img", {2032, 16}},
        {{"-g", "2k", "-g", "8k", "img"}, run_mode::extract, "img", g8k},
        {{"-d", "out", "-v", "--no-progress", "img"}, run_mode::extract, "img", none, "out", true, false},
        {{"img", "--dest=out", "-v"}, run_mode::extract, "img", none, "out", true},
        {{"-d", "a", "--dest", "b", "img"}, run_mode::extract, "img", none, "b"},
        // tar's name for it, the last of the two kept.
        {{"-C", "out", "img"}, run_mode::extract, "img", none, "out"},
        {{"-Cout", "-d", "a", "img", "-C", "b"}, run_mode::extract, "img", none, "b"},
        {{"-l", "img"}, run_mode::list, "img"},
        {{"-lv", "-", "-g", "4096+224"}, run_mode::list, "-", {4096, 224}, nullptr, true},
        {{"--list", "--list", "--verbose", "img"}, run_mode::list, "img", none, nullptr, true},
        {{"--no-progress", "-l", "img"}, run_mode::list, "img", none, nullptr, false, false},
        {{"--cat", "etc/hosts", "img"}, run_mode::cat, "img", none, nullptr, false, true, "etc/hosts"},
        {{"--cat=./a", "-g", "2k", "img", "--cat", "./b"},
         run_mode::cat,
         "img",
         g2k,
         nullptr,
         false,
         true,
         "./b"},
        {{"--info", "img"}, run_mode::info, "img"},
        {{"--inf", "--no-progress", "-g", "512+16", "img"},
         run_mode::info,
         "img",
         {512, 16},
         nullptr,
         false,
         false},
        // -q and --no-progress only turn something off: every mode takes them.
        {{"-q", "img"}, run_mode::extract, "img", none, nullptr, false, true, nullptr, true},
        {{"--quiet", "-v", "--no-progress", "img"},
         run_mode::extract,
         "img",
         none,
         nullptr,
         true,
         false,
         nullptr,
         true},
        {{"-q", "--info", "img"}, run_mode::info, "img", none, nullptr, false, true, nullptr, true},
        {{"--cat", "x", "--qui", "img"}, run_mode::cat, "img", none, nullptr, false, true, "x", true},
        // -0 wherever paths are printed.
        {{"-lv0", "img"}, run_mode::list, "img", none, nullptr, true, true, nullptr, false, true},
        {{"--null", "-l", "-q", "img"},
         run_mode::list,
         "img",
         none,
         nullptr,
         false,
         true,
         nullptr,
         true,
         true},
        {{"-0v", "img"}, run_mode::extract, "img", none, nullptr, true, true, nullptr, false, true},
        // -k with extraction alone.
        {{"-k", "img"}, run_mode::extract, "img", none, nullptr, false, true, nullptr, false, false, true},
        {{"--keep-old-files", "-d", "out", "-qv0", "img"},
         run_mode::extract,
         "img",
         none,
         "out",
         true,
         true,
         nullptr,
         true,
         true,
         true},
        {{"--keep", "img"},
         run_mode::extract,
         "img",
         none,
         nullptr,
         false,
         true,
         nullptr,
         false,
         false,
         true},
        // After "--" every argument is an operand.
        {{"--", "-l"}, run_mode::extract, "-l"},
        {{"-v", "--", "--info"}, run_mode::extract, "--info", none, nullptr, true},
    };
    for (const accepted_case &c : cases) {
        // A new object for each row, so that no row sees options left in opts by the one before.
        command_line cmd(c.args);
        // Brackets mark where each argument starts and ends: {"-g", "2k", "img"} is traced as "
        // [-g] [2k] [img]", which differs from the trace of "-g2k".
        std::string joined;
        for (const std::string &a : c.args)
            joined += " [" + a + "]";
        SCOPED_TRACE(joined);
        // ASSERT leaves the whole test at the first refused row, since the fields of a refused
        // command line mean nothing here; the rows after it are then not tried.
        ASSERT_EQ(cmd.parse(), "");
        const options &o = cmd.opts;
        EXPECT_EQ(o.mode, c.mode);
        EXPECT_EQ(text_or_null(o.image), c.image);
        // No accepted geometry has a chunk of 0, the least being 512, so 0 can safely mark a row
        // that expects none.
        EXPECT_EQ(o.geometry_given, c.given.chunk != 0);
        // Without the flag the value of given_geometry is not specified by this test, so it is
        // compared only when the flag is set.
        if (o.geometry_given) {
            EXPECT_EQ(o.given_geometry, c.given);
        }
        // Both sides may be null here, so both go through text_or_null.
        EXPECT_EQ(text_or_null(o.dest), text_or_null(c.dest));
        EXPECT_EQ(o.verbose, c.verbose);
        EXPECT_EQ(o.progress, c.progress);
        EXPECT_EQ(text_or_null(o.cat_path), text_or_null(c.cat_path));
        EXPECT_EQ(o.quiet, c.quiet);
        EXPECT_EQ(o.null_terminated, c.null_terminated);
        EXPECT_EQ(o.keep_old_files, c.keep_old_files);
    }
}

// What the header's fields and the choice of members ask for, as each
// option sets it; the last of --same-owner and --no-same-owner wins.
TEST(Options, MetadataSelectionAndOutputForms)
{
    // The defaults, with nothing but an image. plain is kept to the end of the test, where its
    // permissions are checked too.
    command_line plain({"img"});
    ASSERT_EQ(plain.parse(), "");
    EXPECT_FALSE(plain.opts.touch);
    EXPECT_EQ(plain.opts.owners, owner_policy::by_privilege);
    EXPECT_FALSE(plain.opts.xattrs);
    EXPECT_TRUE(plain.opts.members.empty());
    // 0 means that no number of jobs was given. It can't come from the user, as -j0 is refused as
    // a usage error.
    EXPECT_EQ(plain.opts.jobs, 0U);
    // 1 and 256 are the two ends of the accepted range, tried in the short and the long form; a
    // leading zero is allowed, so -j07 gives 7.
    for (const auto &[given, jobs] :
         {std::pair{"-j1", 1U}, std::pair{"--jobs=256", 256U}, std::pair{"-j07", 7U}}) {
        command_line with_jobs({given, "img"});
        ASSERT_EQ(with_jobs.parse(), "") << given;
        EXPECT_EQ(with_jobs.opts.jobs, jobs) << given;
    }

    // Options may stand between and after the operands. The first operand, img, is the image, and
    // the later ones, ./etc and usr/bin/, are the members in the order given. --exclude adds to a
    // list each time and takes its pattern either after "=" or as the next argument, so lib/ is a
    // pattern here and not a member.
    command_line extract({"-m", "--same-owner", "--no-same-owner", "--xattrs", "--exclude=*.so", "img",
                          "./etc", "--exclude", "lib/", "usr/bin/", "--strip-components=2"});
    ASSERT_EQ(extract.parse(), "");
    const options &e = extract.opts;
    EXPECT_TRUE(e.touch);
    // --no-same-owner came last, so the result is none, which is not the by_privilege of a command
    // line that names neither option.
    EXPECT_EQ(e.owners, owner_policy::none);
    EXPECT_TRUE(e.xattrs);
    EXPECT_EQ(e.strip_components, 2U);
    // The size is asserted first, because indexing a shorter vector below would be undefined.
    ASSERT_EQ(e.excludes.size(), 2U);
    EXPECT_STREQ(e.excludes[0], "*.so");
    EXPECT_STREQ(e.excludes[1], "lib/");
    EXPECT_STREQ(e.image, "img");
    ASSERT_EQ(e.members.size(), 2U);
    // Members are kept as typed: parsing removes neither the leading "./" here nor the trailing
    // slash of the next one.
    EXPECT_STREQ(e.members[0], "./etc");
    EXPECT_STREQ(e.members[1], "usr/bin/");

    // The file of --tar is optional and is taken only after "=". So img is the image here and
    // tar_file stays null.
    command_line tar_out({"--tar", "img"});
    ASSERT_EQ(tar_out.parse(), "");
    EXPECT_EQ(tar_out.opts.mode, run_mode::tar);
    EXPECT_EQ(tar_out.opts.tar_file, nullptr);
    // With "=" the file is part of the option, which leaves img as the image and a as a member.
    command_line tar_file({"--tar=x.tar", "img", "a"});
    ASSERT_EQ(tar_file.parse(), "");
    EXPECT_STREQ(tar_file.opts.tar_file, "x.tar");
    // The later option wins here as well, so the flag is off again.
    command_line xattrs({"--xattrs", "--no-xattrs", "img"});
    ASSERT_EQ(xattrs.parse(), "");
    EXPECT_FALSE(xattrs.opts.xattrs);
    // The creation mask is taken from modes unless -p asks otherwise; the
    // last of -p and --no-same-permissions wins.
    EXPECT_EQ(plain.opts.permissions, mode_policy::unset);
    // Three spellings give unmasked. The last two rows hold the same pair of options in opposite
    // orders, so a fixed precedence between them would fail one of the rows. With neither option
    // the policy is unset, which is distinct from masked.
    for (const auto &[args, policy] :
         {std::pair{std::vector<std::string>{"-p", "img"}, mode_policy::unmasked},
          std::pair{std::vector<std::string>{"--preserve-permissions", "img"}, mode_policy::unmasked},
          std::pair{std::vector<std::string>{"--same-permissions", "img"}, mode_policy::unmasked},
          std::pair{std::vector<std::string>{"-p", "--no-same-permissions", "img"}, mode_policy::masked},
          std::pair{std::vector<std::string>{"--no-same-permissions", "-p", "img"}, mode_policy::unmasked}}) {
        command_line permissions(args);
        ASSERT_EQ(permissions.parse(), "") << args[0];
        EXPECT_EQ(permissions.opts.permissions, policy) << args[0];
    }
    // --json is accepted beside --info; with img alone it is a usage error.
    command_line json({"--info", "--json", "img"});
    ASSERT_EQ(json.parse(), "");
    EXPECT_TRUE(json.opts.json);
}

TEST(Options, HelpAndVersionActWhereTheyStand)
{
    struct help_case {
        std::vector<std::string> args;
        run_mode mode;
    };
    // The rows cover short, long and abbreviated names and a cluster. "--vers" is long enough to
    // be told from --verbose, and in "-lV" the version replaces the list mode already chosen by
    // the l before it.
    const help_case cases[] = {
        {{"-h"}, run_mode::help},
        {{"--help"}, run_mode::help},
        {{"img", "-l", "--help"}, run_mode::help},
        // What follows is not looked at, not even an unknown option.
        {{"--help", "--bogus", "a", "b"}, run_mode::help},
        {{"-V"}, run_mode::version},
        {{"--vers", "-l", "--info"}, run_mode::version},
        {{"-lV"}, run_mode::version},
    };
    for (const help_case &c : cases) {
        command_line cmd(c.args);
        SCOPED_TRACE(c.args[0]);
        // No problem is reported although most rows name no image: help and version end the
        // parsing before operands are checked.
        EXPECT_EQ(cmd.parse(), "");
        EXPECT_EQ(cmd.opts.mode, c.mode);
    }
    // An error before --help is still an error.
    command_line before({"--bogus", "--help"});
    // Arguments are read from left to right, so the unknown option is met first and --help is not
    // reached.
    EXPECT_EQ(before.parse(), "unrecognized option '--bogus'");
}

TEST(Options, UsageErrors)
{
    struct error_case {
        std::vector<std::string> args;
        // The whole message as parse_options returns it, without the "nandpeel: " prefix that
        // read_command_line puts before it on stderr.
        const char *problem;
    };
    // Messages use the long name whatever was typed, so -C out is reported as --dest, and two
    // modes are named in the order given. Control characters are shown escaped, as \n or \001.
    // 4294967296 is 2 to the power 32 and must be refused, not wrapped to 0. Both ends of a tag
    // range count: 2-10 holds 9 bytes, too few for the 16 needed, while 2-17 holds exactly 16.
    const error_case cases[] = {
        {{}, "missing IMAGE operand"},
        {{"-v", "-g", "2k"}, "missing IMAGE operand"},
        // --cat takes its one path; other modes take members after IMAGE.
        {{"--cat", "x", "a", "b"}, "extra operand 'b'"},
        {{"--cat=x", "a", "b\nc", "d"}, "extra operand 'b\\nc'"},
        {{"-m", "-l", "img"}, "--touch cannot be used with --list"},
        {{"--same-owner", "--tar", "img"}, "--same-owner cannot be used with --tar"},
        {{"--no-same-owner", "--info", "img"}, "--no-same-owner cannot be used with --info"},
        {{"--xattrs", "--cat", "x", "img"}, "--xattrs cannot be used with --cat"},
        {{"-p", "-l", "img"}, "--preserve-permissions cannot be used with --list"},
        {{"--no-same-permissions", "--tar", "img"}, "--no-same-permissions cannot be used with --tar"},
        {{"-C", "out", "--info", "img"}, "--dest cannot be used with --info"},
        {{"--same", "img"}, "option '--same' is ambiguous"},
        {{"--json", "img"}, "--json needs --list or --info"},
        {{"--json", "--tar", "img"}, "--json cannot be used with --tar"},
        {{"--json", "-lv", "img"}, "--verbose cannot be used with --json"},
        {{"--json", "-l0", "img"}, "--null cannot be used with --json"},
        {{"--map", "img"}, "--map needs --info"},
        {{"--map=m.svg", "-l", "img"}, "--map cannot be used with --list"},
        {{"--info", "--json", "--map", "img"},
         "--map without a file cannot be used with --json, whose blocks hold the map"},
        {{"--info", "--map=-", "img"}, "invalid --map '-': the SVG map needs a file"},
        {{"--tar", "-l", "img"}, "--tar and --list cannot be used together"},
        {{"--strip-components=-1", "img"}, "invalid number of components '-1'"},
        {{"-j0", "img"}, "invalid number of jobs '0'"},
        {{"--jobs=257", "img"}, "invalid number of jobs '257'"},
        {{"-j", "x", "img"}, "invalid number of jobs 'x'"},
        {{"-j2", "-l", "img"}, "--jobs cannot be used with --list"},
        {{"--strip-components", "x", "img"}, "invalid number of components 'x'"},
        {{"--strip-components=4294967296", "img"}, "invalid number of components '4294967296'"},
        {{"-l", "--info", "img"}, "--list and --info cannot be used together"},
        {{"--cat", "x", "-l", "img"}, "--cat and --list cannot be used together"},
        {{"--info", "--cat", "x", "img"}, "--info and --cat cannot be used together"},
        {{"-d", "out", "-l", "img"}, "--dest cannot be used with --list"},
        {{"--info", "-d", "out", "img"}, "--dest cannot be used with --info"},
        {{"--cat", "x", "--dest=out", "img"}, "--dest cannot be used with --cat"},
        {{"-v", "--cat", "x", "img"}, "--verbose cannot be used with --cat"},
        {{"--info", "-v", "img"}, "--verbose cannot be used with --info"},
        {{"-k", "-l", "img"}, "--keep-old-files cannot be used with --list"},
        {{"--info", "--keep-old-files", "img"}, "--keep-old-files cannot be used with --info"},
        {{"-k", "--cat", "x", "img"}, "--keep-old-files cannot be used with --cat"},
        // Extraction prints no path without -v, so there is nothing to end.
        {{"-0", "img"}, "--null needs --list or --verbose"},
        {{"-q0", "-d", "out", "img"}, "--null needs --list or --verbose"},
        {{"--null", "--info", "img"}, "--null cannot be used with --info"},
        {{"--cat", "x", "-0", "img"}, "--null cannot be used with --cat"},
        {{"--quiet=yes", "img"}, "option '--quiet' doesn't allow an argument"},
        {{"--null=1", "-l", "img"}, "option '--null' doesn't allow an argument"},
        // --null and --no-progress both begin so.
        {{"--n", "img"}, "option '--n' is ambiguous"},
        {{"-x", "img"}, "invalid option -- 'x'"},
        // The unknown letter in the middle of a cluster after a long option.
        {{"--list", "-xv", "img"}, "invalid option -- 'x'"},
        {{"-\x01", "img"}, "invalid option -- '\\001'"},
        {{"--bogus", "img"}, "unrecognized option '--bogus'"},
        {{"img", "--bogus=1"}, "unrecognized option '--bogus=1'"},
        {{"--ver", "img"}, "option '--ver' is ambiguous"},
        {{"--help=x"}, "option '--help' doesn't allow an argument"},
        {{"--no-progress=1", "img"}, "option '--no-progress' doesn't allow an argument"},
        {{"--info=yes", "img"}, "option '--info' doesn't allow an argument"},
        {{"img", "-g"}, "option requires an argument -- 'g'"},
        {{"img", "-vd"}, "option requires an argument -- 'd'"},
        {{"img", "--geometry"}, "option '--geometry' requires an argument"},
        {{"img", "--geo"}, "option '--geometry' requires an argument"},
        {{"img", "--cat"}, "option '--cat' requires an argument"},
        {{"-g", "3k", "img"}, "invalid geometry '3k': expected 2k, 4k, 8k or CHUNK+SPARE"},
        {{"-g", "2k\n", "img"}, "invalid geometry '2k\\n': expected 2k, 4k, 8k or CHUNK+SPARE"},
        {{"--geometry=256+16", "img"}, "invalid geometry '256+16': the chunk must be 512 to 65536 bytes"},
        {{"-g2048+8", "img"}, "invalid geometry '2048+8': the spare area must be 16 to 4096 bytes"},
        {{"--tags=1", "img"},
         "invalid --tags '1': expected 0, 2, inband or ranges of spare bytes such as 2-17,30-41"},
        {{"--tags=2-", "img"},
         "invalid --tags '2-': expected 0, 2, inband or ranges of spare bytes such as 2-17,30-41"},
        {{"--tags=2-17,", "img"},
         "invalid --tags '2-17,': expected 0, 2, inband or ranges of spare bytes such as 2-17,30-41"},
        {{"--tags=30-41,2-17", "img"},
         "invalid --tags '30-41,2-17': the ranges must rise, each first to last within the spare"},
        {{"--tags=17-2", "img"},
         "invalid --tags '17-2': the ranges must rise, each first to last within the spare"},
        {{"--tags=2-10", "img"}, "invalid --tags '2-10': the ranges must hold the 16 bytes of the tags"},
        {{"--tags-ecc=1", "img"}, "invalid --tags-ecc '1': expected yes or no"},
        {{"--byte-order=big", "img"}, "invalid --byte-order 'big': expected le or be"},
        {{"--block-pages=48", "img"}, "invalid --block-pages '48': expected 32, 64, 128 or 256"},
        {{"--offset=-1", "img"}, "invalid --offset '-1': expected a number of bytes"},
        {{"--length=0", "img"}, "invalid --length '0': expected a number of bytes above 0"},
        {{"--recover=d", "--cat", "x", "img"}, "--recover cannot be used with --cat"},
        {{"--tar", "--recover=d", "img"}, "--recover cannot be used with --tar"},
    };
    for (const error_case &c : cases) {
        command_line cmd(c.args);
        // The expected message names the row, as the arguments may be empty or hold control
        // characters.
        SCOPED_TRACE(c.problem);
        EXPECT_EQ(cmd.parse(), c.problem);
    }
}

TEST(Options, DumpLayoutOptions)
{
    // One row: the arguments, then every expected field of the dump layout. There are no defaults
    // here, so each row spells out the values that mean not given.
    struct dump_case {
        std::vector<std::string> args;
        // Set as soon as an option describes the dump, even if it is only a block size, offset or
        // length and says nothing about the tags.
        bool named;
        // -1 unless --tags gives a single number; the in-band form and the list of ranges leave it
        // at -1.
        int tags_offset;
        bool inband;
        // First and last byte of each range, both included.
        std::vector<std::pair<int, int>> ranges;
        // Three states each, with -1 for not given. ecc is 0 for no and 1 for yes; order is 0 for
        // le and 1 for be.
        int ecc, order;
        // 0 when not given, which is not among the accepted sizes of 32, 64, 128 and 256.
        uint32_t block_pages;
        // 0 when not given. A length of 0 is refused on the command line, so it can't be mistaken
        // for a request.
        uint64_t offset, length;
    };
    // In the row with --tags twice the later one replaces the earlier entirely: inband is set and
    // the offset 2 goes back to -1, so the two forms are never both in force.
    const dump_case cases[] = {
        {{"img"}, false, -1, false, {}, -1, -1, 0, 0, 0},
        {{"--tags=2", "--tags-ecc=yes", "img"}, true, 2, false, {}, 1, -1, 0, 0, 0},
        {{"--tags=0", "--tags-ecc=no", "--byte-order=be", "img"}, true, 0, false, {}, 0, 1, 0, 0, 0},
        {{"--tags=inband", "--byte-order=le", "img"}, true, -1, true, {}, -1, 0, 0, 0, 0},
        {{"--tags=2-17,30-41", "img"}, true, -1, false, {{2, 17}, {30, 41}}, -1, -1, 0, 0, 0},
        {{"--tags=2", "--tags=inband", "img"}, true, -1, true, {}, -1, -1, 0, 0, 0},
        {{"--block-pages=128", "--offset=1048576", "--length=4096", "img"},
         true,
         -1,
         false,
         {},
         -1,
         -1,
         128,
         1048576,
         4096},
    };
    for (const dump_case &c : cases) {
        command_line cmd(c.args);
        SCOPED_TRACE(c.args[0]);
        ASSERT_EQ(cmd.parse(), "");
        const options &o = cmd.opts;
        EXPECT_EQ(o.dump_named, c.named);
        EXPECT_EQ(o.dump.tags_offset, c.tags_offset);
        EXPECT_EQ(o.dump.inband, c.inband);
        // Copied into pairs, which vector comparison and GoogleTest's printing handle without
        // operators for spare_range.
        std::vector<std::pair<int, int>> ranges;
        for (const spare_range &r : o.dump.ranges)
            ranges.emplace_back(r.first, r.last);
        EXPECT_EQ(ranges, c.ranges);
        EXPECT_EQ(o.dump.ecc, c.ecc);
        EXPECT_EQ(o.dump.order, c.order);
        EXPECT_EQ(o.dump.block_pages, c.block_pages);
        EXPECT_EQ(o.dump_offset, c.offset);
        EXPECT_EQ(o.dump_length, c.length);
    }
}

TEST(Options, ParsesAfreshEachTime)
{
    // Sets as many options as possible and is then refused. The second command line has its own
    // opts, so only state that the parser keeps outside opts, such as its place in the arguments,
    // could carry over and spoil it.
    command_line first({"-l", "-v", "-q", "-0", "-k", "-g", "2k", "-d", "x", "img"});
    EXPECT_EQ(first.parse(), "--keep-old-files cannot be used with --list");
    command_line second({"img"});
    EXPECT_EQ(second.parse(), "");
    EXPECT_EQ(second.opts.mode, run_mode::extract);
    EXPECT_FALSE(second.opts.verbose);
    EXPECT_FALSE(second.opts.quiet);
    EXPECT_FALSE(second.opts.null_terminated);
    EXPECT_FALSE(second.opts.keep_old_files);
    EXPECT_FALSE(second.opts.geometry_given);
    EXPECT_EQ(second.opts.dest, nullptr);
}

TEST(Geometry, NamedAndNumbered)
{
    struct good_case {
        const char *text;
        geometry expected;
    };
    // The last rows try the bounds and leading zeros. 65536+4096 is the largest geometry accepted
    // and 512+16 the smallest. 0512+0016 must be read as decimal: in octal it would be 330 and 14,
    // both below their minimum.
    const good_case good[] = {
        {"2k", {2048, 64}},
        {"4k", {4096, 128}},
        {"8k", {8192, 448}},
        {"512+16", {512, 16}},
        {"2032+16", {2032, 16}},
        {"8192+640", {8192, 640}},
        {"65536+4096", {65536, 4096}},
        {"0512+0016", {512, 16}},
    };
    for (const good_case &c : good) {
        geometry parsed{};
        // parse_geometry returns null on success, otherwise the reason as text.
        EXPECT_EQ(parse_geometry(c.text, parsed), nullptr) << c.text;
        EXPECT_EQ(parsed, c.expected) << c.text;
    }
}

TEST(Geometry, RefusedAndLeftAsItWas)
{
    // The three reasons, one for each check. The usage errors above show them after "invalid
    // geometry '...': ".
    const char form[] = "expected 2k, 4k, 8k or CHUNK+SPARE";
    const char chunk[] = "the chunk must be 512 to 65536 bytes";
    const char spare[] = "the spare area must be 16 to 4096 bytes";
    struct bad_case {
        const char *text;
        const char *problem;
    };
    // The form is checked first, then the chunk, then the spare area. The long numbers would pass
    // if they wrapped at 64 bits: 18446744073709553664 is 2 to the power 64 plus 2048, and
    // 18446744073709551680 is the same power plus 64. 511, 65537, 15 and 4097 each lie one outside
    // a limit.
    const bad_case bad[] = {
        {"", form},
        {"2K", form},
        {"16k", form},
        {"2048", form},
        {"2048+", form},
        {"+64", form},
        {"2048+64+1", form},
        {"+2048+64", form},
        {"-2048+64", form},
        {"2048+-64", form},
        {"2048++64", form},
        {"2048+64x", form},
        {"2048+64 ", form},
        {" 2048+64", form},
        {"2048 +64", form},
        {"0x800+64", form},
        {"2k+64", form},
        {"511+16", chunk},
        {"0+16", chunk},
        {"65537+16", chunk},
        // Far past the width of any integer: refused, not wrapped around.
        {"18446744073709553664+64", chunk},
        {"99999999999999999999999999999999+16", chunk},
        {"2048+15", spare},
        {"2048+0", spare},
        {"2048+4097", spare},
        {"2048+18446744073709551680", spare},
        // The chunk is judged first.
        {"100+1", chunk},
    };
    for (const bad_case &c : bad) {
        // 1+2 is no valid geometry, so these values can only remain if parse_geometry wrote
        // nothing.
        geometry parsed{1, 2};
        const char *problem = parse_geometry(c.text, parsed);
        // EXPECT_STREQ also copes with null, so a text that is wrongly accepted is a plain failure
        // and not a crash.
        EXPECT_STREQ(problem, c.problem) << c.text;
        // The parentheses are needed: the preprocessor would otherwise split the macro's arguments
        // at the comma inside the braces.
        EXPECT_EQ(parsed, (geometry{1, 2})) << c.text;
    }
}

// What one run of read_command_line left behind. Each stream has its own capture, so that text
// sent to the wrong one is noticed.
struct streams {
    pipe_capture out, err;
    int status = 0;
    std::string out_text, err_text;
};

// Fills s with the status and both texts. The command line is local and dies on return, along with
// the strings that its opts point into, so tests that use this look only at s.
static void run_command_line(streams &s, std::vector<std::string> args)
{
    command_line cmd(std::move(args));
    s.status = read_command_line(cmd.argc(), cmd.argv.data(), cmd.opts, s.out.in, s.err.in);
    // Taken only after read_command_line has returned, when all its output has been written.
    s.out_text = s.out.take();
    s.err_text = s.err.take();
}

TEST(CommandLine, UsageErrorGoesToStderrWithStatus2)
{
    streams s;
    run_command_line(s, {"-l", "--info", "img"});
    EXPECT_EQ(s.status, 2);
    EXPECT_EQ(s.out_text, "");
    // The message from parse_options with the program name before it, then a pointer to the help,
    // both on stderr.
    EXPECT_EQ(s.err_text, "nandpeel: --list and --info cannot be used together\n"
                          "Try 'nandpeel --help' for more information.\n");
}

// The help fits a screen: every form, the options most runs use, each on a
// line of its own with its short form first as GNU programs list them, and
// where the rest is.
TEST(CommandLine, HelpGoesToStdoutWithEachFormAndTheCommonOptions)
{
    streams s;
    run_command_line(s, {"--help"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err_text, "");
    EXPECT_EQ(s.out_text, usage_text());
    // The newline and seven spaces before the later forms tie each match to the start of a line,
    // aligned under the first form.
    for (const char *form : {"Usage: nandpeel [OPTIONS] IMAGE [MEMBER...]\n",
                             "\n       nandpeel -l|--list [OPTIONS] IMAGE [MEMBER...]\n",
                             "\n       nandpeel --tar[=FILE] [OPTIONS] IMAGE [MEMBER...]\n",
                             "\n       nandpeel --cat PATH [OPTIONS] IMAGE\n",
                             "\n       nandpeel --info [OPTIONS] IMAGE [MEMBER...]\n",
                             "\n       nandpeel -h|--help\n", "\n       nandpeel -V|--version\n"})
        EXPECT_NE(s.out_text.find(form), std::string::npos) << form;
    // Each string starts at the margin, because the search puts a newline before it. The space at
    // the end makes sure the name ends there; the line for --same-owner ends in a newline instead,
    // as nothing follows the names on it.
    for (const char *option :
         {"  -g, --geometry=GEOMETRY ", "  -d, --dest=DIR, -C DIR ", "  -p, --preserve-permissions ",
          "  -v, --verbose ", "  -l, --list ", "      --cat=PATH ", "      --info ", "  -q, --quiet ",
          "  -0, --null ", "  -k, --keep-old-files ", "  -m, --touch ",
          "      --same-owner, --no-same-owner\n", "      --xattrs ", "      --exclude=PATTERN ",
          "      --strip-components=N ", "      --json ", "      --tar[=FILE] ", "  -j, --jobs=N "})
        EXPECT_NE(s.out_text.find(std::string("\n") + option), std::string::npos) << option;
    EXPECT_NE(s.out_text.find("man nandpeel"), std::string::npos);
    // Readable on a terminal of 80 columns and 40 lines.
    size_t lines = 0, at = 0;
    // at is the start of the current line and end its newline, so end - at is the length without
    // the newline. The step moves at just past the old newline before searching again: for
    // "ab\ncd\n" the pairs are 0 and 2, then 3 and 5. Text after the last newline would be neither
    // measured nor counted.
    for (size_t end = s.out_text.find('\n'); end != std::string::npos;
         end = s.out_text.find('\n', at = end + 1), lines++)
        EXPECT_LE(end - at, 80U) << s.out_text.substr(at, end - at);
    EXPECT_LE(lines, 40U);
}

TEST(CommandLine, VersionAsGnuProgramsPrintIt)
{
    streams s;
    run_command_line(s, {"-V"});
    EXPECT_EQ(s.status, 0);
    EXPECT_EQ(s.err_text, "");
    EXPECT_EQ(s.out_text, version_text());
    // NANDPEEL_VERSION must be a string literal, since it is joined to its neighbours at compile
    // time.
    EXPECT_TRUE(s.out_text.starts_with("nandpeel (nandpeel) " NANDPEEL_VERSION "\n")) << s.out_text;
    // The check above would accept whatever the macro holds; this one asks for three numbers with
    // dots between them, such as 1.2.3.
    EXPECT_TRUE(
        std::regex_search(s.out_text, std::regex("^nandpeel \\(nandpeel\\) [0-9]+\\.[0-9]+\\.[0-9]+\n")));
    EXPECT_TRUE(s.out_text.ends_with("\nThere is NO WARRANTY, to the extent permitted by law.\n"))
        << s.out_text;
}

TEST(CommandLine, SomethingToRunWritesNothing)
{
    streams s;
    run_command_line(s, {"-d", "out", "img"});
    // GO_ON tells the caller that there is work to run, with opts filled in, where the other
    // statuses in these tests are final.
    EXPECT_EQ(s.status, GO_ON);
    EXPECT_EQ(s.out_text, "");
    EXPECT_EQ(s.err_text, "");
}

TEST(CommandLine, HelpThatCannotBeWrittenIsAnError)
{
    // Linux fails each write to /dev/full with ENOSPC, which stands in for a full disk under
    // standard output.
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    pipe_capture err;
    // run_command_line is not used here, as it always passes a pipe for standard output.
    command_line cmd({"--help"});
    int status = read_command_line(cmd.argc(), cmd.argv.data(), cmd.opts, full, err.in);
    close(full);
    // The same status as for a usage error, so a script can't take the lost help text for a
    // success.
    EXPECT_EQ(status, 2);
    // The text must match in full, so the line that points to --help does not follow this error.
    EXPECT_EQ(err.take(), "nandpeel: cannot write to standard output: No space left on device\n");
}
