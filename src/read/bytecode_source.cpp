/*
 * Feeds the bytecode decoder from the case data in windows. Each refill moves the decoder's
 * unconsumed tail to the front of one aligned buffer and reads after it, while window_offset_
 * counts the case-data bytes already passed so that decoder positions map back to offsets in the
 * case data.
 */
#include "read/bytecode_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace korvel {

BytecodeSource::BytecodeSource(std::unique_ptr<BufferedReader> reader, double bias, bool swap_bytes,
                               size_t window_bytes)
    : input_(std::move(reader)), state_(BytecodeState::make(bias, swap_bytes)) {
  // Room for the unconsumed tail (under 8 bytes) and at least a command block after it.
  window_capacity_ = std::max<size_t>(
      static_cast<size_t>(std::min<uint64_t>(window_bytes, input_.remaining() + 16)), 64);
}

Result<bool> BytecodeSource::refill() {
  // Allocated on the first refill, so construction reads and allocates nothing.
  if (!window_) {
    window_.reset(static_cast<uint8_t*>(alloc_aligned(window_capacity_)));
    if (!window_) return SpssError::os(ENOMEM);
  }
  const size_t pos = std::min(state_.position, state_.size);
  const size_t tail = state_.size - pos;
  uint8_t* const window = window_.get();
  if (tail > 0) std::memmove(window, state_.data + pos, tail);
  window_offset_ += pos;
  state_.data = window;
  state_.size = tail;
  state_.position = 0;
  size_t got = 0;
  // read_some may return fewer bytes than asked, so this loops until the window is full or input
  // ends.
  while (tail + got < window_capacity_) {
    KORVEL_ASSIGN_OR_RETURN(size_t n,
                            input_.read_some(window + tail + got, window_capacity_ - tail - got));
    if (n == 0) break;
    got += n;
  }
  state_.size = tail + got;
  // False only when no new byte arrived, even if a tail remains.
  return got > 0;
}

size_t BytecodeSource::max_rows_left(size_t slots_per_row) const {
  return bytecode_rows_left(state_, slots_per_row, input_.remaining());
}

Result<size_t> BytecodeSource::read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) {
  KORVEL_ASSIGN_OR_RETURN(
      DecodeResult r,
      decode_rows_refilling(state_, dst, slots_per_row, max_rows, [this] { return refill(); }));
  if (r.outcome == DecodeOutcome::Truncated) {
    // The state stands at the missing raw value, in the window as the last refill left it.
    return SpssError::truncated_file(window_offset_ + state_.position + 8,
                                     window_offset_ + state_.size);
  }
  return r.rows;
}

}  // namespace korvel
