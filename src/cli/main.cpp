// nandpeel: extracts, lists or describes an image whose geometry it finds
// itself, and tells what it passed over.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <numeric>
#include <span>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "copy.h"
#include "detect.h"
#include "image.h"
#include "message.h"
#include "objects.h"
#include "options.h"
#include "process.h"
#include "progress.h"
#include "quote.h"
#include "report.h"
#include "walk.h"

namespace
{

constexpr int EXIT_PASSED_OVER = 1;

options opts;
status_line status;
std::string out_buffer; // listing and -v lines, written in large pieces

uint64_t made_count;
uint64_t passed_count;
uint64_t cut_count;
uint64_t passed_by_reason[static_cast<int>(outcome::no_object) + 1];
int (*block_record)(); // the block reader, when a mode looks at every record

void flush_out()
{
    if (!out_buffer.empty()) {
        const std::string_view part = out_buffer;
        // Output nobody reads has nowhere else to go.
        (void)write_parts(STDOUT_FILENO, &part, 1);
        out_buffer.clear();
    }
}

void out_line(std::string_view line)
{
    out_buffer.append(line);
    out_buffer.push_back('\n');
    if (out_buffer.size() >= 64U << 10)
        flush_out();
}

void say(const std::string &text)
{
    status_message(status, text);
}

std::string path_of(const path_entry *entry)
{
    std::string path(entry->length + 1, '\0');
    write_path(entry, path.data());
    path.pop_back();
    return path;
}

// The path a header asked for, also when nothing was recorded for it.
std::string asked_path(const header_report &r)
{
    if (r.entry != nullptr)
        return escaped(path_of(r.entry));
    const char *name = reinterpret_cast<const char *>(r.header->bytes + HDR_NAME);
    std::string path = r.parent != nullptr
                           ? escaped(path_of(r.parent))
                           : "(parent id " + std::to_string(header_u32(*r.header, HDR_PARENT_ID)) + ")";
    path += '/';
    append_escaped(path, std::string_view(name, strnlen(name, HDR_NAME_SIZE)));
    return path;
}

// The walk opens paths without following links, so a symbolic link on the way
// fails as ELOOP inside a piece opened at once but as ENOTDIR where it ends
// one (always, where openat2 is not there). The first component that could
// not be opened, looked at on disk, tells the two apart.
int unreachable_error(const header_report &r)
{
    if (r.error != ENOTDIR || !creating)
        return r.error;
    // A few levels up at most, so a deep chain below a link costs no walk up
    // the whole chain for every object in it.
    int levels = 0;
    for (path_entry *e = r.parent; e->parent != nullptr && levels < 16; e = e->parent, levels++) {
        int dir = reach_directory(e->parent);
        if (dir < 0)
            continue;
        struct stat st {
        };
        if (fstatat(dir, e->name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return ELOOP;
        break;
    }
    return r.error;
}

std::string reason(const header_report &r)
{
    switch (r.result) {
    case outcome::made:
        return "made";
    case outcome::unusable_name:
        return memchr(r.header->bytes + HDR_NAME, '\0', HDR_NAME_SIZE) == nullptr
                   ? "name has no end in its field"
                   : "name is not one path component";
    case outcome::no_parent:
        return "parent id " + std::to_string(header_u32(*r.header, HDR_PARENT_ID)) + " has no path";
    case outcome::no_memory:
        return "no memory for its path";
    case outcome::unreachable:
        switch (unreachable_error(r)) {
        case ELOOP:
            return "path runs through a symbolic link";
        case ENOTDIR:
            return "parent is not a directory";
        case ENOENT:
            return "parent directory was not made";
        case EXDEV:
            return "path leads outside the destination";
        default:
            return std::string("parent directory cannot be reached: ") + strerror(r.error);
        }
    case outcome::failed:
        return strerror(r.error);
    case outcome::no_target:
        return "hard link target id " + std::to_string(header_u32(*r.header, HDR_EQUIV_ID)) + " has no path";
    case outcome::bad_target:
        return "symbolic link target has no end in its field";
    case outcome::no_object:
        return "type " + std::to_string(header_u32(*r.header, HDR_TYPE)) + " is not extracted";
    }
    return "";
}

void count(const header_report &r)
{
    if (r.result == outcome::made) {
        made_count++;
        return;
    }
    passed_count++;
    passed_by_reason[static_cast<int>(r.result)]++;
}

void extract_header(const header_report &r)
{
    count(r);
    if (r.result != outcome::made) {
        say(asked_path(r) + ": not extracted: " + reason(r));
    } else if (opts.verbose) {
        out_line(escaped(path_of(r.entry)));
        flush_out();
    }
    status_update(status, image_bytes_read, made_count);
}

void content_cut(const content_report &c)
{
    cut_count++;
    std::string text = escaped(path_of(c.entry)) + ": content cut short: " + std::to_string(c.written) +
                       " of " + std::to_string(c.size) + " bytes";
    if (c.error != 0)
        text += std::string(": ") + strerror(c.error);
    say(text);
}

entry_kind kind_of(uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_DIRECTORY:
        return entry_kind::directory;
    case OBJ_TYPE_SYMLINK:
        return entry_kind::symlink;
    case OBJ_TYPE_HARDLINK:
        return entry_kind::hardlink;
    default:
        return entry_kind::file;
    }
}

// The permission bits a listing shows for a header. A hard link's header
// leaves its mode unused (all ones in images made by the image maker); the
// link is the linked object once more, so it shows that object's bits, which
// its entry's mark holds.
uint32_t listed_mode(const header_report &r, uint32_t type)
{
    switch (type) {
    case OBJ_TYPE_SYMLINK:
        return 0777;
    case OBJ_TYPE_HARDLINK: {
        const path_entry *existing = lookup_path(header_u32(*r.header, HDR_EQUIV_ID));
        return existing != nullptr ? static_cast<uint32_t>(existing->mark) : 0;
    }
    default:
        return header_u32(*r.header, HDR_MODE) & 07777;
    }
}

void list_header(const header_report &r)
{
    count(r);
    std::string line;
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    if (opts.verbose && r.entry != nullptr)
        r.entry->mark = listed_mode(r, type);
    if (opts.verbose && type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_HARDLINK) {
        std::string path = r.entry != nullptr ? path_of(r.entry) : std::string();
        std::string target;
        if (type == OBJ_TYPE_SYMLINK) {
            const char *alias = reinterpret_cast<const char *>(r.header->bytes + HDR_ALIAS);
            target.assign(alias, strnlen(alias, HDR_ALIAS_SIZE));
        } else if (type == OBJ_TYPE_HARDLINK) {
            const path_entry *existing = lookup_path(header_u32(*r.header, HDR_EQUIV_ID));
            if (existing != nullptr)
                target = path_of(existing);
        }
        int32_t size = header_file_size(*r.header);
        listing_entry e;
        e.kind = kind_of(type);
        e.mode = listed_mode(r, type);
        e.size = type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0;
        e.path = path;
        e.target = target;
        if (r.entry != nullptr) {
            append_long_listing(line, e);
            line.pop_back();
        } else {
            line = asked_path(r);
        }
    } else {
        line = asked_path(r);
    }
    if (r.result != outcome::made)
        line += " (not extracted: " + reason(r) + ")";
    out_line(line);
}

// ---- --info ----------------------------------------------------------------

uint64_t headers_by_type[5]; // files, symbolic links, directories, hard links, other
uint64_t erased_records;
uint32_t largest_id;
path_entry *deepest;

int info_record()
{
    int result = block_record();
    if (result == 0) {
        const unsigned char *p = chunk_data;
        const size_t n = geo.record();
        size_t i = 0;
        while (i < n && p[i] == 0xFF)
            i++;
        if (i == n)
            erased_records++;
    }
    return result;
}

void info_header(const header_report &r)
{
    count(r);
    uint32_t type = header_u32(*r.header, HDR_TYPE);
    headers_by_type[type >= OBJ_TYPE_FILE && type <= OBJ_TYPE_HARDLINK ? type - 1 : 4]++;
    if (r.object_id > largest_id)
        largest_id = r.object_id;
    if (r.entry != nullptr && (deepest == nullptr || r.entry->depth > deepest->depth)) {
        hold_entry(r.entry);
        if (deepest != nullptr)
            release_entry(deepest);
        deepest = r.entry;
    }
}

void info_cut(const content_report &)
{
    cut_count++;
}

const char *const REASON_NAMES[] = {"made",           "unusable name",   "parent without a path",
                                    "no memory",      "unreachable",     "creation failed",
                                    "no link target", "bad link target", "type not extracted"};

// ---- --cat -----------------------------------------------------------------

std::string cat_path;
uint64_t cat_record; // the header record whose content the path ends with; 0: none

bool is_cat_path(const path_entry *entry)
{
    return entry->length == cat_path.size() && path_of(entry) == cat_path;
}

void cat_scan(const header_report &r)
{
    if (r.result != outcome::made)
        return;
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    if (type == OBJ_TYPE_FILE)
        r.entry->mark = records_read;
    else if (type == OBJ_TYPE_HARDLINK)
        r.entry->mark = lookup_path(header_u32(*r.header, HDR_EQUIV_ID))->mark;
    if (is_cat_path(r.entry))
        cat_record = r.entry->made == MADE_FILE ? r.entry->mark : 0;
}

path_entry *cat_entry; // while its content goes out: the file's entry

int cat_output(path_entry *entry)
{
    cat_entry = records_read == cat_record ? entry : nullptr;
    return cat_entry != nullptr ? STDOUT_FILENO : -1;
}

// Content that ends before its size is told, as in extraction, so that a
// short output is never taken for the whole file.
void cat_cut(const content_report &c)
{
    if (c.entry == cat_entry)
        content_cut(c);
}

// ---- the run ---------------------------------------------------------------

// The block reader as the record source, and file content in gathered writes
// over its blocks.
void use_blocks(geometry g)
{
    start_blocks(g);
    gather_content = true;
    before_refill = write_gathered;
}

void walk_image()
{
    while (next_record() == 0)
        process_chunk();
}

bool image_ended_cleanly()
{
    switch (block_end) {
    case image_end::cut:
        say("the image ends in a cut record");
        return false;
    case image_end::read_error:
        say(std::string("reading the image failed: ") + strerror(block_error));
        return false;
    default:
        return true;
    }
}

int open_destination()
{
    if (opts.dest == nullptr)
        return 0;
    if (mkdir(opts.dest, 0777) != 0 && errno != EEXIST) {
        say(escaped(opts.dest) + ": cannot make the destination: " + strerror(errno));
        return EXIT_USAGE;
    }
    int fd = open(opts.dest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        say(escaped(opts.dest) + ": cannot open the destination: " + strerror(errno));
        return EXIT_USAGE;
    }
    set_start_directory(fd);
    return 0;
}

// On a terminal the line moves on within a large file's content too.
int progress_record()
{
    int result = block_record();
    status_update(status, image_bytes_read, made_count);
    return result;
}

int run_extract()
{
    if (int status_code = open_destination(); status_code != 0)
        return status_code;
    report_header = extract_header;
    report_content = content_cut;
    if (status.drawing) {
        block_record = next_record;
        next_record = progress_record;
    }
    walk_image();
    bool clean = image_ended_cleanly();
    flush_out();
    status_end(status);
    std::string summary =
        std::to_string(made_count) + " objects made, " + std::to_string(passed_count) + " passed over";
    if (cut_count > 0)
        summary += ", " + std::to_string(cut_count) + " files cut short";
    if (!clean)
        summary += ", image damaged at its end";
    say(summary);
    return passed_count == 0 && cut_count == 0 && clean ? 0 : EXIT_PASSED_OVER;
}

int run_list()
{
    creating = false;
    report_header = list_header;
    walk_image();
    flush_out();
    return image_ended_cleanly() ? 0 : EXIT_PASSED_OVER;
}

int run_info(const std::string &how)
{
    creating = false;
    report_header = info_header;
    report_content = info_cut;
    block_record = next_record;
    next_record = info_record;
    walk_image();
    const uint64_t headers =
        std::accumulate(std::begin(headers_by_type), std::end(headers_by_type), uint64_t{0});
    out_line("geometry: " + geometry_name(geo) + " (" + how + ")");
    out_line("records: " + std::to_string(records_read));
    out_line("object headers: " + std::to_string(headers) + " (" + std::to_string(headers_by_type[0]) +
             " files, " + std::to_string(headers_by_type[2]) + " directories, " +
             std::to_string(headers_by_type[1]) + " symbolic links, " + std::to_string(headers_by_type[3]) +
             " hard links, " + std::to_string(headers_by_type[4]) + " other)");
    // Erased records hold no data: they are counted on their own.
    out_line("data records: " + std::to_string(records_read - headers - erased_records));
    out_line("erased records: " + std::to_string(erased_records));
    out_line("largest object id: " + std::to_string(largest_id));
    out_line(deepest != nullptr
                 ? "deepest path: " + std::to_string(deepest->depth) + " names, " + escaped(path_of(deepest))
                 : "deepest path: none");
    out_line("files cut short: " + std::to_string(cut_count));
    std::string passed = "passed over: " + std::to_string(passed_count);
    const char *separator = " (";
    for (int i = 1; i <= static_cast<int>(outcome::no_object); i++) {
        if (passed_by_reason[i] == 0)
            continue;
        passed += separator + std::to_string(passed_by_reason[i]) + " " + REASON_NAMES[i];
        separator = ", ";
    }
    if (passed_count > 0)
        passed += ")";
    out_line(passed);
    const char *end = block_end == image_end::cut          ? "cut record"
                      : block_end == image_end::read_error ? "read error"
                                                           : "clean";
    out_line(std::string("image end: ") + end);
    flush_out();
    if (deepest != nullptr)
        release_entry(deepest);
    return block_end == image_end::clean ? 0 : EXIT_PASSED_OVER;
}

int run_cat(int fd, geometry g)
{
    cat_path = opts.cat_path;
    if (cat_path != "." && cat_path.compare(0, 2, "./") != 0)
        cat_path.insert(0, "./");
    if (lseek(fd, 0, SEEK_CUR) < 0) {
        say("--cat reads the image twice, which a pipe cannot be; save it to a file first");
        return EXIT_USAGE;
    }
    creating = false;
    report_header = cat_scan;
    walk_image();
    const bool clean = image_ended_cleanly();
    if (cat_record == 0) {
        say(escaped(cat_path) + ": no regular file at this path in the image");
        return EXIT_PASSED_OVER;
    }
    // The second pass sends that one file's content out.
    reset_objects();
    record_root();
    int again = dup(fd);
    close_blocks();
    if (again < 0 || lseek(again, 0, SEEK_SET) < 0 || !open_blocks(again)) {
        say(std::string("cannot read the image again: ") + strerror(errno));
        return EXIT_USAGE;
    }
    use_blocks(g);
    creating = false;
    report_content = cat_cut;
    content_output = cat_output;
    walk_image();
    return clean && cut_count == 0 ? 0 : EXIT_PASSED_OVER;
}

} // namespace

int main(int argc, char **argv)
{
    guard_process();
    int early = read_command_line(argc, argv, opts, STDOUT_FILENO, STDERR_FILENO);
    if (early != GO_ON)
        return early;
    status_start(status, STDERR_FILENO, opts.progress && opts.mode == run_mode::extract, getenv("TERM"), 0);

    const bool from_stdin = strcmp(opts.image, "-") == 0;
    int fd = from_stdin ? fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3) : open(opts.image, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        say(escaped(opts.image) + ": cannot open: " + strerror(errno));
        return EXIT_USAGE;
    }
    struct stat st {
    };
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        status.image_size = static_cast<uint64_t>(st.st_size);
    if (!open_blocks(fd)) {
        say("no memory for the image's blocks");
        return EXIT_USAGE;
    }

    geometry g = opts.given_geometry;
    std::string how = "given with -g";
    if (!opts.geometry_given) {
        const unsigned char *prefix = nullptr;
        size_t n = peek_blocks(DETECTION_PREFIX_SIZE, &prefix);
        detection found = detect_geometry(std::span<const unsigned char>(prefix, n));
        if (S_ISREG(st.st_mode))
            follow_files(found, fd);
        const geometry *one = detected_geometry(found);
        if (one == nullptr) {
            // What could not be read was not looked at: that is the problem.
            if (block_end == image_end::read_error)
                say(escaped(opts.image) + ": cannot read: " + strerror(block_error));
            else
                say(detection_problem(found));
            return EXIT_USAGE;
        }
        g = *one;
        how = "found from the image's records";
    }
    use_blocks(g);
    record_root();

    int result = 0;
    switch (opts.mode) {
    case run_mode::list:
        result = run_list();
        break;
    case run_mode::info:
        result = run_info(how);
        break;
    case run_mode::cat:
        result = run_cat(fd, g);
        break;
    default:
        result = run_extract();
        break;
    }
    close_blocks();
    return result;
}
