/*
 * Checks SpssFormat in three forms: parsing text such as F8.2 into a type code, width and
 * decimals, printing it back, and unpacking a packed 32-bit word. It then checks which type codes
 * count as valid and which fall into the date, duration and no-decimals classes. Last come the
 * numeric-code and text forms of the measure, alignment, role, compression and multiple-response
 * enumerations.
 */
#include <gtest/gtest.h>

#include "formats.hpp"

using korvel::SpssFormat;

TEST(SpssFormat, ParsesTextForms) {
  struct Case {
    const char* text;
    uint8_t type, width, decimals;
  };
  // Parsing trims spaces, including the no-break space, and ignores case. A bare type gets width 8
  // and a '+' sign is accepted. Width and decimals clamp to 255, so F300.400 gives 255 and 255.
  // 4294967295 still parses and clamps, while 4294967296 is refused in the next test.
  const Case cases[] = {
      {"F8.2", 5, 8, 2},
      {" f8.2 ", 5, 8, 2},
      {"DATETIME20", 22, 20, 0},
      {"A255", 1, 255, 0},
      {"F", 5, 8, 0},
      {"A", 1, 8, 0},
      {"F10", 5, 10, 0},
      {"F+10.+2", 5, 10, 2},
      {"F300.400", 5, 255, 255},
      {"A8.3", 1, 8, 3},
      {"\u00a0comma10.0", 3, 10, 0},
      {"ymdhms19", 41, 19, 0},
      {"F4294967295", 5, 255, 0},
  };
  for (const auto& c : cases) {
    auto f = SpssFormat::from_string(c.text);
    ASSERT_TRUE(f.has_value()) << c.text;
    EXPECT_EQ(f->format_type, c.type) << c.text;
    EXPECT_EQ(f->width, c.width) << c.text;
    EXPECT_EQ(f->decimals, c.decimals) << c.text;
  }
}

TEST(SpssFormat, RejectsNonFormats) {
  // Each of these is refused rather than clamped: a trailing dot, a missing width, a minus sign,
  // an unknown type, blank text, trailing junk, a space inside, and a doubled dot.
  for (const char* text : {"F8.", "F.2", "F-8", "X8", "", "   ", "F8.2x", "F+", "F8.-1",
                           "F4294967296", "DATE 11", "F8..2"}) {
    EXPECT_FALSE(SpssFormat::from_string(text).has_value()) << "'" << text << "'";
  }
}

TEST(SpssFormat, TextForm) {
  struct Case {
    SpssFormat f;
    const char* text;
  };
  const Case cases[] = {
      // Times keep their decimals (fractions of seconds); strings never show any.
      {{5, 8, 0}, "F8.0"},           {{20, 11, 0}, "DATE11"},   {{21, 11, 2}, "TIME11.2"},
      {{3, 10, 0}, "COMMA10.0"},     {{1, 8, 0}, "A8"},         {{22, 20, 3}, "DATETIME20.3"},
      {{22, 23, 2}, "DATETIME23.2"}, {{21, 11, 0}, "TIME11"},   {{1, 8, 2}, "A8"},
      {{26, 9, 0}, "WKDAY9"},        {{41, 19, 0}, "YMDHMS19"}, {{17, 10, 3}, "E10.3"},
  };
  // String formats never print decimals even when they hold some, as {1, 8, 2} giving "A8" shows,
  // while time formats keep theirs.
  for (const auto& c : cases) EXPECT_EQ(c.f.to_string().value(), c.text);
  // Type 0, the unknown code, has no text form, so to_string returns nullopt.
  EXPECT_FALSE((SpssFormat{0, 8, 2}.to_string().has_value()));
}

TEST(SpssFormat, FromWord) {
  // The word packs the type in bits 16 to 23, the width in bits 8 to 15 and the decimals in bits 0
  // to 7, so 0x00050802 gives 5, 8, 2.
  EXPECT_EQ(SpssFormat::from_word(0x00050802), (SpssFormat{5, 8, 2}));
  // Invalid type codes become unknown; width and decimals are kept.
  EXPECT_EQ(SpssFormat::from_word(0x000D0A00), (SpssFormat{0, 10, 0}));
  // Byte 0x2A is 42, one past the last valid code 41, so the type becomes 0 while width 8
  // survives.
  EXPECT_EQ(SpssFormat::from_word(0xFF2A0800), (SpssFormat{0, 8, 0}));
  // Bits 24 to 31 are ignored.
  EXPECT_EQ(SpssFormat::from_word(0x7F140B00), (SpssFormat{20, 11, 0}));
}

TEST(FormatTypes, ValidCodesAndClasses) {
  for (uint32_t code = 0; code < 256; ++code) {
    // Codes 13, 14, 18 and 19 fall in the gaps, and like 0 and everything above 41 they are
    // invalid.
    bool valid =
        (code >= 1 && code <= 12) || (code >= 15 && code <= 17) || (code >= 20 && code <= 41);
    EXPECT_EQ(korvel::is_valid_format_type(code), valid) << code;
  }
  EXPECT_TRUE(korvel::is_date_format(39));
  EXPECT_FALSE(korvel::is_date_format(26));
  EXPECT_TRUE(korvel::is_duration_format(40));
  EXPECT_TRUE(korvel::is_datetime_format(41));
  // 27 and 30 print without decimals while 31 does not, so this class is not one contiguous range
  // of codes.
  EXPECT_TRUE(korvel::format_prints_without_decimals(27));
  EXPECT_FALSE(korvel::format_prints_without_decimals(31));
  EXPECT_TRUE(korvel::format_prints_without_decimals(30));
}

TEST(Enumerations, CodesAndTextForms) {
  using namespace korvel;
  // Codes outside each table map to the unknown member instead of failing. role_from_string is
  // case-sensitive, and Input and Unknown are the zero values of their enums.
  EXPECT_EQ(to_string(measure_from_code(1)), "nominal");
  EXPECT_EQ(to_string(measure_from_code(3)), "scale");
  EXPECT_EQ(to_string(measure_from_code(0)), "unknown");
  EXPECT_EQ(to_string(alignment_from_code(0)), "left");
  EXPECT_EQ(to_string(alignment_from_code(2)), "center");
  EXPECT_EQ(to_string(alignment_from_code(7)), "unknown");
  EXPECT_EQ(to_string(Role::Partition), "partition");
  EXPECT_EQ(to_string(Compression::Zlib), "zlib");
  EXPECT_EQ(to_string(MrType::Dichotomy), "dichotomy");
  EXPECT_EQ(role_from_string("split"), Role::Split);
  EXPECT_FALSE(role_from_string("Split").has_value());
  EXPECT_EQ(compression_from_string("bytecode"), Compression::Bytecode);
  EXPECT_EQ(static_cast<int>(Role::Input), 0);
  EXPECT_EQ(static_cast<int>(Measure::Unknown), 0);
}
