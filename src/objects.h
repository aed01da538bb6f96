// Object creation: process_chunk turns each header into a directory, a
// symbolic link, a hard link or, through the file copy, a regular file.
#pragma once

#include "paths.h"

// Handles the record in hand; headers become objects.
void process_chunk();

// Records "." as the path of ROOT_OBJECT_ID, before the first record.
void record_root();

// Forgets every path, closes every descriptor the walk holds and sets every
// hook back, so that another image can be extracted in the same process.
void reset_objects();
