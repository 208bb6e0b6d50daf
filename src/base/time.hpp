#pragma once
// ISO-8601 times. Stored records use UTC with an offset; the history uses local time.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orbelo {

using SystemTime = std::chrono::system_clock::time_point;

// "2026-12-15T09:30:00.123456+00:00"
std::string iso_utc(SystemTime t);
// Local time without offset, microseconds: "2026-12-15T10:30:00.123456"
std::string iso_local(SystemTime t);
// Local time with its offset: "2026-12-15T10:30:00+01:00"
std::string iso_local_offset(SystemTime t);
std::string now_iso_utc();
// The HTTP date of a time (RFC 7231 IMF-fixdate): "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(SystemTime t);
std::string now_iso_local();

// Reads "YYYY-MM-DDTHH:MM:SS[.frac][Z|±HH:MM]" (space accepted for T); no offset = local.
std::optional<SystemTime> parse_iso(std::string_view text);

// Monotonic milliseconds, for debounces and throttles.
double monotonic_ms();

}  // namespace orbelo
