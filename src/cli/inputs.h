// The kinds of input nandpeel reads (see run/input.h): an image maker's
// image, read by the block reader from any input, and a device dump, read
// at offsets through its index.
#pragma once

#include <sys/stat.h>

#include "run/input.h"
#include "run/run.h"

// The kinds, the cheapest bid first.
extern const input_kind IMAGE_MAKER_INPUT;
extern const input_kind DEVICE_DUMP_INPUT;

// Asks each kind for its bid on the run's input (st its figures, its first
// bytes in the block reader) and takes the highest: run.input and run.geo
// set; false where no kind claims it or the one that does refuses it
// (told).
bool choose_input(run_state &run, const struct stat &st);
