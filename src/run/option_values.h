// The values options take: decimal numbers read without overflow (the
// geometry and the tags, read in option_values.cpp, are declared in
// options.h).
#pragma once

#include <cstddef>
#include <string_view>

// Reads decimal digits alone into value; false for anything else. A value
// above max stops growing, so that no number of digits can overflow it.
enum class number_read { ok, not_digits, too_large };
number_read read_decimal(std::string_view digits, size_t max, size_t &value);
