// Categorical columns: a dictionary-encoded text column (pandas category, polars Enum and
// Categorical, an Arrow dictionary) is written as numeric codes 1..n with its categories as
// value labels, however the data arrive (one table, or a stream of batches each with its own
// dictionary). It stays text when the metadata give the column value labels or a string
// format of their own.
#pragma once

#include <string>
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
