// A regular image file mapped as a record source, for a pass that looks at
// headers and tags only: each record is handed out where it lies in the page
// cache, so the content it passes over is never copied. The file is mapped a
// window at a time, so that no more than a few windows of it are ever
// resident in the process; where threads are given, they map the windows
// ahead of the pass and take in their pages, so that the pass meets no page
// fault of its own.
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "core/image.h"

struct read_ahead;

struct mapped_image {
    int fd = -1;
    uint64_t start = 0; // where the image starts in the file
    uint64_t end = 0;   // the file's size when it was mapped
    uint64_t at = 0;    // the next record's place in the file
    unsigned char *map = nullptr;
    uint64_t map_from = 0; // the window's place in the file
    size_t map_size = 0;
    geometry geo{};
    read_ahead *ahead = nullptr; // the threads that map ahead, where there are any
};

// Makes fd, a regular file, from start to its end, the record source, with
// the records counted from start, its windows mapped ahead by up to helpers
// threads; false (nothing changed) where it cannot be mapped, for the caller
// to read it instead.
bool start_mapped(record_reader &reader, mapped_image &m, int fd, off_t start, geometry g, unsigned helpers);
// Unmaps it and makes the block reader the record source again. false where
// the file lost pages while it was mapped (it was shortened, or a page could
// not be read): what was handed out from them read as zeros.
bool end_mapped(record_reader &reader, mapped_image &m);
