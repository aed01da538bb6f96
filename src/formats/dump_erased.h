// What garbage collection may have taken of a dump's state at a position:
// for each object of the tree then, whether its header and which of its
// chunks of that time may have stood only in blocks erased since. A page of
// that time is in doubt only where a block erased since lies between the
// newest page of it standing at or before the position and the position;
// the dump's later writes settle the doubt where they can.
#pragma once

#include <cstdint>
#include <vector>

#include "formats/dump_history.h"
#include "formats/dump_index.h"
#include "formats/dump_tree.h"

// Accounts what the state at past.as_of lost into past.erased_blocks and
// past.incomplete, in the tree's order; the pages it compares it reads from
// fd. False where a read failed (errno set); what was accounted stands.
bool account_erased(const dump_index &index, const dump_tree &tree, dump_past &past, int fd);
