// The fixed programs, nandpeel-8k and nandpeel-2k: re-create the tree of a
// raw NAND dump of a YAFFS2 image of one geometry beneath the current
// directory, silently.
#pragma once

#include "core/image.h"

// The whole run of a fixed program of geometry g on its command line, with
// record_buffer (g.record() bytes) as its one record in memory; returns the
// exit status. It leaves nothing open and nothing set, so it may run again
// in the same process with the same result.
int run_fixed_program(geometry g, unsigned char *record_buffer, int argc, char **argv);
