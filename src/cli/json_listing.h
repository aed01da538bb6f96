// The JSON forms of -l and --info, for other programs: one object per
// header, a line each, and one object for the image.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "run/run.h"

// What a hard link shows: the mode bits, owner and time of the object it
// links to, as its own header leaves them unused.
struct linked_meta {
    uint32_t mode; // the low twelve bits
    uint32_t uid;  // UNKNOWN_ID where the header leaves it unset
    uint32_t gid;
    int64_t mtime;
    bool mtime_set;
};

struct json_listing {
    run_state *run;
    // By object id, for the ids with a recorded path: what a hard link to
    // the id shows. One slot per id, replaced as the id's path is, so it
    // grows with the object table and not with the headers.
    std::unordered_map<uint32_t, linked_meta> linked{};
};

// The listing's hooks, each header's line written to run's output, with
// special objects handled as extraction handles them.
hooks json_listing_hooks(json_listing &listing);

// One header's object, without a line feed; notes what a hard link to the
// header's id will show.
std::string json_listing_line(json_listing &listing, const header_report &report);

// The figures of --info that only its own run counts.
struct info_figures {
    uint64_t files, directories, symlinks, hard_links, other;
    uint64_t erased_records;
    uint32_t largest_id;
    const path_entry *deepest; // nullptr: no path recorded
    uint64_t xattrs;           // extended attributes, over every header
};

// --info's object, without a line feed, once the whole image is read.
std::string json_info_line(const run_state &run, const info_figures &figures);

// The key of each outcome among the objects passed over: "no_link_target".
const char *json_outcome_key(outcome result);
