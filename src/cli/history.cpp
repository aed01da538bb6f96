// --history, --as-of and what garbage collection took: a device dump's
// past, from the pages its one pass kept.
#include "cli/history.h"

#include <algorithm>
#include <cstring>
#include <unistd.h>
#include <unordered_map>
#include <unordered_set>

#include "cli/dump_run.h"
#include "core/paths.h"
#include "formats/dump_source.h"
#include "out/json.h"
#include "out/listing.h"
#include "out/quote.h"

namespace
{

// An object as the headers written up to a moment give it.
struct object_then {
    uint32_t type = 0, parent = 0, mode = 0, uid = 0, gid = 0;
    uint32_t atime = 0, mtime = 0, ctime = 0;
    uint64_t size = 0;
    std::string name;
    bool writing = false; // a run of its chunks is open
    bool headed = false;  // a header of it was met
};

using objects_then = std::unordered_map<uint32_t, object_then>;

// A chain of parents longer than this is a loop or a hostile dump.
constexpr size_t MOST_NAMES = 4096;

// Climbs from the object to the root by the parents known at that moment, then joins the names
// from the top down. An object "b" in directory "a" of the root gives "./a/b", and the root itself
// ".". Where the climb cannot reach the root, the path begins with what stopped it, as in "?300/b"
// for a parent 300 without a header.
std::string path_then(const objects_then &objects, uint32_t id)
{
    // Pointers to names are enough: the map does not change while the chain is in use.
    std::vector<const std::string *> chain;
    uint32_t at = id;
    std::string path = ".";
    while (at != ROOT_OBJECT_ID) {
        const auto it = objects.find(at);
        // An entry may exist for its chunks alone; without a header it has neither name nor parent
        // to follow. The length limit is what ends a loop of parents.
        if (it == objects.end() || !it->second.headed || chain.size() == MOST_NAMES || at == UNLINKED_ID ||
            at == DELETED_ID) {
            // A parent no header written by then names: its id. Appended,
            // where g++ 12 at -O3 warns falsely of a literal put in front
            // of a string.
            if (at == UNLINKED_ID) {
                path = "(unlinked)";
            } else if (at == DELETED_ID) {
                path = "(deleted)";
            } else {
                path.assign(1, '?');
                // At the limit the id in hand is only where the climb happened to stop, so it is
                // not shown.
                if (chain.size() != MOST_NAMES)
                    path += std::to_string(at);
            }
            break;
        }
        chain.push_back(&it->second.name);
        at = it->second.parent;
    }
    for (size_t i = chain.size(); i-- > 0;) {
        path += '/';
        path += *chain[i];
    }
    return path;
}

// Reads the header again from its page in the dump. It fills what the header says and leaves
// writing and headed at false: the caller marks the object as headed.
bool read_header_then(const dump_state &d, const history_page &p, object_then &out)
{
    const dump_layout &l = d.index.layout;
    unsigned char h[OBJECT_HEADER_SIZE];
    const uint64_t at = d.index.start + uint64_t{p.page} * l.record();
    if (pread(d.fd, h, sizeof h, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof h))
        return false;
    // Header words stand in the byte order found for the dump, not in that of the host.
    auto word = [&h, &l](size_t offset) { return dump_word(h + offset, l.order); };
    out.type = word(HDR_TYPE);
    out.parent = word(HDR_PARENT_ID);
    out.mode = word(HDR_MODE);
    out.uid = word(HDR_UID);
    out.gid = word(HDR_GID);
    out.atime = word(HDR_ATIME);
    out.mtime = word(HDR_MTIME);
    out.ctime = word(HDR_CTIME);
    const uint32_t high = word(HDR_FILE_SIZE_HIGH);
    // Only a file has a size; other types get 0, whatever the words hold. A high word of all ones
    // means that none was stored, and the low word is the whole size. Otherwise the two are
    // joined: high 1 and low 16 give 4294967312.
    out.size = out.type != OBJ_TYPE_FILE ? 0
               : high != 0xFFFFFFFFU     ? uint64_t{high} << 32 | word(HDR_FILE_SIZE)
                                         : word(HDR_FILE_SIZE);
    const auto *name = reinterpret_cast<const char *>(h + HDR_NAME);
    // The search stops one byte short of the field's end, so a name without a terminator is cut
    // there.
    out.name.assign(name, strnlen(name, HDR_NAME_SIZE - 1));
    return true;
}

// One line of the history. The event is a bare pointer and must point to text that outlives it, as
// the literals used here do.
struct history_event {
    dump_position at;
    uint32_t mtime;
    uint32_t id;
    std::string path;
    const char *event;
    std::string from, to;
    // Says whether from and to mean anything; their being empty could not tell, as a name or a
    // path is free text.
    bool has_change = false;
};

// An unset id or time would print as a huge number, so the body file gets 0 for it.
uint32_t known(uint32_t n)
{
    return n == UNKNOWN_ID ? 0 : n;
}

// Writes the event in the form asked for, with the body file chosen before JSON. The object is
// given as it stands after the page that caused the event.
void write_event(run_state &run, const history_event &e, const object_then &o)
{
    // A body file has fixed fields between bars: digest, name, id, mode letters, owner, group,
    // size, access, modification, change and creation time. The digest and the creation time are
    // written as 0. The position joins the name after "@", so that the states of one object stay
    // apart; the event itself has no field here.
    if (run.opts.mode == run_mode::bodyfile) {
        char letters[10];
        mode_letters(entry_kind_of(o.type, o.mode), o.mode & 07777, letters);
        std::string line(1, '0');
        line += '|';
        line += escaped(e.path);
        line += '@';
        line += position_text(e.at);
        line += '|';
        line += std::to_string(e.id);
        line += '|';
        line.append(letters, sizeof letters);
        for (const uint64_t n :
             {uint64_t{known(o.uid)}, uint64_t{known(o.gid)}, o.size, uint64_t{known(o.atime)},
              uint64_t{known(o.mtime)}, uint64_t{known(o.ctime)}}) {
            line += '|';
            line += std::to_string(n);
        }
        line += "|0";
        out_line(run, line);
        return;
    }
    if (run.opts.json) {
        std::string line;
        json_open(line);
        json_key(line, "position");
        json_string(line, position_text(e.at));
        json_key(line, "mtime");
        json_unsigned(line, e.mtime);
        json_key(line, "id");
        json_unsigned(line, e.id);
        // Paths go through json_bytes, not json_string, as names from the dump may be any bytes.
        json_bytes(line, "path", e.path);
        json_key(line, "event");
        json_string(line, e.event);
        if (e.has_change) {
            json_bytes(line, "from", e.from);
            json_bytes(line, "to", e.to);
        }
        json_close(line);
        out_line(run, line);
        return;
    }
    std::string line = position_text(e.at) + " " + std::to_string(e.mtime) + " " + std::to_string(e.id) +
                       " " + escaped(e.path) + ": " + e.event;
    if (e.has_change)
        line += " " + escaped(e.from) + " -> " + escaped(e.to);
    out_line(run, line);
}

std::string octal(uint32_t mode)
{
    char text[16];
    (void)snprintf(text, sizeof text, "%04o", mode & 07777);
    return text;
}

// What the header changed of the object as it stood before it.
void header_events(const object_then *before, const object_then &now, const std::string &old_path,
                   std::vector<history_event> &events, const history_event &base)
{
    // Each event begins as a copy of base, which brings the position, time, id and path; one
    // header may add several.
    auto add = [&](const char *event, std::string from = {}, std::string to = {}, bool change = false) {
        history_event e = base;
        e.event = event;
        e.from = std::move(from);
        e.to = std::move(to);
        e.has_change = change;
        events.push_back(std::move(e));
    };
    const bool gone = now.parent == UNLINKED_ID || now.parent == DELETED_ID;
    // An id the file system deleted is given to a new object.
    if (before == nullptr || before->parent == DELETED_ID) {
        add(now.parent == DELETED_ID ? "deleted" : now.parent == UNLINKED_ID ? "unlinked" : "made");
        return;
    }
    // For an object that is gone, only the step into that state is told. A second header with the
    // same parent adds nothing, and other changes in it are left out.
    if (gone) {
        if (before->parent != now.parent)
            add(now.parent == DELETED_ID ? "deleted" : "unlinked");
        return;
    }
    // A move to another directory and a new name are one event. It concerns this object alone:
    // what lies beneath a renamed directory gets no event from it.
    if (before->name != now.name || before->parent != now.parent)
        add("renamed", old_path, base.path, true);
    if (before->size != now.size)
        add("size changed", std::to_string(before->size), std::to_string(now.size), true);
    // Only the permission bits count; the type bits of the mode are left out.
    if ((before->mode & 07777) != (now.mode & 07777))
        add("mode", octal(before->mode), octal(now.mode), true);
    if (before->uid != now.uid || before->gid != now.gid)
        add("owner", std::to_string(before->uid) + ":" + std::to_string(before->gid),
            std::to_string(now.uid) + ":" + std::to_string(now.gid), true);
}

// Blocks are ordered by sequence number, and pages of one block by their place in it.
bool before_in_writes(const history_page &a, const history_page &b)
{
    return a.sequence != b.sequence ? a.sequence < b.sequence : a.page < b.page;
}

// Whether the member names the path, as the listing gives paths ("./a/b").
bool names(const char *member, const std::string &path)
{
    // Strips the member to its bare form, so "./a/b", "/a/b" and "a/b/" all match the path
    // "./a/b".
    std::string_view m(member);
    while (m.starts_with("./"))
        m.remove_prefix(2);
    while (m.starts_with('/'))
        m.remove_prefix(1);
    while (m.ends_with('/'))
        m.remove_suffix(1);
    // The lengths are compared first, which keeps substr(2) from being called on a text shorter
    // than two, such as the root's ".".
    return path.size() == m.size() + 2 && std::string_view(path).substr(2) == m;
}

} // namespace

int write_history(run_state &run)
{
    dump_state &d = *run.dump;
    std::vector<history_page> &pages = d.past.pages;
    // The walks below build each object's state page by page, so the pages must come in the order
    // they were written.
    std::sort(pages.begin(), pages.end(), before_in_writes);
    // The events stop short where a page could not be read: said once,
    // before them.
    for (const unreadable_range &range : d.index.unreadable)
        say(run, "bytes " + std::to_string(range.from) + " to " + std::to_string(range.to - 1) +
                     " of the image cannot be read (" + strerror(range.error) +
                     "): " + counted(range.records, "page", "pages") + " passed over");
    const uint32_t block_pages = d.index.layout.block_pages;
    // Two walks where members are named: the first finds the objects that
    // ever stood at their paths.
    std::unordered_set<uint32_t> wanted;
    const bool selecting = !run.opts.members.empty();
    int status = dump_pages_damaged(d) ? EXIT_PASSED_OVER : 0;
    // Both walks rebuild the same states from nothing. Walk 0 prints no event and only gathers
    // ids; walk 1 prints. Without members only walk 1 runs.
    for (int walk = selecting ? 0 : 1; walk < 2; walk++) {
        objects_then objects;
        std::vector<history_event> events;
        for (const history_page &p : pages) {
            // Pages are numbered through the dump, positions within a block: with 64 pages to a
            // block, page 130 is page 2 of its block.
            const dump_position at{p.sequence, p.page % block_pages};
            auto known_object = objects.find(p.object);
            if (p.chunk != 0) {
                // A run of chunks is one event, at its first chunk. It ends when a header of the
                // same object replaces the entry, not when other objects' pages come between:
                // three chunks, a header and another chunk give two "content written" events.
                if (known_object != objects.end() && known_object->second.writing)
                    continue;
                // This makes an entry for an object whose chunks come before any header; its time
                // is then 0 and its path "?" with its id.
                object_then &o = objects[p.object];
                o.writing = true;
                history_event e{at, o.mtime, p.object, path_then(objects, p.object), "content written",
                                {}, {},      false};
                events.push_back(std::move(e));
            } else {
                object_then now;
                if (!read_header_then(d, p, now)) {
                    // Told in the second walk only, as the first meets the same page. The page is
                    // passed over and the object keeps its earlier state.
                    if (walk == 1)
                        say(run, "cannot read the header at " + position_text(at) + ": " + strerror(errno));
                    status = EXIT_PASSED_OVER;
                    continue;
                }
                // An entry made by chunks alone does not count as an earlier state, so its first
                // header is told as a new object, not as a change.
                const bool had = known_object != objects.end() && known_object->second.headed;
                // Copied, and the old path worked out, before the entry is overwritten below; the
                // comparison needs both.
                const object_then before = had ? known_object->second : object_then{};
                const std::string old_path = had ? path_then(objects, p.object) : std::string();
                now.headed = true;
                // Stored before the new path is asked for, since path_then reads the map. It also
                // closes an open run of chunks, as writing is false in the new state.
                objects[p.object] = now;
                const bool gone = now.parent == UNLINKED_ID || now.parent == DELETED_ID;
                // An object that just went is shown at the path it had, not beneath "(deleted)" or
                // "(unlinked)". If its first header already says it is gone, there is no earlier
                // path to show.
                history_event base{
                    at, now.mtime, p.object, gone && had ? old_path : path_then(objects, p.object),
                    "", {},        {},       false};
                header_events(had ? &before : nullptr, now, old_path, events, base);
            }
            for (const history_event &e : events) {
                if (walk == 0) {
                    // One match wants the id, not the event: the second walk then prints the
                    // object's whole history, under its other names too.
                    if (std::any_of(run.opts.members.begin(), run.opts.members.end(),
                                    [&](const char *m) { return names(m, e.path) || names(m, e.to); }))
                        wanted.insert(e.id);
                } else if (!selecting || wanted.count(e.id) != 0) {
                    write_event(run, e, objects[e.id]);
                }
            }
            events.clear();
        }
        // Or at the path the last headers give it.
        for (const auto &entry : objects) {
            // Only the first walk needs the last paths. They catch a file whose directory was
            // renamed: "./a/f" becomes "./b/f" with no event of its own.
            if (walk == 1)
                break;
            const std::string path = path_then(objects, entry.first);
            if (std::any_of(run.opts.members.begin(), run.opts.members.end(),
                            [&path](const char *m) { return names(m, path); }))
                wanted.insert(entry.first);
        }
    }
    // Reached only if no member matched at all; a single match is enough to pass this by.
    if (selecting && wanted.empty()) {
        for (const char *m : run.opts.members)
            say(run, escaped(m) + ": no write of the dump names it");
        status = EXIT_PASSED_OVER;
    }
    flush_out(run);
    return finish(run, status);
}

// Turns a time into the position of the last written header that is no later than it. With headers
// written in the order 100, 200, 150 and a moment of 160, the third is taken, so the state read
// includes the one of 200, written before it.
bool position_of_time(run_state &run, const dump_state &d, dump_position &out)
{
    const int64_t moment = run.opts.as_of_time;
    const uint32_t block_pages = d.index.layout.block_pages;
    bool found = false;
    for (const history_page &p : d.past.pages) {
        // Chunk pages give no time, and an unset time is no early one. The comparison is made in
        // 64 bits, so header times past 2038 stay positive.
        if (p.chunk != 0 || p.mtime == UNKNOWN_ID || int64_t{p.mtime} > moment)
            continue;
        const dump_position at{p.sequence, p.page % block_pages};
        // Chosen by position and not by time, and whatever order the pages are in.
        if (!found || later_than(at, out))
            out = at;
        found = true;
    }
    // The position is left as the caller had it.
    if (!found) {
        say(run, "--as-of=" + std::to_string(moment) + ": no header of the dump has a time at or before it");
        return false;
    }
    say(run, "--as-of=" + std::to_string(moment) + ": read as of " + position_text(out) +
                 ", the last header written whose time is at most it; a header's times are a lower bound "
                 "only (a mode change or a rename keeps the old times)");
    return true;
}

// Decides whether the position asked for can be read. One that the pass met is accepted, and so is
// one that erasure may explain; any other is told together with the range the dump does cover.
bool as_of_held(run_state &run, const dump_state &d)
{
    const dump_past &p = d.past;
    if (!p.filtered || p.as_of_met)
        return true;
    // A position within the dump's writes whose block has been erased since
    // is read all the same: what it lost is told.
    const bool block_stands =
        std::find(p.sequences.begin(), p.sequences.end(), p.as_of.sequence) != p.sequences.end();
    // Erasure explains a missing position only if no block of its sequence number stands, it comes
    // before the last write, and its page fits in a block: with 64 pages, page 64 is refused.
    // Where the block still stands, a position not met in it is refused.
    if (p.first.sequence != 0 && !block_stands && p.as_of.sequence >= FIRST_SEQUENCE &&
        later_than(p.last, p.as_of) && p.as_of.page < d.index.layout.block_pages)
        return true;
    std::string text = "--as-of=" + position_text(p.as_of) + ": the dump holds no write at that position";
    if (p.first.sequence != 0)
        text += "; its writes run from " + position_text(p.first) + " to " + position_text(p.last);
    say(run, text);
    return false;
}

void json_dump_positions(std::string &line, const dump_past &p)
{
    json_key(line, "positions");
    // A first sequence of 0 marks a dump without any position, so the whole value is null and not
    // an object of empty fields.
    if (p.first.sequence == 0) {
        json_null(line);
        return;
    }
    json_open(line);
    json_key(line, "first");
    json_string(line, position_text(p.first));
    json_key(line, "last");
    json_string(line, position_text(p.last));
    json_key(line, "as_of");
    // The key stays, with null, where the whole dump is read.
    if (p.filtered)
        json_string(line, position_text(p.as_of));
    else
        json_null(line);
    json_close(line);
}

std::string positions_line(const dump_past &p)
{
    // The same mark of a dump without positions as in the JSON form.
    if (p.first.sequence == 0)
        return "positions: none";
    std::string text = "positions: " + position_text(p.first) + " to " + position_text(p.last);
    if (p.filtered)
        text += ", read as of " + position_text(p.as_of);
    return text;
}
