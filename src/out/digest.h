// The digests that -l --json and --bodyfile give of a regular file's
// content, taken from OpenSSL's libcrypto (which only nandpeel links), each
// computed piece by piece as the content streams past, so that no file is
// ever held whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

enum class digest_kind : uint8_t { none, md5, sha256 };

// "md5" or "sha256" into out; false for any other name, out left as it was.
bool parse_digest_kind(std::string_view name, digest_kind &out);
// The name --hash takes and the JSON key gives: "md5", "sha256".
const char *digest_name(digest_kind kind);

// libcrypto's EVP_MD_CTX.
struct evp_md_ctx_st;

// The zeros of holes that one run digests at most. A dump of a few pages can
// give a file holes of any size, which extraction leaves to the file system
// at no cost but a digest has to read through; past this, a file's digest
// is not given (told), so that the run's cost follows the image's size.
constexpr uint64_t HOLE_DIGEST_LIMIT = uint64_t{4} << 30;

// One context for a run, started afresh for each file.
struct content_digest {
    digest_kind kind = digest_kind::none;
    evp_md_ctx_st *context = nullptr;
    uint64_t holes_left = HOLE_DIGEST_LIMIT; // zeros of holes the run may still digest
    bool failed = false;                     // the library refused a step of the file in hand
    bool too_sparse = false;                 // the file's holes passed what was left
};

// Readies a context for kind; false, with the reason in problem, where
// there is no memory for it or the library refuses the algorithm (MD5 on a
// system held to FIPS).
bool open_digest(content_digest &d, digest_kind kind, std::string &problem);
void close_digest(content_digest &d);

// Starts the digest of one file's content.
void start_digest(content_digest &d);
void digest_bytes(content_digest &d, const unsigned char *bytes, size_t count);
// count bytes of zeros: a hole, which extraction leaves for the file system
// to read as zeros.
void digest_zeros(content_digest &d, uint64_t count);
// The file's digest in lower-case hex; empty where a step failed or the
// file was too sparse.
std::string finish_digest(content_digest &d);
// Why finish_digest gave none, in words.
std::string missing_digest_reason(const content_digest &d);
