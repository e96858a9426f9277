// The bookkeeping of a batch reader object: how far it has come and how much it still wants.
// Plain C++, so that its rules are tested without an interpreter.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace korvel {

// How far a batch reader has come through its file, and how much it still wants.
struct ReadProgress {
  std::optional<size_t> row_limit;  // total rows the caller wants, counted from the start
  size_t batch_size = 0;            // most rows per batch of the batch reader
  size_t rows_read = 0;             // rows delivered so far
  bool exhausted = false;           // a read delivered no rows: the data have ended

  // Rows the limit still allows (all of them without a limit).
  size_t rows_wanted() const {
    if (!row_limit) return SIZE_MAX;
    return *row_limit > rows_read ? *row_limit - rows_read : 0;
  }
  // Rows the next batch asks for: what the limit allows, at most batch_size; 0 when there is
  // nothing more to ask for.
  size_t next_batch_rows() const { return exhausted ? 0 : std::min(rows_wanted(), batch_size); }
};

}  // namespace korvel
