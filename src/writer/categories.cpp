/*
 * Turns dictionary-encoded text columns into the values their SPSS variables are written with,
 * following the rule in the header. plan_of reads the metadata once per column to choose codes,
 * label values or text. values_of then rewrites each batch's column, either through codes_of,
 * which keeps codes 1..n in a map shared across batches, or through labelled_values_of, which maps
 * each category to its label's value. code_categories does this over a whole table and gathers new
 * categories as batches arrive, while CategoryCoder::make fixes the categories before any rows so
 * that CategoryCoder::code can take one streamed batch at a time and refuse unknown ones. Columns
 * coded as numbers become Float64 in a new schema, and label_categories then fills in measures,
 * F8.0 formats and, for codes, value labels.
 */
#include "writer/categories.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "arrow/buffer.hpp"
#include "arrow/builders.hpp"
#include "arrow_errors.hpp"
#include "formats.hpp"

namespace korvel {

namespace {

using arrow::ArrayData;
using arrow::TypeId;

// The rule of a text category column named `name` (see the header).
CategoryValues plan_of(const SpssMetadata* m, const std::string& name, bool* text) {
  // Without metadata the kind stays Codes and *text false, so the column is coded 1..n.
  CategoryValues v;
  *text = false;
  if (!m) return v;
  const std::string* format = m->variable_formats.find(name);
  // A format that is present but does not parse counts as not a string format.
  const auto parsed = format ? SpssFormat::from_string(*format) : std::nullopt;
  const bool string_format = parsed && parsed->is_string();
  const ValueLabels* labels = m->variable_value_labels.find(name);
  if (!labels || labels->empty()) {
    // With no labels, only a string format keeps the texts; anything else falls back to codes
    // 1..n.
    if (string_format) {
      v.kind = CodedColumn::Kind::Text;
      *text = true;
    }
    return v;
  }
  // Labels are non-empty from here, so the all_of below is decided by at least one key.
  v.kind = CodedColumn::Kind::Labelled;
  // A string variable by its format, or without one by its labels' keys.
  *text = format ? string_format : std::all_of(labels->begin(), labels->end(), [](const auto& e) {
    return e.first.is_string();
  });
  for (const auto& [value, label] : *labels) v.by_label.emplace(label, value);  // the first wins
  return v;
}

// True only when every batch carries a text dictionary in this column; a table with no batches
// gives false, so the column is left alone.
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

// The number a text spells as Python's float() reads it (surrounding white space, a sign),
// when it is a finite one.
std::optional<double> number_in(std::string_view s) {
  // Only ASCII white space is trimmed.
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  const size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return std::nullopt;
  // For example "  12\n" becomes "12"; an all-space text has already returned.
  s = s.substr(first, s.find_last_not_of(kSpace) - first + 1);
  // from_chars takes no leading '+', so it is stripped here; a lone "+" or a second sign as in
  // "+-3" is refused.
  if (s.front() == '+') {
    s.remove_prefix(1);
    if (s.empty() || s.front() == '-') return std::nullopt;
  }
  double d = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Trailing text ("12abc") fails by end, an out-of-range value such as "1e400" fails by ec, and
  // "inf" or "nan", which from_chars accepts, fail by isfinite.
  if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(d)) return std::nullopt;
  return d;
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
      // Values past INT64_MAX are clamped, which is still at or past any dictionary's length and
      // so is refused by numbers_of.
      return v > INT64_MAX ? INT64_MAX : static_cast<int64_t>(v);
    }
    default:
      return -2;
  }
}

// One batch's column of numbers: the value of its dictionary entry at each row.
Result<arrow::ArrayRef> numbers_of(const ArrayData& idx, const std::string& name,
                                   const std::vector<double>& entry_value) {
  const int64_t entries = idx.dictionary->length;
  // The buffer holds offset + length doubles so that row i lands at position offset + i, lining up
  // with the reused validity bitmap, which is indexed from the same offset.
  const size_t n = static_cast<size_t>(idx.offset + idx.length);
  KORVEL_ASSIGN_OR_RETURN(auto values,
                          from_arrow(arrow::Buffer::allocate(n * sizeof(double), true)));
  double* out = values->mutable_as<double>() + idx.offset;
  for (int64_t i = 0; i < idx.length; ++i) {
    const int64_t k = index_at(idx, i);
    if (k == -1) continue;  // null: the shared validity bitmap says so
    // Both -2 (an index type that is not an integer) and an index past the dictionary fail the
    // whole batch.
    if (k < 0 || k >= entries)
      return SpssError::write("column '" + name +
                              "': a dictionary index is not an integer inside its dictionary");
    out[i] = entry_value[static_cast<size_t>(k)];
  }
  auto a = std::make_shared<ArrayData>();
  a->type = arrow::DataType(TypeId::Float64);
  a->length = idx.length;
  a->offset = idx.offset;
  a->null_count = idx.null_count;
  // The index column's validity buffer is shared rather than rebuilt, so nulls stay nulls; an
  // index with no buffers gives no bitmap.
  a->buffers = {idx.buffers.empty() ? nullptr : idx.buffers[0], std::move(values)};
  return arrow::ArrayRef(std::move(a));
}

// The codes of one batch's column: its dictionary's entries looked up in the categories seen
// so far, and added to them when `categories` is given, else refused when not among them.
Result<arrow::ArrayRef> codes_of(const ArrayData& idx, const std::string& name,
                                 std::unordered_map<std::string, double>& code_of,
                                 std::vector<std::string>* categories) {
  const ArrayData& dict = *idx.dictionary;
  std::vector<double> entry_code(static_cast<size_t>(dict.length));
  // Only dictionary entries are looked up, not rows, so map work scales with the dictionary rather
  // than the batch.
  for (int64_t e = 0; e < dict.length; ++e) {
    const std::string_view value = dict.binary_value(e);
    auto it = code_of.find(std::string(value));
    if (it == code_of.end()) {
      if (!categories)
        return SpssError::write("column '" + name + "': category '" + std::string(value) +
                                "' is not one of the " + std::to_string(code_of.size()) +
                                " categories it was given before its rows");
      // Codes follow first appearance across calls: a batch with dictionary [a, b] gives a=1 and
      // b=2, then one with [b, c] gives b=2 and c=3, and categories stays in code order.
      it = code_of.emplace(std::string(value), static_cast<double>(categories->size() + 1)).first;
      categories->emplace_back(value);
    }
    entry_code[static_cast<size_t>(e)] = it->second;
  }
  return numbers_of(idx, name, entry_code);
}

// One batch's column written through its variable's value labels: each category the value of
// its label; one that is no label is the text of an unlabelled value (the reader's text of a
// value without a label), itself for a string variable and the number it spells for a numeric
// one. Numbers become a Float64 column, texts the batch's dictionary.
// The values of categories under their variable's value labels (see labelled_values_of); whole
// numbers or not is noted in `c`.
Result<std::vector<Value>> labelled_values(const std::vector<std::string_view>& categories,
                                           CodedColumn& c, const CategoryValues& plan) {
  std::vector<Value> values;
  values.reserve(categories.size());
  // A label match wins over the text itself or the number it spells, so a label "3" whose value is
  // 7 writes 7.
  for (const std::string_view category : categories) {
    if (auto it = plan.by_label.find(std::string(category)); it != plan.by_label.end()) {
      values.push_back(it->second);
    } else if (c.text) {
      values.push_back(Value::string(std::string(category)));
    } else if (const auto number = number_in(category)) {
      values.push_back(Value::number(*number));
    } else {
      return SpssError::value("column '" + c.name + "': category '" + std::string(category) +
                              "' is neither one of the variable's value labels in the metadata "
                              "nor a number, so it has no code to be written as");
    }
  }
  for (const Value& v : values) {
    // The kind check comes after mapping, so a label found with a string value on a numeric
    // variable still fails here.
    if (v.is_string() != c.text)
      return SpssError::value("column '" + c.name +
                              "': the metadata's value labels do not match a variable of " +
                              (c.text ? "text" : "numbers"));
    // whole only ever turns false, so it accumulates over every call for the column: 2.5 clears
    // it, 3.0 does not.
    if (v.is_number() && std::trunc(v.as_number()) != v.as_number()) c.whole = false;
  }
  return values;
}

Result<arrow::ArrayRef> labelled_values_of(const ArrayData& idx, CodedColumn& c,
                                           const CategoryValues& plan) {
  const ArrayData& dict = *idx.dictionary;
  std::vector<std::string_view> categories;
  categories.reserve(static_cast<size_t>(dict.length));
  // These views point into the dictionary's buffers, which stay alive through this call.
  for (int64_t e = 0; e < dict.length; ++e) categories.push_back(dict.binary_value(e));
  KORVEL_ASSIGN_OR_RETURN(std::vector<Value> values, labelled_values(categories, c, plan));
  if (!c.text) {
    std::vector<double> numbers;
    numbers.reserve(values.size());
    for (const Value& v : values) numbers.push_back(v.as_number());
    return numbers_of(idx, c.name, numbers);
  }
  arrow::StringViewBuilder texts;
  for (const Value& v : values) KORVEL_TRY(from_arrow(texts.append(v.as_string())));
  KORVEL_ASSIGN_OR_RETURN(arrow::ArrayRef dictionary, from_arrow(texts.finish()));
  // A text variable keeps the batch's indices and validity; only the dictionary is swapped, so
  // entry e now holds category e's value.
  auto a = std::make_shared<ArrayData>(idx);
  a->dictionary = std::move(dictionary);
  return arrow::ArrayRef(std::move(a));
}

// The values of one batch's coded column.
Result<arrow::ArrayRef> values_of(const ArrayData& idx, CodedColumn& c, CategoryValues& plan,
                                  bool gather) {
  // Checked for each batch on its own, whatever type was declared for the column.
  if (!arrow::is_text(idx.dictionary->type.id))
    return SpssError::write("column '" + c.name + "': a batch holds categories that are not text");
  if (c.kind == CodedColumn::Kind::Labelled) return labelled_values_of(idx, c, plan);
  // gather is true only for a whole table; a streamed batch passes nullptr, so an unseen category
  // fails instead of taking a new code.
  return codes_of(idx, c.name, plan.code_of, gather ? &c.categories : nullptr);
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
    // A missing entry in dictionary_types or ordered counts as not dictionary-encoded or not
    // ordered.
    const auto& type = col < dictionary_types.size() ? dictionary_types[col] : std::nullopt;
    if (!type || !arrow::is_text(type->id)) continue;
    CodedColumn c{name, CodedColumn::Kind::Codes, {}, col < ordered.size() && ordered[col]};
    CategoryValues plan = plan_of(metadata, name, &c.text);
    c.kind = plan.kind;
    const auto it = ahead.find(name);
    if (c.kind == CodedColumn::Kind::Labelled && it != ahead.end()) {
      // Categories known ahead are checked before the rows, and whole numbers judged by their
      // values, as for a whole table; else by the labels' values.
      const std::vector<std::string_view> categories(it->second.begin(), it->second.end());
      KORVEL_TRY(labelled_values(categories, c, plan));
    } else if (c.kind == CodedColumn::Kind::Labelled) {
      std::vector<std::string_view> labels;
      for (const auto& [label, value] : plan.by_label) labels.push_back(label);
      KORVEL_TRY(labelled_values(labels, c, plan));  // each label's value is of the variable's kind
    }
    if (c.kind == CodedColumn::Kind::Codes) {
      if (it == ahead.end())
        return SpssError::write(
            "column '" + name +
            "': a streamed category column needs its categories before its rows: give the "
            "variable value labels (its categories are their labels) or a string format (kept "
            "as text), write a polars Enum, or write the data whole rather than as a stream");
      c.categories = it->second;
      // emplace keeps the first code of a category listed twice, while c.categories keeps both
      // entries.
      for (size_t k = 0; k < c.categories.size(); ++k)
        plan.code_of.emplace(c.categories[k], static_cast<double>(k + 1));
    }
    // Text columns, whether Text kind or a Labelled string variable, keep their type.
    if (!c.text) coded_schema.fields[col].type = arrow::DataType(TypeId::Float64);
    coder.coded_.push_back(std::move(c));
    coder.columns_.push_back(col);
    coder.values_.push_back(std::move(plan));
  }
  const bool any_numbers =
      std::any_of(coder.coded_.begin(), coder.coded_.end(), [](const auto& c) { return !c.text; });
  // When nothing becomes numeric, the caller's schema object itself is reused.
  coder.schema_ =
      any_numbers ? std::make_shared<const arrow::Schema>(coded_schema) : std::move(schema);
  return coder;
}

bool CategoryCoder::codes(size_t col) const {
  for (size_t i = 0; i < columns_.size(); ++i)
    if (columns_[i] == col) return !coded_[i].text;
  return false;
}

Status CategoryCoder::code(arrow::RecordBatch& batch) {
  if (coded_.empty()) return Ok{};
  for (size_t i = 0; i < coded_.size(); ++i) {
    // Text-kind columns pass through with their own dictionaries untouched.
    if (coded_[i].kind == CodedColumn::Kind::Text) continue;
    const size_t col = columns_[i];
    // A coded column must arrive dictionary-encoded in every batch; a plain text array is refused.
    if (!batch.columns[col]->dictionary)
      return SpssError::write("column '" + coded_[i].name + "': a batch holds no categories");
    KORVEL_ASSIGN_OR_RETURN(batch.columns[col],
                            values_of(*batch.columns[col], coded_[i], values_[i], false));
  }
  // Assigned even when no column changed, so every coded batch shares one schema object.
  batch.schema = schema_;
  return Ok{};
}

Result<std::vector<CodedColumn>> code_categories(WriteTable& table,
                                                 const std::vector<bool>& ordered,
                                                 const SpssMetadata* metadata) {
  std::vector<CodedColumn> coded;
  arrow::Schema schema = *table.schema;
  bool any_numbers = false;
  for (size_t col = 0; col < schema.fields.size(); ++col) {
    if (!is_text_dictionary(table, col)) continue;
    CodedColumn c{schema.fields[col].name,
                  CodedColumn::Kind::Codes,
                  {},
                  col < ordered.size() && ordered[col]};
    CategoryValues plan = plan_of(metadata, c.name, &c.text);
    c.kind = plan.kind;
    // Every batch is rewritten in order, so codes are numbered in the order the dictionaries are
    // met.
    if (c.kind != CodedColumn::Kind::Text) {
      for (auto& batch : table.batches) {
        KORVEL_ASSIGN_OR_RETURN(batch.columns[col], values_of(*batch.columns[col], c, plan, true));
      }
    }
    if (!c.text) {
      schema.fields[col].type = arrow::DataType(TypeId::Float64);
      any_numbers = true;
    }
    coded.push_back(std::move(c));
  }
  // All batches and the table share the new schema; without numeric columns the old one stays.
  if (any_numbers) {
    auto shared = std::make_shared<const arrow::Schema>(std::move(schema));
    for (auto& batch : table.batches) batch.schema = shared;
    table.schema = std::move(shared);
  }
  return coded;
}

void label_categories(SpssMetadata& m, const std::vector<CodedColumn>& coded, bool over_defaults) {
  for (const CodedColumn& c : coded) {
    // An existing measure is kept unless over_defaults.
    if (over_defaults || !m.variable_measures.contains(c.name))
      m.variable_measures.insert(c.name, c.ordered ? Measure::Ordinal : Measure::Nominal);
    const bool codes = c.kind == CodedColumn::Kind::Codes;
    // F8.0 goes to codes, and to label values only when the variable is numeric and every value
    // seen was whole; text variables never get it.
    if ((codes || (!c.text && c.whole)) && (over_defaults || !m.variable_formats.contains(c.name)))
      m.variable_formats.insert(c.name, "F8.0");
    if (!codes) continue;  // the metadata's own labels stay
    ValueLabels labels;
    // The category at position k gets code k + 1, so ["a", "b"] gives 1 → "a" and 2 → "b". These
    // labels are inserted for every Codes column, whatever over_defaults is.
    for (size_t k = 0; k < c.categories.size(); ++k)
      labels.insert(Value::number(static_cast<double>(k + 1)), c.categories[k]);
    m.variable_value_labels.insert(c.name, std::move(labels));
  }
}

}  // namespace korvel
