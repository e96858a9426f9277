#include "writer/categories.hpp"

#include <algorithm>
#include <unordered_map>

#include "arrow/buffer.hpp"
#include "arrow_errors.hpp"
#include "formats.hpp"

namespace korvel {

namespace {

using arrow::ArrayData;
using arrow::TypeId;

bool keeps_text(const SpssMetadata* m, const std::string& name) {
  if (!m) return false;
  if (const ValueLabels* labels = m->variable_value_labels.find(name); labels && !labels->empty())
    return true;
  const std::string* format = m->variable_formats.find(name);
  const auto parsed = format ? SpssFormat::from_string(*format) : std::nullopt;
  return parsed && parsed->is_string();
}

bool is_text_dictionary(const WriteTable& table, size_t col) {
  bool any = false;
  for (const auto& batch : table.batches) {
    const ArrayData* dict = batch.columns[col]->dictionary.get();
    if (!dict) return false;
    if (!arrow::is_text(dict->type.id)) return false;
    any = true;
  }
  return any;
}

// The index of row i, or -1 for a null; -2 when the index type is not an integer type.
int64_t index_at(const ArrayData& idx, int64_t i) {
  if (idx.is_null(i)) return -1;
  switch (idx.type.id) {
    case TypeId::Int8:
      return idx.values<int8_t>()[i];
    case TypeId::Int16:
      return idx.values<int16_t>()[i];
    case TypeId::Int32:
      return idx.values<int32_t>()[i];
    case TypeId::Int64:
      return idx.values<int64_t>()[i];
    case TypeId::UInt8:
      return idx.values<uint8_t>()[i];
    case TypeId::UInt16:
      return idx.values<uint16_t>()[i];
    case TypeId::UInt32:
      return idx.values<uint32_t>()[i];
    case TypeId::UInt64: {
      const uint64_t v = idx.values<uint64_t>()[i];
      return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
    }
    default:
      return -2;
  }
}

// The codes of one batch's column: its dictionary's entries looked up in the categories seen
// so far, and added to them when `categories` is given, else refused when not among them.
Result<arrow::ArrayRef> codes_of(const ArrayData& idx, const std::string& name,
                                 std::unordered_map<std::string, double>& code_of,
                                 std::vector<std::string>* categories) {
  const ArrayData& dict = *idx.dictionary;
  if (!arrow::is_text(dict.type.id))
    return SpssError::write("column '" + name + "': a batch holds categories that are not text");
  std::vector<double> entry_code(static_cast<size_t>(dict.length));
  for (int64_t e = 0; e < dict.length; ++e) {
    const std::string_view value = dict.binary_value(e);
    auto it = code_of.find(std::string(value));
    if (it == code_of.end()) {
      if (!categories)
        return SpssError::write("column '" + name + "': category '" + std::string(value) +
                                "' is not one of the " + std::to_string(code_of.size()) +
                                " categories it was given before its rows");
      it = code_of.emplace(std::string(value), static_cast<double>(categories->size() + 1)).first;
      categories->emplace_back(value);
    }
    entry_code[static_cast<size_t>(e)] = it->second;
  }
  const size_t n = static_cast<size_t>(idx.offset + idx.length);
  KORVEL_ASSIGN_OR_RETURN(auto values,
                          from_arrow(arrow::Buffer::allocate(n * sizeof(double), true)));
  double* out = values->mutable_as<double>() + idx.offset;
  for (int64_t i = 0; i < idx.length; ++i) {
    const int64_t k = index_at(idx, i);
    if (k == -1) continue;  // null: the shared validity bitmap says so
    if (k < 0 || k >= dict.length)
      return SpssError::write("column '" + name +
                              "': a dictionary index is not an integer inside its dictionary");
    out[i] = entry_code[static_cast<size_t>(k)];
  }
  auto a = std::make_shared<ArrayData>();
  a->type = arrow::DataType(TypeId::Float64);
  a->length = idx.length;
  a->offset = idx.offset;
  a->null_count = idx.null_count;
  a->buffers = {idx.buffers.empty() ? nullptr : idx.buffers[0], std::move(values)};
  return arrow::ArrayRef(std::move(a));
}

}  // namespace

Result<CategoryCoder> CategoryCoder::make(
    std::shared_ptr<const arrow::Schema> schema,
    const std::vector<std::optional<arrow::DataType>>& dictionary_types,
    const std::vector<bool>& ordered, const SpssMetadata* metadata, const CategoryLists& ahead) {
  CategoryCoder coder;
  arrow::Schema coded_schema = *schema;
  for (size_t col = 0; col < coded_schema.fields.size(); ++col) {
    const std::string& name = coded_schema.fields[col].name;
    const auto& type = col < dictionary_types.size() ? dictionary_types[col] : std::nullopt;
    if (!type || !arrow::is_text(type->id) || keeps_text(metadata, name)) continue;
    const auto it = ahead.find(name);
    if (it == ahead.end())
      return SpssError::write(
          "column '" + name +
          "': a streamed category column needs its categories before its rows: give them as "
          "value labels with a string format (kept as text), write a polars Enum, or write the "
          "data whole rather than as a stream");
    CodedColumn c{name, it->second, col < ordered.size() && ordered[col]};
    std::unordered_map<std::string, double> code_of;
    for (size_t k = 0; k < c.categories.size(); ++k)
      code_of.emplace(c.categories[k], static_cast<double>(k + 1));
    coded_schema.fields[col].type = arrow::DataType(TypeId::Float64);
    coder.coded_.push_back(std::move(c));
    coder.columns_.push_back(col);
    coder.code_of_.push_back(std::move(code_of));
  }
  coder.schema_ = coder.coded_.empty() ? std::move(schema)
                                       : std::make_shared<const arrow::Schema>(coded_schema);
  return coder;
}

bool CategoryCoder::codes(size_t col) const {
  return std::find(columns_.begin(), columns_.end(), col) != columns_.end();
}

Status CategoryCoder::code(arrow::RecordBatch& batch) {
  if (coded_.empty()) return Ok{};
  for (size_t i = 0; i < coded_.size(); ++i) {
    const size_t col = columns_[i];
    if (!batch.columns[col]->dictionary)
      return SpssError::write("column '" + coded_[i].name + "': a batch holds no categories");
    KORVEL_ASSIGN_OR_RETURN(batch.columns[col],
                            codes_of(*batch.columns[col], coded_[i].name, code_of_[i], nullptr));
  }
  batch.schema = schema_;
  return Ok{};
}

Result<std::vector<CodedColumn>> code_categories(WriteTable& table,
                                                 const std::vector<bool>& ordered,
                                                 const SpssMetadata* metadata) {
  std::vector<CodedColumn> coded;
  arrow::Schema schema = *table.schema;
  for (size_t col = 0; col < schema.fields.size(); ++col) {
    const std::string& name = schema.fields[col].name;
    if (!is_text_dictionary(table, col) || keeps_text(metadata, name)) continue;
    CodedColumn c;
    c.name = name;
    c.ordered = col < ordered.size() && ordered[col];
    std::unordered_map<std::string, double> code_of;
    for (auto& batch : table.batches) {
      KORVEL_ASSIGN_OR_RETURN(batch.columns[col],
                              codes_of(*batch.columns[col], name, code_of, &c.categories));
    }
    schema.fields[col].type = arrow::DataType(TypeId::Float64);
    coded.push_back(std::move(c));
  }
  if (!coded.empty()) {
    auto shared = std::make_shared<const arrow::Schema>(std::move(schema));
    for (auto& batch : table.batches) batch.schema = shared;
    table.schema = std::move(shared);
  }
  return coded;
}

void label_categories(SpssMetadata& m, const std::vector<CodedColumn>& coded, bool over_defaults) {
  for (const CodedColumn& c : coded) {
    if (over_defaults || !m.variable_formats.contains(c.name))
      m.variable_formats.insert(c.name, "F8.0");
    if (over_defaults || !m.variable_measures.contains(c.name))
      m.variable_measures.insert(c.name, c.ordered ? Measure::Ordinal : Measure::Nominal);
    ValueLabels labels;
    for (size_t k = 0; k < c.categories.size(); ++k)
      labels.insert(Value::number(static_cast<double>(k + 1)), c.categories[k]);
    m.variable_value_labels.insert(c.name, std::move(labels));
  }
}

}  // namespace korvel
