// File content copy: creates a regular file and fills it from the data records
// that follow its header.
#pragma once

#include "image.h"
#include "paths.h"
#include "report.h"

// Makes the file of entry and copies its content; report tells how the
// creation went (handed to report_header before the content is read) and
// how the content ended.
void copy_file_data(path_entry *entry, const object_header &header, header_report &report);
