#include "read/resolve.hpp"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include "read/column_types.hpp"
#include "read/records/encoding_name.hpp"
#include "read/records/long_names.hpp"
#include "read/records/mr_sets.hpp"
#include "read/records/var_attributes.hpp"
#include "read/records/very_long_strings.hpp"
#include "sav_format.hpp"
#include "text.hpp"

namespace korvel {

std::string clean_label(std::string text) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  for (;;) {
    if (!text.empty() && text.back() == ' ') {
      text.pop_back();
    } else if (text.size() >= 3 && std::string_view(text).substr(text.size() - 3) == kReplacement) {
      text.resize(text.size() - 3);
    } else {
      return text;
    }
  }
}

encoding::Encoding choose_encoding(const std::optional<std::string>& encoding_name,
                                   const std::optional<IntegerInfo>& integer_info,
                                   std::optional<encoding::Encoding> override) {
  if (override) return *override;
  if (encoding_name) {
    std::string_view name = trim_unicode_whitespace(*encoding_name);
    if (name.empty()) return encoding::Encoding::windows_1252;
    return encoding::encoding_for_label(ascii_lower(name))
        .value_or(encoding::Encoding::windows_1252);
  }
  if (integer_info) return encoding::encoding_for_character_code(integer_info->character_code);
  return encoding::Encoding::windows_1252;
}

std::optional<std::string> declared_encoding(const std::optional<std::string>& encoding_name,
                                             const std::optional<IntegerInfo>& integer_info) {
  if (encoding_name) {
    return std::string(trim_unicode_whitespace(bytes_to_string_lossy(*encoding_name)));
  }
  if (integer_info) return "code page " + std::to_string(integer_info->character_code);
  return std::nullopt;
}

namespace {

std::optional<uint32_t> parse_u32_plus(std::string_view s) {
  auto v = parse_unsigned_plus(s, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// The header stores two digits of the year: 70 to 99 are 1970 to 1999 and 00 to 69 are 2000
// to 2069, as SPSS and PSPP read them. Other numbers (a year of three or more digits among
// them) count from 2000, and a year that is no number is 2000.
uint64_t creation_year(std::string_view text) {
  const uint64_t year = parse_u32_plus(text).value_or(0);
  return year >= 70 && year <= 99 ? 1900 + year : 2000 + year;
}

}  // namespace

std::string format_creation_time(std::string_view date, std::string_view time) {
  static constexpr std::string_view kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                                 "jul", "aug", "sep", "oct", "nov", "dec"};
  std::vector<std::string_view> pieces = split_unicode_whitespace(date);
  if (pieces.size() == 3) {
    auto day = parse_u32_plus(pieces[0]);
    unsigned month = 0;
    if (pieces[1].size() == 3) {
      std::string lower = ascii_lower(pieces[1]);
      for (unsigned m = 0; m < 12; ++m) {
        if (lower == kMonths[m]) month = m + 1;
      }
    }
    if (day && *day != 0 && month != 0) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%04llu-%02u-%02u ",
                    static_cast<unsigned long long>(creation_year(pieces[2])), month, *day);
      return std::string(buf) + std::string(time);
    }
  }
  std::string out(date);
  out += ' ';
  out += time;
  return out;
}

size_t slots_occupied(const VarType& type, size_t n_segments) {
  return type.is_string ? sav::string_slots(type.width, n_segments) : 1;
}

namespace {

using Records = std::vector<VariableRecord>;
using NameMap = std::unordered_map<std::string, std::string>;

void decode_short_names(Records& vars, NameEncoding name_enc) {
  for (VariableRecord& v : vars) {
    v.short_name = to_upper_unicode(decode_name_text(as_chars(v.raw_name), name_enc));
    v.name = v.short_name;
  }
}

bool is_ascii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<uint8_t>(c) < 0x80; });
}

// Every record, continuations included, whose short name the subtype-13 record lists. A file
// without that record (SPSS 11 and older) has only short names, which SPSS's own module and
// PSPP show in lower case (names of other letters than ASCII ones stay as written), unless
// `as_stored`.
void apply_long_names(Records& vars, const Bytes& body, NameEncoding name_enc, bool as_stored) {
  if (body.empty()) {
    if (as_stored) return;
    for (VariableRecord& v : vars)
      if (is_ascii(v.short_name)) v.name = ascii_lower(v.short_name);
    return;
  }
  NameMap long_names;
  for (auto& [short_name, long_name] : parse_long_names(body, name_enc)) {
    long_names.insert_or_assign(short_name, long_name);
  }
  for (VariableRecord& v : vars) {
    auto it = long_names.find(v.short_name);
    if (it != long_names.end()) v.name = it->second;
  }
}

// Very long strings: the first segment takes the full width; the next records that are not
// continuations become its further segments. A record already taken as a segment is never
// widened itself, even when its short name has an entry: widening it would take the next
// column as its segment and drop that column.
void fold_very_long_strings(Records& vars, const Bytes& body, NameEncoding name_enc) {
  std::unordered_map<std::string, size_t> widths;
  for (auto& [short_name, width] : parse_very_long_strings(body, name_enc)) {
    widths.insert_or_assign(short_name, width);
  }
  for (size_t i = 0; i < vars.size(); ++i) {
    VariableRecord& v = vars[i];
    if (v.not_a_column) continue;
    auto it = widths.find(v.short_name);
    if (it == widths.end()) continue;
    v.var_type = VarType::string(it->second);
    v.n_segments = sav::counted_segments(it->second);
    size_t counted = 1;
    for (size_t j = i + 1; j < vars.size() && counted < v.n_segments; ++j) {
      if (!vars[j].not_a_column) {
        vars[j].not_a_column = true;
        ++counted;
      }
    }
  }
}

// Shortens a string column whose declared width needs more slots than the row has left from
// its first slot, so that no column reaches past the end of a case row and its width says
// what the file stores.
void fit_to_row(VariableRecord& v, size_t slots_per_row) {
  if (!v.var_type.is_string) return;
  const size_t avail = slots_per_row - v.slot_index;
  if (slots_occupied(v.var_type, v.n_segments) <= avail) return;
  size_t w = v.var_type.width;
  if (v.n_segments <= 1) {
    w = std::min(w, sav::kSlotBytes * avail);
  } else {
    const size_t n = std::min(v.n_segments, (avail - 1) / sav::kSegmentSlots + 1);
    const size_t last = std::min(sav::kSegmentDataBytes,
                                 sav::kSlotBytes * (avail - sav::segment_first_slot(n - 1)));
    w = std::min(w, sav::kSegmentDataBytes * (n - 1) + last);
    v.n_segments = sav::counted_segments(w);
  }
  v.var_type.width = w;
}

// Every record but a plain continuation consumes one entry, segments of very long strings
// included; only records that stay columns take theirs.
void apply_display_entries(Records& vars, const std::vector<VarDisplayEntry>& entries) {
  size_t d = 0;
  for (VariableRecord& v : vars) {
    if (v.type_code == sav::kContinuationType) continue;
    if (d < entries.size() && !v.not_a_column) {
      v.measure = entries[d].measure;
      v.display_width = entries[d].width;
      v.alignment = entries[d].alignment;
    }
    ++d;
  }
}

std::string unique_name(const std::string& name, size_t k) {
  return name + "_" + std::to_string(k);
}

// Gives every column after the first of a name the name with "_2", "_3", ... appended: the
// first such name that no column has, so that every column keeps its own metadata.
void make_names_unique(Records& vars) {
  std::unordered_set<std::string> taken;
  for (const VariableRecord& v : vars) {
    if (!v.not_a_column) taken.insert(v.name);
  }
  std::unordered_set<std::string> seen;
  for (VariableRecord& v : vars) {
    if (v.not_a_column || seen.insert(v.name).second) continue;
    size_t k = 2;
    while (taken.count(unique_name(v.name, k))) ++k;
    v.name = unique_name(v.name, k);
    taken.insert(v.name);
    seen.insert(v.name);
  }
}

// The header's texts are decoded like the names.
void set_file_fields(SpssMetadata& md, const RawDictionary& raw, encoding::Encoding enc,
                     NameEncoding name_enc) {
  const FileHeader& header = raw.header;
  md.file_label = decode_name_text(header.raw_file_label, name_enc);
  md.creation_time = format_creation_time(decode_name_text(header.raw_creation_date, name_enc),
                                          decode_name_text(header.raw_creation_time, name_enc));
  if (header.ncases >= 0) md.number_rows = header.ncases;
  md.file_format = header.compression == Compression::Zlib ? "zsav" : "sav";
  md.compression = header.compression;
  md.notes.reserve(raw.documents.size());
  for (const Bytes& line : raw.documents) md.notes.push_back(decode_text(as_chars(line), enc));
}

std::vector<MissingSpec> missing_specs(const MissingValues& mv) {
  std::vector<MissingSpec> specs;
  switch (mv.kind) {
    case MissingValues::Kind::None:
      break;
    case MissingValues::Kind::Discrete:
      for (double d : mv.numbers) specs.push_back(MissingSpec::discrete(d));
      break;
    case MissingValues::Kind::Range:
      specs.push_back(MissingSpec::range(mv.numbers[0], mv.numbers[1]));
      break;
    case MissingValues::Kind::RangeAndValue:
      specs.push_back(MissingSpec::range(mv.numbers[0], mv.numbers[1]));
      specs.push_back(MissingSpec::discrete(mv.numbers[2]));
      break;
    case MissingValues::Kind::Strings:
      for (const auto& s : mv.strings) {
        std::string text = bytes_to_string_lossy(
            std::string_view(reinterpret_cast<const char*>(s.data()), s.size()));
        specs.push_back(
            MissingSpec::discrete_string(std::string(trim_unicode_whitespace_end(text))));
      }
      break;
  }
  return specs;
}

// The per-variable entries of one column.
void describe_variable(SpssMetadata& md, const VariableRecord& v, encoding::Encoding enc) {
  const std::string& name = v.name;
  const bool very_long = v.var_type.is_string && v.var_type.width > sav::kMaxShortStringWidth;
  if (v.label) {
    std::string label = clean_label(decode_text(as_chars(*v.label), enc));
    if (!label.empty()) md.variable_labels.insert(name, std::move(label));
  }
  if (v.print_format.format_type != 0) {
    md.variable_formats.insert(
        name, very_long ? std::string(format_type_name(v.print_format.format_type)) +
                              std::to_string(v.var_type.width)
                        : *v.print_format.to_string());
  }
  md.arrow_data_types.insert(
      name, std::string(arrow_data_type_name(column_type(v.var_type, v.print_format.format_type))));
  md.variable_measures.insert(name, v.measure);
  md.variable_alignments.insert(name, v.alignment);
  uint32_t display = v.display_width;
  if (very_long && display == 0) {
    display = static_cast<uint32_t>(std::min<size_t>(v.var_type.width, UINT32_MAX));
  }
  md.variable_display_widths.insert(name, display);
  size_t storage = sav::kSlotBytes;
  if (v.var_type.is_string) {
    storage =
        very_long ? v.var_type.width : sav::slots_for_bytes(v.var_type.width) * sav::kSlotBytes;
  }
  md.variable_storage_widths.insert(name, storage);
  std::vector<MissingSpec> specs = missing_specs(v.missing_values);
  if (!specs.empty()) md.variable_missing_values.insert(name, std::move(specs));
}

// How records that name a variable find their column: SPSS writes the long name there, older
// writers the short name. A long name counts first, since one column's long name may be
// another's short name ("var_datetime" has the short name VAR_DATE, "var_date" VAR_DAT0).
struct ColumnNames {
  std::unordered_set<std::string> long_names;
  NameMap short_to_name;

  // The column's name for a name as written: a long name, else a short name as written or
  // upper-cased; else the name as written.
  std::string named(const std::string& written) const {
    if (long_names.count(written)) return written;
    if (auto it = short_to_name.find(written); it != short_to_name.end()) return it->second;
    if (auto it = short_to_name.find(to_upper_unicode(written)); it != short_to_name.end())
      return it->second;
    return written;
  }
};

// The column names in order, and for every column its short name to its name (of two columns
// with one short name the later counts).
NameMap describe_variables(SpssMetadata& md, const Records& vars, encoding::Encoding enc) {
  NameMap short_to_name;
  for (const VariableRecord& v : vars) {
    if (v.not_a_column) continue;
    md.variable_names.push_back(v.name);
    short_to_name.insert_or_assign(v.short_name, v.name);
  }
  md.number_columns = md.variable_names.size();
  for (const VariableRecord& v : vars) {
    if (!v.not_a_column) describe_variable(md, v, enc);
  }
  return short_to_name;
}

// The column whose first slot the header names. An index at a continuation or a segment names
// no column, so there is no weight rather than a weight that is no column.
std::optional<std::string> weight_variable(int32_t weight_index, const Records& vars) {
  if (weight_index <= 0) return std::nullopt;
  const auto slot = static_cast<size_t>(weight_index) - 1;
  if (slot < vars.size() && !vars[slot].not_a_column) return vars[slot].name;
  return std::nullopt;
}

double number_from_raw(const RawValue& raw, bool swap) {
  uint64_t bits;
  std::memcpy(&bits, raw.data(), sizeof bits);
  return std::bit_cast<double>(swap ? __builtin_bswap64(bits) : bits);
}

// Type-3/type-4 sets, by slot: the first slot's storage decides whether the keys are numbers
// or text; indices at continuations, segments or no record at all are ignored.
void apply_value_label_sets(SpssMetadata& md, const RawDictionary& raw, const Records& vars,
                            encoding::Encoding enc) {
  for (const ValueLabelSet& set : raw.value_label_sets) {
    const bool strings = !set.variable_indices.empty() && set.variable_indices[0] < vars.size() &&
                         vars[set.variable_indices[0]].var_type.is_string;
    ValueLabels labels;
    labels.reserve(set.labels.size());
    for (const auto& [value, label] : set.labels) {
      Value key = strings ? Value::string(decode_text(
                                trim_trailing_padding(std::string_view(
                                    reinterpret_cast<const char*>(value.data()), value.size())),
                                enc))
                          : Value::number(number_from_raw(value, raw.header.swap_bytes));
      labels.insert(std::move(key), clean_label(decode_text(as_chars(label), enc)));
    }
    for (size_t index : set.variable_indices) {
      if (index < vars.size() && !vars[index].not_a_column) {
        md.variable_value_labels.insert(vars[index].name, labels);
      }
    }
  }
}

std::string decode_var_name(const Bytes& name, NameEncoding name_enc) {
  return std::string(trim_unicode_whitespace(decode_name_text(as_chars(name), name_enc)));
}

// Value labels of long strings, under the column the record names (ColumnNames::named).
void apply_long_string_labels(SpssMetadata& md, const RawDictionary& raw,
                              const ColumnNames& columns, encoding::Encoding enc,
                              NameEncoding name_enc) {
  for (const LongStringLabelSet& set : raw.long_string_labels) {
    ValueLabels labels;
    for (const auto& [value, label] : set.labels) {
      labels.insert(Value::string(decode_text(trim_trailing_padding(value), enc)),
                    clean_label(decode_text(as_chars(label), enc)));
    }
    if (!labels.empty()) {
      md.variable_value_labels.insert(columns.named(decode_var_name(set.var_name, name_enc)),
                                      std::move(labels));
    }
  }
}

// Missing values of long strings, under the column the record names (ColumnNames::named).
void apply_long_string_missing(SpssMetadata& md, const RawDictionary& raw,
                               const ColumnNames& columns, encoding::Encoding enc,
                               NameEncoding name_enc) {
  for (const LongStringMissingEntry& entry : raw.long_string_missing) {
    if (entry.values.empty()) continue;
    std::vector<MissingSpec> specs;
    specs.reserve(entry.values.size());
    for (const Bytes& value : entry.values) {
      specs.push_back(MissingSpec::discrete_string(decode_text(trim_trailing_padding(value), enc)));
    }
    md.variable_missing_values.insert(columns.named(decode_var_name(entry.var_name, name_enc)),
                                      std::move(specs));
  }
}

// Value labels in column order; labels for names that are no column are dropped.
void order_value_labels(SpssMetadata& md) {
  VarMap<ValueLabels> ordered;
  for (const std::string& name : md.variable_names) {
    if (ordered.contains(name)) continue;
    if (ValueLabels* labels = md.variable_value_labels.find(name)) {
      ordered.insert(name, std::move(*labels));
    }
  }
  md.variable_value_labels = std::move(ordered);
}

// Members of subtype-19 sets are full names, matched exactly or else in ASCII case (the first
// such column in dictionary order); members of subtype-7 sets are short names.
void resolve_mr_sets(SpssMetadata& md, const RawDictionary& raw, const NameMap& short_to_name,
                     NameEncoding name_enc) {
  std::unordered_set<std::string> names(md.variable_names.begin(), md.variable_names.end());
  NameMap folded;
  for (const std::string& name : md.variable_names) folded.emplace(ascii_lower(name), name);
  for (const RawMrSet& set : parse_mr_sets_inner(raw.mr_sets_body, raw.mr_sets_v2, name_enc)) {
    MrSet m;
    m.name = set.name;
    m.label = set.label;
    m.mr_type = set.mr_type;
    if (set.mr_type == MrType::Dichotomy) m.counted_value = set.counted_value;
    for (const std::string& token : set.variables) {
      if (set.is_v2) {
        if (names.count(token)) {
          m.variables.push_back(token);
        } else if (auto it = folded.find(ascii_lower(token)); it != folded.end()) {
          m.variables.push_back(it->second);
        }
      } else if (auto it = short_to_name.find(to_upper_unicode(token)); it != short_to_name.end()) {
        m.variables.push_back(it->second);
      }
    }
    if (m.variables.empty()) continue;
    md.mr_sets.insert(set.name, std::move(m));
  }
}

std::optional<Role> role_from_attribute(std::string_view value) {
  value = trim_unicode_whitespace(value);
  if (value.size() != 1 || value[0] < '0' || value[0] > '5') return std::nullopt;
  return static_cast<Role>(value[0] - '0');
}

// Attributes and roles, under the column the record names (ColumnNames::named).
void apply_attributes(SpssMetadata& md, const RawDictionary& raw, const ColumnNames& columns,
                      NameEncoding name_enc) {
  for (const VarAttributeSet& set : parse_var_attributes(raw.variable_attributes_body, name_enc)) {
    const std::string name = columns.named(set.name);
    for (const auto& [attr, values] : set.attributes) {
      if (attr == "$@Role" && !values.empty()) {
        if (auto role = role_from_attribute(values[0])) md.variable_roles.insert(name, *role);
        continue;
      }
      auto* attrs = md.variable_attributes.find(name);
      if (!attrs) {
        md.variable_attributes.insert(name, {});
        attrs = md.variable_attributes.find(name);
      }
      attrs->insert(attr, values);
    }
  }
}

}  // namespace

ResolvedDictionary resolve_dictionary(RawDictionary raw,
                                      std::optional<encoding::Encoding> encoding_override) {
  ResolvedDictionary out;
  SpssMetadata& md = out.metadata;
  Records& vars = raw.variables;
  out.slots_per_row = vars.size();

  // The encoding comes first: names and every other text are decoded in it.
  const encoding::Encoding enc =
      choose_encoding(raw.encoding_name, raw.integer_info, encoding_override);
  out.encoding = enc;
  md.file_encoding = std::string(encoding::encoding_name(enc));
  md.declared_encoding = declared_encoding(raw.encoding_name, raw.integer_info);
  const NameEncoding name_enc{enc, encoding_override.has_value()};

  // Names, widths and display entries of the records; each step sees the records as the one
  // before left them. Very long strings look records up by short name and mark their segments,
  // which decides which records are columns: the row fit, the display entries and the unique
  // names apply to those.
  decode_short_names(vars, name_enc);
  apply_long_names(vars, raw.long_names_body, name_enc, raw.names_as_stored);
  fold_very_long_strings(vars, raw.very_long_strings_body, name_enc);
  for (VariableRecord& v : vars) {
    if (!v.not_a_column) fit_to_row(v, out.slots_per_row);
  }
  apply_display_entries(vars, raw.display_entries);
  make_names_unique(vars);

  // The metadata. Everything after the columns refers to them by their final names.
  set_file_fields(md, raw, enc, name_enc);
  const NameMap short_to_name = describe_variables(md, vars, enc);
  const ColumnNames columns{{md.variable_names.begin(), md.variable_names.end()}, short_to_name};
  md.weight_variable = weight_variable(raw.header.weight_index, vars);
  apply_value_label_sets(md, raw, vars, enc);
  apply_long_string_labels(md, raw, columns, enc, name_enc);
  apply_long_string_missing(md, raw, columns, enc, name_enc);
  order_value_labels(md);  // after every step that adds value labels
  resolve_mr_sets(md, raw, short_to_name, name_enc);
  apply_attributes(md, raw, columns, name_enc);

  out.variables.reserve(md.number_columns);
  for (VariableRecord& v : vars) {
    if (!v.not_a_column) out.variables.push_back(std::move(v));
  }
  out.header = std::move(raw.header);
  return out;
}

}  // namespace korvel
