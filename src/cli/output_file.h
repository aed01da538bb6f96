// A file the program writes as one of its outputs (--tar=FILE, --map=FILE):
// made or emptied, never the image being read, each failure told.
#pragma once

#include <string>

struct run_state;

// Both are the same regular file.
bool same_file(int a, int b);

// The file made, or emptied once it is known not to be the image being
// read; -1 when it cannot be (told, shown as its name, what as what it
// would hold: "the archive").
int open_output_file(run_state &run, const char *file, const std::string &shown, const char *what);
