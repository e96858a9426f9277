// The missing-value block of a variable record, as the reader parses it and the writer emits
// it: the file's own form, before (or after) it becomes the metadata's MissingSpec list.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace korvel {

struct MissingValues {
  enum class Kind : uint8_t { None, Discrete, Range, RangeAndValue, Strings };
  Kind kind = Kind::None;
  // Discrete: the values; Range: low, high; RangeAndValue: low, high, value.
  std::vector<double> numbers;
  // Strings: the 8-byte values as stored.
  std::vector<std::array<uint8_t, 8>> strings;
};

}  // namespace korvel
