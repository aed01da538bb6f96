// Object creation: process_chunk turns each header into a directory, a
// symbolic link, a hard link or, through the file copy, a regular file, in
// the tree that target.h makes them in.
#pragma once

#include "core/paths.h"

// Handles the record in hand; headers become objects.
void process_chunk();

// Takes every record from the image's record source and handles it.
void process_image();

// Records "." as the path of ROOT_OBJECT_ID, before the first record.
void record_root();

// Forgets every path, closes every descriptor the walk holds, empties the
// simulated tree and sets the hooks back to the fixed programs', so that
// another image can be read in the same process.
void reset_objects();
