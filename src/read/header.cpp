/*
 * Parses the fixed-size file header from a SavReader at offset 0, reading it into one buffer in
 * stages so each check fails as soon as its field has been read. The layout code fixes the
 * reader's byte order, and every integer and the bias after it are decoded with that order. Text
 * fields are kept twice: decoded lossily now, and raw with trailing padding removed for later
 * decoding.
 */
#include "read/header.hpp"
#include "text.hpp"

#include <cstring>

namespace korvel {

namespace {

namespace field = sav::header;

// A view into `p`; it lives only as long as the buffer, so the raw fields are copied into strings
// before read_file_header returns.
std::string_view raw_field(const uint8_t* p, sav::HeaderField f) {
  return trim_trailing_padding(
      std::string_view(reinterpret_cast<const char*>(p) + f.offset, f.width));
}

// Decoded lossily because the file's encoding is not yet known.
std::string text_field(const uint8_t* p, sav::HeaderField f) {
  return bytes_to_string_lossy(raw_field(p, f));
}

// The byte order from the layout code's bytes: 2 or 3 read little-endian, else big-endian.
Status read_layout_code(const uint8_t* p, SavReader& reader, FileHeader& h) {
  const uint8_t* layout = p + field::kLayoutCode.offset;
  // Bytes 02 00 00 00 give le = 2 and no swapping; 00 00 00 03 mean swapping; any other pattern,
  // such as 01 00 00 00, fails and lists the bytes.
  uint32_t le = static_cast<uint32_t>(layout[0]) | static_cast<uint32_t>(layout[1]) << 8 |
                static_cast<uint32_t>(layout[2]) << 16 | static_cast<uint32_t>(layout[3]) << 24;
  if (le == 2 || le == 3) {
    reader.set_swap_bytes(false);
    h.layout_code = static_cast<int32_t>(le);
  } else if (layout[0] == 0 && layout[1] == 0 && layout[2] == 0 &&
             (layout[3] == 2 || layout[3] == 3)) {
    reader.set_swap_bytes(true);
    h.layout_code = layout[3];
  } else {
    return SpssError::byte_order("cannot determine endianness from layout_code bytes: " +
                                 format_byte_list(layout, field::kLayoutCode.width));
  }
  // Mirrors the reader so that later stages can see the chosen order.
  h.swap_bytes = reader.swap_bytes();
  return Ok{};
}

}  // namespace

Result<FileHeader> read_file_header(SavReader& reader) {
  FileHeader h;
  // Read in the order the fields are checked, so that each failure is reported as soon as
  // its field is known: the magic, then the byte order, then the compression.
  uint8_t p[sav::kHeaderSize];
  // Reads from byte `done` through the end of field `last`; each call must pass as `done` the
  // offset where the buffer was last filled up to.
  auto read_through = [&](size_t done, sav::HeaderField last) {
    return reader.read_exact(p + done, last.offset + last.width - done);
  };
  KORVEL_TRY(read_through(0, field::kMagic));
  // Copied before the check so the error can show the bytes found.
  std::memcpy(h.magic.data(), p, field::kMagic.width);
  if (std::memcmp(p, sav::kMagicSav, 4) != 0 && std::memcmp(p, sav::kMagicZsav, 4) != 0) {
    return SpssError::invalid_magic(h.magic);
  }
  KORVEL_TRY(read_through(field::kProductName.offset, field::kLayoutCode));
  h.product_name = text_field(p, field::kProductName);
  KORVEL_TRY(read_layout_code(p, reader, h));

  // Uses the reader's byte order, so it is valid only after read_layout_code.
  auto i32_at = [&](sav::HeaderField f) {
    return static_cast<int32_t>(reader.u32_from(p + f.offset));
  };
  KORVEL_TRY(read_through(field::kNominalCaseSize.offset, field::kCompression));
  h.nominal_case_size = i32_at(field::kNominalCaseSize);
  int32_t compression = i32_at(field::kCompression);
  // Only codes 0 to 2 map onto Compression; 3 or a negative code fails.
  if (compression < 0 || compression > 2) return SpssError::unsupported_compression(compression);
  h.compression = static_cast<Compression>(compression);

  KORVEL_TRY(read_through(field::kWeightIndex.offset, field::kPadding));
  h.weight_index = i32_at(field::kWeightIndex);
  h.ncases = i32_at(field::kCaseCount);
  // The bias is decoded as 64 bits in the file's byte order, then bit-copied into the double.
  uint64_t bias_bits = reader.u64_from(p + field::kBias.offset);
  std::memcpy(&h.bias, &bias_bits, sizeof h.bias);
  h.creation_date = text_field(p, field::kCreationDate);
  h.creation_time = text_field(p, field::kCreationTime);
  h.file_label = text_field(p, field::kFileLabel);
  h.raw_creation_date = raw_field(p, field::kCreationDate);
  h.raw_creation_time = raw_field(p, field::kCreationTime);
  h.raw_file_label = raw_field(p, field::kFileLabel);
  return h;
}

}  // namespace korvel
