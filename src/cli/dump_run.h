// A run on a device dump: opening it where the image is one, what is told
// of it, and its figures for --info.
#pragma once

#include <string>
#include <sys/stat.h>

#include "run/run.h"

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
// What the dump's source gives, once start has started it, made beneath
// --recover's directory through the creation core, each object passed over
// told; false (told) where the directory cannot be had.
struct recovered_counts {
    uint64_t made = 0;
    uint64_t passed_over = 0;
};
bool recover_through_core(run_state &run, void (*start)(record_reader &, dump_state &, void *), void *context,
                          recovered_counts &counts);
// No file-size limit stands, so that holes may stand for zeros (extract.cpp).
bool sizes_unlimited();
// --recover's directory as messages name it, without trailing slashes.
std::string recover_dir_shown(const run_state &run);

// --recover --all-versions with extraction: every version of the dump's
// files that still stands, each made beneath the directory as
// ID.NAME@SEQ:PAGE with its content of that time; each version missing
// chunks told. False when any was, or passed over.
bool recover_versions(run_state &run);
// -l --all-versions: those versions listed through the listing's hooks in
// place of the tree; false when any version misses chunks (told).
bool list_versions(run_state &run, const hooks &h);

// The name of an object of the dump's tree, escaped; "?" where its header
// cannot be read.
std::string dump_object_name(dump_state &d, uint32_t id);
// Tells each damaged page of the dump with the object it may leave older.
void tell_dump_damage(run_state &run);
// Whether the pass met a damaged, cut or unreadable page, or blocks of
// another size than taken: what the history and every other mode tell.
bool dump_pages_damaged(const dump_state &d);
// No damaged page and nothing placed in lost+found; true for an image.
bool dump_undamaged(const run_state &run);
// The summary's notes on that damage: ", 20 damaged pages of the dump" and
// the like, or nothing.
std::string dump_damage_notes(const run_state &run);
// The --info line that counts the damaged pages by what damaged them.
void describe_dump_damage(run_state &run);
