// File content copy: creates a regular file and fills it from the data records
// that follow its header.
#pragma once

#include "image.h"
#include "paths.h"

void copy_file_data(path_entry *entry, const object_header &header);
