/*
 * Maps a variable's storage and print format type to one of five column types. From that column
 * type it derives the Arrow data type, the field, the temporal conversion and the metadata name.
 * All but the Arrow data type are read from a table indexed by the enum's value. Timestamp and
 * duration get their microsecond unit in arrow_type rather than from the table.
 */
#include "read/column_types.hpp"

namespace korvel {

// Storage is checked first, so a string column with a date print format still becomes String. A
// numeric code that matches none of the three format checks becomes Float64.
ColumnType column_type(const VarType& storage, uint8_t print_format_type) {
  if (storage.is_string) return ColumnType::String;
  if (is_date_format(print_format_type)) return ColumnType::Date32;
  if (is_duration_format(print_format_type)) return ColumnType::DurationUs;
  if (is_datetime_format(print_format_type)) return ColumnType::TimestampUs;
  return ColumnType::Float64;
}

ColumnType column_type(const VariableRecord& column) {
  return column_type(column.var_type, column.print_format.format_type);
}

namespace {

// What each column type stands for, in the order of ColumnType.
struct ColumnTypeFacts {
  arrow::TypeId id;
  std::optional<arrow::TemporalKind> temporal;
  std::string_view metadata_name;
};
// Rows must follow ColumnType's order, since facts() indexes by the enum's number: Float64 is row
// 0 and DurationUs row 4.
constexpr ColumnTypeFacts kColumnTypes[] = {
    {arrow::TypeId::Float64, std::nullopt, "f64"},
    {arrow::TypeId::Utf8View, std::nullopt, "String"},
    {arrow::TypeId::Date32, arrow::TemporalKind::Date, "Date32"},
    {arrow::TypeId::Timestamp, arrow::TemporalKind::Timestamp, "Timestamp[us]"},
    {arrow::TypeId::Duration, arrow::TemporalKind::Duration, "Duration[us]"},
};

const ColumnTypeFacts& facts(ColumnType type) {
  return kColumnTypes[static_cast<size_t>(type)];
}

}  // namespace

// Timestamp and Duration need a time unit, so they are built here; for the other types the table's
// id is enough.
arrow::DataType arrow_type(ColumnType type) {
  switch (type) {
    case ColumnType::TimestampUs:
      return arrow::DataType::timestamp(arrow::TimeUnit::Microsecond);
    case ColumnType::DurationUs:
      return arrow::DataType::duration(arrow::TimeUnit::Microsecond);
    default:
      return facts(type).id;
  }
}

arrow::Field column_field(const VariableRecord& column) {
  return arrow::Field{column.name, arrow_type(column_type(column)), true};
}

std::optional<arrow::TemporalKind> temporal_kind(ColumnType type) {
  return facts(type).temporal;
}

std::string_view arrow_data_type_name(ColumnType type) {
  return facts(type).metadata_name;
}

// Goes by the type id alone, so a timestamp of any unit is named Datetime.
std::string_view schema_type_name(const arrow::DataType& type) {
  switch (type.id) {
    case arrow::TypeId::Float64:
      return "Float64";
    case arrow::TypeId::Date32:
      return "Date";
    case arrow::TypeId::Timestamp:
      return "Datetime";
    case arrow::TypeId::Duration:
      return "Duration";
    case arrow::TypeId::Utf8View:
      return "String";
    default:
      return "Unknown";
  }
}

}  // namespace korvel
