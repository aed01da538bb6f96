// A device dump's past: --history's events, --as-of's position, and what
// garbage collection has erased of the state at that position.
#pragma once

#include <string>

#include "formats/dump_history.h"
#include "run/run.h"

// --history: one line for each event of the dump's writes, in the order they
// were written.
int write_history(run_state &run);
// With --as-of=TIME: the position of the last header written whose time is
// at most TIME, from the pages of an unfiltered pass; false (told) where no
// header is so old.
bool position_of_time(run_state &run, const dump_state &d, dump_position &out);
// Tells that --as-of names no position the dump holds; true where it holds it.
bool as_of_held(run_state &run, const dump_state &d);
// Tells each object of the tree at the position whose pages of that time
// garbage collection may since have erased; counts them into the past.
void tell_erased_since(run_state &run, dump_state &d);
// The member "positions" of --info --json: the first write's, the last's
// and the one read at.
void json_dump_positions(std::string &line, const dump_past &p);
// The --info line of the same.
std::string positions_line(const dump_past &p);
// With --as-of, the member "as_of_objects" of --info --json and its --info
// line: the objects of the state then that stand complete, and those some
// page of that time of which may have been erased since (null and "" else).
void json_as_of_objects(std::string &line, const dump_state &d);
std::string as_of_objects_line(const dump_state &d);
