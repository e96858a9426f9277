/*
 * Turns the text of a portable file's data into rows of 8-byte slots. read_rows parses one case at
 * a time, taking each column's value from the shared PorText stream, and stops at the 'Z' end
 * mark. It records that mark in ended_, so later calls return no rows. skip_rows reads rows into a
 * scratch buffer in steps of up to 1024 rows, and max_rows_left bounds the rows the remaining
 * characters could still hold.
 */
#include "read/portable/por_source.hpp"

#include <algorithm>
#include <cstring>

#include "sav_format.hpp"

namespace korvel::por {

namespace {

constexpr size_t kMaxStringValue = 65535;

}  // namespace

size_t PorCaseSource::max_rows_left(size_t) const {
  if (ended_ || columns_.empty()) return 0;
  // Each value takes at least two characters (a number is a digit and '/', a string at least its
  // length "0/"), so a row needs at least two per column; for example, 3 columns with 600
  // characters left give at most 100 rows.
  return static_cast<size_t>(text_->max_chars_left() / (2 * columns_.size()));
}

Result<size_t> PorCaseSource::read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) {
  const size_t row_bytes = slots_per_row * sav::kSlotBytes;
  PorText& text = *text_;
  size_t rows = 0;
  while (rows < max_rows && !ended_) {
    // Spaces before a case are consumed, but the 'Z' is left unread.
    const int first = text.peek_past_spaces();
    if (first < 0) {
      // The data end with a 'Z': a file without it was cut short, perhaps at a case boundary.
      return text.ended("the data (no end mark 'Z')");
    }
    if (first == 'Z') {
      ended_ = true;
      break;
    }
    uint8_t* row = dst + rows * row_bytes;
    for (const PorColumn& column : columns_) {
      uint8_t* slot = row + column.slot * sav::kSlotBytes;
      if (!column.is_string) {
        KORVEL_ASSIGN_OR_RETURN(double v, text.number());
        std::memcpy(slot, &v, sizeof v);
        continue;
      }
      KORVEL_ASSIGN_OR_RETURN(int64_t n, text.integer(0, kMaxStringValue, "string length"));
      // room spans all the column's slots as slots_for_bytes counts them; bytes past the width are
      // read and dropped, and the space padding fills from kept up to room.
      const size_t room = sav::slots_for_bytes(column.width) * sav::kSlotBytes;
      const auto length = static_cast<size_t>(n);
      for (size_t i = 0; i < length; ++i) {
        const int c = text.get();
        if (c < 0) return text.ended("a string value");
        if (i < column.width) slot[i] = static_cast<uint8_t>(c);
      }
      const size_t kept = std::min(length, column.width);
      std::memset(slot + kept, ' ', room - kept);
    }
    ++rows;
  }
  return rows;
}

Result<size_t> PorCaseSource::skip_rows(size_t slots_per_row, size_t max_rows) {
  constexpr size_t kRowsPerStep = 1024;
  std::vector<uint8_t> scratch(std::min(max_rows, kRowsPerStep) * slots_per_row * sizeof(double));
  size_t done = 0;
  while (done < max_rows) {
    const size_t ask = std::min(max_rows - done, kRowsPerStep);
    KORVEL_ASSIGN_OR_RETURN(size_t got, read_rows(scratch.data(), slots_per_row, ask));
    done += got;
    // Fewer rows than asked means read_rows met the end mark, so nothing more follows.
    if (got < ask) break;
  }
  return done;
}

}  // namespace korvel::por
