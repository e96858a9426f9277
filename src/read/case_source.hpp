// The case-data source of an open file: rows of 8-byte slots from uncompressed, bytecode or
// zlib-compressed case data.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "error.hpp"
#include "read/byte_input.hpp"
#include "read/header.hpp"

namespace korvel {

// Every source owns its input (the reader the file was opened with, or for bytecode files a
// descriptor of its own), so it stays valid for as long as the source lives, whatever happens
// to the SavReader that read the dictionary.
class CaseSource {
 public:
  virtual ~CaseSource() = default;
  // Decodes up to `max_rows` whole rows of `slots_per_row` slots into `dst` (room for max_rows
  // rows). Fewer rows than asked for means the data have ended; later calls yield 0.
  virtual Result<size_t> read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) = 0;
  // Passes over up to `max_rows` whole rows without handing them out; the count and the end of
  // the data as read_rows gives them. The compressed sources decode the rows without writing
  // them anywhere.
  virtual Result<size_t> skip_rows(size_t slots_per_row, size_t max_rows) = 0;
  // An upper bound of the rows the source can still yield, from the bytes it has left.
  virtual size_t max_rows_left(size_t slots_per_row) const = 0;
  // Prepares input for the next read_rows while the caller can spare the whole thread pool
  // (the reads themselves run beside the column tasks, where nested work runs inline).
  virtual void prefetch() {}
};

// Prepares the source for the header's compression, with `reader` just after the dictionary's
// termination record; the source takes over the reader's input.
Result<std::unique_ptr<CaseSource>> open_case_source(SavReader& reader, const FileHeader& header);

// The bytes of the case data, from the reader's position on. A file is read at offsets of its
// own, so the reader and its buffer (sized for the dictionary) are let go and every byte of
// case data is read once, straight into the caller's buffer; a memory input is read through
// its reader. The file is read, not mapped: a file that another process
// truncates while it is read then ends early instead of faulting on a vanished page.
class CaseInput {
 public:
  explicit CaseInput(std::unique_ptr<BufferedReader> reader);
  ~CaseInput() = default;
  CaseInput(const CaseInput&) = delete;
  CaseInput& operator=(const CaseInput&) = delete;

  // Up to n further bytes; 0 at the end of the input.
  Result<size_t> read_some(uint8_t* dst, size_t n);
  // Moves past up to n further bytes without reading them; the bytes passed.
  Result<uint64_t> skip(uint64_t n);
  // Bytes left to read (from the file's size when it was opened).
  uint64_t remaining() const;

 private:
  std::shared_ptr<const FileSource> file_;
  std::unique_ptr<BufferedReader> reader_;
  uint64_t offset_ = 0;  // next byte of the file to read
};

// Uncompressed case data: moves past up to max_rows whole rows of row_bytes bytes, as
// read_uncompressed_rows would read them, without reading them.
Result<size_t> skip_uncompressed_rows(CaseInput& input, size_t row_bytes, size_t max_rows);

// Uncompressed case data: reads up to max_rows whole rows of row_bytes bytes from the input
// into dst; bytes of a final partial row are consumed and dropped. Fewer rows than asked for
// means end of data.
Result<size_t> read_uncompressed_rows(CaseInput& input, uint8_t* dst, size_t row_bytes,
                                      size_t max_rows);

}  // namespace korvel
