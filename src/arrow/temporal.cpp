#include "arrow/temporal.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace korvel::arrow {

DataType temporal_type(TemporalKind kind) {
  switch (kind) {
    case TemporalKind::Date:
      return TypeId::Date32;
    case TemporalKind::Timestamp:
      return DataType::timestamp(TimeUnit::Microsecond);
    case TemporalKind::Duration:
      return DataType::duration(TimeUnit::Microsecond);
  }
  return TypeId::Null;
}

namespace {
// 128-bit arithmetic for exact scaling; a GCC and Clang extension on 64-bit targets.
__extension__ using i128 = __int128;
__extension__ using u128 = unsigned __int128;

// A finite binary64 as mantissa * 2^exponent, exactly (the mantissa below 2^53).
struct Binary {
  bool negative;
  int64_t mantissa;
  int exponent;
};

Binary binary_of(double d) {
  const auto bits = std::bit_cast<uint64_t>(d);
  const auto biased = static_cast<int>((bits >> 52) & 0x7FF);
  const auto fraction = static_cast<int64_t>(bits & ((uint64_t{1} << 52) - 1));
  if (biased == 0) return {(bits >> 63) != 0, fraction, -1074};
  return {(bits >> 63) != 0, fraction | (int64_t{1} << 52), biased - 1075};
}

// d * scale rounded exactly to an integer, halves away from zero, saturated far beyond what an
// int64 holds; d is finite.
i128 scaled(double d, int64_t scale) {
  const Binary b = binary_of(d);
  const i128 product = static_cast<i128>(b.mantissa) * scale;  // below 2^84
  i128 magnitude;
  if (b.exponent >= 0) {
    magnitude = b.exponent > 40 ? static_cast<i128>(1) << 124 : product << b.exponent;
  } else if (b.exponent < -100) {
    magnitude = 0;
  } else {
    const int shift = -b.exponent;
    magnitude = (product + (static_cast<i128>(1) << (shift - 1))) >> shift;
  }
  return b.negative ? -magnitude : magnitude;
}

int64_t saturated(i128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(v);
}

int bit_length(u128 v) {
  const auto hi = static_cast<uint64_t>(v >> 64);
  const auto lo = static_cast<uint64_t>(v);
  return hi ? 128 - __builtin_clzll(hi) : lo ? 64 - __builtin_clzll(lo) : 0;
}

}  // namespace

int64_t nearest_micros(double seconds, int64_t shift_seconds) {
  if (seconds != seconds) return 0;
  if (std::isinf(seconds)) return seconds > 0 ? INT64_MAX : INT64_MIN;
  return saturated(scaled(seconds, kMicrosPerSecond) -
                   static_cast<i128>(shift_seconds) * kMicrosPerSecond);
}

int64_t day_holding(double seconds) {
  if (seconds != seconds) return 0;
  constexpr double kDay = double(kSecondsPerDay);
  if (std::fabs(seconds) < 0x1p60) {
    // The rounded quotient can only land on the next whole day: k * 86400 is exact, so one
    // comparison corrects it (and turns truncation toward zero into floor).
    auto k = static_cast<int64_t>(seconds / kDay);
    if (static_cast<double>(k) * kDay > seconds) --k;
    return k;
  }
  const int64_t s = seconds > 0 ? INT64_MAX : INT64_MIN;
  return s / kSecondsPerDay;
}

double exact_seconds(int64_t units, int64_t units_per_second, int64_t shift_seconds) {
  if (units_per_second > 1 && units_per_second <= (int64_t{1} << 30)) {
    const int64_t d = units_per_second;
    int64_t whole = units / d, rest = units % d;
    if (rest < 0) rest += d, --whole;
    whole += shift_seconds;
    // From 2 d seconds on, a value whole + rest / d that is no midpoint between two binary64
    // numbers of its size lies at least 2^-53 from every one, farther than the error of
    // rest / d (at most 2^-54), and one that is a midpoint has an exact rest / d: the sum
    // rounds as the exact quotient does. Today's times, in any unit, take this way.
    if (whole >= 2 * d || whole <= -2 * d)
      return static_cast<double>(whole) + static_cast<double>(rest) / static_cast<double>(d);
    // Up to 2^53 units both operands are exact: one division, rounded once.
    const int64_t n = whole * d + rest;
    if (n >= -(int64_t{1} << 53) && n <= (int64_t{1} << 53))
      return static_cast<double>(n) / static_cast<double>(d);
  }
  const i128 n = static_cast<i128>(units) + static_cast<i128>(shift_seconds) * units_per_second;
  if (n == 0 || units_per_second <= 1) return static_cast<double>(n);
  const bool negative = n < 0;
  const auto magnitude = static_cast<u128>(negative ? -n : n);
  const auto d = static_cast<u128>(units_per_second);
  // A quotient of 55 or 56 bits and the remainder: enough to round to 53 bits exactly.
  const int shift = 55 - (bit_length(magnitude) - bit_length(d));
  const u128 num = shift >= 0 ? magnitude << shift : magnitude;
  const u128 den = shift >= 0 ? d : d << -shift;
  u128 q = num / den;
  const bool sticky = num % den != 0;
  const int extra = bit_length(q) - 53;
  const u128 half = static_cast<u128>(1) << (extra - 1);
  const u128 low = q & ((half << 1) - 1);
  q >>= extra;
  if (low > half || (low == half && (sticky || (q & 1)))) ++q;
  const double r = std::ldexp(static_cast<double>(q), extra - shift);
  return negative ? -r : r;
}

Result<ArrayRef> convert_float64_to_temporal(const ArrayData& f64, TemporalKind kind,
                                             int64_t origin_days) {
  if (f64.type.id != TypeId::Float64 || f64.buffers.size() < 2 || !f64.buffers[1])
    return Error(ErrorCode::Invalid, "temporal column should be Float64Array");
  // Positions keep the input's offset, so that the shared bitmap lines up.
  const size_t n = static_cast<size_t>(f64.offset + f64.length);
  const double* x = f64.buffers[1]->as<double>();
  const size_t width = kind == TemporalKind::Date ? 4 : 8;
  ARROW_ASSIGN_OR_RETURN(BufferPtr out, Buffer::allocate(n * width));
  const size_t lo = static_cast<size_t>(f64.offset);
  std::memset(out->mutable_data(), 0, lo * width);
  switch (kind) {
    case TemporalKind::Date: {
      int32_t* o = out->mutable_as<int32_t>();
      for (size_t i = lo; i < n; ++i) {
        const int64_t day = x[i] != x[i] ? 0 : day_holding(x[i]) - origin_days;
        o[i] = static_cast<int32_t>(std::clamp<int64_t>(day, INT32_MIN, INT32_MAX));
      }
      break;
    }
    case TemporalKind::Timestamp: {
      int64_t* o = out->mutable_as<int64_t>();
      const int64_t shift = origin_days * kSecondsPerDay;
      for (size_t i = lo; i < n; ++i) o[i] = nearest_micros(x[i], shift);
      break;
    }
    case TemporalKind::Duration: {
      int64_t* o = out->mutable_as<int64_t>();
      for (size_t i = lo; i < n; ++i) o[i] = nearest_micros(x[i], 0);
      break;
    }
  }
  auto a = std::make_shared<ArrayData>();
  a->type = temporal_type(kind);
  a->length = f64.length;
  a->null_count = f64.null_count;
  a->offset = f64.offset;
  a->buffers = {f64.buffers[0], std::move(out)};
  return ArrayRef(std::move(a));
}

}  // namespace korvel::arrow
