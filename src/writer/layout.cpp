/*
 * Builds the case layout of a file from an Arrow schema and its metadata. Columns are taken in
 * schema order. Each one gets a print format (F8.2 when none is given or it does not parse), a
 * numeric or string type and width, its label, missing values, measure, alignment and display
 * width. It also gets a short name from one ShortNames set shared by all columns, so a later
 * column gets the suffixed name when two collide. Each variable's type-2 records are appended to
 * layout.slots, and slot_offset records where they begin. The name and missing-value checks are
 * also used on their own.
 */
#include "writer/layout.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "sav_format.hpp"
#include "text.hpp"

namespace korvel {

namespace {

constexpr size_t kMaxShortNameSuffix = 10000;  // candidates tried per column
constexpr size_t kMaxVariableNameBytes = 64;   // what SPSS and the peers accept

// Kinds are checked before anything is built, so a mix of string and numeric specs fails as a
// whole.
Result<MissingValues> build_missing(const std::string& name, bool is_string,
                                    const std::vector<MissingSpec>& specs) {
  MissingValues mv;
  std::vector<double> discrete;
  std::vector<std::pair<double, double>> ranges;
  KORVEL_TRY(check_missing_kinds(name, is_string, specs));
  for (const MissingSpec& s : specs) {
    if (s.kind == MissingSpec::Kind::DiscreteString) {
      // A record holds the first 8 bytes of each value, padded with spaces.
      std::array<uint8_t, sav::kSlotBytes> v;
      v.fill(' ');
      std::memcpy(v.data(), s.text.data(), std::min(s.text.size(), v.size()));
      mv.strings.push_back(v);
    } else if (s.kind == MissingSpec::Kind::Range) {
      ranges.emplace_back(s.value, s.high);
    } else {
      discrete.push_back(s.value);
    }
  }
  // Any string value makes the kind Strings. Without ranges, every discrete value is kept. When
  // ranges are present, only the first range is kept, plus the first discrete value if there is
  // one.
  if (!mv.strings.empty()) {
    mv.kind = MissingValues::Kind::Strings;
  } else if (ranges.empty()) {
    mv.kind = MissingValues::Kind::Discrete;
    mv.numbers = std::move(discrete);
  } else if (discrete.empty()) {
    mv.kind = MissingValues::Kind::Range;
    mv.numbers = {ranges[0].first, ranges[0].second};
  } else {
    mv.kind = MissingValues::Kind::RangeAndValue;
    mv.numbers = {ranges[0].first, ranges[0].second, discrete[0]};
  }
  return mv;
}

// The longest prefix of at most `max` bytes that ends between UTF-8 characters.
std::string utf8_prefix(const std::string& s, size_t max) {
  return std::string(cut_utf8(s, max));
}

// The name a short name is made of: the column name upper-cased as SPSS does, its characters
// kept where SPSS takes them in a name ("$", "#", "@", ".", letters, marks, symbols and
// numbers of any script; IBM's module joins the segments of a very long string only under
// such a name) and "_" for any other; "V" in front when it cannot begin a name.
std::string short_name_base(std::string_view name) {
  std::string b;
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const uint32_t c = next_code_point(name, i);
    if (is_name_char(c)) {
      b += to_upper_unicode(name.substr(start, i - start));
    } else {
      b += '_';
    }
  }
  size_t first = 0;
  // The test reads the first code point of the built name, so a column "1st" becomes "1ST" and
  // then "V1ST".
  if (b.empty() || !is_name_start(next_code_point(b, first))) b.insert(b.begin(), 'V');
  return b;
}

// A short name ending in "." could be read as the end of a command: it ends in "_" instead.
std::string without_final_period(std::string s) {
  if (!s.empty() && s.back() == '.') s.back() = '_';
  return s;
}

// A character as a message shows it: printable ASCII in quotes, any other as U+XXXX (a
// no-break space or a zero-width space would be invisible).
std::string shown(uint32_t c) {
  if (c > ' ' && c < 0x7F) return std::string("'") + static_cast<char>(c) + "'";
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(c));
  return buf;
}

bool is_reserved_word(const std::string& upper) {
  static const char* const kReserved[] = {"ALL", "AND", "BY",  "EQ", "GE", "GT",  "LE",
                                          "LT",  "NE",  "NOT", "OR", "TO", "WITH"};
  for (const char* w : kReserved)
    if (upper == w) return true;
  return false;
}

}  // namespace

size_t format_string_width(std::string_view text, const SpssFormat& fmt) {
  const size_t declared = declared_format_width(text).value_or(fmt.width);
  // AHEX shows two hex digits per stored byte, so AHEX10 gives a width of 5. The width never drops
  // below 1.
  return std::max<size_t>(fmt.format_type == kFmtAHEX ? declared / 2 : declared, 1);
}

Status check_missing_kinds(const std::string& name, bool is_string,
                           const std::vector<MissingSpec>& specs) {
  for (const MissingSpec& s : specs) {
    const bool string_spec = s.kind == MissingSpec::Kind::DiscreteString;
    if (is_string && !string_spec)
      return SpssError::write("variable '" + name +
                              "': numeric missing values cannot be applied to a string variable");
    if (!is_string && string_spec)
      return SpssError::write("variable '" + name +
                              "': string missing values cannot be applied to a numeric variable");
  }
  return Ok{};
}

int32_t missing_value_count(const MissingValues& mv) {
  const auto& numbers = mv.numbers;
  const auto& strings = mv.strings;
  // Range kinds use the format's own codes rather than a count of values.
  switch (mv.kind) {
    case MissingValues::Kind::None:
      return 0;
    case MissingValues::Kind::Discrete:
      return static_cast<int32_t>(numbers.size());
    case MissingValues::Kind::Range:
      return sav::kMissingRange;
    case MissingValues::Kind::RangeAndValue:
      return sav::kMissingRangeAndValue;
    case MissingValues::Kind::Strings:
      return static_cast<int32_t>(strings.size());
  }
  return 0;
}

bool ShortNames::claim(const std::string& candidate) {
  return taken_.insert(candidate).second;
}

Result<std::string> ShortNames::take(std::string_view name) {
  const std::string b = short_name_base(name);
  // The plain base comes first, cut to the limit on a character boundary. After that come suffixes
  // 0 to 9999, with the prefix shortened to make room. With an 8-byte limit, "INCOMEXYZ" tries
  // "INCOMEXY", then "INCOMEX0" and so on up to "INCOME10". A suffixed name ends in a digit, so it
  // cannot end in a period.
  std::string candidate = without_final_period(utf8_prefix(b, sav::kShortNameBytes));
  if (claim(candidate)) return candidate;
  for (size_t k = 0; k < kMaxShortNameSuffix; ++k) {
    const std::string s = std::to_string(k);
    candidate = utf8_prefix(b, sav::kShortNameBytes - s.size()) + s;
    if (claim(candidate)) return candidate;
  }
  return SpssError::write("exhausted short name space");
}

std::string ShortNames::take_segment(const std::string& base, size_t k) {
  std::string s = std::to_string(k);
  // The segment number is padded to three digits. With an 8-byte limit, base "ADDRESS" and k = 1
  // give "ADDRE001". If that name is taken, the loop tries a prefix of at most 5 bytes followed by
  // 1, 2, and so on until one is free; this loop has no bound.
  if (s.size() < 3) s.insert(0, 3 - s.size(), '0');
  std::string candidate = utf8_prefix(base, sav::kShortNameBytes - s.size()) + s;
  if (claim(candidate)) return candidate;
  for (size_t c = 1;; ++c) {
    const std::string d = std::to_string(c);
    candidate = utf8_prefix(base, std::min<size_t>(5, sav::kShortNameBytes - d.size())) + d;
    if (claim(candidate)) return candidate;
  }
}

// The rules are checked in order: empty, over 64 bytes (bytes, not characters), first character,
// space, any other character, reserved word, then a case-insensitive duplicate. seen_upper must be
// shared across all columns for the duplicate check to work.
Status check_variable_name(const std::string& name, std::unordered_set<std::string>& seen_upper) {
  auto fail = [&](const std::string& rule) {
    return SpssError::write("column '" + name + "': " + rule);
  };
  if (name.empty()) return fail("a variable name cannot be empty");
  if (name.size() > kMaxVariableNameBytes)
    return fail("a variable name cannot be longer than 64 bytes");
  for (size_t i = 0; i < name.size();) {
    const size_t start = i;
    const uint32_t c = next_code_point(name, i);
    if (start == 0 && !is_name_start(c)) return fail("a variable name must start with a letter");
    if (c == ' ') return fail("a variable name cannot contain a space");
    if (!is_name_char(c)) return fail("a variable name cannot contain the character " + shown(c));
  }
  std::string upper = to_upper_unicode(name);
  if (is_reserved_word(upper)) return fail("a variable name cannot be the reserved word " + upper);
  if (!seen_upper.insert(std::move(upper)).second)
    return fail("another column has the same name apart from case");
  return Ok{};
}

namespace {

// Appends the type-2 records of one variable.
void append_slot_records(CaseLayout& layout, const WriteVariable& v,
                         const std::vector<std::string>& segment_names) {
  // Each continuation record stands for one more 8-byte slot of the string before it.
  auto continuation = [&](size_t n) {
    for (size_t i = 0; i < n; ++i) {
      SlotRecord c;
      c.type_code = sav::kContinuationType;
      c.is_continuation = true;
      layout.slots.push_back(std::move(c));
    }
  };
  SlotRecord first;
  first.name = v.short_name;
  first.label = v.label;
  if (!v.var_type.is_string) {
    first.type_code = 0;
    first.missing_values = v.missing_values;
    first.print_format = v.print_format;
    layout.slots.push_back(std::move(first));
    return;
  }
  // A string of one segment gets one named record whose type code is its width, followed by a
  // continuation for each further slot. For example, width 20 takes 3 slots: one record and 2
  // continuations.
  if (v.n_segments == 1) {
    first.type_code = static_cast<int32_t>(v.width);
    first.print_format = v.print_format;
    // In the variable record whatever the width, as IBM's own module writes them: it reads
    // no other place for a string of up to 255 bytes.
    first.missing_values = v.missing_values;
    layout.slots.push_back(std::move(first));
    continuation(v.slot_count() - 1);
    return;
  }
  // Each segment of a very long string gets its own named record with its own width and A format.
  // Only the first segment carries the label and missing values.
  for (size_t k = 0; k < v.n_segments; ++k) {
    const size_t width = sav::segment_width(v.width, v.n_segments, k);
    SlotRecord seg;
    seg.name = segment_names[k];
    if (k == 0) {
      seg.label = v.label;
      seg.missing_values = v.missing_values;  // where IBM's module reads them
    }
    seg.type_code = static_cast<int32_t>(width);
    seg.print_format = {kFmtA, static_cast<uint8_t>(width), 0};
    layout.slots.push_back(std::move(seg));
    continuation(sav::slots_for_bytes(width) - 1);
  }
}

}  // namespace

Result<CaseLayout> build_case_layout(const arrow::Schema& schema, const SpssMetadata& m) {
  CaseLayout layout;
  ShortNames names;
  layout.variables.reserve(schema.fields.size());
  for (size_t col = 0; col < schema.fields.size(); ++col) {
    const std::string& name = schema.fields[col].name;
    WriteVariable v;
    v.name = name;
    v.column_index = col;
    const std::string* fmt_text = m.variable_formats.find(name);
    const std::string text = fmt_text ? *fmt_text : std::string("F8.2");
    const SpssFormat fmt = SpssFormat::from_string(text).value_or(SpssFormat{kFmtF, 8, 2});
    v.print_format = {fmt.format_type, fmt.width, fmt.decimals};
    if (!fmt.is_string()) {
      v.var_type = VarType::numeric();
      v.width = sav::kSlotBytes;
    } else {
      size_t w = format_string_width(text, fmt);
      // Above the short-string limit, a stored width from the metadata takes the place of the
      // width in the format.
      if (w > sav::kMaxShortStringWidth) {
        if (const size_t* sw = m.variable_storage_widths.find(name)) w = *sw;
      }
      v.var_type = VarType::string(w);
      v.width = w;
      v.n_segments = sav::segment_count(w);
    }
    if (const std::string* label = m.variable_labels.find(name)) v.label = *label;
    if (const auto* specs = m.variable_missing_values.find(name); specs && !specs->empty()) {
      KORVEL_ASSIGN_OR_RETURN(v.missing_values, build_missing(name, v.var_type.is_string, *specs));
    }
    if (const Measure* me = m.variable_measures.find(name)) v.measure = *me;
    if (const Alignment* a = m.variable_alignments.find(name)) v.alignment = *a;
    const uint32_t* dw = m.variable_display_widths.find(name);
    v.display_width = dw ? *dw : fmt.width;
    KORVEL_ASSIGN_OR_RETURN(v.short_name, names.take(name));
    // Segment names are claimed after the short name, from the same set, so they cannot collide
    // with it or with any other column's names.
    std::vector<std::string> segment_names{v.short_name};
    for (size_t k = 1; k < v.n_segments; ++k)
      segment_names.push_back(names.take_segment(v.short_name, k));
    layout.long_names.insert(v.short_name, name);
    if (v.n_segments > 1) layout.very_long_strings.emplace_back(v.short_name, v.width);
    // slot_offset is the slot count before this variable's records. total_slots is recomputed
    // afterwards, so it includes the continuation records.
    v.slot_offset = layout.total_slots;
    append_slot_records(layout, v, segment_names);
    layout.total_slots = layout.slots.size();
    layout.variables.push_back(std::move(v));
  }
  return layout;
}

}  // namespace korvel
