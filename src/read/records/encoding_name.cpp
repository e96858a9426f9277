/*
 * Turns the encoding record's body into a trimmed encoding name.
 */
#include "read/records/encoding_name.hpp"

#include "text.hpp"

namespace korvel {

std::string parse_encoding_name(ByteSpan body) {
  return bytes_to_string_lossy(trim_trailing_padding(as_chars(body)));
}

}  // namespace korvel
