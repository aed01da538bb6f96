// The command line of the nandpeel program:
//
//   nandpeel [-g GEOMETRY] [-d|-C DIR] [-j N] [-k] [-m] [--[no-]same-owner] [-p] [--xattrs]
//            [-v [-0]] [-q] [--no-progress] [SELECT] IMAGE [MEMBER...]     extract
//   nandpeel -l|--list [-v] [-0] [--json [--hash=ALG]] [SELECT] IMAGE [MEMBER...]  list
//   nandpeel --tar[=FILE] [SELECT] IMAGE [MEMBER...]                       a pax archive
//   nandpeel --cat PATH [--exclude=P] [--strip-components=N] IMAGE          one file to stdout
//   nandpeel --info [--json] [--map[=FILE]] [SELECT] IMAGE [MEMBER...]      describe the image
//   nandpeel --bodyfile [--hash=md5] [SELECT] IMAGE [MEMBER...]             a timeline's body file
//   nandpeel -h|--help
//   nandpeel -V|--version
//
// where SELECT is any of -g GEOMETRY, --exclude=PATTERN (repeatable) and
// --strip-components=N; read with getopt_long, so options and operands may
// come in any order, long options may be abbreviated and "--" ends the
// options. IMAGE "-" is standard input. --no-progress and -q go with every
// mode, since they only turn something off; -d (-C), -j, -k, -m, the owner and
// permission options and --xattrs only with extraction, -v only with extraction and -l, -0 only where
// paths are printed (with -l, or with -v when extracting), and --json only
// with -l and --info, not with -v or -0; --hash only with -l --json and
// --bodyfile (there md5 alone, the field it fills); --map only with --info,
// and --map without FILE not with --json; --history alone or with --json or
// --bodyfile, and neither it nor --as-of on an image maker's image;
// --all-versions only with --recover or -l, and not with --history. A repeated -g, -d, --cat, --tar or
// --strip-components keeps the last value. -h and -V act as soon as they are
// met, as in GNU programs: what follows them is not looked at.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/image.h"
#include "formats/dump_history.h"
#include "formats/dump_layout.h"
#include "out/digest.h"

enum class run_mode { extract, list, cat, info, tar, bodyfile, help, version };

// Whose owner and group the objects made get: the header's as root, as tar
// does, or the extracting user's; --same-owner asks for the header's from
// anyone, --no-same-owner from no one.
enum class owner_policy { by_privilege, same, none };

// Whether the creation mask is taken from the modes that objects are made
// with: by default and with --no-same-permissions it is, with -p not.
enum class mode_policy { unset, unmasked, masked };

// The least that holds an object header in the data area and the tags in the
// spare area; the most is far beyond any NAND part, and keeps a record's
// buffer small.
constexpr size_t MIN_CHUNK = OBJECT_HEADER_SIZE;
constexpr size_t MAX_CHUNK = 65536;
constexpr size_t MIN_SPARE = TAGS_SIZE;
constexpr size_t MAX_SPARE = 4096;

// Reads "2k" (2048+64), "4k" (4096+128), "8k" (8192+448), or "CHUNK+SPARE" in
// decimal digits alone (no sign, blank or trailing text), chunk MIN_CHUNK to
// MAX_CHUNK and spare MIN_SPARE to MAX_SPARE. Returns null and sets out, or
// returns what is wrong and leaves out as it was.
const char *parse_geometry(std::string_view text, geometry &out);

struct options {
    run_mode mode = run_mode::extract;
    bool geometry_given = false; // -g: given_geometry holds it; otherwise it is to be found
    geometry given_geometry{};
    const char *dest = nullptr;     // -d DIR, or null for the current directory
    bool verbose = false;           // -v
    bool progress = true;           // false with --no-progress
    const char *cat_path = nullptr; // --cat PATH
    const char *image = nullptr;    // the one operand; "-" is standard input
    bool quiet = false;             // -q: only what went wrong is told
    bool null_terminated = false;   // -0: listed paths end in NUL, unescaped
    bool keep_old_files = false;    // -k: what stands in the destination stays
    unsigned jobs = 0;              // -j N; 0: as many as the processors online, at most 16
    bool touch = false;             // -m: times left at extraction time
    owner_policy owners = owner_policy::by_privilege;
    mode_policy permissions = mode_policy::unset;
    bool xattrs = false;                // --xattrs: extended attributes restored
    bool json = false;                  // --json: -l and --info print JSON
    const char *tar_file = nullptr;     // --tar=FILE; null with --tar: standard output
    uint32_t strip_components = 0;      // --strip-components=N
    std::vector<const char *> excludes; // --exclude=PATTERN, each
    std::vector<const char *> members;  // the operands after IMAGE
    // A device dump's layout where options name it (--tags, --tags-ecc,
    // --byte-order, --block-pages), and the partition (--offset, --length).
    bool dump_named = false; // any of them: the image is read as a device dump
    layout_request dump;
    uint64_t dump_offset = 0;
    bool dump_offset_given = false;
    uint64_t dump_length = 0;          // 0: to the end
    const char *recover_dir = nullptr; // --recover=DIR: a dump's deleted files, written beneath DIR
    // --hash=ALGORITHM: each regular file's content digested, as -l --json
    // and --bodyfile give it.
    digest_kind hash = digest_kind::none;
    bool map = false;               // --map: a dump's block map, with --info
    const char *map_file = nullptr; // --map=FILE: as SVG in FILE; null: as text after the figures
    // --history: a device dump's writes, one event a line (with --json as
    // JSON lines, with --bodyfile as body-file lines).
    bool history = false;
    // --as-of=SEQ:PAGE or --as-of=TIME: a device dump as it stood then.
    bool as_of_given = false;
    bool as_of_is_time = false;
    dump_position as_of{};
    int64_t as_of_time = 0;
    // --all-versions: every version of a dump's files, written by --recover
    // or listed by -l.
    bool all_versions = false;
};

// Reads "0", "2", "inband" or RANGES ("2-17,30-41": spare bytes, first to
// last, gathered in order) into the request; what is wrong, or null.
const char *parse_tags(std::string_view text, layout_request &out);

// Reads the command line into opts, from scratch. Returns an empty string, or
// the problem as one line without the program's name ("missing IMAGE
// operand"). getopt_long reorders argv, as it does for every GNU program.
std::string parse_options(int argc, char *argv[], options &opts);

constexpr int GO_ON = -1;
constexpr int EXIT_USAGE = 2;

// parse_options, and what follows from it when there is nothing to run:
// - a usage error: "nandpeel: PROBLEM" and "Try 'nandpeel --help' for more
//   information." on err_fd, EXIT_USAGE;
// - -h: the usage on out_fd, 0;
// - -V: the version text on out_fd, 0 (EXIT_USAGE with a message on err_fd
//   when out_fd cannot take them).
// Otherwise GO_ON: opts tells what to run.
int read_command_line(int argc, char *argv[], options &opts, int out_fd, int err_fd);

// The text that -h prints: the forms, then one line for each option.
std::string_view usage_text();
// The text that -V prints, as GNU programs print it: "nandpeel (nandpeel)
// VERSION", the copyright, where the licence is told, and that there is no
// warranty.
std::string_view version_text();
