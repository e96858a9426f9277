// Shared pieces of the dictionary's parsers: a bounds-checked cursor over a record body that
// reads numbers in the file's byte order, the decoding of names, and text splitting.
#pragma once

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "encoding/encoding.hpp"
#include "text.hpp"

namespace korvel {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

inline std::string_view as_chars(ByteSpan bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads fields from a body already in memory; a read that does not fit yields nothing and
// leaves the position where it was.
class BodyCursor {
 public:
  BodyCursor(ByteSpan body, bool swap_bytes) : body_(body), swap_(swap_bytes) {}

  size_t remaining() const { return body_.size() - pos_; }

  std::optional<uint8_t> u8() {
    if (remaining() < 1) return std::nullopt;
    return body_[pos_++];
  }
  std::optional<int32_t> i32() {
    if (remaining() < 4) return std::nullopt;
    uint32_t v;
    std::memcpy(&v, body_.data() + pos_, 4);
    pos_ += 4;
    return static_cast<int32_t>(swap_ ? __builtin_bswap32(v) : v);
  }
  std::optional<double> f64() {
    if (remaining() < 8) return std::nullopt;
    uint64_t v;
    std::memcpy(&v, body_.data() + pos_, 8);
    pos_ += 8;
    if (swap_) v = __builtin_bswap64(v);
    double d;
    std::memcpy(&d, &v, 8);
    return d;
  }
  // `n` bytes, for a length read from the body; a negative length never fits.
  std::optional<ByteSpan> bytes(int64_t n) {
    if (n < 0 || static_cast<uint64_t>(n) > remaining()) return std::nullopt;
    ByteSpan out = body_.subspan(pos_, static_cast<size_t>(n));
    pos_ += static_cast<size_t>(n);
    return out;
  }

 private:
  ByteSpan body_;
  size_t pos_ = 0;
  bool swap_;
};

// The frame of the long-string records: blocks that each start with a variable's name (a
// length, then the bytes) followed by at least `head` more bytes. A block whose name or head is
// cut off is dropped and ends the record. `read_rest(cursor, entry)` reads the rest of a block
// into `entry` (its var_name already set) and says whether the block was whole; one that was not
// is kept with what it had, and ends the record.
template <typename Entry, typename ReadRest>
std::vector<Entry> parse_named_blocks(ByteSpan body, bool swap_bytes, size_t head,
                                      ReadRest&& read_rest) {
  std::vector<Entry> out;
  BodyCursor c(body, swap_bytes);
  while (c.remaining() >= 4) {
    auto name = c.bytes(*c.i32());
    if (!name || c.remaining() < head) break;
    Entry e;
    e.var_name.assign(name->begin(), name->end());
    const bool whole = read_rest(c, e);
    out.push_back(std::move(e));
    if (!whole) break;
  }
  return out;
}

// The encoding of names and the other name-like texts, and whether the caller named it.
struct NameEncoding {
  encoding::Encoding encoding;
  bool named_by_caller = false;
};

// Names and the other name-like texts (variable names, the header's texts, the text of
// long-name, width, attribute and multiple-response records, the names in long-string
// records). In the file's own encoding, valid UTF-8 is taken as it stands, so UTF-8 files and
// ASCII names read the same whatever the file declares, and anything else is read by
// decode_text's rule, so that files written in a legacy code page keep their non-ASCII names
// instead of getting U+FFFD. An encoding the caller named decodes them like every other text:
// the caller said what the bytes are.
std::string decode_name_text(std::string_view bytes, NameEncoding e);

// The pieces of `text` between runs of Unicode white space; empty pieces are not produced.
std::vector<std::string_view> split_unicode_whitespace(std::string_view text);

// ASCII lower-casing; other bytes stay.
std::string ascii_lower(std::string_view text);

}  // namespace korvel
