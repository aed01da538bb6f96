// -l --json with --hash: the JSON listing's objects, each regular file's
// held back while its content streams past and given its digest, under
// the algorithm's name, before it is written.
#pragma once

#include <string>

#include "cli/json_listing.h"
#include "out/digest.h"

struct hashed_listing {
    json_listing json;
    content_digest digest;
    bool holding = false;
    std::string held;      // the file's object, without its closing brace
    std::string held_path; // its path, escaped, for what is told of it
    int status = 0;        // 1 where a file was too sparse, 2 where the library failed
};

// Readies the listing's digest; false (told) where the library refuses it.
bool open_hashed_listing(hashed_listing &listing, digest_kind kind);
// The listing's hooks, as json_listing_hooks with the content taken in.
hooks hashed_listing_hooks(hashed_listing &listing);
// Writes the object still held once the image is read, and frees the
// digest; the status the digests call for: EXIT_PASSED_OVER where a file
// was too sparse to digest, EXIT_FATAL where the library failed (each
// told), otherwise 0.
int end_hashed_listing(hashed_listing &listing);
