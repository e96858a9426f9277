// Writing one complete system file: metadata completed with defaults, validated against the
// columns, laid out, and the dictionary and case data written.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "arrow/types.hpp"
#include "error.hpp"
#include "formats.hpp"
#include "metadata.hpp"
#include "writer/data.hpp"
#include "writer/output.hpp"

namespace korvel {

// The values a column holds: its field's type, or for a dictionary-encoded column the type of
// its dictionary.
std::vector<arrow::DataType> column_value_types(const WriteTable& table);

// The width a text column without a format gets: at least 255 bytes (A255), or that of its
// longest value in UTF-8, at least 1 (as pyreadstat and haven write).
enum class TextWidths { AtLeast255, Fit };

// Metadata for a table written without any: per column its name and Arrow type text, completed
// as given metadata are (default format, measure, alignment, role, storage width, and the
// format's width as display width).
Result<SpssMetadata> default_metadata(const WriteTable& table,
                                      TextWidths widths = TextWidths::AtLeast255);

// Writes the file; validation fails before any byte reaches `writer`. Every text column is
// made wide enough for its longest value in UTF-8. The writer is flushed
// and released (closing its file) before returning.
Status write_sav_to_writer(std::unique_ptr<BufferedWriter> writer, const WriteTable& table,
                           const SpssMetadata& metadata, Compression compression,
                           std::optional<uint32_t> compression_level,
                           TextWidths widths = TextWidths::AtLeast255);

}  // namespace korvel
