/*
 * Implements the text helpers on a UTF-8 decoder that reads one code point at a time and turns
 * each bad byte into U+FFFD; quoting, upper-casing and the Unicode trims are all built on it. Name
 * tests and upper-casing handle ASCII directly and binary-search the unicode:: tables for
 * everything else. Decimal parsing refuses a digit before it would overflow. The functions share
 * no state.
 */
#include "text.hpp"

#include <algorithm>

#include "encoding/encoding.hpp"
#include "unicode_case.hpp"

namespace korvel {

uint32_t next_code_point(std::string_view s, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b = byte(i);
  // The lead byte's high bits give the length: 0xxxxxxx 1, 110xxxxx 2, 1110xxxx 3, 11110xxx 4; a
  // stray continuation byte or 0xF8..0xFF gives 0.
  size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  // The mask keeps the lead byte's payload bits, e.g. for "é" (C3 A9): 0xC3 & 0x1F = 3, then (3 <<
  // 6) | 0x29 = 0xE9.
  uint32_t cp = len == 1 ? b : b & (0xFF >> (len + 1));
  for (size_t k = 1; k < len; ++k) {
    // Only the lead byte is consumed, so the next call restarts at the byte that broke the
    // sequence.
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += len;
  return cp;
}

size_t code_point_start_before(std::string_view s, size_t end) {
  // `end` must be above 0 or this wraps; the walk stops at byte 0 even when that byte is a
  // continuation.
  size_t i = end - 1;
  while (i > 0 && (static_cast<uint8_t>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

std::optional<std::pair<uint64_t, std::string_view>> parse_decimal_prefix(std::string_view text) {
  size_t i = 0;
  uint64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    auto digit = static_cast<uint64_t>(text[i] - '0');
    // v * 10 + digit fits exactly when v <= (UINT64_MAX - digit) / 10: with v =
    // 1844674407370955161, digit 5 passes and gives UINT64_MAX, while digit 6 fails.
    if (v > (UINT64_MAX - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
    ++i;
  }
  if (i == 0) return std::nullopt;
  return std::make_pair(v, text.substr(i));
}

std::optional<uint64_t> parse_unsigned_plus(std::string_view text, uint64_t max) {
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  auto number = parse_decimal_prefix(text);
  // Text left after the digits fails the whole parse, so "12a" is rejected; "-1" already fails in
  // parse_decimal_prefix.
  if (!number || !number->second.empty() || number->first > max) return std::nullopt;
  return number->first;
}

std::string_view trim_trailing_padding(std::string_view bytes) {
  size_t n = bytes.size();
  while (n > 0 && (bytes[n - 1] == '\0' || bytes[n - 1] == ' ')) --n;
  return bytes.substr(0, n);
}

std::string bytes_to_string_lossy(std::string_view bytes) {
  std::string out;
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  // Valid input is copied byte for byte; only invalid input goes through the lossy decoder.
  if (encoding::is_valid_utf8(p, bytes.size())) {
    out.assign(bytes);
  } else {
    encoding::decode_utf8_lossy_append(p, bytes.size(), out);
  }
  return out;
}

namespace {

// Characters that would be invisible or move the cursor when printed: controls, line and
// paragraph separators, and the format characters (Cf) in common use.
bool is_unprintable(uint32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xAD || c == 0x61C || c == 0x180E ||
         (c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) ||
         (c >= 0x2060 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) ||
         c == 0xFFFE || c == 0xFFFF;
}

}  // namespace

std::string quote_escaped(std::string_view text) {
  std::string out = "\"";
  out.reserve(text.size() + 2);
  for (size_t i = 0; i < text.size();) {
    // An invalid byte comes back as U+FFFD, which is printable, so it is written out as that
    // character.
    uint32_t c = next_code_point(text, i);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case 0:
        out += "\\0";
        break;
      default:
        if (is_unprintable(c)) {
          char buf[16];
          std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(c));
          out += buf;
        } else {
          append_utf8(out, c);
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// With the ranges sorted by lo, only the last range whose lo <= cp can hold cp. For ranges
// {C0..D6} and {D8..F6}, cp D7 lands on the first range, whose hi D6 is too low, so the result is
// false.
bool in_ranges(const unicode::CodeRange* ranges, size_t count, uint32_t cp) {
  const auto* end = ranges + count;
  const auto* r = std::upper_bound(
      ranges, end, cp, [](uint32_t c, const unicode::CodeRange& e) { return c < e.lo; });
  return r != ranges && cp <= (r - 1)->hi;
}

}  // namespace

bool is_name_start(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z');
  return in_ranges(unicode::kNameStart, unicode::kNameStartCount, cp);
}

bool is_name_char(uint32_t cp) {
  if (cp < 0x80)
    return is_name_start(cp) || (cp >= '0' && cp <= '9') || cp == '_' || cp == '.' || cp == '$' ||
           cp == '#' || cp == '@';
  return in_ranges(unicode::kNameContinue, unicode::kNameContinueCount, cp);
}

std::string to_upper_unicode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      out += (b >= 'a' && b <= 'z') ? static_cast<char>(b - 32) : static_cast<char>(b);
      ++i;
      continue;
    }
    uint32_t cp = next_code_point(text, i);
    const auto* s_end = unicode::kUpperSingles + unicode::kUpperSinglesCount;
    const auto* s =
        std::lower_bound(unicode::kUpperSingles, s_end, cp,
                         [](const unicode::CaseSingle& e, uint32_t c) { return e.cp < c; });
    // One-to-one mappings are tried first. Zero entries in a multi mapping are unused and are
    // skipped.
    if (s != s_end && s->cp == cp) {
      append_utf8(out, s->upper);
      continue;
    }
    const auto* m_end = unicode::kUpperMultis + unicode::kUpperMultisCount;
    const auto* m =
        std::lower_bound(unicode::kUpperMultis, m_end, cp,
                         [](const unicode::CaseMulti& e, uint32_t c) { return e.cp < c; });
    if (m != m_end && m->cp == cp) {
      for (uint32_t u : m->upper)
        if (u) append_utf8(out, u);
      continue;
    }
    // A code point with no mapping is copied unchanged.
    append_utf8(out, cp);
  }
  return out;
}

std::string_view trim_unicode_whitespace_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t next = i;
    // Decoding into a copy means `i` only advances past white space.
    if (!unicode::is_whitespace(next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

std::string_view trim_unicode_whitespace_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Steps back to the start of the last code point and decodes it forward to test it.
    size_t start = code_point_start_before(text, end);
    size_t j = start;
    if (!unicode::is_whitespace(next_code_point(text, j))) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode_whitespace(std::string_view text) {
  return trim_unicode_whitespace_end(trim_unicode_whitespace_start(text));
}

std::string_view cut_utf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t n = max_bytes;
  // Step back over continuation bytes to the start of the character that crosses the cut.
  size_t back = 0;
  // text[n] is the first byte past the cut; while it is a continuation byte, the cut moves back.
  // For "aé" (61 C3 A9) with max 2, A9 moves n to 1, giving "a".
  while (n > 0 && back < 4 && (static_cast<uint8_t>(text[n]) & 0xC0) == 0x80) {
    --n;
    ++back;
  }
  // Four continuation bytes in a row cannot occur inside valid UTF-8.
  if (back == 4) return text.substr(0, max_bytes);  // not UTF-8 here: a plain byte cut
  return text.substr(0, n);
}

}  // namespace korvel
