#pragma once
#include <string>

#include "model/date.hpp"

namespace vigilorb {

// A time in whole seconds through strftime(3), in UTC or in the local time zone
// ("%Y-%m-%dT%H:%M:%SZ" gives ISO 8601 UTC). A time that does not fit a time_t gives 1970.
std::string formatUTC(Date at, const char* format);
std::string formatLocal(Date at, const char* format);

}  // namespace vigilorb
