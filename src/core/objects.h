// Object creation: process_chunk turns each header into a directory, a
// symbolic link, a hard link or, through the file copy, a regular file, in
// the tree that target.h makes them in.
#pragma once

#include "core/core_run.h"

// Handles the record in hand; headers become objects.
void process_chunk(core_run &core);

// Takes every record from the image's record source and handles it.
void process_image(core_run &core);

// Records "." as the path of ROOT_OBJECT_ID, before the first record.
void record_root(core_run &core);

// Forgets every path, closes every descriptor the walk holds, empties the
// simulated tree and sets the hooks back to the fixed programs', so that
// another image can be read with the same run.
void reset_objects(core_run &core);
