#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace vantrel {

// `when` in the machine's local time zone, formatted with std::strftime's `format`
// ("%Y%m%d_%H%M%S" gives "20260314_090512"). Safe to call from any thread. Returns an
// empty text if the time cannot be converted or the result exceeds 255 bytes.
std::string format_local_time(std::time_t when, const char* format);

// How far the machine's local time is ahead of UTC at `when`, in minutes (540 in Korea, -300
// in New York in winter), the zone format_local_time uses; nothing if the time cannot be
// converted. Safe to call from any thread.
std::optional<int> local_utc_offset_minutes(std::time_t when);

}  // namespace vantrel
