// The kinds of input a run reads records from, each one table of
// functions: how strongly it claims the input, what taking it settles, and
// how its records are put in hand for each pass. The run asks each kind for
// its bid once, takes the one that bids highest, and from then on reads
// through that kind's table alone.
#pragma once

#include <string>
#include <sys/stat.h>

#include "core/image.h"

struct run_state;
struct mapped_image;
struct header_report;

// Where the bytes of a record's data area lie in the input, from a byte of
// it on: stored of them at offset, the rest of the record zeros; or none
// stored, the record standing for zeros that the input holds nowhere.
struct input_place {
    uint64_t offset;
    uint32_t stored;
    bool zeros;
};

// What the kinds bid on: the input's figures (its size, whether it is a
// regular file); its first bytes are the block reader's to peek.
struct input_probe {
    const struct stat &st;
    // The geometry a bid found, for its take.
    geometry found{};
    // What a kind that did not claim the input left to say where no kind
    // claims it at all.
    std::string unclaimed;
};

// A bid: how strongly a kind claims the input.
constexpr int BID_REFUSED = -1; // its own, and cannot be read as such (told)
constexpr int BID_NONE = 0;     // not its own
constexpr int BID_UNLESS = 1;   // its own unless another kind claims it
constexpr int BID_CLAIMED = 2;  // its own, whatever another kind bids

struct input_kind {
    const char *name;
    // The bid (one of BID_*). A kind whose bid must read the whole input
    // reads it in bidding; it is asked only where no kind asked before it
    // claimed the input outright.
    int (*bid)(run_state &run, input_probe &probe);
    // Settles what the winning bid found: the run's geometry, and how it was
    // learnt; false (told) where the input is refused after all.
    bool (*take)(run_state &run, input_probe &probe);
    // Makes the input's records the record source, from the first.
    void (*start)(run_state &run);
    // The same for the plan's pass, which looks at headers and tags alone:
    // true where the records are handed out from m, which end_plan then
    // gives up.
    bool (*start_plan)(run_state &run, mapped_image &m);
    // false where what the plan's pass read of m cannot be trusted.
    bool (*end_plan)(run_state &run, mapped_image &m);
    // Readies the input to be read once more from its start, for start;
    // false (errno set) where it cannot go back, as a pipe.
    bool (*rewind)(run_state &run);
    // The same for a descriptor of the input's own (taken over).
    bool (*read_again)(run_state &run, int fd);
    // Where the plan's pass finds the header in hand again: its offset in
    // the input, or what else the input reads it again by.
    uint64_t (*header_place)(const run_state &run, const header_report &report);
    // Where count bytes of the record in hand lie, from within (a pointer
    // into its data area) on, during the plan's pass.
    input_place (*content_place)(const run_state &run, const unsigned char *within, size_t count);
    // The bytes from one record of the input to the next.
    size_t (*record_stride)(const run_state &run);
    // A record of it can be read again at the offset where the run met it.
    bool rereads_at_offsets;
};
