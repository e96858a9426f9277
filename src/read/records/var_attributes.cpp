#include "read/records/var_attributes.hpp"

#include "text.hpp"

namespace korvel {

namespace {

using Attributes = std::vector<std::pair<std::string, std::vector<std::string>>>;

bool is_ascii_space(char c) {
  return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' ';
}

// Where the value that starts after the quote at `open` ends: at a quote followed by a line
// feed, so that a value may hold quotes ("Don't know"); at the next quote when no such pair
// follows (a text cut short).
size_t value_end(std::string_view s, size_t open) {
  const size_t end = s.find("'\n", open + 1);
  return end != std::string_view::npos ? end : s.find('\'', open + 1);
}

// The attributes of one variable, from `i` (just after its ":") to the "/" that ends it or
// the end of the text; `i` is left after that "/".
Attributes parse_attributes(std::string_view s, size_t& i) {
  Attributes out;
  for (;;) {
    while (i < s.size() && is_ascii_space(s[i])) ++i;
    if (i >= s.size()) break;
    if (s[i] == '/') {
      ++i;
      break;
    }
    const size_t open = s.find_first_of("(/", i);
    if (open == std::string_view::npos || s[open] == '/') {
      i = open == std::string_view::npos ? s.size() : open;  // text without "(": skipped
      continue;
    }
    std::string name(trim_unicode_whitespace(s.substr(i, open - i)));
    std::vector<std::string> values;
    i = open + 1;
    while (i < s.size() && s[i] != ')') {
      if (s[i] != '\'') {
        ++i;  // anything between values is ignored
        continue;
      }
      const size_t close = value_end(s, i);
      if (close == std::string_view::npos) {
        values.emplace_back(s.substr(i + 1));
        i = s.size();
        break;
      }
      values.emplace_back(s.substr(i + 1, close - i - 1));
      i = close + 1;
      if (i < s.size() && s[i] == '\n') ++i;
    }
    if (i < s.size()) ++i;  // past ")"
    if (!name.empty()) out.emplace_back(std::move(name), std::move(values));
  }
  return out;
}

}  // namespace

std::vector<VarAttributeSet> parse_var_attributes(ByteSpan body, NameEncoding e) {
  std::vector<VarAttributeSet> out;
  std::string text = decode_name_text(as_chars(body), e);
  while (!text.empty() && text.back() == '\0') text.pop_back();
  // Variables follow one another as NAME:attributes, separated by "/"; a "/" inside a value
  // is part of the value, so the text is read in one pass rather than split first.
  const std::string_view s = text;
  size_t i = 0;
  while (i < s.size()) {
    const size_t colon = s.find_first_of(":/", i);
    if (colon == std::string_view::npos) break;
    if (s[colon] == '/') {  // a segment without ":" is dropped
      i = colon + 1;
      continue;
    }
    VarAttributeSet set;
    set.name = std::string(trim_unicode_whitespace(s.substr(i, colon - i)));
    i = colon + 1;
    set.attributes = parse_attributes(s, i);
    if (!set.attributes.empty()) out.push_back(std::move(set));
  }
  return out;
}

}  // namespace korvel
