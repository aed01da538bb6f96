#pragma once

#include <string>
#include <string_view>

namespace testimg
{

// The SHA-256 digest of data, in lower-case hex.
std::string sha256_hex(std::string_view data);

} // namespace testimg
