#include "read/case_source.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>

#include "read/bytecode_source.hpp"
#include "read/zsav_source.hpp"
#include "sav_format.hpp"

namespace korvel {

namespace {

// Rows straight from the file.
class UncompressedSource final : public CaseSource {
 public:
  explicit UncompressedSource(std::unique_ptr<BufferedReader> reader) : input_(std::move(reader)) {}

  Result<size_t> read_rows(uint8_t* dst, size_t slots_per_row, size_t max_rows) override {
    return read_uncompressed_rows(input_, dst, slots_per_row * sav::kSlotBytes, max_rows);
  }

  Result<size_t> skip_rows(size_t slots_per_row, size_t max_rows) override {
    return skip_uncompressed_rows(input_, slots_per_row * sav::kSlotBytes, max_rows);
  }

  size_t max_rows_left(size_t slots_per_row) const override {
    if (slots_per_row == 0) return 0;
    return static_cast<size_t>(input_.remaining() / (slots_per_row * sav::kSlotBytes));
  }

 private:
  CaseInput input_;
};

}  // namespace

CaseInput::CaseInput(std::unique_ptr<BufferedReader> reader) {
  // The file is read again from the reader's position: the bytes its buffer holds beyond it
  // are read a second time, and the buffer goes with the reader.
  if (reader->file()) {
    file_ = reader->file();
    offset_ = reader->position();
  } else {
    reader_ = std::move(reader);
  }
}

Result<size_t> CaseInput::read_some(uint8_t* dst, size_t n) {
  if (!file_) return reader_->read_some(dst, n);
  KORVEL_ASSIGN_OR_RETURN(size_t got, file_->read_at(dst, n, offset_));
  offset_ += got;
  return got;
}

Result<uint64_t> CaseInput::skip(uint64_t n) {
  const uint64_t passed = std::min(n, remaining());
  if (!file_) {
    KORVEL_TRY(reader_->seek(reader_->position() + passed));
  } else {
    offset_ += passed;
  }
  return passed;
}

uint64_t CaseInput::remaining() const {
  if (!file_) return reader_->remaining();
  return file_->size() > offset_ ? file_->size() - offset_ : 0;
}

Result<size_t> skip_uncompressed_rows(CaseInput& input, size_t row_bytes, size_t max_rows) {
  if (row_bytes == 0 || max_rows == 0) return size_t{0};
  const uint64_t want = std::min<uint64_t>(max_rows, UINT64_MAX / row_bytes) * row_bytes;
  // Short of want only at the end of the input, past a partial last row as a read would be.
  KORVEL_ASSIGN_OR_RETURN(uint64_t passed, input.skip(want));
  return static_cast<size_t>(passed / row_bytes);
}

Result<size_t> read_uncompressed_rows(CaseInput& input, uint8_t* dst, size_t row_bytes,
                                      size_t max_rows) {
  if (row_bytes == 0 || max_rows == 0) return size_t{0};
  const size_t want = max_rows * row_bytes;
  size_t got = 0;
  while (got < want) {
    KORVEL_ASSIGN_OR_RETURN(size_t n, input.read_some(dst + got, want - got));
    if (n == 0) break;
    got += n;
  }
  // The bytes of a partial last row are consumed; the input is at its end then.
  return got / row_bytes;
}

Result<std::unique_ptr<CaseSource>> open_case_source(SavReader& reader, const FileHeader& header) {
  // Every compressed number is a code minus the bias: with a bias that is no number, every one
  // of them would read as NaN or infinity.
  if (header.compression != Compression::Uncompressed && !std::isfinite(header.bias))
    return SpssError::io("the header's compression bias (" + std::to_string(header.bias) +
                         ") is not a finite number");
  switch (header.compression) {
    case Compression::Uncompressed:
      return std::unique_ptr<CaseSource>(new UncompressedSource(reader.release_source()));
    case Compression::Bytecode:
      return std::unique_ptr<CaseSource>(
          new BytecodeSource(reader.release_source(), header.bias, header.swap_bytes));
    case Compression::Zlib: {
      KORVEL_ASSIGN_OR_RETURN(ZlibSource source, ZlibSource::open(reader, header.bias));
      return std::unique_ptr<CaseSource>(new ZlibSource(std::move(source)));
    }
  }
  return SpssError::unsupported_compression(static_cast<int32_t>(header.compression));
}

}  // namespace korvel
