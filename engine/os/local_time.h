#pragma once

#include <ctime>
#include <string>

namespace vantrel {

// `when` in the machine's local time zone, formatted with std::strftime's `format`
// ("%Y%m%d_%H%M%S" gives "20260314_090512"). Safe to call from any thread. Returns an
// empty text if the time cannot be converted or the result exceeds 255 bytes.
std::string format_local_time(std::time_t when, const char* format);

}  // namespace vantrel
