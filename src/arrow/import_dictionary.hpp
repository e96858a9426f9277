// Import of a C stream whose columns may be dictionary-encoded (polars Categorical and Enum,
// pandas category) or decimal. A dictionary-encoded column keeps its indices (the field's type
// is the index type) and each array carries its dictionary; a decimal column becomes Float64,
// each value the nearest binary64.
#pragma once

#include "arrow/import.hpp"

namespace korvel::arrow {

// Reads such a stream batch by batch; the stream is released when the reader is dropped.
class DictionaryStreamReader {
 public:
  // Takes over the stream (the caller's structure is marked released) and reads its schema.
  static Result<DictionaryStreamReader> open(ArrowArrayStream* stream);
  DictionaryStreamReader(DictionaryStreamReader&&) noexcept;
  DictionaryStreamReader& operator=(DictionaryStreamReader&&) noexcept;
  ~DictionaryStreamReader();

  const std::shared_ptr<const Schema>& schema() const { return schema_; }
  // Per column: the type of its dictionary's values, or nullopt for a column not
  // dictionary-encoded.
  const std::vector<std::optional<DataType>>& dictionary_types() const { return dictionary_types_; }
  // Per column: a dictionary-encoded column whose dictionary is ordered.
  const std::vector<bool>& ordered_dictionaries() const { return ordered_; }
  // The next batch, or none at the end of the stream.
  Result<std::optional<RecordBatch>> next();

 private:
  struct State;
  DictionaryStreamReader() = default;
  std::unique_ptr<State> state_;
  std::shared_ptr<const Schema> schema_;
  std::vector<std::optional<DataType>> dictionary_types_;
  std::vector<bool> ordered_;
};

// `schema_failed` (when given) tells whether a failure came while reading the schema rather
// than a batch.
Result<ImportedStream> import_stream_with_dictionaries(ArrowArrayStream* stream,
                                                       bool* schema_failed = nullptr);

}  // namespace korvel::arrow
