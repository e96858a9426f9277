// Categorical columns: a dictionary-encoded text column (pandas category, polars Enum and
// Categorical, an Arrow dictionary) is written as numeric codes 1..n with its categories as
// value labels, however the data arrive (one table, or a stream of batches each with its own
// dictionary). It stays text when the metadata give the column value labels or a string
// format of their own.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "error.hpp"
#include "metadata.hpp"
#include "writer/data.hpp"

namespace korvel {

struct CodedColumn {
  std::string name;
  std::vector<std::string> categories;  // category k has the code k + 1
  bool ordered = false;                 // its order is meaningful: measure ordinal
};

// Categories of columns by name, in the order of their codes (category k has code k + 1).
using CategoryLists = std::unordered_map<std::string, std::vector<std::string>>;

// Codes the category columns of the batches of a stream, one batch at a time, with categories
// known before the rows (the categories a whole table gathers from its batches).
class CategoryCoder {
 public:
  // The columns to code are the dictionary-encoded columns whose values
  // (`dictionary_types[i]`, nullopt for a column not dictionary-encoded) are text and that the
  // metadata (may be null) do not keep as text; each needs its categories in `ahead`.
  static Result<CategoryCoder> make(
      std::shared_ptr<const arrow::Schema> schema,
      const std::vector<std::optional<arrow::DataType>>& dictionary_types,
      const std::vector<bool>& ordered, const SpssMetadata* metadata, const CategoryLists& ahead);
  // The batches' schema once coded: coded columns are Float64.
  const std::shared_ptr<const arrow::Schema>& schema() const { return schema_; }
  const std::vector<CodedColumn>& coded() const { return coded_; }
  // Whether column `col` is coded.
  bool codes(size_t col) const;
  // Replaces the coded columns of `batch` by their codes; a category not known ahead fails.
  Status code(arrow::RecordBatch& batch);

 private:
  std::shared_ptr<const arrow::Schema> schema_;
  std::vector<CodedColumn> coded_;
  std::vector<size_t> columns_;  // the column of each coded column
  std::vector<std::unordered_map<std::string, double>> code_of_;
};

// Replaces every such column of `table` by Float64 codes (categories in the order of the
// dictionaries, those of later batches appended); `ordered[i]` tells whether column i's
// dictionary is ordered, `metadata` (may be null) whether a column stays text.
Result<std::vector<CodedColumn>> code_categories(WriteTable& table,
                                                 const std::vector<bool>& ordered,
                                                 const SpssMetadata* metadata);

// Gives each coded column its categories as value labels, format F8.0 and measure nominal
// (ordinal when ordered): where the metadata have none, or over the defaults of a table
// written without metadata when `over_defaults`.
void label_categories(SpssMetadata& m, const std::vector<CodedColumn>& coded, bool over_defaults);

}  // namespace korvel
