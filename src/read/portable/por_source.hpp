// The case data of a portable file as rows of 8-byte slots, laid out as a system file's
// uncompressed rows, so that the column builders serve both kinds.
#pragma once

#include <memory>
#include <vector>

#include "read/case_source.hpp"
#include "read/portable/por_dictionary.hpp"
#include "read/portable/por_text.hpp"

namespace korvel::por {

class PorCaseSource final : public CaseSource {
 public:
  PorCaseSource(std::unique_ptr<PorText> text, std::vector<PorColumn> columns)
      : text_(std::move(text)), columns_(std::move(columns)) {}

  // Numbers as doubles in the machine's order; strings cut or padded with spaces to their
  // width. The data end at a 'Z' where a case would start; a file that ends without it, or
  // inside a case, fails.
  Result<size_t> read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) override;
  // Portable values are text: passing over rows parses them into a scratch piece.
  Result<size_t> skip_rows(size_t slots_per_row, size_t max_rows) override;
  // Every value takes at least two characters.
  size_t max_rows_left(size_t slots_per_row) const override;

 private:
  std::unique_ptr<PorText> text_;
  std::vector<PorColumn> columns_;
  bool ended_ = false;
};

}  // namespace korvel::por
