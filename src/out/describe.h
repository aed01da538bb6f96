// What the nandpeel program says of each outcome: a short name, for the
// counts of --info, and the sentence that tells a user why an object was
// passed over.
#pragma once

#include <string>

#include "core/report.h"

// "parent without a path".
const char *outcome_name(outcome result);

// "parent id 7 has no path", from what the report holds.
std::string outcome_sentence(const header_report &report);
