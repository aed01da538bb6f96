// Hard links that a selection parts from their target: the target passed
// by (not a member, excluded, or among the names stripped), a link to it
// taken. As tar gives a member whose link target it does not extract, the
// first such name taken becomes the file the target was, its content read
// again from where the target's header lies in the image, and the names
// taken after it are linked to that one.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "core/core_run.h"

// Ids are the image's choice: hashed with a key drawn for the run.
struct keyed_id_hash {
    uint64_t key;
    size_t operator()(uint32_t id) const;
};

// The name that became a passed file: its object id and its entry, which
// stands while the object table gives the id that entry.
struct stand_in {
    uint32_t id;
    path_entry *entry;
};

struct split_links {
    // The image, to be read again: its descriptor, or -1 where it cannot be
    // (a pipe, a device dump), where its records start, and their geometry.
    int image_fd = -1;
    uint64_t image_start = 0;
    geometry geo{};
    // The run whose object table and records the links are made in.
    core_run *core = nullptr;
    // Each id whose object is a regular file the run passed by: where its
    // header record lies in the image.
    std::unordered_map<uint32_t, uint64_t, keyed_id_hash> passed_files{0, keyed_id_hash{fresh_hash_key()}};
    // Each such id of which a link became the file.
    std::unordered_map<uint32_t, stand_in, keyed_id_hash> stand_ins{0, keyed_id_hash{fresh_hash_key()}};
    // The header in hand as a link to its stand-in, which is what every
    // mode tells and archives of it; it lasts until the header is told.
    object_header relinked{};
};

// What the run chose for the header in hand, whose entry is recorded.
void note_choice(split_links &l, const header_report &report, choice chosen);

// Forgets what a pass over the image noted, for a pass that reads it again
// into a new object table.
void forget_split_links(split_links &l);

// Whether split_link_target would make the link in hand the file its target
// was, or link it to the name that became that file.
bool splits_link(const split_links &l, const header_report &report);

// hooks.link_target for such links.
path_entry *split_link_target(split_links &l, header_report &report, path_entry *target);
