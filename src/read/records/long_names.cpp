/*
 * Splits the long-name record into upper-cased short names paired with long names.
 */
#include "read/records/long_names.hpp"

#include "text.hpp"

namespace korvel {

std::vector<std::pair<std::string, std::string>> parse_long_names(ByteSpan body, NameEncoding e) {
  std::vector<std::pair<std::string, std::string>> out;
  const std::string text = decode_name_text(as_chars(body), e);
  std::string_view rest = text;
  for (;;) {
    size_t tab = rest.find('\t');
    // Each tab-separated piece is trimmed; for example, " a = Long name\t" gives ("A", "Long
    // name"), and empty pieces from repeated tabs add nothing.
    std::string_view piece = trim_unicode_whitespace(rest.substr(0, tab));
    if (!piece.empty()) {
      size_t eq = piece.find('=');
      if (eq != std::string_view::npos) {
        out.emplace_back(to_upper_unicode(trim_unicode_whitespace(piece.substr(0, eq))),
                         std::string(trim_unicode_whitespace(piece.substr(eq + 1))));
      }
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  return out;
}

}  // namespace korvel
