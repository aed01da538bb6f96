/*
 * Computes one digest per file with a single reused libcrypto context. open_digest comes first and
 * close_digest last; between them each file takes start_digest, its bytes and holes in content
 * order, then finish_digest. A failed step or too many zeros marks the file, later pieces are
 * skipped, and missing_digest_reason reads the cause from the marks, so it has to be asked before
 * the next start_digest.
 */
#include "out/digest.h"

#include <algorithm>
#include <openssl/err.h>
#include <openssl/evp.h>

namespace
{

const EVP_MD *algorithm(digest_kind kind)
{
    // Any kind but md5 is taken as sha256, so none has to be ruled out beforehand.
    return kind == digest_kind::md5 ? EVP_md5() : EVP_sha256();
}

// libcrypto's reason for the last failure, or a plain one where it keeps
// none.
std::string library_reason()
{
    const unsigned long code = ERR_get_error();
    // Drops the errors still queued, so that they are not taken for the reason of a later failure.
    ERR_clear_error();
    const char *reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    return reason != nullptr ? reason : "the crypto library refused it";
}

} // namespace

bool parse_digest_kind(std::string_view name, digest_kind &out)
{
    if (name == "md5")
        out = digest_kind::md5;
    else if (name == "sha256")
        out = digest_kind::sha256;
    else
        return false;
    return true;
}

const char *digest_name(digest_kind kind)
{
    switch (kind) {
    case digest_kind::md5:
        return "md5";
    case digest_kind::sha256:
        return "sha256";
    case digest_kind::none:
        break;
    }
    return "";
}

bool open_digest(content_digest &d, digest_kind kind, std::string &problem)
{
    // Overwrites the context pointer without freeing it, so d must not hold an open context.
    d = content_digest{};
    d.kind = kind;
    d.context = EVP_MD_CTX_new();
    if (d.context == nullptr) {
        problem = "no memory for the digest";
        return false;
    }
    // Tried once here, so that an algorithm the library refuses stops the
    // run before anything is listed.
    if (EVP_DigestInit_ex(d.context, algorithm(kind), nullptr) != 1) {
        problem = library_reason();
        close_digest(d);
        return false;
    }
    return true;
}

void close_digest(content_digest &d)
{
    EVP_MD_CTX_free(d.context);
    // A second close then frees a null pointer, which does nothing.
    d.context = nullptr;
}

void start_digest(content_digest &d)
{
    // holes_left is not reset, since it counts for the run and not for the file.
    d.too_sparse = false;
    d.failed = EVP_DigestInit_ex(d.context, algorithm(d.kind), nullptr) != 1;
}

void digest_bytes(content_digest &d, const unsigned char *bytes, size_t count)
{
    if (!d.failed && !d.too_sparse && count > 0)
        d.failed = EVP_DigestUpdate(d.context, bytes, count) != 1;
}

void digest_zeros(content_digest &d, uint64_t count)
{
    if (d.failed || d.too_sparse)
        return;
    // A hole that does not fit costs nothing: with 1 GiB left, a 3 GiB hole marks the file and
    // leaves that 1 GiB for later files.
    if (count > d.holes_left) {
        d.too_sparse = true;
        return;
    }
    d.holes_left -= count;
    static const unsigned char zeros[65536] = {};
    while (count > 0 && !d.failed) {
        // 150000 zeros go in as 65536, 65536 and 18928.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(count, sizeof zeros));
        digest_bytes(d, zeros, n);
        count -= n;
    }
}

std::string finish_digest(content_digest &d)
{
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (d.too_sparse)
        return "";
    if (d.failed || EVP_DigestFinal_ex(d.context, value, &length) != 1) {
        d.failed = true;
        ERR_clear_error();
        return "";
    }
    static const char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * size_t{length});
    for (unsigned int i = 0; i < length; i++) {
        text.push_back(hex[value[i] >> 4]);
        text.push_back(hex[value[i] & 15]);
    }
    return text;
}

std::string missing_digest_reason(const content_digest &d)
{
    if (d.too_sparse)
        return "its holes pass the " + std::to_string(HOLE_DIGEST_LIMIT >> 30) +
               " GiB of zeros a run digests";
    return "the crypto library failed";
}
