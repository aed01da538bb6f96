// Extraction on several threads: the plan's directories made first, in
// image order, through the confined walk; then regular files, symbolic
// links and special files, one directory's objects on one thread, each
// thread reaching its directories on its own descriptors and writing
// content from the image file with pread and gathered writes; hard links
// after their targets; and what each object came to told in image order,
// as the sequential run tells it.
#pragma once

#include "make/restore.h"
#include "run/run.h"

// How many threads the run asks for: -j N, or the processors online, at
// most 16.
unsigned jobs_asked(const options &opts);

enum class parallel_run {
    made,     // every header made and told
    in_order, // to be made in image order: nothing told or counted, the image ready from its start
    failed,   // the image cannot be read again (told)
};

// Makes the image's tree so, and tells and counts every header, where the
// run can be made out of image order with the same result as in it: the
// destination empty, every name written once and nothing in the way of
// anything else. sparse: records of zeros become holes.
parallel_run made_in_parallel(run_state &run, restoring &r, bool sparse);
