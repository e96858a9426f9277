/*
 * Parses the long-string missing-values record into per-variable entries through
 * parse_named_blocks.
 */
#include "read/records/long_string_missing.hpp"

namespace korvel {

std::vector<LongStringMissingEntry> parse_long_string_missing(ByteSpan body, bool swap_bytes) {
  return parse_named_blocks<LongStringMissingEntry>(
      body, swap_bytes, 5, [](BodyCursor& c, LongStringMissingEntry& e) {
        e.count = *c.u8();
        const int32_t v = *c.i32();
        for (uint8_t i = 0; i < e.count; ++i) {
          auto value = c.bytes(v);
          // A value that runs past the body ends the record, and the values before it stay in e.
          if (!value) return false;
          e.values.emplace_back(value->begin(), value->end());
        }
        return true;
      });
}

}  // namespace korvel
