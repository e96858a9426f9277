// The character stream of a portable (.por) file and its fields.
//
// A portable file is text in 80-character lines; line breaks carry no meaning and a short line
// counts as padded with spaces. The stream drops the breaks, supplies the padding and
// translates every byte through the file's translation table, so the parser sees the
// characters the writer meant whatever character set it wrote in.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "error.hpp"
#include "read/byte_input.hpp"

namespace korvel::por {

inline constexpr size_t kLineChars = 80;

class PorText {
 public:
  explicit PorText(std::unique_ptr<BufferedReader> reader);

  // The next character, or -1 at the end of the input (or on a read error: see status()).
  int get() {
    if (pos_ == end_ && !refill()) return -1;
    return table_[buf_[pos_++]];
  }
  int peek() {
    if (pos_ == end_ && !refill()) return -1;
    return table_[buf_[pos_]];
  }
  // The next character that is not a space, not consumed; -1 at the end.
  int peek_past_spaces();

  // Reads bytes from now on through `table` (file byte to character); `space` is the file's
  // byte for a space, which pads short lines.
  void set_table(const std::array<uint8_t, 256>& table, uint8_t space);

  // Fields. Each fails with a portable-file error naming what was malformed; the end of the
  // input inside a field is a truncated-file error.
  // A number field; "*." (system-missing) gives the system-missing value.
  Result<double> number();
  // A number field holding an integer in [min, max].
  Result<int64_t> integer(int64_t min, int64_t max, const char* what);
  // A string field of at most `max_bytes` characters.
  Result<std::string> string(size_t max_bytes, const char* what);

  // At least the characters still to come (line breaks of the file count as characters).
  uint64_t max_chars_left() const { return (end_ - pos_) + reader_->remaining(); }
  // Characters consumed so far: positions in error messages.
  uint64_t offset() const { return consumed_ + pos_; }
  // The read error that ended the input early, if any.
  const Status& status() const { return status_; }
  // The error for an input that ended inside a field: the read error, or the end itself.
  SpssError ended(const char* what) const;
  SpssError malformed(const std::string& what) const;

 private:
  // Cleans the next piece of the file into buf_; false at the end or on a read error.
  bool refill();

  std::unique_ptr<BufferedReader> reader_;
  std::array<uint8_t, 256> table_;
  uint8_t space_ = ' ';
  std::vector<uint8_t> raw_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  uint64_t consumed_ = 0;  // characters before buf_[0]
  size_t column_ = 0;      // characters of the current line so far
  bool after_cr_ = false;
  Status status_;
};

}  // namespace korvel::por
