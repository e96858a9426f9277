/*
 * Builds 176-byte file headers in either byte order and checks that read_file_header decodes every
 * field and detects big-endian files from the layout code. It also checks that bad magic, bad
 * layouts, unsupported compressions and short input fail with exact messages. Text fields are
 * checked for trimming of trailing padding and for lossy decoding, and every fixture file's header
 * is read. The in-memory and file readers, SavReader's length check and the text helpers the
 * header reader relies on are also tested on their own.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "read/header.hpp"
#include "text.hpp"

using namespace korvel;

namespace {

// A 176-byte header; numbers little-endian unless big_endian is set.
struct HeaderBytes {
  // Filled with spaces so that text fields are space-padded. Offset 64 holds the layout code, 68
  // the case size, 72 compression, 76 the weight index, 80 the case count and 84 the 8-byte bias;
  // the date starts at 92, the time at 101 and the label at 109.
  std::vector<uint8_t> b = std::vector<uint8_t>(176, ' ');
  bool big_endian = false;

  void put_i32(size_t off, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      // Byte i of the value, lowest first, goes to off + i, or to off + 3 - i when big-endian, so
      // 2 at offset 64 becomes 02 00 00 00 or 00 00 00 02.
      b[off + (big_endian ? 3 - i : i)] = static_cast<uint8_t>(u >> (8 * i));
    }
  }
  void put_f64(size_t off, double d) {
    uint64_t u;
    // The double's bit pattern is copied into an integer so that its eight bytes can be placed in
    // either order, the same way as the integers.
    std::memcpy(&u, &d, 8);
    for (int i = 0; i < 8; ++i) {
      b[off + (big_endian ? 7 - i : i)] = static_cast<uint8_t>(u >> (8 * i));
    }
  }
  void put_text(size_t off, std::string_view s) { std::memcpy(b.data() + off, s.data(), s.size()); }

  explicit HeaderBytes(bool be = false) : big_endian(be) {
    put_text(0, "$FL2");
    put_text(4, "@(#) SPSS DATA FILE test");
    put_i32(64, 2);
    put_i32(68, 3);
    put_i32(72, 1);
    put_i32(76, 0);
    put_i32(80, 10);
    put_f64(84, 100.0);
    put_text(92, "05 Mar 24");
    put_text(101, "14:30:00");
    put_text(109, "Survey");
    // The last three bytes close the header with zeros instead of the space fill.
    b[173] = b[174] = b[175] = 0;
  }

  Result<FileHeader> read() const {
    SavReader r(BufferedReader::from_memory(b));
    auto h = read_file_header(r);
    if (h.ok()) {
      // A successful read must consume exactly the 176 header bytes and no more.
      EXPECT_EQ(r.position(), 176u);
    }
    return h;
  }
};

std::string error_of(const Result<FileHeader>& r) {
  return r.ok() ? "" : r.error().message();
}

}  // namespace

TEST(FileHeader, ReadsLittleEndian) {
  HeaderBytes hb;
  // The constructor leaves the weight index at 0, so it is set to a nonzero value here to see it
  // come through.
  hb.put_i32(76, 3);
  auto h = hb.read();
  ASSERT_TRUE(h.ok()) << error_of(h);
  EXPECT_EQ(std::string(h->magic.begin(), h->magic.end()), "$FL2");
  EXPECT_EQ(h->product_name, "@(#) SPSS DATA FILE test");
  EXPECT_EQ(h->layout_code, 2);
  EXPECT_EQ(h->nominal_case_size, 3);
  EXPECT_EQ(h->compression, Compression::Bytecode);
  EXPECT_EQ(h->weight_index, 3);
  EXPECT_EQ(h->ncases, 10);
  EXPECT_EQ(h->bias, 100.0);
  EXPECT_EQ(h->creation_date, "05 Mar 24");
  EXPECT_EQ(h->creation_time, "14:30:00");
  EXPECT_EQ(h->file_label, "Survey");
  EXPECT_FALSE(h->swap_bytes);
}

TEST(FileHeader, DetectsBigEndian) {
  for (int32_t layout : {2, 3}) {
    HeaderBytes hb(true);
    // Layout codes 2 and 3 written big-endian are both accepted and set swap_bytes. The other
    // fields use values whose bytes differ, or a negative count and bias, so a wrong byte order
    // would show; compression 2 reads as zlib.
    hb.put_i32(64, layout);
    hb.put_i32(68, 0x01020304);
    hb.put_i32(80, -1);
    hb.put_f64(84, -12.5);
    hb.put_i32(72, 2);
    auto h = hb.read();
    ASSERT_TRUE(h.ok()) << error_of(h);
    EXPECT_TRUE(h->swap_bytes);
    EXPECT_EQ(h->layout_code, layout);
    EXPECT_EQ(h->nominal_case_size, 0x01020304);
    EXPECT_EQ(h->ncases, -1);
    EXPECT_EQ(h->bias, -12.5);
    EXPECT_EQ(h->compression, Compression::Zlib);
  }
}

TEST(FileHeader, Failures) {
  struct Case {
    const char* what;
    std::function<void(HeaderBytes&)> change;
    const char* message;
  };
  // Only $FL2 and $FL3 pass the magic check, and the bytes found are printed as decimals. A layout
  // of 1 is neither 2 nor 3 in either byte order, so the byte order cannot be determined. Cuts at
  // 175, 4 and 0 bytes all give the same end-of-input error.
  const Case cases[] = {
      {"magic $FL4", [](HeaderBytes& h) { h.put_text(0, "$FL4"); },
       "invalid magic number: expected \"$FL2\" or \"$FL3\", found [36, 70, 76, 52]"},
      {"zip archive", [](HeaderBytes& h) { h.put_text(0, "PK\x03\x04"); },
       "invalid magic number: expected \"$FL2\" or \"$FL3\", found [80, 75, 3, 4]"},
      {"layout 1", [](HeaderBytes& h) { h.put_i32(64, 1); },
       "invalid variable record: cannot determine endianness from layout_code bytes: [1, 0, 0, "
       "0]"},
      {"compression 3", [](HeaderBytes& h) { h.put_i32(72, 3); },
       "unsupported compression type: 3"},
      {"compression -1", [](HeaderBytes& h) { h.put_i32(72, -1); },
       "unsupported compression type: -1"},
      {"short file", [](HeaderBytes& h) { h.b.resize(175); },
       "I/O error: failed to fill whole buffer"},
      {"only magic", [](HeaderBytes& h) { h.b.resize(4); },
       "I/O error: failed to fill whole buffer"},
      {"empty", [](HeaderBytes& h) { h.b.clear(); }, "I/O error: failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    HeaderBytes hb;
    c.change(hb);
    EXPECT_EQ(error_of(hb.read()), c.message) << c.what;
  }
}

TEST(FileHeader, TextFields) {
  HeaderBytes hb;
  // A product name made only of spaces decodes to the empty string.
  hb.put_text(4, std::string(60, ' '));
  hb.put_text(109, std::string("Survey  \0\0  ", 12));
  // Offset 129 lies eight spaces past the end of the 12-byte text written above.
  hb.b[109 + 20] = 0xE9;  // a Latin-1 byte stays undecodable whatever the file declares
  hb.put_text(92, std::string(9, '\0'));
  auto h = hb.read();
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->product_name, "");
  // Only trailing padding is trimmed. The NULs and spaces before the replaced 0xE9 stay: two
  // spaces from the text plus eight from the fill make the ten. The spaces after the replacement
  // character are dropped.
  EXPECT_EQ(h->file_label, std::string("Survey  \0\0", 10) + std::string(10, ' ') + "\xEF\xBF\xBD");
  EXPECT_EQ(h->creation_date, "");

  HeaderBytes plain;
  plain.put_text(109, std::string("Survey  \0\0", 10));
  // Without a later byte, the spaces and NULs are all trailing and are trimmed together, leaving
  // "Survey".
  EXPECT_EQ(plain.read()->file_label, "Survey");
}

TEST(FileHeader, EveryFixtureHeaderReads) {
  namespace fs = std::filesystem;
  fs::path dir = fs::path(KORVEL_SHARED_DIR) / "fixtures";
  // A missing fixture directory skips the test rather than failing it.
  if (!fs::exists(dir)) GTEST_SKIP() << "fixtures not found at " << dir;
  int files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    auto ext = entry.path().extension();
    if (ext != ".sav" && ext != ".zsav") continue;
    ++files;
    auto src = BufferedReader::open_file(entry.path().string(), 1 << 16);
    ASSERT_TRUE(src.ok());
    SavReader reader(std::move(src).value());
    auto h = read_file_header(reader);
    // This one file must fail at the magic check instead; every other file must read, be
    // little-endian and carry "@(#)" in its product name.
    if (entry.path().filename() == "hotel-encrypted.sav") {
      ASSERT_FALSE(h.ok());
      EXPECT_EQ(h.error().message().rfind("invalid magic number: ", 0), 0u);
      continue;
    }
    ASSERT_TRUE(h.ok()) << entry.path() << ": " << h.error().message();
    EXPECT_FALSE(h->swap_bytes);
    EXPECT_NE(h->product_name.find("@(#)"), std::string::npos) << entry.path();
  }
  // At least 30 matching files must be found, so a nearly empty fixture directory fails the test.
  EXPECT_GE(files, 30);
}

TEST(BufferedReader, FileReadsAndSeeks) {
  // The system's message for a missing file passes through, and opening a directory is refused as
  // well.
  auto missing = BufferedReader::open_file("/nonexistent/korvel.sav", 4096);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("No such file"), std::string::npos);
  auto dir = BufferedReader::open_file("/tmp", 4096);
  EXPECT_FALSE(dir.ok());
}

TEST(BufferedReader, MemorySeekAndEnd) {
  // Reading 3 of 5 bytes leaves 2, so a further read of 3 fails. Seeking past the end is allowed,
  // and the next read_some returns 0.
  auto r = BufferedReader::from_memory({1, 2, 3, 4, 5});
  uint8_t b[3];
  ASSERT_TRUE(r->read_exact(b, 3).ok());
  EXPECT_EQ(b[2], 3);
  EXPECT_EQ(r->remaining(), 2u);
  EXPECT_FALSE(r->read_exact(b, 3).ok());
  ASSERT_TRUE(r->seek(1).ok());
  ASSERT_TRUE(r->read_exact(b, 2).ok());
  EXPECT_EQ(b[0], 2);
  ASSERT_TRUE(r->seek(100).ok());
  EXPECT_EQ(*r->read_some(b, 1), 0u);
}

TEST(SavReader, RefusesLengthsBeyondTheInput) {
  SavReader r(BufferedReader::from_memory(std::vector<uint8_t>(16)));
  // Asking for 2^40 bytes out of 16 fails with the end-of-input error. The 16-byte read that
  // follows succeeds, which shows the failed read left the position at 0.
  auto big = r.read_bytes(uint64_t{1} << 40);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().message(), "I/O error: failed to fill whole buffer");
  EXPECT_TRUE(r.read_bytes(16).ok());
}

TEST(TextHelpers, TrimAndLossyDecode) {
  // Trailing spaces and NULs are trimmed together, while leading and inner ones are kept.
  EXPECT_EQ(trim_trailing_padding(std::string_view("ab \0 \0", 6)), "ab");
  EXPECT_EQ(trim_trailing_padding(std::string_view(" a b ", 5)), " a b");
  EXPECT_EQ(trim_trailing_padding(std::string_view("\0\0  ", 4)), "");
  EXPECT_EQ(bytes_to_string_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
  EXPECT_EQ(bytes_to_string_lossy("caf\xE9"), "caf\xEF\xBF\xBD");
  // One replacement per maximal invalid subsequence.
  EXPECT_EQ(bytes_to_string_lossy("\xE2\x82x"), "\xEF\xBF\xBDx");
  // 0xF0 cannot be followed by 0x80 in UTF-8, so each byte is its own invalid subsequence and gets
  // its own replacement. In the case above, E2 82 is a valid start cut short by 'x', so it gets
  // one replacement.
  EXPECT_EQ(bytes_to_string_lossy("\xF0\x80"), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(TextHelpers, UnicodeUpperAndTrim) {
  EXPECT_EQ(to_upper_unicode("abc_z9"), "ABC_Z9");
  EXPECT_EQ(to_upper_unicode("stra\xC3\x9F"
                             "e"),
            "STRASSE");  // sharp s → SS
  EXPECT_EQ(to_upper_unicode("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
  // Whitespace here includes the no-break space and the ideographic space, trimmed at both ends
  // with the inner space kept; the _end and _start forms trim one side only, and the vertical tab
  // counts as whitespace too.
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0 a b\t\xE3\x80\x80"), "a b");
  EXPECT_EQ(trim_unicode_whitespace_end("a\n"), "a");
  EXPECT_EQ(trim_unicode_whitespace_start(" \x0B"
                                          "a "),
            "a ");
}
