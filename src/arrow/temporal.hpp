// Times counted in seconds (as doubles) to Arrow dates, timestamps and durations.
#pragma once

#include <cstdint>

#include "arrow/array.hpp"
#include "arrow/status.hpp"

namespace korvel::arrow {

inline constexpr int64_t kSecondsPerDay = 86400;
inline constexpr int64_t kMicrosPerSecond = 1000000;

// Input seconds x count from an origin `origin_days` days before 1970-01-01 00:00:00.
enum class TemporalKind : uint8_t {
  Date,       // Date32: the day that holds x, floor(x / 86400) - origin_days
  Timestamp,  // Timestamp(us), no time zone: x - origin_days * 86400 to the nearest microsecond
  Duration,   // Duration(us): x to the nearest microsecond (the origin plays no part)
};

// `seconds` to the nearest microsecond (halves away from zero), less `shift_seconds`, exactly:
// not through seconds * 1e6 in binary64, whose spacing near today's SPSS times is 2
// microseconds. Saturates; NaN gives 0.
int64_t nearest_micros(double seconds, int64_t shift_seconds);

// The day (counted like `seconds`, from 0) that holds `seconds`: floor(seconds / 86400),
// exactly; NaN gives 0.
int64_t day_holding(double seconds);

// `units` / `units_per_second` + `shift_seconds`, rounded once to the nearest binary64 (ties
// to even), so that reading it back to the nearest unit gives `units` again.
double exact_seconds(int64_t units, int64_t units_per_second, int64_t shift_seconds);

DataType temporal_type(TemporalKind kind);

// Converts every element of a Float64 array of seconds as written above. The result shares
// the input's validity bitmap.
Result<ArrayRef> convert_float64_to_temporal(const ArrayData& f64, TemporalKind kind,
                                             int64_t origin_days);

}  // namespace korvel::arrow
