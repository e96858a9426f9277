// The read path the fuzz targets drive: opens a file from the fuzzer's bytes and reads it to
// the end through the batch path: small batches, rows passed over between them, and a
// projection that drops and repeats columns. Every read must end in an error or in batches whose columns all have the batch's
// length.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "read/scanner.hpp"

namespace korvel::fuzzing {

inline void check(bool ok) {
  if (!ok) std::abort();
}

// Small parameters from the input itself, so that one input always reads the same way.
inline uint64_t mix(const uint8_t* data, size_t size) {
  uint64_t h = 0x9E3779B97F4A7C15ull ^ size;
  for (size_t i = 0; i < size; i += 1 + size / 64) h = (h ^ data[i]) * 0x100000001B3ull;
  return h;
}

inline void read_through(const std::vector<uint8_t>& bytes) {
  auto opened = SavScanner::open(BufferedReader::from_memory(bytes));
  if (!opened.ok()) {
    check(!opened.error().message().empty());
    return;
  }
  SavScanner& scanner = *opened.value();
  const uint64_t h = mix(bytes.data(), bytes.size());
  const auto& names = scanner.metadata().variable_names;
  if (!names.empty() && (h & 1)) {
    // Every other column, then the first again.
    std::vector<std::string> selection;
    for (size_t i = (h >> 1) & 1; i < names.size(); i += 2) selection.push_back(names[i]);
    selection.push_back(names.front());
    check(scanner.select(selection).ok());
  }
  const size_t columns = scanner.projected_columns().size();
  const size_t batch_rows = 1 + ((h >> 2) % 97);
  // Some inputs pass over rows between batches, as a read from an offset does.
  const size_t skip_rows = (h >> 9) & 1 ? (h >> 10) % 61 : 0;
  for (;;) {
    if (skip_rows > 0) {
      auto skipped = scanner.skip_rows(skip_rows);
      if (!skipped.ok()) {
        check(!skipped.error().message().empty());
        break;
      }
      check(skipped.value() <= skip_rows);
    }
    auto batch = scanner.read_batch_columnar(batch_rows);
    if (!batch.ok()) {
      check(!batch.error().message().empty());
      break;
    }
    if (!batch.value()) break;
    const auto& b = *batch.value();
    check(static_cast<size_t>(b.num_columns()) == columns);
    check(b.num_rows <= static_cast<int64_t>(batch_rows));
    for (const auto& col : b.columns) check(col->length == b.num_rows);
  }
}

}  // namespace korvel::fuzzing
