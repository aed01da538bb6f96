/*
 * Adds a content digest to each made file's line of the JSON listing. Such a line is held back
 * without its closing brace while the content hooks feed the digest, and goes out at the next
 * header or at the end; other lines go out at once, so the order stays the image's. One digest
 * serves file after file, so at most one line is held. The digest must be opened before the hooks
 * run, and the listing ended after the last of them.
 */
#include "cli/hashed_listing.h"

#include <algorithm>

#include "core/objects.h"
#include "out/json.h"
#include "out/quote.h"

namespace
{

// The held file's object, complete: its content has all passed once the
// next header comes or the image ends.
void write_held(hashed_listing &l)
{
    // Nothing is held before the first file, or after an object whose line went out at once.
    if (!l.holding)
        return;
    l.holding = false;
    const std::string digest = finish_digest(l.digest);
    json_key(l.held, digest_name(l.digest.kind));
    if (digest.empty()) {
        json_null(l.held);
        say(*l.json.run, l.held_path + ": no " + digest_name(l.digest.kind) +
                             " digest: " + missing_digest_reason(l.digest));
        // The maximum keeps a library failure from being lowered by a later file that was only too
        // sparse.
        l.status = std::max(l.status, l.digest.failed ? EXIT_FATAL : EXIT_PASSED_OVER);
    } else {
        json_string(l.held, digest);
    }
    l.held.push_back('}');
    out_line(*l.json.run, l.held);
}

void listed(void *context, const header_report &r)
{
    auto &l = *static_cast<hashed_listing *>(context);
    // The held line must go first: it precedes this object in the image, and its digest has to be
    // finished before another starts.
    write_held(l);
    count_header(l.json.run->counts, r);
    std::string line = json_listing_line(l.json, r);
    // A file that extraction makes gets what it writes; one it passes over
    // has nothing written, and no digest.
    if (header_u32(*r.header, HDR_TYPE) != OBJ_TYPE_FILE || r.result != outcome::made) {
        out_line(*l.json.run, line);
        return;
    }
    // Takes off the closing brace, which write_held puts back after the digest.
    line.pop_back();
    l.held = std::move(line);
    // Kept now because a missing digest is told only once a later header is in hand.
    l.held_path = escaped(path_of(r.entry, l.json.run->core.start_depth));
    l.holding = true;
    start_digest(l.digest);
}

bool content_piece(void *context, const unsigned char *bytes, size_t count)
{
    digest_bytes(static_cast<hashed_listing *>(context)->digest, bytes, count);
    return true;
}

bool content_zeros(void *context, uint64_t count)
{
    digest_zeros(static_cast<hashed_listing *>(context)->digest, count);
    return true;
}

void content_problem(void *context, const content_report &c)
{
    tell_content(*static_cast<hashed_listing *>(context)->json.run, c);
}

} // namespace

bool open_hashed_listing(hashed_listing &listing, digest_kind kind)
{
    std::string problem;
    if (open_digest(listing.digest, kind, problem))
        return true;
    say(*listing.json.run, std::string("--hash=") + digest_name(kind) + ": " + problem);
    return false;
}

hooks hashed_listing_hooks(hashed_listing &listing)
{
    hooks h = json_listing_hooks(listing.json);
    // The context is now the whole hashed listing, so a hook of the plain listing that reads its
    // context has to be replaced here as well.
    h.context = &listing;
    h.header_done = listed;
    h.content_problem = content_problem;
    h.content_piece = content_piece;
    h.content_zeros = content_zeros;
    return h;
}

int end_hashed_listing(hashed_listing &listing)
{
    // The last file has no header after it to write it out, and its digest must be finished before
    // it is closed.
    write_held(listing);
    close_digest(listing.digest);
    return listing.status;
}
