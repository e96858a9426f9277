#include "writer/write_sav.hpp"

#include <unordered_map>
#include <unordered_set>

#include "sav_format.hpp"
#include "writer/encrypted_output.hpp"
#include "writer/layout.hpp"
#include "writer/records.hpp"

namespace korvel {

namespace {

using arrow::TypeId;

constexpr uint32_t kDefaultZlibLevel = 6;
constexpr uint32_t kMaxZlibLevel = 9;

struct Defaults {
  const char* format;
  Measure measure;
  Alignment alignment;
  const char* arrow_type;  // the type the reader gives the column back as
};

bool is_text_type(const arrow::DataType& t) {
  return arrow::is_text(t.id);
}

// Types with a faithful SPSS form: numbers, booleans, dates, times, durations, text, null.
bool has_spss_form(const arrow::DataType& t) {
  switch (t.id) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::BinaryView:
    case TypeId::Other:
      return false;
    default:
      return true;
  }
}

Defaults defaults_for(const arrow::DataType& t) {
  switch (t.id) {
    case TypeId::Boolean:
      return {"F1.0", Measure::Nominal, Alignment::Right, "f64"};
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return {"F8.0", Measure::Scale, Alignment::Right, "f64"};
    case TypeId::Date32:
    case TypeId::Date64:
      return {"DATE11", Measure::Scale, Alignment::Right, "Date32"};
    case TypeId::Timestamp:
      return {"DATETIME23.2", Measure::Scale, Alignment::Right, "Timestamp[us]"};
    case TypeId::Duration:
    case TypeId::Time32:
    case TypeId::Time64:
      return {"TIME11.2", Measure::Scale, Alignment::Right, "Duration[us]"};
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Utf8View:
      return {"A255", Measure::Nominal, Alignment::Left, "String"};
    default:
      return {"F8.2", Measure::Scale, Alignment::Right, "f64"};
  }
}

// The longest value of one batch's text column, in bytes (of its dictionary, when encoded).
size_t longest_text(const arrow::RecordBatch& batch, size_t col) {
  const arrow::ArrayData* a = batch.columns[col].get();
  if (a->dictionary) a = a->dictionary.get();
  size_t longest = 0;
  for (int64_t i = 0; i < a->length; ++i) longest = std::max(longest, a->binary_value(i).size());
  return longest;
}

Status check_text_fits(const std::string& name, size_t longest) {
  if (longest <= sav::kMaxStringWidth) return Ok{};
  return SpssError::write("column '" + name + "': a value of " + std::to_string(longest) +
                          " bytes is longer than the " + std::to_string(sav::kMaxStringWidth) +
                          " bytes an SPSS string holds");
}

// A text column's default format: as wide as its longest value (at least 1 byte) when the
// widths are fitted, else A255 or wide enough for its longest value.
std::string default_text_format(size_t longest, TextWidths widths) {
  const size_t floor = widths == TextWidths::Fit ? 1 : sav::kMaxShortStringWidth;
  return "A" + std::to_string(std::max(longest, floor));
}

// The bytes a variable of this format stores: a string format's string width (255 where it
// cannot be a string's), 8 for a number.
size_t storage_width(const std::string& format) {
  const auto parsed = SpssFormat::from_string(format);
  if (!parsed || !parsed->is_string()) return sav::kSlotBytes;
  const size_t w = format_string_width(format, *parsed);
  return w > sav::kMaxStringWidth ? sav::kMaxShortStringWidth : w;
}

// Widens a string variable too narrow for its longest value in UTF-8, which is how the file
// stores it (a file read in another encoding may need more bytes now): the format's width
// grows (a very long string where needed) and the display width stays what it was.
void widen_to_fit(SpssMetadata& m, const std::string& name, size_t longest) {
  const std::string& format = *m.variable_formats.find(name);
  const auto parsed = SpssFormat::from_string(format);
  if (!parsed || !parsed->is_string()) return;  // refused by validation
  size_t width = format_string_width(format, *parsed);
  if (width > sav::kMaxShortStringWidth)
    if (const size_t* sw = m.variable_storage_widths.find(name)) width = *sw;
  if (longest <= width) return;
  if (!m.variable_display_widths.contains(name))
    m.variable_display_widths.insert(name, parsed->width);
  const bool hex = parsed->format_type == kFmtAHEX;
  m.variable_formats.insert(
      name, std::string(hex ? "AHEX" : "A") + std::to_string(hex ? 2 * longest : longest));
  m.variable_storage_widths.insert(name, longest);
}

// A text column of a stream whose width nothing gives ahead.
SpssError width_unknown(const std::string& name) {
  return SpssError::write("column '" + name +
                          "': a streamed text column needs its width before its values: give "
                          "it a string format in the metadata (such as A40), or write the data "
                          "whole rather than as a stream");
}

// Adds the defaults of every column that has none yet: the one completion of the metadata a
// caller gives, and of none at all. Text columns are widened to their values where these are
// known.
Status complete_metadata(SpssMetadata& m, const ColumnFacts& facts, TextWidths widths) {
  for (size_t col = 0; col < facts.types.size(); ++col) {
    const std::string& name = facts.schema->fields[col].name;
    const Defaults d = defaults_for(facts.types[col]);
    const bool text = is_text_type(facts.types[col]);
    const std::optional<size_t> longest = text ? facts.longest[col] : std::nullopt;
    if (longest) KORVEL_TRY(check_text_fits(name, *longest));
    if (text && !longest && !m.variable_formats.contains(name)) return width_unknown(name);
    if (!m.variable_formats.contains(name))
      m.variable_formats.insert(name, text ? default_text_format(*longest, widths) : d.format);
    else if (longest)
      widen_to_fit(m, name, *longest);
    if (!m.variable_measures.contains(name)) m.variable_measures.insert(name, d.measure);
    if (!m.variable_alignments.contains(name)) m.variable_alignments.insert(name, d.alignment);
    const std::string& format = *m.variable_formats.find(name);
    if (!m.variable_display_widths.contains(name)) {
      auto parsed = SpssFormat::from_string(format);
      m.variable_display_widths.insert(name, parsed ? parsed->width : 8u);
    }
    if (!m.variable_roles.contains(name)) m.variable_roles.insert(name, Role::Input);
    if (!m.variable_storage_widths.contains(name))
      m.variable_storage_widths.insert(name, storage_width(format));
  }
  return Ok{};
}

Status validate_column(const SpssMetadata& m, const std::string& name,
                       const arrow::DataType& type) {
  if (!has_spss_form(type))
    return SpssError::write("column '" + name + "': Arrow type " + arrow::to_string(type) +
                            " has no SPSS form");
  const bool text = is_text_type(type);
  if (const auto* specs = m.variable_missing_values.find(name))
    KORVEL_TRY(check_missing_kinds(name, text, *specs));
  const std::string& format = *m.variable_formats.find(name);
  const auto parsed = SpssFormat::from_string(format);
  if (!parsed)
    return SpssError::write("variable '" + name + "': invalid format string '" + format + "'");
  if (text && !parsed->is_string())
    return SpssError::write("variable '" + name + "': numeric/date format '" + format +
                            "' cannot be applied to a string column");
  if (!text && parsed->is_string())
    return SpssError::write("variable '" + name + "': string format '" + format +
                            "' cannot be applied to a non-string column (" +
                            arrow::to_string(type) + ")");
  return Ok{};
}

// Every invalid name at once, so that a frame is mended in one go rather than one name per try.
Status validate_names(const arrow::Schema& schema) {
  if (schema.fields.empty())
    return SpssError::write(
        "a file needs at least one column: SPSS and its peers refuse a "
        "file without variables");
  std::unordered_set<std::string> seen;
  std::string problems;
  for (const auto& field : schema.fields) {
    Status checked = check_variable_name(field.name, seen);
    if (checked.ok()) continue;
    if (!problems.empty()) problems += "; ";
    problems += checked.error().detail();
  }
  if (problems.empty()) return Ok{};
  return SpssError::write(std::move(problems));
}

// Value labels whose keys are of the variable's kind: numbers for a numeric variable, texts
// for a string one (a number read as a string key would be 8 bytes of a binary64).
Status check_value_label_keys(const std::string& name, bool text, const ValueLabels& labels) {
  for (const auto& [key, label] : labels) {
    if (key.is_number() == !text) continue;
    return SpssError::write("variable '" + name + "': value label '" + label + "' has a " +
                            (text ? "numeric key, but the variable is a string"
                                  : "text key, but the variable is numeric"));
  }
  return Ok{};
}

// An AHEX format shows each byte as two hex digits: its width is twice the string's.
Status check_hex_width(const std::string& name, const std::string& format) {
  const auto parsed = SpssFormat::from_string(format);
  if (!parsed || parsed->format_type != kFmtAHEX) return Ok{};
  const size_t declared = declared_format_width(format).value_or(parsed->width);
  if (declared >= 2 && declared % 2 == 0) return Ok{};
  return SpssError::write("variable '" + name + "': format '" + format +
                          "' must be twice the string's width (an even number)");
}

// A line feed ends a value in the attribute record: IBM's module drops the whole record on
// one and PSPP splits the value.
Status check_attribute_values(const std::string& name,
                              const OrderedMap<std::string, std::vector<std::string>>& attributes) {
  for (const auto& [attr, values] : attributes)
    for (const std::string& value : values)
      if (value.find('\n') != std::string::npos)
        return SpssError::write("variable '" + name + "': a value of attribute '" + attr +
                                "' holds a line feed, which SPSS files cannot store");
  return Ok{};
}

// Metadata that name a variable name one of the columns, and the weight is a numeric column:
// the peers ignore or misread anything else.
Status validate_references(const SpssMetadata& m, const arrow::Schema& schema,
                           const std::vector<arrow::DataType>& types) {
  std::unordered_map<std::string, size_t> columns;
  for (size_t col = 0; col < types.size(); ++col) columns.emplace(schema.fields[col].name, col);
  auto not_a_column = [&](const std::string& name, const char* what) {
    return SpssError::write("variable '" + name + "': " + what +
                            " is given, but no column has "
                            "that name");
  };
  if (m.weight_variable) {
    const auto it = columns.find(*m.weight_variable);
    if (it == columns.end()) return not_a_column(*m.weight_variable, "the weight");
    if (is_text_type(types[it->second]))
      return SpssError::write("variable '" + *m.weight_variable +
                              "': a weight must be numeric, not a string");
  }
  for (const auto& [name, role] : m.variable_roles)
    if (!columns.count(name)) return not_a_column(name, "a role");
  for (const auto& [name, attributes] : m.variable_attributes) {
    if (!columns.count(name)) return not_a_column(name, "an attribute");
    KORVEL_TRY(check_attribute_values(name, attributes));
  }
  for (const auto& [name, labels] : m.variable_value_labels)
    if (const auto it = columns.find(name); it != columns.end())
      KORVEL_TRY(check_value_label_keys(name, is_text_type(types[it->second]), labels));
  return Ok{};
}

Status validate(const SpssMetadata& m, const ColumnFacts& facts) {
  for (size_t col = 0; col < facts.types.size(); ++col) {
    const std::string& name = facts.schema->fields[col].name;
    KORVEL_TRY(validate_column(m, name, facts.types[col]));
    KORVEL_TRY(check_hex_width(name, *m.variable_formats.find(name)));
  }
  return validate_references(m, *facts.schema, facts.types);
}

HeaderValues header_values(const SpssMetadata& m, const CaseLayout& layout, uint64_t rows,
                           Compression compression) {
  HeaderValues h;
  h.compression = compression;
  h.total_slots = layout.total_slots;
  h.rows = rows;
  h.file_label = m.file_label;
  if (m.weight_variable) {
    for (const WriteVariable& v : layout.variables)
      if (v.name == *m.weight_variable) {
        h.weight_index = static_cast<int32_t>(v.slot_offset + 1);
        break;
      }
  }
  auto parts = parse_iso_to_spss_parts(m.creation_time);
  std::tie(h.creation_date, h.creation_time) = parts ? *parts : current_date_time();
  return h;
}

// The metadata completed and checked, and the layout of the file.
struct Prepared {
  SpssMetadata m;
  CaseLayout layout;
};

Result<Prepared> prepare(const SpssMetadata& metadata, const ColumnFacts& facts,
                         TextWidths widths) {
  Prepared p{metadata, {}};
  KORVEL_TRY(validate_names(*facts.schema));
  KORVEL_TRY(complete_metadata(p.m, facts, widths));
  KORVEL_TRY(validate(p.m, facts));
  KORVEL_ASSIGN_OR_RETURN(p.layout, build_case_layout(*facts.schema, p.m));
  return p;
}

uint32_t zlib_level(std::optional<uint32_t> compression_level) {
  return std::min(compression_level.value_or(kDefaultZlibLevel), kMaxZlibLevel);
}

// A value of a batch longer than its variable, fixed before the rows came.
Status check_batch_fits(const arrow::RecordBatch& batch, const CaseLayout& layout) {
  for (const WriteVariable& v : layout.variables) {
    if (!v.var_type.is_string) continue;
    const arrow::ArrayData& a = *batch.columns[v.column_index];
    if (!arrow::is_text((a.dictionary ? a.dictionary->type : a.type).id)) continue;
    const size_t longest = longest_text(batch, v.column_index);
    if (longest > v.width)
      return SpssError::write("column '" + v.name + "': a value of " + std::to_string(longest) +
                              " bytes is longer than the " + std::to_string(v.width) +
                              " bytes its variable was given before the rows came; a streamed "
                              "write cannot widen it (give a wider string format)");
  }
  return Ok{};
}

// Rows gathered before they are written as one window: windows of this size keep the pool's
// loops long beside their start and end, whatever the batches' size.
constexpr uint64_t kWindowBytes = uint64_t{32} << 20;

}  // namespace

ColumnFacts ColumnFacts::of(const WriteTable& table) {
  ColumnFacts f;
  f.schema = table.schema;
  f.types = column_value_types(table);
  for (size_t col = 0; col < f.types.size(); ++col) {
    std::optional<size_t> longest;
    if (is_text_type(f.types[col])) {
      longest = 0;
      for (const auto& batch : table.batches)
        longest = std::max(*longest, longest_text(batch, col));
    }
    f.longest.push_back(longest);
  }
  return f;
}

std::vector<arrow::DataType> column_value_types(const WriteTable& table) {
  std::vector<arrow::DataType> types;
  for (size_t col = 0; col < table.schema->fields.size(); ++col) {
    arrow::DataType t = table.schema->fields[col].type;
    for (const auto& batch : table.batches)
      if (batch.columns[col]->dictionary) t = batch.columns[col]->dictionary->type;
    types.push_back(std::move(t));
  }
  return types;
}

Result<SpssMetadata> default_metadata(const ColumnFacts& facts, TextWidths widths) {
  SpssMetadata m;
  m.file_encoding = "UTF-8";
  m.file_format = "sav";
  m.number_columns = facts.schema->fields.size();
  for (size_t col = 0; col < facts.types.size(); ++col) {
    const std::string& name = facts.schema->fields[col].name;
    m.variable_names.push_back(name);
    m.arrow_data_types.insert(name, defaults_for(facts.types[col]).arrow_type);
  }
  KORVEL_TRY(complete_metadata(m, facts, widths));
  return m;
}

Result<SpssMetadata> default_metadata(const WriteTable& table, TextWidths widths) {
  return default_metadata(ColumnFacts::of(table), widths);
}

Status write_sav(const OutputOpener& open_output, const WriteTable& table,
                 const SpssMetadata& metadata, Compression compression,
                 std::optional<uint32_t> compression_level, TextWidths widths) {
  KORVEL_ASSIGN_OR_RETURN(Prepared p, prepare(metadata, ColumnFacts::of(table), widths));
  KORVEL_ASSIGN_OR_RETURN(RowAssembler rows, RowAssembler::make(table, p.layout));
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<BufferedWriter> writer, open_output());
  SavWriteExt out(*writer);
  KORVEL_TRY(write_dictionary(out, header_values(p.m, p.layout, table.num_rows(), compression),
                              p.layout, p.m));
  auto data =
      make_case_data_writer(*writer, compression, static_cast<int>(zlib_level(compression_level)));
  KORVEL_TRY(data->write(rows));
  KORVEL_TRY(data->finish());
  return writer->commit();
}

Status write_sav_stream(const OutputOpener& open_output, const ColumnFacts& facts,
                        BatchStream& batches, const SpssMetadata& metadata, Compression compression,
                        std::optional<uint32_t> compression_level, TextWidths widths) {
  KORVEL_ASSIGN_OR_RETURN(Prepared p, prepare(metadata, facts, widths));
  KORVEL_ASSIGN_OR_RETURN(std::unique_ptr<BufferedWriter> writer, open_output());
  SavWriteExt out(*writer);
  // The case count is known at the end: written then over the header's placeholder.
  writer->keep_for_rewrite(sav::header::kCaseCount.offset, sav::header::kCaseCount.width);
  KORVEL_TRY(write_dictionary(out, header_values(p.m, p.layout, 0, compression), p.layout, p.m));
  auto data =
      make_case_data_writer(*writer, compression, static_cast<int>(zlib_level(compression_level)));
  const uint64_t row_bytes = p.layout.total_slots * sav::kSlotBytes;
  uint64_t n_rows = 0;
  WriteTable window{facts.schema, {}};
  auto write_window = [&]() -> Status {
    KORVEL_ASSIGN_OR_RETURN(RowAssembler rows, RowAssembler::make(window, p.layout));
    KORVEL_TRY(data->write(rows));
    window.batches.clear();
    batches.done_with_returned();
    return Ok{};
  };
  for (;;) {
    KORVEL_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> batch, batches.next());
    if (!batch) break;
    if (batch->num_rows == 0) continue;
    KORVEL_TRY(check_batch_fits(*batch, p.layout));
    n_rows += static_cast<uint64_t>(batch->num_rows);
    window.batches.push_back(std::move(*batch));
    if (window.num_rows() * std::max<uint64_t>(row_bytes, 1) >= kWindowBytes)
      KORVEL_TRY(write_window());
  }
  if (!window.batches.empty()) KORVEL_TRY(write_window());
  KORVEL_TRY(data->finish());
  const uint64_t end = writer->position();
  KORVEL_TRY(writer->seek(sav::header::kCaseCount.offset));
  KORVEL_TRY(write_case_count(out, n_rows));
  KORVEL_TRY(writer->seek(end));
  return writer->commit();
}

Status write_sav_to_writer(std::unique_ptr<BufferedWriter> writer, const WriteTable& table,
                           const SpssMetadata& metadata, Compression compression,
                           std::optional<uint32_t> compression_level, TextWidths widths) {
  return write_sav([&]() -> Result<std::unique_ptr<BufferedWriter>> { return std::move(writer); },
                   table, metadata, compression, compression_level, widths);
}

OutputOpener replacement_output(const std::string& path, size_t buffer_bytes) {
  return [path, buffer_bytes] { return BufferedWriter::create_replacement(path, buffer_bytes); };
}

OutputOpener encrypted(OutputOpener open, std::unique_ptr<OutputCipher> cipher) {
  if (!cipher) return open;
  auto held = std::make_shared<std::unique_ptr<OutputCipher>>(std::move(cipher));
  return [open = std::move(open), held]() -> Result<std::unique_ptr<BufferedWriter>> {
    KORVEL_ASSIGN_OR_RETURN(auto writer, open());
    if (*held) writer->encrypt_with(std::move(*held));
    return writer;
  };
}

Status write_sav_file(const std::string& path, size_t buffer_bytes, const WriteTable& table,
                      const SpssMetadata& metadata, Compression compression,
                      std::optional<uint32_t> compression_level, TextWidths widths,
                      std::unique_ptr<OutputCipher> cipher) {
  // The target is checked before the data, so that a FIFO or a directory is refused even for
  // a write that validation would refuse too; nothing is created until validation passed.
  KORVEL_TRY(BufferedWriter::check_replaceable(path));
  return write_sav(encrypted(replacement_output(path, buffer_bytes), std::move(cipher)), table,
                   metadata, compression, compression_level, widths);
}

}  // namespace korvel
