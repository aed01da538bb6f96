// --bodyfile: the body file (version 3) that timeline tools such as mactime
// read, of the tree as -l lists it, one line per header:
//
//   MD5|name|inode|mode_as_string|UID|GID|size|atime|mtime|ctime|crtime
//
// With --hash=md5 a regular file's line waits for its content to stream
// past, so that its MD5 is that of what extraction writes.
#include <algorithm>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unordered_map>

#include "cli/dump_run.h"
#include "core/objects.h"
#include "make/metadata.h"
#include "out/describe.h"
#include "out/digest.h"
#include "out/listing.h"
#include "out/quote.h"
#include "run/run.h"

namespace
{

// What a line shows of an object. A hard link is one more name of its
// target's inode, so its line shows the target's.
struct body_figures {
    uint32_t inode = 0;
    char mode[10] = {'?', '?', '?', '?', '?', '?', '?', '?', '?', '?'};
    uint32_t uid = 0;
    uint32_t gid = 0;
    uint64_t size = 0;
    int64_t atime = 0;
    int64_t mtime = 0;
    int64_t ctime = 0;
    std::string md5 = "0";
};

struct body_file {
    run_state &run;
    content_digest digest; // kind none without --hash
    // By object id, for the hard links that name them later; replaced as
    // the id's path is, so it grows with the object table.
    std::unordered_map<uint32_t, body_figures> listed;
    bool holding = false;
    uint32_t held_id = 0;
    std::string held_tail{}; // the held file's line after its MD5 field
    std::string held_path{};
    int status = 0; // 1 where a file was too sparse to digest, 2 where the library failed
};

// ls -l's letter for the type; '?' where the header names none that a
// file system holds.
char type_letter(uint32_t type, mode_t mode)
{
    switch (type) {
    case OBJ_TYPE_FILE:
        return '-';
    case OBJ_TYPE_DIRECTORY:
        return 'd';
    case OBJ_TYPE_SYMLINK:
        return 'l';
    case OBJ_TYPE_SPECIAL:
        switch (mode & S_IFMT) {
        case S_IFIFO:
            return 'p';
        case S_IFCHR:
            return 'c';
        case S_IFBLK:
            return 'b';
        case S_IFSOCK:
            return 's';
        default:
            return '?';
        }
    default:
        return '?';
    }
}

// The format has no mark for what is unknown: an owner or time that the
// header leaves unset (all ones) is 0, as timeline tools read a time
// nobody recorded.
uint32_t known_id(uint32_t id)
{
    return id == UNKNOWN_ID ? 0 : id;
}

int64_t known_time(int64_t seconds)
{
    return seconds == UNKNOWN_ID ? 0 : seconds;
}

body_figures own_figures(const header_report &r, uint32_t type)
{
    const object_meta meta = read_meta(*r.header);
    body_figures f;
    f.inode = r.object_id;
    // A link has no bits of its own on Linux.
    const uint32_t bits = type == OBJ_TYPE_SYMLINK ? 0777 : meta.mode & 07777;
    mode_letters(entry_kind::file, bits, f.mode);
    f.mode[0] = type_letter(type, meta.mode);
    f.uid = known_id(meta.uid);
    f.gid = known_id(meta.gid);
    const int64_t size = header_large_file_size(*r.header);
    f.size = type == OBJ_TYPE_FILE && size > 0 ? static_cast<uint64_t>(size) : 0;
    f.atime = known_time(meta.atime);
    f.mtime = known_time(meta.mtime);
    f.ctime = known_time(meta.ctime);
    return f;
}

// A hard link's figures: its target's where the target was listed with a
// path, otherwise only the inode that the header names.
body_figures linked_figures(const body_file &b, const header_report &r)
{
    const uint32_t equiv = header_u32(*r.header, HDR_EQUIV_ID);
    const path_entry *existing = lookup_path(b.run.core.objects, equiv);
    // A target whose names are all stripped has no line of its own.
    if (existing != nullptr && existing->depth > b.run.core.start_depth) {
        if (auto it = b.listed.find(equiv); it != b.listed.end())
            return it->second;
    }
    body_figures f;
    f.inode = equiv;
    return f;
}

// The name as -l gives it, with " -> target" for a symbolic link as
// timeline tools show one. The listing's escaping leaves no line feed in a
// name; a '|' would shift every field after it, so it takes the listing's
// octal escape too, which its doubled backslashes keep unambiguous.
std::string body_name(const header_report &r, uint32_t type, uint32_t start_depth)
{
    std::string name = asked_path(r, start_depth);
    if (type == OBJ_TYPE_SYMLINK) {
        const char *alias = reinterpret_cast<const char *>(r.header->bytes + HDR_ALIAS);
        name += " -> ";
        append_escaped(name, std::string_view(alias, strnlen(alias, HDR_ALIAS_SIZE)));
    }
    std::string field;
    field.reserve(name.size());
    for (char c : name) {
        if (c == '|')
            field += "\\174";
        else
            field.push_back(c);
    }
    return field;
}

std::string line_tail(const body_figures &f, const std::string &name)
{
    // Appended piece by piece: g++ 12 at -O3 warns falsely of a literal put
    // in front of a string.
    std::string tail(1, '|');
    tail += name;
    tail += '|';
    tail += std::to_string(f.inode);
    tail += '|';
    tail.append(f.mode, sizeof f.mode);
    for (const uint64_t n : {uint64_t{f.uid}, uint64_t{f.gid}, f.size}) {
        tail += '|';
        tail += std::to_string(n);
    }
    for (const int64_t t : {f.atime, f.mtime, f.ctime}) {
        tail += '|';
        tail += std::to_string(t);
    }
    // A header holds no creation time.
    tail += "|0";
    return tail;
}

// The held file's line, complete: its content has all passed once the next
// header comes or the image ends.
void write_held(body_file &b)
{
    if (!b.holding)
        return;
    b.holding = false;
    std::string md5 = finish_digest(b.digest);
    if (md5.empty()) {
        say(b.run, b.held_path + ": no md5 digest: " + missing_digest_reason(b.digest));
        b.status = std::max(b.status, b.digest.failed ? EXIT_FATAL : EXIT_PASSED_OVER);
        md5.assign(1, '0');
    }
    if (auto it = b.listed.find(b.held_id); it != b.listed.end())
        it->second.md5 = md5;
    out_line(b.run, md5 + b.held_tail);
}

void body_line(void *context, const header_report &r)
{
    auto &b = *static_cast<body_file *>(context);
    write_held(b);
    count_header(b.run.counts, r);
    const uint32_t type = header_u32(*r.header, HDR_TYPE);
    // The line has no place for it, as -l -0 has none.
    if (r.result != outcome::made)
        say(b.run, asked_path(r, b.run.core.start_depth) + ": not extracted: " + outcome_sentence(r));
    const body_figures f = type == OBJ_TYPE_HARDLINK ? linked_figures(b, r) : own_figures(r, type);
    if (r.entry != nullptr && type != OBJ_TYPE_HARDLINK)
        b.listed[r.object_id] = f;
    std::string tail = line_tail(f, body_name(r, type, b.run.core.start_depth));
    // Only what extraction writes is digested: a file it passes over has
    // nothing written.
    if (b.digest.kind == digest_kind::none || type != OBJ_TYPE_FILE || r.result != outcome::made) {
        out_line(b.run, f.md5 + tail);
        return;
    }
    b.holding = true;
    b.held_id = r.object_id;
    b.held_tail = std::move(tail);
    b.held_path = escaped(path_of(r.entry, b.run.core.start_depth));
    start_digest(b.digest);
}

bool content_piece(void *context, const unsigned char *bytes, size_t count)
{
    digest_bytes(static_cast<body_file *>(context)->digest, bytes, count);
    return true;
}

bool content_zeros(void *context, uint64_t count)
{
    digest_zeros(static_cast<body_file *>(context)->digest, count);
    return true;
}

void content_problem(void *context, const content_report &c)
{
    tell_content(static_cast<body_file *>(context)->run, c);
}

} // namespace

int write_bodyfile(run_state &run)
{
    body_file b{run, {}, {}};
    if (run.opts.hash != digest_kind::none) {
        std::string problem;
        if (!open_digest(b.digest, run.opts.hash, problem)) {
            say(run, std::string("--hash=") + digest_name(run.opts.hash) + ": " + problem);
            return finish(run, EXIT_FATAL);
        }
    }
    hooks h = inspecting(&b);
    h.header_done = body_line;
    h.content_problem = content_problem;
    if (b.digest.kind != digest_kind::none) {
        h.content_piece = content_piece;
        h.content_zeros = content_zeros;
    }
    read_image(run, h);
    write_held(b);
    close_digest(b.digest);
    flush_out(run);
    const bool clean = image_ended_cleanly(run);
    const run_counts &c = run.counts;
    // A dump's damage, told once, counts here as in every other mode.
    const bool whole = clean && c.cut_short == 0 && c.over_header == 0 && c.negative_size == 0 &&
                       read_through(c) && dump_undamaged(run);
    return finish(run, std::max(b.status, whole ? 0 : EXIT_PASSED_OVER));
}
