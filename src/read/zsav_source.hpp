// The case-data source of .zsav files.
//
// Reading keeps one window of inflated bytes: the few unconsumed bytes of the previous block
// (less than one command block or raw value) followed by the newest block. A block is read and
// inflated only when the decoder runs short, and a row may span any number of blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "compression/bytecode.hpp"
#include "compression/zsav_blocks.hpp"
#include "memory/alloc.hpp"
#include "read/byte_input.hpp"
#include "read/case_source.hpp"

namespace korvel {

// Output inflated ahead of the decoder, beyond the block it needs now.
inline constexpr uint64_t kInflateAheadBytes = uint64_t{64} << 20;

// The zheader at the reader's position.
Result<ZHeader> read_zheader(SavReader& reader);

// The ztrailer at `ztrailer_ofs`, with its block table. A table that cannot lie inside the file
// fails with the I/O error before it is allocated; negative counts or sizes fail with the zlib
// error.
Result<ZTrailer> read_ztrailer(SavReader& reader, int64_t ztrailer_ofs);

// The case-data source of .zsav files. It owns the reader and reads the blocks' streams with
// pread (or, from memory, by seeking), so the reader's position does not matter to it.
class ZlibSource final : public CaseSource {
 public:
  // Reads the zheader at the reader's position, then the ztrailer, and inflates block 0; the
  // source then takes over the reader's input.
  static Result<ZlibSource> open(SavReader& reader, double bias);

  // Decodes up to max_rows rows, inflating further blocks as the decoder needs them. The data
  // ends at code 252 or when the blocks run out; a partial last row is dropped then.
  Result<size_t> read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) override;
  // Inflates the blocks as read_rows does, and walks over the rows without writing them.
  Result<size_t> skip_rows(size_t slots_per_row, size_t max_rows) override {
    return read_rows(nullptr, slots_per_row, max_rows);
  }
  // From the window and the most the blocks not yet inflated can hold.
  size_t max_rows_left(size_t slots_per_row) const override;
  // Inflates the next blocks on the thread pool once those inflated ahead are used up.
  void prefetch() override;

  const ZHeader& zheader() const { return zheader_; }
  const ZTrailer& trailer() const { return trailer_; }
  const std::vector<ZBlock>& blocks() const { return trailer_.blocks; }
  size_t next_block() const { return next_block_; }
  const BytecodeState& state() const { return state_; }

 private:
  // A block inflated ahead of the decoder, behind kWindowRoom bytes of room for the tail of
  // the window before it; or the error that block gave, reported when the decoder reaches it.
  struct Inflated {
    AlignedBytes buffer;
    size_t capacity = 0;
    size_t size = 0;
    Status status;
  };
  static constexpr size_t kWindowRoom = 64;

  ZlibSource() = default;
  // Makes block next_block_ the window, behind the unconsumed tail of the previous one.
  Status refill(size_t max_ahead);
  // Reads the next blocks' streams and inflates them on the thread pool: up to `max_ahead`
  // blocks and, beyond the first, kInflateAheadBytes of output. The streams of a file that
  // takes concurrent reads are read by the tasks that inflate them; other inputs are read on
  // this thread first.
  void inflate_ahead(size_t max_ahead);

  std::unique_ptr<BufferedReader> reader_;
  ZHeader zheader_;
  ZTrailer trailer_;
  size_t next_block_ = 0;
  BytecodeState state_;
  AlignedBytes window_;
  size_t window_capacity_ = 0;
  std::deque<Inflated> ahead_;  // blocks next_block_, next_block_ + 1, ...
  // Windows the decoder has left, reused for later blocks: fresh memory would be faulted in
  // page by page again for every block.
  std::vector<std::pair<AlignedBytes, size_t>> spare_;
  // Compressed streams of the blocks being inflated, kept for the next ones (with capacity).
  std::vector<std::pair<std::unique_ptr<uint8_t[]>, size_t>> streams_;
};

}  // namespace korvel
