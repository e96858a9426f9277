// The streaming reader of a system file: opens it (header, dictionary, resolution, case-data
// source) and delivers the rows of the projected columns as Arrow record batches.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/record_batch.hpp"
#include "error.hpp"
#include "read/byte_input.hpp"
#include "read/read_options.hpp"
#include "read/resolve.hpp"

namespace korvel {

class CaseSource;
class ColumnarBatchBuilder;

class SavScanner {
 public:
  // Reads everything up to the case data from `reader` (positioned at offset 0) and prepares
  // the case-data source. `options.encoding` decodes the texts instead of the file's encoding.
  static Result<std::unique_ptr<SavScanner>> open(std::unique_ptr<BufferedReader> reader,
                                                  const ReadOptions& options = {});
  ~SavScanner();

  // Projects later batches onto the named columns, in the given order (repeats allowed). An
  // unknown name fails and leaves the projection as it was.
  Status select(const std::vector<std::string>& names);

  // Up to `max_rows` further rows of the projected columns; nothing at the end of the data
  // or for max_rows 0.
  Result<std::optional<arrow::RecordBatch>> read_batch_columnar(size_t max_rows);

  // Passes over up to `n` further rows without building columns (an uncompressed file moves
  // its read position; compressed data are decoded and dropped); the rows passed, fewer at
  // the end of the data. The data ending before the header's case count is the same error as
  // in reading.
  Result<size_t> skip_rows(size_t n);

  const ResolvedDictionary& dictionary() const { return dict_; }
  const SpssMetadata& metadata() const { return dict_.metadata; }
  // The fields of the projected columns (all columns without a projection).
  std::shared_ptr<const arrow::Schema> projected_schema() const;
  // Indexes of the projected columns.
  std::vector<size_t> projected_columns() const;

 private:
  SavScanner() = default;
  // The rows still to take for a request of max_rows: a positive case count in the header
  // ends the data after that many cases.
  size_t rows_allowed(size_t max_rows) const;
  // Decodes up to max_rows rows into the builder, piece by piece.
  Status fill(ColumnarBatchBuilder& builder, size_t max_rows, size_t capacity);

  ResolvedDictionary dict_;
  std::optional<std::vector<size_t>> selection_;
  std::unique_ptr<CaseSource> source_;
  // Cases taken from the source so far: a positive case count in the header ends the data
  // after that many.
  uint64_t cases_decoded_ = 0;
};

// Rows the column builders first make room for: the request, bounded by the header's case
// count (1000 when it is unknown or 0) and by the rows the data left could still hold
// (`rows_left`, at least 1).
size_t batch_capacity(size_t max_rows, int32_t ncases, size_t rows_left);
// Rows of one piece of raw rows: 1 MiB of rows, at least 64, at most the capacity.
size_t chunk_row_count(size_t row_bytes, size_t capacity);

}  // namespace korvel
