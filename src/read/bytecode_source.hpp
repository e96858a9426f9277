// The case-data source of bytecode-compressed .sav files: the decoder fed from the file in
// windows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "compression/bytecode.hpp"
#include "memory/alloc.hpp"
#include "read/byte_input.hpp"
#include "read/case_source.hpp"

namespace korvel {

// Bytes of bytecode read from the file at a time: read windows beat a mapping of the whole file
// at the same peak. The read of a window is part of decoding the next piece of rows, one task
// beside the column tasks, so a large one holds up its whole pass.
inline constexpr size_t kBytecodeWindowBytes = size_t{1} << 20;

// Bytecode-compressed case data, read from its input in windows: the few unconsumed bytes of
// the previous window (less than one command block or raw value) followed by the next bytes
// of the file.
class BytecodeSource final : public CaseSource {
 public:
  // Takes over `reader`, positioned at the first byte of the case data. Nothing is read
  // before the first rows are asked for.
  BytecodeSource(std::unique_ptr<BufferedReader> reader, double bias, bool swap_bytes,
                 size_t window_bytes = kBytecodeWindowBytes);

  // A code 253 without its raw value is the truncated-file error, its counts from the start
  // of the case data.
  Result<size_t> read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) override;
  Result<size_t> skip_rows(size_t slots_per_row, size_t max_rows) override {
    return read_rows(nullptr, slots_per_row, max_rows);
  }
  size_t max_rows_left(size_t slots_per_row) const override;

  const BytecodeState& state() const { return state_; }

 private:
  // Moves the unconsumed tail to the front of the window and reads after it; false at the
  // end of the input.
  Result<bool> refill();

  CaseInput input_;
  BytecodeState state_;
  AlignedBytes window_;
  size_t window_capacity_ = 0;
  uint64_t window_offset_ = 0;  // bytes of case data before the window's first byte
};

}  // namespace korvel
