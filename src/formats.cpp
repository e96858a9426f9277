/*
 * Maps format type codes to their names and back, parses format texts such as "F8.2" and prints
 * them again, unpacks the format word of a variable record, and turns the measure, alignment,
 * role, compression and MR type enumerations into file codes and text and back. Every name lookup
 * goes through one table indexed by code. SpssFormat::from_string and declared_format_width share
 * one parser and differ only in whether the width is cut to a byte.
 */
#include "formats.hpp"

#include <array>

#include "text.hpp"

namespace korvel {

namespace {

// Indexed by format type code. An empty name marks a code with no format (0, 13, 14, 18, 19), and
// codes from 42 up fall past the end.
constexpr std::array<std::string_view, 42> kFormatNames = {
    "",      "A",    "AHEX",  "COMMA", "DOLLAR",   "F",      "IB",    "PIBHEX", "P",
    "PIB",   "PK",   "RB",    "RBHEX", "",         "",       "Z",     "N",      "E",
    "",      "",     "DATE",  "TIME",  "DATETIME", "ADATE",  "JDATE", "DTIME",  "WKDAY",
    "MONTH", "MOYR", "QYR",   "WKYR",  "PCT",      "DOT",    "CCA",   "CCB",    "CCC",
    "CCD",   "CCE",  "EDATE", "SDATE", "MTIME",    "YMDHMS",
};

// An unsigned decimal with an optional leading "+", within 32 bits.
std::optional<uint32_t> parse_u32_plus(std::string_view s) {
  auto v = parse_unsigned_plus(s, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

// Saturates rather than wraps, so a written width of 1000 is held as 255, not 232.
uint8_t clamp255(uint32_t v) {
  return static_cast<uint8_t>(v > 255 ? 255 : v);
}

}  // namespace

std::string_view format_type_name(uint8_t code) {
  return code < kFormatNames.size() ? kFormatNames[code] : std::string_view();
}

uint8_t format_type_from_name(std::string_view name) {
  // Without this check an empty name would match the empty slot at code 13 and be taken as a
  // format.
  if (name.empty()) return 0;
  for (size_t i = 1; i < kFormatNames.size(); ++i) {
    if (kFormatNames[i] == name) return static_cast<uint8_t>(i);
  }
  return 0;
}

// The two date ranges also take in WKDAY and MONTH (26, 27), which is_date_format leaves out.
bool format_prints_without_decimals(uint8_t code) {
  return code == kFmtA || code == kFmtAHEX || (code >= kFmtDATE && code <= kFmtWKYR) ||
         (code >= kFmtEDATE && code <= kFmtYMDHMS);
}

bool is_date_format(uint8_t code) {
  switch (code) {
    case kFmtDATE:
    case kFmtADATE:
    case kFmtJDATE:
    case kFmtMOYR:
    case kFmtQYR:
    case kFmtWKYR:
    case kFmtEDATE:
    case kFmtSDATE:
      return true;
    default:
      return false;
  }
}

bool is_duration_format(uint8_t code) {
  return code == kFmtTIME || code == kFmtDTIME || code == kFmtMTIME;
}

bool is_datetime_format(uint8_t code) {
  return code == kFmtDATETIME || code == kFmtYMDHMS;
}

// Bits 24-31 are dropped. For example, word 0x00050802 gives type 5 (F), width 8 and decimals 2,
// which is F8.2.
SpssFormat SpssFormat::from_word(uint32_t word) {
  uint32_t type = (word >> 16) & 0xFF;
  SpssFormat f;
  f.format_type = is_valid_format_type(type) ? static_cast<uint8_t>(type) : 0;
  f.width = static_cast<uint8_t>((word >> 8) & 0xFF);
  f.decimals = static_cast<uint8_t>(word & 0xFF);
  return f;
}

namespace {

// A format text taken apart, its numbers as written (the width may exceed a format word's).
struct FormatText {
  uint8_t type = 0;
  uint32_t width = 8;  // a text without one ("A", "F") stands for 8
  uint32_t decimals = 0;
};

std::optional<FormatText> parse_format_text(std::string_view text) {
  text = trim_unicode_whitespace(text);
  if (text.empty()) return std::nullopt;
  size_t name_end = 0;
  // The name ends where the width begins: at a digit, a period or a sign.
  while (name_end < text.size()) {
    char c = text[name_end];
    if ((c >= '0' && c <= '9') || c == '.' || c == '+' || c == '-') break;
    ++name_end;
  }
  FormatText f;
  // Matching ignores case. In " date11 " the name ends at the '1', so "date" is matched as DATE
  // and "11" is left for the width.
  f.type = format_type_from_name(to_upper_unicode(text.substr(0, name_end)));
  if (f.type == 0) return std::nullopt;
  // A bare name keeps the default width 8 and decimals 0.
  std::string_view rest = text.substr(name_end);
  if (rest.empty()) return f;
  size_t dot = rest.find('.');
  auto width = parse_u32_plus(rest.substr(0, dot));
  if (!width) return std::nullopt;
  f.width = *width;
  if (dot != std::string_view::npos) {
    auto decimals = parse_u32_plus(rest.substr(dot + 1));
    if (!decimals) return std::nullopt;
    f.decimals = *decimals;
  }
  return f;
}

}  // namespace

std::optional<SpssFormat> SpssFormat::from_string(std::string_view text) {
  const auto parsed = parse_format_text(text);
  if (!parsed) return std::nullopt;
  return SpssFormat{parsed->type, clamp255(parsed->width), clamp255(parsed->decimals)};
}

std::optional<size_t> declared_format_width(std::string_view text) {
  const auto parsed = parse_format_text(text);
  if (!parsed) return std::nullopt;
  return parsed->width;
}

std::optional<std::string> SpssFormat::to_string() const {
  std::string_view name = format_type_name(format_type);
  if (name.empty()) return std::nullopt;
  std::string out(name);
  out += std::to_string(width);
  // Dates and times show decimals only where they have them (fractions of seconds).
  if (!format_prints_without_decimals(format_type) || (decimals > 0 && !is_string())) {
    out += '.';
    out += std::to_string(decimals);
  }
  return out;
}

// File codes: measures 1..3 (0 unknown), alignments 0..2 (left, right, center); the
// enumerations list them in that order.
static_assert(static_cast<int>(Measure::Scale) == 3 && static_cast<int>(Alignment::Center) == 3);
// Measure file codes equal the enumerator values, so 1 to 3 convert directly. Any other code
// becomes Unknown.
Measure measure_from_code(int32_t code) {
  return code >= 1 && code <= 3 ? static_cast<Measure>(code) : Measure::Unknown;
}

int32_t measure_code(Measure m) {
  return static_cast<int32_t>(m);
}

Alignment alignment_from_code(int32_t code) {
  // Alignment file codes are shifted up by one because Unknown holds enumerator 0: code 2 (center)
  // gives Center (3). Writing Unknown gives 0, the same code as left.
  return code >= 0 && code <= 2 ? static_cast<Alignment>(code + 1) : Alignment::Unknown;
}

int32_t alignment_code(Alignment a) {
  return a == Alignment::Unknown ? 0 : static_cast<int32_t>(a) - 1;
}

// These name arrays are indexed by enumerator value, so their order must follow the enumeration's
// declaration.
std::string_view to_string(Measure m) {
  static constexpr std::string_view names[] = {"unknown", "nominal", "ordinal", "scale"};
  return names[static_cast<size_t>(m)];
}

std::string_view to_string(Alignment a) {
  static constexpr std::string_view names[] = {"unknown", "left", "right", "center"};
  return names[static_cast<size_t>(a)];
}

std::string_view to_string(Role r) {
  static constexpr std::string_view names[] = {"input", "target",    "both",
                                               "none",  "partition", "split"};
  return names[static_cast<size_t>(r)];
}

std::string_view to_string(Compression c) {
  static constexpr std::string_view names[] = {"uncompressed", "bytecode", "zlib"};
  return names[static_cast<size_t>(c)];
}

std::string_view to_string(MrType t) {
  return t == MrType::Dichotomy ? "dichotomy" : "category";
}

namespace {
// Compares the text of each enumerator 0..N-1, so N must equal the enumerator count.
template <typename E, size_t N>
std::optional<E> enum_from_string(std::string_view s) {
  for (size_t i = 0; i < N; ++i) {
    if (to_string(static_cast<E>(i)) == s) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

std::optional<Measure> measure_from_string(std::string_view s) {
  return enum_from_string<Measure, 4>(s);
}
std::optional<Alignment> alignment_from_string(std::string_view s) {
  return enum_from_string<Alignment, 4>(s);
}
std::optional<Role> role_from_string(std::string_view s) {
  return enum_from_string<Role, 6>(s);
}
std::optional<Compression> compression_from_string(std::string_view s) {
  // The alias is checked first because no to_string result produces it.
  if (s == kUncompressedAlias) return Compression::Uncompressed;
  return enum_from_string<Compression, 3>(s);
}

}  // namespace korvel
