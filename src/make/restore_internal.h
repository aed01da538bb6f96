// What the figures given to an object share with the last pass over
// directories: the problems of one object, noted, and the times of a header.
#pragma once

#include <cstring>
#include <ctime>
#include <string>

#include "core/paths.h"
#include "make/restore.h"
#include "out/quote.h"

// Something of an object could not be given: noted, and the object counted
// once however many of its figures failed.
struct object_problems {
    const path_entry *entry;
    uint32_t start_depth; // the run's names stripped
    restore_notes &notes;

    void tell(const std::string &what, int error)
    {
        notes.messages.push_back(escaped(path_of(entry, start_depth)) + ": " + what +
                                 " not restored: " + strerror(error));
        notes.not_restored = true;
    }

    // Another process put something else at the name once it was made.
    void tell_replaced()
    {
        notes.messages.push_back(escaped(path_of(entry, start_depth)) +
                                 ": replaced by another process as it was made; left alone");
        notes.not_restored = true;
    }
};

bool wants_times(const restoring &r, const object_meta &m);
void fill_times(const object_meta &m, timespec (&times)[2]);
