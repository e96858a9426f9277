// Seconds to Arrow dates, timestamps and durations.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "arrow/builders.hpp"
#include "arrow/temporal.hpp"
#include "arrow_test_util.hpp"

using namespace korvel::arrow;
using namespace korvel::arrow::testing;

__extension__ using i128 = __int128;  // the exact products the check compares

// ---------------------------------------------------------------- temporal conversion

TEST(TemporalConversion, NearestMicrosecondDayThatHoldsItAndSaturation) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    TemporalKind kind;
    double x;
    int64_t want;
  } cases[] = {
      {TemporalKind::Date, 0.0, -141428},
      {TemporalKind::Date, 12219379200.0, 0},
      {TemporalKind::Date, 12219336000.0, -1},  // -0.5 days: the day that holds it
      {TemporalKind::Date, 12219379199.999, -1},
      {TemporalKind::Date, 12219422399.5, 0},
      {TemporalKind::Date, 12219292800.0, -1},
      {TemporalKind::Date, nan, 0},
      {TemporalKind::Date, inf, INT32_MAX},
      {TemporalKind::Date, -inf, INT32_MIN},
      {TemporalKind::Date, 1e300, INT32_MAX},
      {TemporalKind::Timestamp, 12219379200.5, 500000},
      {TemporalKind::Timestamp, 12219379199.0, -1000000},
      {TemporalKind::Timestamp, 0.0, -12219379200000000},
      {TemporalKind::Timestamp, inf, INT64_MAX},
      {TemporalKind::Timestamp, -inf, INT64_MIN},
      {TemporalKind::Timestamp, nan, 0},
      {TemporalKind::Duration, 3661.25, 3661250000},
      {TemporalKind::Duration, -1.0000004, -1000000},  // the nearest microsecond
      {TemporalKind::Duration, -1.0000006, -1000001},
      {TemporalKind::Duration, 86399.99, 86399990000},
      // Seconds of today are 2 microseconds apart: * 1e6 in binary64 and truncation would
      // give .989999 and .562713.
      {TemporalKind::Timestamp, 12219379200.99, 990000},
      {TemporalKind::Timestamp, 13706406185.562714, 1487026985562714},
      {TemporalKind::Duration, 1e19, INT64_MAX},
      {TemporalKind::Duration, -1e19, INT64_MIN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.kind)) + " " + std::to_string(c.x));
    Float64Builder b(kNullBits);
    ASSERT_TRUE(b.append(c.x).ok());
    ArrayRef a = take(convert_float64_to_temporal(*take(b.finish()), c.kind, kOriginDays));
    ASSERT_EQ(a->type, temporal_type(c.kind));
    ASSERT_EQ(a->length, 1);
    const int64_t got =
        c.kind == TemporalKind::Date ? a->values<int32_t>()[0] : a->values<int64_t>()[0];
    EXPECT_EQ(got, c.want);
  }
  EXPECT_EQ(temporal_type(TemporalKind::Date).id, TypeId::Date32);
  EXPECT_EQ(temporal_type(TemporalKind::Timestamp), DataType::timestamp(TimeUnit::Microsecond));
  EXPECT_EQ(temporal_type(TemporalKind::Duration), DataType::duration(TimeUnit::Microsecond));
}

TEST(TemporalConversion, NullsStayNullWithTheValidityBitmapShared) {
  Float64Builder b(kNullBits);
  ASSERT_TRUE(b.append(12219379200.5).ok());
  ASSERT_TRUE(b.append_null().ok());
  ASSERT_TRUE(b.append(12219379201.0).ok());
  ArrayRef f = take(b.finish());
  for (TemporalKind k : {TemporalKind::Date, TemporalKind::Timestamp, TemporalKind::Duration}) {
    ArrayRef t = take(convert_float64_to_temporal(*f, k, kOriginDays));
    EXPECT_EQ(t->buffers[0], f->buffers[0]);  // the same block, not a copy
    EXPECT_EQ(t->null_count, 1);
    EXPECT_FALSE(t->is_null(0));
    EXPECT_TRUE(t->is_null(1));
    EXPECT_FALSE(t->is_null(2));
    EXPECT_TRUE(aligned_and_padded(*t->buffers[1]));
  }
  EXPECT_EQ(take(convert_float64_to_temporal(*f, TemporalKind::Timestamp, kOriginDays))
                ->values<int64_t>()[2],
            1000000);
}

TEST(TemporalConversion, NonFloat64InputIsAnError) {
  StringViewBuilder s;
  ArrayRef strings = take(s.finish());
  auto r =
      korvel::from_arrow(convert_float64_to_temporal(*strings, TemporalKind::Date, kOriginDays));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "arrow error: temporal column should be Float64Array");
}

// The origin of the input is the caller's: with the Unix epoch itself as origin, seconds map
// straight to days and microseconds.
TEST(TemporalConversion, TheOriginIsTheCallers) {
  Float64Builder b(kNullBits);
  ASSERT_TRUE(b.append(86400.0 * 3 + 1.5).ok());
  ArrayRef f = take(b.finish());
  EXPECT_EQ(take(convert_float64_to_temporal(*f, TemporalKind::Date, 0))->values<int32_t>()[0], 3);
  EXPECT_EQ(take(convert_float64_to_temporal(*f, TemporalKind::Timestamp, 0))->values<int64_t>()[0],
            259201500000);
  EXPECT_EQ(take(convert_float64_to_temporal(*f, TemporalKind::Timestamp, 1))->values<int64_t>()[0],
            172801500000);
  EXPECT_EQ(take(convert_float64_to_temporal(*f, TemporalKind::Duration, 1))->values<int64_t>()[0],
            259201500000);
}

// Writing rounds once to the nearest binary64; reading back to the nearest microsecond then
// gives a value that every further write and read keeps.
TEST(TemporalConversion, ExactSecondsAreStableThroughRewrites) {
  constexpr int64_t kEpoch = 12219379200;
  EXPECT_EQ(exact_seconds(0, 1000000, kEpoch), 12219379200.0);
  EXPECT_EQ(exact_seconds(1500000, 1000000, 0), 1.5);
  EXPECT_EQ(exact_seconds(-1, 1000000, 0), -1e-6);
  EXPECT_EQ(exact_seconds(1, 1000000000, 0), 1e-9);
  EXPECT_EQ(exact_seconds(7, 1, 0), 7.0);
  uint64_t state = 88172645463325252ull;
  for (int i = 0; i < 100000; ++i) {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    const auto micros = static_cast<int64_t>(state % 8000000000000000ull) - 4000000000000000;
    const double written = exact_seconds(micros, 1000000, kEpoch);
    const int64_t read = nearest_micros(written, kEpoch);
    ASSERT_LE(std::llabs(read - micros), 1) << micros;
    ASSERT_EQ(exact_seconds(read, 1000000, kEpoch), written) << micros;
    ASSERT_EQ(nearest_micros(exact_seconds(read, 1000000, kEpoch), kEpoch), read) << micros;
  }
}

// The fast ways agree with the exact quotient, checked against 128-bit integer arithmetic.
TEST(TemporalConversion, ExactSecondsIsTheCorrectlyRoundedQuotient) {
  uint64_t state = 0x9E3779B97F4A7C15ull;
  for (int64_t d : {int64_t{1000}, int64_t{1000000}, int64_t{1000000000}}) {
    for (int i = 0; i < 200000; ++i) {
      state ^= state << 13, state ^= state >> 7, state ^= state << 17;
      // Around 0 (durations), and around today and 1582 in SPSS seconds.
      const int64_t spans[] = {4 * d, int64_t{1} << 40, int64_t{1} << 62};
      const int64_t span = spans[i % 3];
      const auto units = static_cast<int64_t>(state % static_cast<uint64_t>(span)) - span / 2;
      const int64_t shift = i % 2 ? 12219379200 : 0;
      const double got = exact_seconds(units, d, shift);
      // Exact: got * d - (units + shift * d) has the smallest magnitude among got's neighbours.
      const i128 n = static_cast<i128>(units) + static_cast<i128>(shift) * d;
      if (std::fabs(got) < 1.0) continue;  // the scale below needs |v| >= 1
      const double up = std::nextafter(got, INFINITY), down = std::nextafter(got, -INFINITY);
      // Each candidate v as v * 2^scale, an integer at the finest scale of the three.
      int e;
      std::frexp(std::min(std::fabs(up), std::fabs(down)), &e);
      const int scale = 53 - e;
      auto error = [&](double v) {
        const auto scaled = static_cast<i128>(std::ldexp(v, scale));
        const i128 diff = scaled * d - n * (static_cast<i128>(1) << scale);
        return diff < 0 ? -diff : diff;
      };
      const i128 here = error(got);
      EXPECT_LE(here, error(up)) << units << " / " << d;
      EXPECT_LE(here, error(down)) << units << " / " << d;
    }
  }
}

// The day that holds a value just below midnight is the day before, however close it comes.
TEST(TemporalConversion, DayHoldingIsExactAtMidnight) {
  for (int64_t day : {int64_t{-141428}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{20000},
                      int64_t{141428}, int64_t{200000}}) {
    const double midnight = static_cast<double>(day * kSecondsPerDay);
    EXPECT_EQ(day_holding(midnight), day);
    EXPECT_EQ(day_holding(std::nextafter(midnight, -INFINITY)), day - 1) << day;
    EXPECT_EQ(day_holding(std::nextafter(midnight + kSecondsPerDay, -INFINITY)), day) << day;
  }
}
