// File content copy: creates a regular file and fills it from the data records
// that follow its header.
#pragma once

#include "image.h"

void copy_file_data(const char *full_path, const object_header &header);
