// A run on a device dump: opening it where the image is one, what is told
// of it, and its figures for --info.
#pragma once

#include <string>
#include <sys/stat.h>

#include "cli/run.h"

enum class dump_choice : uint8_t { opened, not_dump, refused };

// Opens the run's image as a device dump: opened (run.dump and run.geo
// set), not_dump (nothing told: the image is not one), or refused (told).
dump_choice open_dump_run(run_state &run, const struct stat &st);
void close_dump_run(run_state &run);
// The dump's figures, one line each, for --info.
void describe_dump(run_state &run);
// A line for each partition of the dump, its offset, length and layout;
// with one_read the first marked as the one described.
void list_partition_lines(run_state &run, const dump_state &d, bool one_read);
// The member "partitions" of --info --json: an object for each.
void json_dump_partitions(std::string &line, const dump_state &d, bool one_read);
// The member "dump" of --info --json: the figures describe_dump gives.
void json_dump_figures(std::string &line, const run_state &run);

// --recover with extraction: the dump's deleted files whose last name and
// data still stand, each made beneath the directory as ID.NAME with the
// content its surviving pages give, apart from the tree. Each file passed
// over is told; false when any was, or the directory cannot be had.
bool recover_deleted(run_state &run);
// --recover with -l or --info: the path each would be written at.
void list_recoverable(run_state &run);
