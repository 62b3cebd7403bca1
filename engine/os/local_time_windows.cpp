#include "os/local_time.h"

#include <windows.h>

namespace vantrel {

std::string format_local_time(std::time_t when, const char* format) {
  // The system's own time zone: the C runtime's localtime_s follows a TZ variable when one
  // is set, which on Windows is a stray and usually names no zone the runtime knows.
  const ULONGLONG ticks =
      (static_cast<ULONGLONG>(when) + 11644473600ULL) * 10000000ULL;  // 100 ns since 1601
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  if (when < 0 || !::FileTimeToSystemTime(&utc_file, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    return {};
  }
  std::tm parts{};
  parts.tm_year = local.wYear - 1900;
  parts.tm_mon = local.wMonth - 1;
  parts.tm_mday = local.wDay;
  parts.tm_hour = local.wHour;
  parts.tm_min = local.wMinute;
  parts.tm_sec = local.wSecond;
  parts.tm_wday = local.wDayOfWeek;
  static constexpr int DAYS_BEFORE_MONTH[] = {0,   31,  59,  90,  120, 151,
                                              181, 212, 243, 273, 304, 334};
  const bool leap = (local.wYear % 4 == 0 && local.wYear % 100 != 0) || local.wYear % 400 == 0;
  parts.tm_yday = DAYS_BEFORE_MONTH[parts.tm_mon] + parts.tm_mday - 1 + (leap && parts.tm_mon > 1);
  parts.tm_isdst = -1;
  char buffer[256];
  const std::size_t n = std::strftime(buffer, sizeof buffer, format, &parts);
  return std::string(buffer, n);
}

std::optional<int> local_utc_offset_minutes(std::time_t when) {
  // The difference between the system's local time and UTC at that moment, as
  // format_local_time converts it.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(when) + 11644473600ULL) * 10000000ULL;
  FILETIME utc_file{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  SYSTEMTIME utc{};
  SYSTEMTIME local{};
  FILETIME local_file{};
  if (when < 0 || !::FileTimeToSystemTime(&utc_file, &utc) ||
      !::SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local) ||
      !::SystemTimeToFileTime(&local, &local_file)) {
    return std::nullopt;
  }
  const auto local_ticks =
      (static_cast<ULONGLONG>(local_file.dwHighDateTime) << 32) | local_file.dwLowDateTime;
  const auto difference = static_cast<long long>(local_ticks) - static_cast<long long>(ticks);
  return static_cast<int>(difference / (60LL * 10000000LL));
}

}  // namespace vantrel
