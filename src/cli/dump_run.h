// A run on a device dump: opening it where the image is one, what is told
// of it, and its figures for --info.
#pragma once

#include <sys/stat.h>

#include "cli/run.h"

enum class dump_choice : uint8_t { opened, not_dump, refused };

// Opens the run's image as a device dump: opened (run.dump and run.geo
// set), not_dump (nothing told: the image is not one), or refused (told).
dump_choice open_dump_run(run_state &run, const struct stat &st);
void close_dump_run(run_state &run);
// The dump's figures, one line each, for --info.
void describe_dump(run_state &run);
