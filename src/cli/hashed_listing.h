// -l --json with --hash: the JSON listing's objects, each regular file's
// held back while its content streams past and given its digest, under
// the algorithm's name, before it is written.
#pragma once

#include <string>

#include "cli/digest.h"
#include "cli/json_listing.h"

struct hashed_listing {
    json_listing json;
    content_digest digest;
    bool holding = false;
    std::string held;      // the file's object, without its closing brace
    std::string held_path; // its path, escaped, for what is told of it
    uint64_t failed = 0;   // files whose digest the library could not give
};

// Readies the listing's digest; false (told) where the library refuses it.
bool open_hashed_listing(hashed_listing &listing, digest_kind kind);
// The listing's hooks, as json_listing_hooks with the content taken in.
hooks hashed_listing_hooks(hashed_listing &listing);
// Writes the object still held once the image is read, and frees the
// digest; false where a file's digest could not be given (each told).
bool end_hashed_listing(hashed_listing &listing);
