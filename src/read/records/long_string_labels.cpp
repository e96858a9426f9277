/*
 * Parses the long-string value-label record into one label set per variable through
 * parse_named_blocks.
 */
#include "read/records/long_string_labels.hpp"

namespace korvel {

std::vector<LongStringLabelSet> parse_long_string_labels(ByteSpan body, bool swap_bytes) {
  return parse_named_blocks<LongStringLabelSet>(
      body, swap_bytes, 8, [](BodyCursor& c, LongStringLabelSet& set) {
        c.i32();  // variable width
        const int32_t k = *c.i32();
        for (int32_t i = 0; i < k; ++i) {
          auto vlen = c.i32();
          // Each step runs only if the one before succeeded, so a negative or overrunning length
          // ends the block with the labels read so far.
          auto value = vlen ? c.bytes(*vlen) : std::nullopt;
          auto llen = value ? c.i32() : std::nullopt;
          auto label = llen ? c.bytes(*llen) : std::nullopt;
          if (!label) return false;
          set.labels.emplace_back(Bytes(value->begin(), value->end()),
                                  Bytes(label->begin(), label->end()));
        }
        // A negative count reads no labels and ends the record.
        return k >= 0;
      });
}

}  // namespace korvel
