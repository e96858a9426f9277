#include "error.hpp"

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <string_view>

namespace korvel {

std::string format_byte_list(const uint8_t* bytes, size_t n) {
  std::string out = "[";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ", ";
    out += std::to_string(bytes[i]);
  }
  out += "]";
  return out;
}

SpssError SpssError::os(int errno_value) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* text = strerror_r(errno_value, buf, sizeof buf);
  SpssError e = io(std::string(text) + " (os error " + std::to_string(errno_value) + ")");
  e.os_errno_ = errno_value;
  return e;
}

SpssError SpssError::not_regular_file(unsigned mode) {
  const char* what = S_ISFIFO(mode)   ? "a FIFO"
                     : S_ISCHR(mode)  ? "a character device"
                     : S_ISBLK(mode)  ? "a block device"
                     : S_ISSOCK(mode) ? "a socket"
                                      : "a special file";
  return io(std::string("not a regular file: the path names ") + what);
}

SpssError SpssError::invalid_magic(std::array<uint8_t, 4> found) {
  return SpssError(Kind::InvalidMagic, format_byte_list(found.data(), found.size()));
}

SpssError SpssError::unsupported_compression(int32_t code) {
  return SpssError(Kind::UnsupportedCompression, std::to_string(code));
}

SpssError SpssError::unexpected_record_type(int32_t record_type, uint64_t offset) {
  return SpssError(Kind::UnexpectedRecordType,
                   std::to_string(record_type) + " at offset " + std::to_string(offset));
}

SpssError SpssError::missing_cases(uint64_t expected, uint64_t got) {
  return SpssError(Kind::TruncatedFile,
                   "expected " + std::to_string(expected) + " cases, got " + std::to_string(got));
}

SpssError SpssError::truncated_file(uint64_t expected, uint64_t got) {
  return SpssError(Kind::TruncatedFile,
                   "expected " + std::to_string(expected) + " bytes, got " + std::to_string(got));
}

namespace {

// The fixed text before each kind's payload, in the order of SpssError::Kind. A missing column
// and an unreadable byte order have always been reported in the words of a bad variable record,
// and deflate failures in those of zlib: callers match these texts.
constexpr std::string_view kMessagePrefixes[] = {
    "I/O error: ",
    "invalid magic number: expected \"$FL2\" or \"$FL3\", found ",
    "unsupported compression type: ",
    "unexpected record type ",
    "invalid variable record: ",    // InvalidVariable
    "invalid variable record: ",    // ColumnNotFound
    "invalid variable record: ",    // ByteOrder
    "zlib decompression failed: ",  // Zlib
    "zlib decompression failed: ",  // Deflate
    "arrow error: ",
    "truncated file: ",
    "invalid value label record: ",
    "write error: ",
    "",  // OutOfMemory: the allocator's own text
    "encrypted file: ",
    "portable file: ",
    "",  // Value: the whole text names what was refused
};
static_assert(std::size(kMessagePrefixes) == static_cast<size_t>(SpssError::Kind::Value) + 1);

}  // namespace

std::string SpssError::message() const {
  return std::string(kMessagePrefixes[static_cast<size_t>(kind_)]) + detail_;
}

}  // namespace korvel
