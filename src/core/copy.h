// File content copy: creates a regular file and fills it from the data records
// that follow its header. With the block reader, the content goes out in
// gathered writes over the data areas of its records in the block, not one
// write per record; a failed write still abandons the file at the record it
// failed in, and the records after it are handed out again to the record
// loop.
#pragma once

#include "core/core_run.h"

// Makes the file of entry and copies its content; report tells how the
// creation went (handed to header_done before the content is read) and
// how the content ended; nothing is told of a file that is only leading
// (see choice).
void copy_file_data(core_run &core, path_entry *entry, const object_header &header, header_report &report);

// Takes the content of a file the run passes by, as a file made with
// creation off takes it, and drops it; nothing of it is told.
void pass_file_data(core_run &core, const object_header &header);
