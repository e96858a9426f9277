/*
 * Reads a portable file as a stream of characters and parses its number, integer and string fields
 * from it. refill pulls raw pieces from the reader and drops CR, LF and CRLF breaks. It pads each
 * short line to kLineChars with the file's space byte and keeps the bytes untranslated in buf_,
 * while get and peek translate them through table_ as they hand them out. Numbers are base 30,
 * with an optional fraction, an optional signed base-30 exponent and a closing '/'; integer and
 * string are built on number. A read error is kept in status_, so later refills stop and ended
 * reports that error.
 */
#include "read/portable/por_text.hpp"

#include <bit>
#include <cmath>
#include <numeric>

#include "sav_format.hpp"

namespace korvel::por {

namespace {

constexpr size_t kRawPiece = size_t{64} << 10;

// The value of a base-30 digit (0-9, then A-T), or -1.
int digit_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'T') return c - 'A' + 10;
  return -1;
}

// 30^k exactly for k <= 10 (below 2^53); beyond, as near as pow gives it.
double power_of_30(int k) {
  static constexpr double kExact[] = {
      1.0,         30.0,          900.0,          27000.0,          810000.0,         24300000.0,
      729000000.0, 21870000000.0, 656100000000.0, 19683000000000.0, 590490000000000.0};
  return k <= 10 ? kExact[k] : std::pow(30.0, k);
}

}  // namespace

PorText::PorText(std::unique_ptr<BufferedReader> reader) : reader_(std::move(reader)) {
  // Until set_table is called, each byte maps to itself.
  std::iota(table_.begin(), table_.end(), uint8_t{0});
  raw_.resize(kRawPiece);
}

void PorText::set_table(const std::array<uint8_t, 256>& table, uint8_t space) {
  table_ = table;
  space_ = space;
}

bool PorText::refill() {
  if (!status_.ok()) return false;
  // consumed_ grows by the piece just used up, so offset stays a position in the cleaned stream.
  consumed_ += end_;
  pos_ = end_ = 0;
  buf_.clear();
  // Short lines grow by their padding: the cleaned piece is at most kLineChars times the
  // number of line breaks longer than the raw piece.
  while (buf_.empty()) {
    auto got = reader_->read_some(raw_.data(), raw_.size());
    if (!got.ok()) {
      status_ = std::move(got).error();
      return false;
    }
    if (got.value() == 0) return false;
    for (size_t i = 0; i < got.value(); ++i) {
      const uint8_t b = raw_[i];
      // after_cr_ survives between pieces, so a CRLF split across two reads still counts as one
      // break.
      if (b == '\n' && after_cr_) {
        after_cr_ = false;
        continue;
      }
      after_cr_ = b == '\r';
      if (b == '\r' || b == '\n') {
        // A line already at or past kLineChars gets no padding, and any extra characters are kept.
        if (column_ < kLineChars) buf_.insert(buf_.end(), kLineChars - column_, space_);
        column_ = 0;
        continue;
      }
      buf_.push_back(b);
      ++column_;
    }
  }
  end_ = buf_.size();
  return true;
}

int PorText::peek_past_spaces() {
  int c = peek();
  while (c == ' ') {
    ++pos_;
    c = peek();
  }
  return c;
}

SpssError PorText::ended(const char* what) const {
  if (!status_.ok()) return status_.error();
  return SpssError::portable(std::string("the file ends inside ") + what);
}

SpssError PorText::malformed(const std::string& what) const {
  return SpssError::portable(what + " at character " + std::to_string(offset()));
}

Result<double> PorText::number() {
  int c = get();
  while (c == ' ') c = get();
  if (c < 0) return ended("a number");
  // The character after '*' is consumed without being checked.
  if (c == '*') {
    if (get() < 0) return ended("a number");
    return std::bit_cast<double>(sav::kSysmisBits);
  }
  const bool negative = c == '-';
  if (negative) c = get();
  // Digits accumulate exactly while they fit in 53 bits; later ones only scale the value.
  constexpr uint64_t kLimit = (uint64_t{1} << 53) / 30;
  uint64_t mantissa = 0;
  int scale = 0;  // power of 30 still to apply
  size_t digits = 0;
  bool dot = false;
  for (;; c = get()) {
    const int d = digit_value(c);
    if (d >= 0) {
      ++digits;
      if (mantissa < kLimit) {
        mantissa = mantissa * 30 + static_cast<uint64_t>(d);
        if (dot) --scale;
      } else if (!dot) {
        ++scale;
      }
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      break;
    }
  }
  if (digits == 0) {
    if (c < 0) return ended("a number");
    return malformed("a malformed number");
  }
  if (c == '+' || c == '-') {
    const bool down = c == '-';
    int64_t exponent = 0;
    size_t exponent_digits = 0;
    for (c = get(); digit_value(c) >= 0; c = get()) {
      ++exponent_digits;
      // Past 1000 the value is 0 or infinite already.
      exponent = std::min<int64_t>(exponent * 30 + digit_value(c), 100000);
    }
    if (exponent_digits == 0) {
      if (c < 0) return ended("a number");
      return malformed("a malformed exponent");
    }
    scale += static_cast<int>(down ? -exponent : exponent);
  }
  if (c != '/') {
    if (c < 0) return ended("a number");
    return malformed("a number not ended by '/'");
  }
  auto value = static_cast<double>(mantissa);
  // An exact mantissa divided by an exact power of 30 is rounded once.
  if (scale > 0) value *= power_of_30(scale);
  if (scale < 0) value /= power_of_30(-scale);
  return negative ? -value : value;
}

Result<int64_t> PorText::integer(int64_t min, int64_t max, const char* what) {
  KORVEL_ASSIGN_OR_RETURN(double v, number());
  // The negated range test also rejects NaN, and the floor test rejects fractions such as "2.F/"
  // (2.5).
  if (!(v >= static_cast<double>(min) && v <= static_cast<double>(max)) || v != std::floor(v)) {
    return malformed(std::string("an invalid ") + what);
  }
  return static_cast<int64_t>(v);
}

Result<std::string> PorText::string(size_t max_bytes, const char* what) {
  KORVEL_ASSIGN_OR_RETURN(int64_t n, integer(0, static_cast<int64_t>(max_bytes), what));
  // The length is checked against max_bytes before the string is allocated.
  std::string out(static_cast<size_t>(n), ' ');
  for (char& ch : out) {
    const int c = get();
    if (c < 0) return ended(what);
    ch = static_cast<char>(c);
  }
  return out;
}

}  // namespace korvel::por
