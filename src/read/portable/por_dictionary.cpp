/*
 * Reads a portable file's dictionary and recasts it as the RawDictionary a system file would give.
 * read_header reads the splash and the translation table and builds a byte-to-character map. It
 * checks that the "SPSSPORT" tag reads correctly through that map before installing the map in
 * PorText. read_portable_dictionary then reads the version, date and time, and DictionaryReader
 * walks the tagged records up to 'F'. Variables are appended with continuation records for wide
 * strings. Missing values and variable labels attach to the last variable read, and string data
 * for variables wider than 8 bytes goes into the long-string lists. by_name_ and names_ map names
 * to columns, and each column maps to its first slot in raw.variables.
 */
#include "read/portable/por_dictionary.hpp"

#include <bit>
#include <cfloat>
#include <cstring>
#include <unordered_map>

#include "formats.hpp"
#include "sav_format.hpp"

namespace korvel::por {

namespace {

constexpr size_t kMaxText = 65535;    // labels, product texts, string values
constexpr size_t kMaxName = 64;       // variable names (8 in the format; longer ones exist)
constexpr size_t kMaxDocument = 255;  // a document line (80 in the format)
// The upper bound given for every count read.
constexpr int64_t kMaxCount = INT32_MAX;

// The character at each position of the portable character set that has one, as
// windows-1252 bytes (positions 64-188; 0 for characters windows-1252 lacks).
std::array<uint8_t, 256> repertoire() {
  // Positions never filled stay 0, marking characters with no windows-1252 byte.
  std::array<uint8_t, 256> r{};
  auto put = [&](size_t pos, const char* chars) {
    for (size_t i = 0; chars[i]; ++i) r[pos + i] = static_cast<uint8_t>(chars[i]);
  };
  put(64, "0123456789");
  put(74, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  put(100, "abcdefghijklmnopqrstuvwxyz");
  put(126, " .<(+|&[]!$*);^-/");
  r[143] = 0xA6;  // broken bar
  put(144, ",%_>?`:");
  r[151] = 0xA3;  // pound sign
  put(152, "@'=\"");
  r[158] = 0xB1;  // plus-minus
  r[160] = 0xB0;  // degree
  r[161] = 0x86;  // dagger
  r[162] = '~';
  r[163] = 0x96;  // en dash
  r[168] = 0xB9;  // superscript 1
  r[169] = 0xB2;  // superscript 2
  r[170] = 0xB3;  // superscript 3
  r[180] = 0x97;  // em dash
  put(184, "{}\\");
  r[187] = 0xA2;  // cent
  r[188] = 0xB7;  // centred dot
  return r;
}

// File byte to character. A byte the table lists more than once means the first character
// listed (writers give every character they lack the byte of '0', position 64, which comes
// first); bytes the table does not list stand for themselves.
std::array<uint8_t, 256> translation(const uint8_t* table) {
  static const std::array<uint8_t, 256> kRepertoire = repertoire();
  std::array<uint8_t, 256> out;
  std::array<bool, 256> taken{};
  // Identity by default, so unlisted bytes stand for themselves.
  for (size_t b = 0; b < 256; ++b) out[b] = static_cast<uint8_t>(b);
  for (size_t pos = 64; pos < 256; ++pos) {
    const uint8_t b = table[pos];
    if (kRepertoire[pos] == 0 || taken[b]) continue;
    out[b] = kRepertoire[pos];
    taken[b] = true;
  }
  return out;
}

Bytes to_bytes(const std::string& s) {
  return Bytes(s.begin(), s.end());
}

// Removes spaces only, not other padding.
std::string trim_right(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Only an 8-digit date with a 6-digit time is reformatted ("12345678" and "123456" become
// "1234-56-78 12:34:56"); anything else is joined raw with a space.
std::string digits_or_raw(const std::string& date, const std::string& time) {
  auto all_digits = [](const std::string& s, size_t n) {
    return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!all_digits(date, 8) || !all_digits(time, 6)) return date + " " + time;
  return date.substr(0, 4) + "-" + date.substr(4, 2) + "-" + date.substr(6, 2) + " " +
         time.substr(0, 2) + ":" + time.substr(2, 2) + ":" + time.substr(4, 2);
}

// SPSS (25, at least) writes the date and time formats with codes this much above a system
// file's: EDATE as 120, DATETIME as 104, TIME as 103.
constexpr int64_t kShiftedDateCodes = 82;

// A format of the file, or F8.2 / A{width} when it does not fit the variable.
SpssFormat checked_format(int64_t type, int64_t width, int64_t decimals, size_t var_width) {
  // A code above the shift that is not itself valid is lowered: 120 becomes 38. The format must
  // then be valid, have width 1 to 255 and decimals 0 to 255, and be a string format exactly when
  // the variable is a string; an A8 on a numeric variable falls back to F8.2.
  const bool string_var = var_width > 0;
  if (type > kShiftedDateCodes && type <= 255 &&
      !is_valid_format_type(static_cast<uint32_t>(type))) {
    type -= kShiftedDateCodes;
  }
  if (is_valid_format_type(static_cast<uint32_t>(type)) && width >= 1 && width <= 255 &&
      decimals >= 0 && decimals <= 255) {
    SpssFormat f{static_cast<uint8_t>(type), static_cast<uint8_t>(width),
                 static_cast<uint8_t>(decimals)};
    if (f.is_string() == string_var) return f;
  }
  // var_width fits in a byte because variable() reads widths of 0 to 255.
  if (string_var) return SpssFormat{kFmtA, static_cast<uint8_t>(var_width), 0};
  return SpssFormat{kFmtF, 8, 2};
}

// The double's bits in host byte order, as the 8 bytes of a raw value.
RawValue number_bytes(double v) {
  RawValue raw;
  const auto bits = std::bit_cast<uint64_t>(v);
  std::memcpy(raw.data(), &bits, sizeof bits);
  return raw;
}

// Pads with spaces to 8 bytes and cuts longer values to 8.
std::array<uint8_t, 8> short_string(const std::string& s) {
  std::array<uint8_t, 8> out;
  out.fill(' ');
  std::memcpy(out.data(), s.data(), std::min<size_t>(s.size(), 8));
  return out;
}

// The state of the record loop: the variables read so far and their names.
class DictionaryReader {
 public:
  // `out.text` must already hold the PorText; read_portable_dictionary creates it before
  // constructing this reader.
  explicit DictionaryReader(PortableDictionary& out) : out_(out), text_(*out.text) {}

  Status read_records();

 private:
  Status variable();
  Status missing_value(int tag);
  Status value_labels();
  Status documents();
  // The variable of that name (the first of duplicates), or nothing.
  std::optional<size_t> find(const std::string& name) const {
    auto it = by_name_.find(name);
    if (it == by_name_.end()) return std::nullopt;
    return it->second;
  }
  // Maps a column index to the record of its first slot, skipping continuation records.
  VariableRecord& record_of(size_t column) { return out_.raw.variables[out_.columns[column].slot]; }

  PortableDictionary& out_;
  PorText& text_;
  // Name to column index; filled with emplace, so a duplicate name keeps its first column.
  std::unordered_map<std::string, size_t> by_name_;
  std::vector<std::string> names_;
  // Resolved only at the 'F' record, because the weight record may come before its variable.
  std::optional<std::string> weight_;
};

Status DictionaryReader::read_records() {
  for (;;) {
    // A negative tag means the input ended or failed; ended() reports which.
    const int tag = text_.get();
    if (tag < 0) return text_.ended("the dictionary");
    switch (tag) {
      case '1':  // product
      case '2':  // author
      case '3':  // subproduct
        KORVEL_TRY(text_.string(kMaxText, "product text"));
        break;
      case '4':
        // The variable count and the precision are read only to keep the position; neither is
        // checked against the records.
        KORVEL_TRY(text_.integer(0, kMaxCount, "variable count"));
        break;
      case '5':
        KORVEL_TRY(text_.integer(0, kMaxCount, "precision"));
        break;
      case '6': {
        KORVEL_ASSIGN_OR_RETURN(std::string name, text_.string(kMaxName, "weight variable name"));
        weight_ = trim_right(std::move(name));
        break;
      }
      case '7':
        KORVEL_TRY(variable());
        break;
      case '8':
      case '9':
      case 'A':
      case 'B':
        KORVEL_TRY(missing_value(tag));
        break;
      case 'C': {
        // The label belongs to the most recently read variable.
        if (out_.columns.empty()) return text_.malformed("a variable label before any variable");
        KORVEL_ASSIGN_OR_RETURN(std::string label, text_.string(kMaxText, "variable label"));
        record_of(out_.columns.size() - 1).label = to_bytes(label);
        break;
      }
      case 'D':
        KORVEL_TRY(value_labels());
        break;
      case 'E':
        KORVEL_TRY(documents());
        break;
      case 'F':
        if (weight_) {
          if (auto w = find(*weight_)) {
            // The weight index is 1-based on slots: a variable at slot 3 gives 4. An unknown name
            // leaves the index unchanged.
            out_.raw.header.weight_index = static_cast<int32_t>(out_.columns[*w].slot + 1);
          }
        }
        return Ok{};
      default:
        return text_.malformed("an unknown record tag '" + std::string(1, static_cast<char>(tag)) +
                               "'");
    }
  }
}

Status DictionaryReader::variable() {
  // Width 0 means numeric; 1 to 255 means a string of that many bytes.
  KORVEL_ASSIGN_OR_RETURN(int64_t width, text_.integer(0, 255, "variable width"));
  KORVEL_ASSIGN_OR_RETURN(std::string name, text_.string(kMaxName, "variable name"));
  name = trim_right(std::move(name));
  if (name.empty()) return text_.malformed("an empty variable name");
  // Print type, width and decimals, then the same three for the write format.
  int64_t f[6];
  for (int64_t& v : f) {
    KORVEL_ASSIGN_OR_RETURN(v, text_.integer(INT32_MIN, INT32_MAX, "variable format"));
  }
  const auto w = static_cast<size_t>(width);
  // The column's slot is the index its record takes in raw.variables.
  PorColumn column{w > 0, w, out_.raw.variables.size()};
  VariableRecord v;
  v.var_type = w > 0 ? VarType::string(w) : VarType::numeric();
  v.type_code = static_cast<int32_t>(w);
  v.raw_name = to_bytes(name);
  v.print_format = checked_format(f[0], f[1], f[2], w);
  v.write_format = checked_format(f[3], f[4], f[5], w);
  v.slot_index = column.slot;
  out_.raw.variables.push_back(std::move(v));
  // The further slots of a string, as a system file's continuation records.
  for (size_t s = 1; s < sav::slots_for_bytes(w); ++s) {
    VariableRecord c;
    c.type_code = sav::kContinuationType;
    c.not_a_column = true;
    c.slot_index = out_.raw.variables.size();
    out_.raw.variables.push_back(std::move(c));
  }
  // by_name_ and names_ are indexed by column, which equals out_.columns.size() before the push.
  by_name_.emplace(name, out_.columns.size());
  names_.push_back(name);
  out_.columns.push_back(column);
  return Ok{};
}

// Applies to the last variable read. String variables accept only single values, cut to the
// variable's width. Widths up to 8 go into MissingValues as space-padded 8-byte values; wider ones
// go into long_string_missing. Both hold at most three values.
Status DictionaryReader::missing_value(int tag) {
  if (out_.columns.empty()) return text_.malformed("a missing value before any variable");
  const size_t index = out_.columns.size() - 1;
  const PorColumn& column = out_.columns[index];
  MissingValues& mv = record_of(index).missing_values;
  if (column.is_string) {
    if (tag != '8') return text_.malformed("a missing-value range of a string variable");
    KORVEL_ASSIGN_OR_RETURN(std::string value, text_.string(kMaxText, "missing value"));
    if (value.size() > column.width) value.resize(column.width);
    if (column.width <= 8) {
      if (mv.strings.size() >= 3) return text_.malformed("more than three missing values");
      mv.kind = MissingValues::Kind::Strings;
      mv.strings.push_back(short_string(value));
      return Ok{};
    }
    auto& entries = out_.raw.long_string_missing;
    // Consecutive values for one variable share one entry; a new entry starts when the last entry
    // names another variable.
    if (entries.empty() || entries.back().var_name != to_bytes(names_[index])) {
      entries.push_back({to_bytes(names_[index]), 0, {}});
    }
    if (entries.back().values.size() >= 3) {
      return text_.malformed("more than three missing values");
    }
    entries.back().values.push_back(to_bytes(value));
    entries.back().count = static_cast<uint8_t>(entries.back().values.size());
    return Ok{};
  }
  using Kind = MissingValues::Kind;
  if (tag == '8') {
    KORVEL_ASSIGN_OR_RETURN(double value, text_.number());
    // After a range one single value is allowed (RangeAndValue); a second then fails. Without a
    // range, up to three discrete values are allowed, and a fourth fails.
    if (mv.kind == Kind::Range) {
      mv.kind = Kind::RangeAndValue;
    } else if (mv.kind == Kind::None || (mv.kind == Kind::Discrete && mv.numbers.size() < 3)) {
      mv.kind = Kind::Discrete;
    } else {
      return text_.malformed("too many missing values");
    }
    mv.numbers.push_back(value);
    return Ok{};
  }
  // A range: B lo hi; 9 LO THRU x; A x THRU HI. It comes before any single value.
  if (mv.kind != Kind::None) return text_.malformed("a missing-value range after other values");
  // Open ends default to the extremes: 'A' x THRU HI keeps high = DBL_MAX.
  double low = -DBL_MAX;
  double high = DBL_MAX;
  if (tag == 'B' || tag == 'A') {
    KORVEL_ASSIGN_OR_RETURN(low, text_.number());
  }
  if (tag == 'B' || tag == '9') {
    KORVEL_ASSIGN_OR_RETURN(high, text_.number());
  }
  // LOWEST in a system file is the value just above system-missing.
  if (tag == '9') low = std::bit_cast<double>(sav::kLowestBits);
  mv.kind = Kind::Range;
  mv.numbers = {low, high};
  return Ok{};
}

// Every named variable must exist and all must be numeric or all string. Numeric labels form one
// set keyed by the value's bytes. String labels are read once and shared: members up to 8 bytes
// wide share one set of padded values, and each wider member gets its own long-string set.
Status DictionaryReader::value_labels() {
  KORVEL_ASSIGN_OR_RETURN(int64_t nvars, text_.integer(0, kMaxCount, "variable count"));
  std::vector<size_t> members;
  for (int64_t i = 0; i < nvars; ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::string name, text_.string(kMaxName, "variable name"));
    auto found = find(trim_right(std::move(name)));
    if (!found) return text_.malformed("value labels for a variable the file does not have");
    members.push_back(*found);
  }
  if (members.empty()) return text_.malformed("value labels for no variable");
  const bool strings = out_.columns[members[0]].is_string;
  for (size_t m : members) {
    if (out_.columns[m].is_string != strings) {
      return text_.malformed("value labels for numeric and string variables at once");
    }
  }
  KORVEL_ASSIGN_OR_RETURN(int64_t nlabels, text_.integer(0, kMaxCount, "label count"));
  std::vector<std::pair<std::string, std::string>> string_labels;
  ValueLabelSet numeric;
  for (int64_t i = 0; i < nlabels; ++i) {
    if (strings) {
      KORVEL_ASSIGN_OR_RETURN(std::string value, text_.string(kMaxText, "value"));
      KORVEL_ASSIGN_OR_RETURN(std::string label, text_.string(kMaxText, "value label"));
      string_labels.emplace_back(std::move(value), std::move(label));
    } else {
      KORVEL_ASSIGN_OR_RETURN(double value, text_.number());
      KORVEL_ASSIGN_OR_RETURN(std::string label, text_.string(kMaxText, "value label"));
      numeric.labels.emplace_back(number_bytes(value), to_bytes(label));
    }
  }
  if (!strings) {
    for (size_t m : members) numeric.variable_indices.push_back(out_.columns[m].slot);
    out_.raw.value_label_sets.push_back(std::move(numeric));
    return Ok{};
  }
  // Strings of up to 8 bytes as type-3 records, longer ones as long-string label records.
  ValueLabelSet short_set;
  for (size_t m : members) {
    const PorColumn& column = out_.columns[m];
    if (column.width <= 8) {
      short_set.variable_indices.push_back(column.slot);
      continue;
    }
    LongStringLabelSet set{to_bytes(names_[m]), {}};
    for (const auto& [value, label] : string_labels) {
      // Each value is cut to this variable's width.
      set.labels.emplace_back(to_bytes(value.substr(0, column.width)), to_bytes(label));
    }
    out_.raw.long_string_labels.push_back(std::move(set));
  }
  if (!short_set.variable_indices.empty()) {
    for (const auto& [value, label] : string_labels) {
      short_set.labels.emplace_back(short_string(value), to_bytes(label));
    }
    out_.raw.value_label_sets.push_back(std::move(short_set));
  }
  return Ok{};
}

Status DictionaryReader::documents() {
  KORVEL_ASSIGN_OR_RETURN(int64_t n, text_.integer(0, kMaxCount, "document count"));
  for (int64_t i = 0; i < n; ++i) {
    KORVEL_ASSIGN_OR_RETURN(std::string line, text_.string(kMaxDocument, "document line"));
    // Lines are limited to 255 characters and stored with trailing spaces removed.
    out_.raw.documents.push_back(to_bytes(trim_right(std::move(line))));
  }
  return Ok{};
}

// Reads the header and returns the file's translation table; nothing when the tag does not
// read "SPSSPORT" through it or the input ends first.
Result<std::optional<std::array<uint8_t, 256>>> read_header(PorText& text) {
  using Table = std::optional<std::array<uint8_t, 256>>;
  uint8_t header[kHeaderBytes];
  for (uint8_t& b : header) {
    const int c = text.get();
    // Input that ends early means "not portable" unless the reader failed, which is returned as
    // the error.
    if (c < 0) {
      if (!text.status().ok()) return text.status().error();
      return Table();
    }
    b = static_cast<uint8_t>(c);
  }
  const uint8_t* table = header + kSplashBytes;
  const std::array<uint8_t, 256> trans = translation(table);
  for (size_t i = 0; i < 8; ++i) {
    // The tag's bytes follow the table and must translate to "SPSSPORT" one by one.
    if (trans[header[kSplashBytes + kTableBytes + i]] != static_cast<uint8_t>("SPSSPORT"[i])) {
      return Table();
    }
  }
  // table[126] is the file's byte for the character at position 126, which the repertoire maps to
  // a space.
  text.set_table(trans, table[126]);
  return Table(trans);
}

}  // namespace

bool is_portable_header(std::vector<uint8_t> head) {
  PorText text(BufferedReader::from_memory(std::move(head)));
  auto table = read_header(text);
  // Read failures and a mismatched tag both give false.
  return table.ok() && table.value().has_value();
}

Result<PortableDictionary> read_portable_dictionary(std::unique_ptr<BufferedReader> reader) {
  PortableDictionary out;
  out.text = std::make_unique<PorText>(std::move(reader));
  PorText& text = *out.text;
  KORVEL_ASSIGN_OR_RETURN(auto table, read_header(text));
  if (!table) return SpssError::portable("the header is not a portable file's");

  // The version and creation date and time.
  if (text.get() < 0) return text.ended("the header");
  KORVEL_ASSIGN_OR_RETURN(std::string date, text.string(kMaxName, "creation date"));
  KORVEL_ASSIGN_OR_RETURN(std::string time, text.string(kMaxName, "creation time"));
  out.creation_time = digits_or_raw(date, time);

  // A portable file is uncompressed, states no case count and keeps its short names as stored.
  out.raw.header.compression = Compression::Uncompressed;
  out.raw.names_as_stored = true;
  out.raw.header.ncases = sav::kUnknownCaseCount;
  DictionaryReader records(out);
  KORVEL_TRY(records.read_records());
  return out;
}

}  // namespace korvel::por
