// Writing one complete system file: metadata completed with defaults, validated against the
// columns, laid out, and the dictionary and case data written.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "arrow/types.hpp"
#include "error.hpp"
#include "formats.hpp"
#include "metadata.hpp"
#include "writer/data.hpp"
#include "writer/encrypted_output.hpp"
#include "writer/output.hpp"

namespace korvel {

// The values a column holds: its field's type, or for a dictionary-encoded column the type of
// its dictionary.
std::vector<arrow::DataType> column_value_types(const WriteTable& table);

// What a write knows of its columns before it writes the dictionary.
struct ColumnFacts {
  std::shared_ptr<const arrow::Schema> schema;
  std::vector<arrow::DataType> types;  // per column, as column_value_types
  // Per column: for a text column, its longest value in UTF-8 bytes when known (a whole table;
  // a stream whose caller measured it); nullopt for a text column of a stream that gives its
  // width in the metadata instead, and for any other column.
  std::vector<std::optional<size_t>> longest;

  static ColumnFacts of(const WriteTable& table);
};

// The batches of a streamed write, one at a time, each with the stream's schema.
class BatchStream {
 public:
  virtual ~BatchStream() = default;
  // The next batch, or none at the end of the stream.
  virtual Result<std::optional<arrow::RecordBatch>> next() = 0;
  // The writer holds no batch returned so far: they may be released now (by the stream, under
  // the conditions its producer needs).
  virtual void done_with_returned() {}
};

// The width a text column without a format gets: at least 255 bytes (A255), or that of its
// longest value in UTF-8, at least 1 (as pyreadstat and haven write).
enum class TextWidths { AtLeast255, Fit };

// Metadata for a table written without any: per column its name and Arrow type text, completed
// as given metadata are (default format, measure, alignment, role, storage width, and the
// format's width as display width).
Result<SpssMetadata> default_metadata(const WriteTable& table,
                                      TextWidths widths = TextWidths::AtLeast255);
Result<SpssMetadata> default_metadata(const ColumnFacts& facts,
                                      TextWidths widths = TextWidths::AtLeast255);

// Gives the writer to write into; called once validation and layout have passed.
using OutputOpener = std::function<Result<std::unique_ptr<BufferedWriter>>()>;

// Checks the metadata against the columns and lays the file out, then opens the output and
// writes the file; a refused write opens nothing. Every text column is made wide enough for its
// longest value in UTF-8. The writer is committed (BufferedWriter::commit) and released before
// returning.
Status write_sav(const OutputOpener& open_output, const WriteTable& table,
                 const SpssMetadata& metadata, Compression compression,
                 std::optional<uint32_t> compression_level,
                 TextWidths widths = TextWidths::AtLeast255);

// write_sav of the batches of a stream, as they come, in memory bounded by a few batches:
// everything the dictionary says is fixed before the first row, so a text column takes its
// width from `facts.longest` or else from its format in the metadata (a column with neither is
// refused before anything is opened), and a longer value is refused when its batch comes. The
// header's case count is written at the end. Batches of 0 rows are passed over; the file is
// the one write_sav makes of the same rows whole, byte for byte, when the widths agree.
Status write_sav_stream(const OutputOpener& open_output, const ColumnFacts& facts,
                        BatchStream& batches, const SpssMetadata& metadata, Compression compression,
                        std::optional<uint32_t> compression_level,
                        TextWidths widths = TextWidths::AtLeast255);

// Opens the replacement of `path` (BufferedWriter::create_replacement).
OutputOpener replacement_output(const std::string& path, size_t buffer_bytes);
// Opens with `open` and encrypts what is written with `cipher` (none: as `open`).
OutputOpener encrypted(OutputOpener open, std::unique_ptr<OutputCipher> cipher);

// write_sav into a given writer.
Status write_sav_to_writer(std::unique_ptr<BufferedWriter> writer, const WriteTable& table,
                           const SpssMetadata& metadata, Compression compression,
                           std::optional<uint32_t> compression_level,
                           TextWidths widths = TextWidths::AtLeast255);

// write_sav replacing the file at `path` whole or not at all (BufferedWriter::
// create_replacement): on any failure an existing file is as it was and no file appears. With a
// cipher, the file's bytes are encrypted as they are written.
Status write_sav_file(const std::string& path, size_t buffer_bytes, const WriteTable& table,
                      const SpssMetadata& metadata, Compression compression,
                      std::optional<uint32_t> compression_level,
                      TextWidths widths = TextWidths::AtLeast255,
                      std::unique_ptr<OutputCipher> cipher = nullptr);

}  // namespace korvel
