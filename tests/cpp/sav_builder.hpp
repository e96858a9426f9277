// Builds system-file bytes in memory for tests: the header, dictionary records and raw case
// data, little- or big-endian.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "read/byte_input.hpp"

namespace korvel::testing {

// Fields of the fixed-size header in the order header() writes them; the strings are cut or
// space-padded to fixed widths there, so any value can be written, including a wrong magic or an
// overlong product.
struct HeaderSpec {
  std::string magic = "$FL2";
  std::string product = "@(#) SPSS DATA FILE korvel test";
  int32_t layout_code = 2;
  int32_t nominal_case_size = -1;
  int32_t compression = 0;
  int32_t weight_index = 0;
  int32_t ncases = -1;
  double bias = 100.0;
  std::string creation_date = "05 Mar 24";
  std::string creation_time = "14:30:00";
  std::string file_label;
};

// One type-2 record.
struct VarSpec {
  int32_t type_code = 0;  // 0 numeric, 1..255 string width, -1 continuation
  std::string name;
  std::optional<std::string> label;      // written with label flag 1
  std::optional<int32_t> label_flag;     // overrides the flag (and writes no label unless 1)
  int32_t n_missing = 0;                 // the stored missing-value count
  std::vector<double> missing;           // numeric values, written when n_missing != 0
  std::vector<std::string> missing_raw;  // 8-byte values (padded with spaces) for strings
  uint32_t print_format = 0x00050802;    // F8.2
  uint32_t write_format = 0x00050802;
};

// Appends bytes to one growing vector. Every number goes through u32 or u64, which swap on a
// big-endian builder, so record writers only choose values and the byte order is set once at
// construction. Helpers that need a block's bytes first (integer_info, float_info, display_params,
// number_bytes) build them in a second builder of the same order and append its str().
class SavBuilder {
 public:
  explicit SavBuilder(bool big_endian = false) : big_(big_endian) {}

  bool big_endian() const { return big_; }
  const std::vector<uint8_t>& data() const { return out_; }
  // Moves the bytes out rather than copying them; use data() to keep reading the builder.
  std::vector<uint8_t> take() { return std::move(out_); }
  size_t size() const { return out_.size(); }
  std::string str() const { return std::string(out_.begin(), out_.end()); }

  // Primitives, numbers in the builder's byte order.
  SavBuilder& u32(uint32_t v) {
    // The value's bytes are appended as they sit in memory, so swapping them yields big-endian
    // output on a little-endian host.
    if (big_) v = __builtin_bswap32(v);
    return raw(&v, 4);
  }
  SavBuilder& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  SavBuilder& u64(uint64_t v) {
    if (big_) v = __builtin_bswap64(v);
    return raw(&v, 8);
  }
  SavBuilder& f64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return u64(bits);
  }
  SavBuilder& u8(uint8_t b) { return raw(&b, 1); }
  SavBuilder& bytes(std::string_view s) { return raw(s.data(), s.size()); }
  SavBuilder& bytes(const std::vector<uint8_t>& b) { return raw(b.data(), b.size()); }
  // `s` cut or padded with `pad` to exactly `width` bytes.
  SavBuilder& padded(std::string_view s, size_t width, char pad = ' ') {
    // Example: "abc" at width 5 gives "abc  ", and "abcdefgh" at width 4 gives "abcd".
    std::string f(s.substr(0, std::min(s.size(), width)));
    f.resize(width, pad);
    return bytes(f);
  }
  SavBuilder& zeros(size_t n) {
    out_.insert(out_.end(), n, 0);
    return *this;
  }

  // The record comes to 176 bytes: 4 + 60 + 4 for the layout code + 16 for four integers + 8 for
  // the bias + 9 + 8 + 64 + 3 zero bytes.
  SavBuilder& header(const HeaderSpec& h = {}) {
    padded(h.magic, 4);
    padded(h.product, 60);
    if (big_) {
      // Three zero bytes and the low byte equal the big-endian i32 for codes 0..255; any other
      // code keeps only its low byte.
      u8(0).u8(0).u8(0).u8(static_cast<uint8_t>(h.layout_code));
    } else {
      i32(h.layout_code);
    }
    i32(h.nominal_case_size).i32(h.compression).i32(h.weight_index).i32(h.ncases).f64(h.bias);
    padded(h.creation_date, 9).padded(h.creation_time, 8).padded(h.file_label, 64);
    return zeros(3);
  }

  SavBuilder& variable(const VarSpec& v) {
    i32(2).i32(v.type_code);
    // An explicit label_flag wins; otherwise the flag is 1 exactly when a label is set.
    int32_t flag = v.label_flag.value_or(v.label ? 1 : 0);
    i32(flag).i32(v.n_missing).u32(v.print_format).u32(v.write_format).padded(v.name, 8);
    // Only flag 1 writes the length and text: a forced 1 with no label writes length 0 and no
    // text, and a forced other value beside a label writes no text.
    if (flag == 1) {
      std::string label = v.label.value_or("");
      i32(static_cast<int32_t>(label.size()));
      // The text is space-padded to a multiple of 4: a 5-byte label takes 8 bytes, and a 4-byte
      // one stays 4.
      padded(label, (label.size() + 3) / 4 * 4);
    }
    // Continuation records (-1) and numerics take the doubles. n_missing is written as given and
    // is not checked against how many values follow.
    if (v.type_code > 0) {
      for (const auto& s : v.missing_raw) padded(s, 8);
    } else {
      for (double d : v.missing) f64(d);
    }
    return *this;
  }
  SavBuilder& numeric(std::string name, uint32_t print_format = 0x00050802) {
    VarSpec v;
    v.name = std::move(name);
    v.print_format = v.write_format = print_format;
    return variable(v);
  }
  // A string record of `width` (at most 255) and its continuation records.
  SavBuilder& string(std::string name, int32_t width) {
    VarSpec v;
    v.type_code = width;
    v.name = std::move(name);
    // The width sits in the format's second byte: width 20 gives 0x00011400.
    v.print_format = v.write_format = 0x00010000u | (static_cast<uint32_t>(width) << 8);
    variable(v);
    // Each record covers 8 bytes of the value: width 20 needs (20 + 7) / 8 - 1 = 2 continuation
    // records, and width 8 needs none.
    return continuations((width + 7) / 8 - 1);
  }
  SavBuilder& continuations(int32_t n) {
    for (int32_t i = 0; i < n; ++i) {
      VarSpec c;
      c.type_code = -1;
      c.print_format = c.write_format = 0x00011d01;
      variable(c);
    }
    return *this;
  }

  // A type-3 record with the given raw 8-byte values, and its type-4 record.
  SavBuilder& value_labels(const std::vector<std::pair<std::string, std::string>>& raw_labels,
                           const std::vector<int32_t>& indices) {
    // Values are zero-padded or cut to 8 bytes. Each is followed by a length byte and the label,
    // space-padded so that the length byte and text together fill a multiple of 8: a 5-byte label
    // takes 1 + 7 bytes, and a 10-byte one takes 1 + 15.
    i32(3).i32(static_cast<int32_t>(raw_labels.size()));
    for (const auto& [value, label] : raw_labels) {
      padded(value, 8, '\0');
      u8(static_cast<uint8_t>(label.size()));
      padded(label, (label.size() + 1 + 7) / 8 * 8 - 1);
    }
    // The indices are written as given; nothing checks them against the variables written.
    i32(4).i32(static_cast<int32_t>(indices.size()));
    for (int32_t i : indices) i32(i);
    return *this;
  }
  // The 8 bytes of d in the requested order, as a string usable as a raw label value.
  static std::string number_bytes(double d, bool big) {
    SavBuilder b(big);
    b.f64(d);
    return b.str();
  }
  SavBuilder& numeric_labels(const std::vector<std::pair<double, std::string>>& labels,
                             const std::vector<int32_t>& indices) {
    std::vector<std::pair<std::string, std::string>> raw_labels;
    for (const auto& [d, label] : labels) raw_labels.emplace_back(number_bytes(d, big_), label);
    return value_labels(raw_labels, indices);
  }
  // String values are padded with spaces to 8 bytes.
  SavBuilder& string_labels(const std::vector<std::pair<std::string, std::string>>& labels,
                            const std::vector<int32_t>& indices) {
    std::vector<std::pair<std::string, std::string>> raw_labels;
    for (const auto& [s, label] : labels) {
      std::string v = s;
      // resize pads short values with spaces and also cuts values longer than 8 bytes.
      v.resize(8, ' ');
      raw_labels.emplace_back(v, label);
    }
    return value_labels(raw_labels, indices);
  }

  SavBuilder& document(const std::vector<std::string>& lines) {
    i32(6).i32(static_cast<int32_t>(lines.size()));
    // Each line takes exactly 80 bytes, cut or space-padded.
    for (const auto& l : lines) padded(l, 80);
    return *this;
  }

  SavBuilder& extension(int32_t subtype, int32_t size, int32_t count, std::string_view body) {
    // size and count are written as given and are not checked against the body's length.
    i32(7).i32(subtype).i32(size).i32(count);
    return bytes(body);
  }
  // A text-valued extension record: element size 1, count the body's length.
  SavBuilder& text_extension(int32_t subtype, std::string_view body) {
    return extension(subtype, 1, static_cast<int32_t>(body.size()), body);
  }
  SavBuilder& integer_info(int32_t character_code) {
    SavBuilder b(big_);
    // Eight 4-byte integers to match size 4 and count 8. The seventh is 1 for a big-endian builder
    // and 2 otherwise; the eighth is the caller's character code.
    b.i32(20).i32(0).i32(0).i32(-1).i32(1).i32(1).i32(big_ ? 1 : 2).i32(character_code);
    return extension(3, 4, 8, b.str());
  }
  SavBuilder& float_info() {
    SavBuilder b(big_);
    // Three 8-byte values to match size 8 and count 3, swapped like every other number.
    b.u64(0xFFEFFFFFFFFFFFFFull).u64(0x7FEFFFFFFFFFFFFFull).u64(0xFFEFFFFFFFFFFFFEull);
    return extension(4, 8, 3, b.str());
  }
  // Subtype 11 with (measure, width, alignment) per entry.
  SavBuilder& display_params(const std::vector<std::array<int32_t, 3>>& entries) {
    SavBuilder b(big_);
    for (const auto& e : entries) b.i32(e[0]).i32(e[1]).i32(e[2]);
    // The count is the number of integers, three per entry: two entries give 6.
    return extension(11, 4, static_cast<int32_t>(entries.size() * 3), b.str());
  }

  // The record type 999 followed by one 4-byte 0.
  SavBuilder& end_dictionary() { return i32(999).i32(0); }

 private:
  // Every write ends here, appending n bytes from p unchanged.
  SavBuilder& raw(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
    return *this;
  }

  bool big_;
  std::vector<uint8_t> out_;
};

// A reader over a copy of `bytes`.
inline SavReader reader_over(std::vector<uint8_t> bytes) {
  // reader_over takes its vector by value and moves it into an in-memory reader, so later changes
  // to the caller's vector do not reach the reader.
  return SavReader(BufferedReader::from_memory(std::move(bytes)));
}

}  // namespace korvel::testing
