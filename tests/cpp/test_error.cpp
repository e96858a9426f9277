/*
 * Checks the exact display text of each SpssError constructor, including constructors whose
 * messages share a prefix with another kind. It also checks the system text carried by an OS
 * error, and that KORVEL_ASSIGN_OR_RETURN stops a chain of Result-returning calls at the first
 * failure and passes that failure on unchanged.
 */
#include <gtest/gtest.h>

#include <cerrno>

#include "error.hpp"

using korvel::Result;
using korvel::SpssError;

TEST(SpssError, DisplayMessages) {
  struct Case {
    SpssError error;
    const char* message;
  };
  // column_not_found and byte_order print with the invalid-variable prefix, and deflate prints
  // with the zlib prefix, so the message alone does not tell them apart from invalid_variable and
  // zlib; kind() is what separates them.
  const Case cases[] = {
      {SpssError::unexpected_eof(), "I/O error: failed to fill whole buffer"},
      {SpssError::invalid_magic({0x50, 0x4B, 0x03, 0x04}),
       "invalid magic number: expected \"$FL2\" or \"$FL3\", found [80, 75, 3, 4]"},
      {SpssError::unsupported_compression(-1), "unsupported compression type: -1"},
      {SpssError::unsupported_compression(3), "unsupported compression type: 3"},
      {SpssError::unexpected_record_type(8, 2048), "unexpected record type 8 at offset 2048"},
      {SpssError::invalid_variable("column not found: \"abc\""),
       "invalid variable record: column not found: \"abc\""},
      {SpssError::zlib("single block decompression buffer too small"),
       "zlib decompression failed: single block decompression buffer too small"},
      {SpssError::arrow("Invalid argument error: x"), "arrow error: Invalid argument error: x"},
      {SpssError::truncated_file(80, 16), "truncated file: expected 80 bytes, got 16"},
      {SpssError::invalid_value_label("type 4 record with 0 variables"),
       "invalid value label record: type 4 record with 0 variables"},
      {SpssError::write("bad"), "write error: bad"},
      {SpssError::column_not_found("column not found: \"abc\""),
       "invalid variable record: column not found: \"abc\""},
      {SpssError::byte_order("cannot determine endianness from layout_code bytes: [1, 0, 0, 0]"),
       "invalid variable record: cannot determine endianness from layout_code bytes: [1, 0, 0, 0]"},
      {SpssError::deflate("zlib finish error: output does not fit its bound"),
       "zlib decompression failed: zlib finish error: output does not fit its bound"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

TEST(SpssError, OsErrorCarriesSystemText) {
  std::string m = SpssError::os(ENOENT).message();
  // rfind with a start of 0 can only match at the front, which makes it a prefix test; the rest of
  // the message is the system's text for ENOENT, and only part of that text is fixed here.
  EXPECT_EQ(m.rfind("I/O error: ", 0), 0u);
  EXPECT_NE(m.find("No such file or directory"), std::string::npos);
  EXPECT_EQ(SpssError::os(ENOENT).kind(), SpssError::Kind::Io);
}

namespace {
Result<int> half(int x) {
  // An odd input returns an SpssError that converts to Result<int>; an even input returns the
  // half.
  if (x % 2) return SpssError::write("odd");
  return x / 2;
}
Result<int> quarter(int x) {
  // If half() fails, the macro returns that error from quarter at once, so the second call never
  // runs.
  KORVEL_ASSIGN_OR_RETURN(int h, half(x));
  KORVEL_ASSIGN_OR_RETURN(int q, half(h));
  return q;
}
}  // namespace

TEST(Result, PropagatesTheFirstError) {
  // quarter(8) halves 8 to 4 and then 4 to 2. quarter(6) gets 3 from the first half, then fails on
  // the odd 3, and that second call's message comes through.
  EXPECT_EQ(*quarter(8), 2);
  auto r = quarter(6);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "write error: odd");
}
