// Categorical columns: a dictionary-encoded text column (pandas category, polars Enum and
// Categorical, an Arrow dictionary) is written by one rule however the data arrive (one table,
// or a stream of batches each with its own dictionary):
// - where the metadata give the variable value labels (a frame read with apply_value_labels),
//   each category is written as the value of its label, so the codes the file had come back;
// - else under a string format, as its text;
// - else as codes 1..n with its categories as value labels.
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
  enum class Kind : uint8_t {
    Codes,     // codes 1..n, its categories becoming its value labels
    Labelled,  // the values of its categories' labels in the metadata, whose labels stay
    Text,      // its texts, under the metadata's string format
  };
  std::string name;
  Kind kind = Kind::Codes;
  std::vector<std::string> categories;  // Codes: category k has the code k + 1
  bool ordered = false;                 // its order is meaningful: measure ordinal
  bool text = false;                    // written as text (Text; Labelled of a string variable)
  bool whole = true;  // Labelled numbers: all whole, shown as F8.0 when no format is given
};

// Categories of columns by name, in the order of their codes (category k has code k + 1).
using CategoryLists = std::unordered_map<std::string, std::vector<std::string>>;

// How the categories of one column become values: their codes, or their labels' values.
struct CategoryValues {
  CodedColumn::Kind kind = CodedColumn::Kind::Codes;
  std::unordered_map<std::string, double> code_of;  // Codes: the categories seen or given
  std::unordered_map<std::string, Value> by_label;  // Labelled: label -> its first value
};

// Codes the category columns of the batches of a stream, one batch at a time, with categories
// known before the rows (the categories a whole table gathers from its batches).
class CategoryCoder {
 public:
  // The columns to code are the dictionary-encoded columns whose values
  // (`dictionary_types[i]`, nullopt for a column not dictionary-encoded) are text; those coded
  // 1..n need their categories in `ahead`. `metadata` may be null.
  static Result<CategoryCoder> make(
      std::shared_ptr<const arrow::Schema> schema,
      const std::vector<std::optional<arrow::DataType>>& dictionary_types,
      const std::vector<bool>& ordered, const SpssMetadata* metadata, const CategoryLists& ahead);
  // The batches' schema once coded: columns coded as numbers are Float64.
  const std::shared_ptr<const arrow::Schema>& schema() const { return schema_; }
  const std::vector<CodedColumn>& coded() const { return coded_; }
  // Whether column `col` is coded as numbers.
  bool codes(size_t col) const;
  // Replaces the coded columns of `batch` by their values; a category not known ahead, or
  // without a value, fails.
  Status code(arrow::RecordBatch& batch);

 private:
  std::shared_ptr<const arrow::Schema> schema_;
  std::vector<CodedColumn> coded_;
  std::vector<size_t> columns_;  // the column of each coded column
  std::vector<CategoryValues> values_;
};

// Replaces every such column of `table` by its values (codes 1..n: categories in the order of
// the dictionaries, those of later batches appended); `ordered[i]` tells whether column i's
// dictionary is ordered. `metadata` may be null.
Result<std::vector<CodedColumn>> code_categories(WriteTable& table,
                                                 const std::vector<bool>& ordered,
                                                 const SpssMetadata* metadata);

// Completes the metadata of the category columns: the measure nominal (ordinal when ordered)
// where it has none; codes 1..n their categories as value labels and format F8.0, whole label
// values F8.0 where no format is given; over the defaults of a table written without metadata
// when `over_defaults`.
void label_categories(SpssMetadata& m, const std::vector<CodedColumn>& coded, bool over_defaults);

}  // namespace korvel
