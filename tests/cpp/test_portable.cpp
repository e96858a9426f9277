// Portable (.por) files: the character stream and its fields, the dictionary records, the
// data, and damaged input.
#include <gtest/gtest.h>

#include <bit>
#include <cfloat>
#include <cmath>
#include <string>
#include <vector>

#include "read/portable/por_dictionary.hpp"
#include "read/portable/por_text.hpp"
#include "read/scanner.hpp"
#include "sav_format.hpp"

using namespace korvel;

namespace {

// A translation table that maps the repertoire to ASCII, '0' for the rest.
std::string ascii_table() {
  // All 256 entries default to '0', and the repertoire is written in from index 64, so the digits
  // sit at 64 to 73 with the letters after them.
  std::string table(256, '0');
  const std::string chars =
      "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz .<(+|&[]!$*);^-/";
  table.replace(64, chars.size(), chars);
  return table;
}

// A portable file: header and `body`, in lines of 80 characters ended by CR LF, the last
// padded with 'Z'. With `strip`, trailing spaces of each line are dropped, as some writers do.
std::vector<uint8_t> por_file(const std::string& body, bool strip = false) {
  // 200 spaces, the 256-byte table and the 8-character tag make 464 characters before the body. An
  // empty body is padded with 16 'Z's to 480, six lines of 80.
  std::string all = std::string(200, ' ') + ascii_table() + "SPSSPORT" + body;
  if (all.size() % 80) all.append(80 - all.size() % 80, 'Z');
  std::string out;
  for (size_t i = 0; i < all.size(); i += 80) {
    std::string line = all.substr(i, 80);
    // Stripping only drops trailing spaces, so a line ending in 'Z' or in text is left unchanged.
    if (strip) {
      while (!line.empty() && line.back() == ' ') line.pop_back();
    }
    out += line + "\r\n";
  }
  return {out.begin(), out.end()};
}

std::unique_ptr<BufferedReader> memory(const std::vector<uint8_t>& bytes) {
  return BufferedReader::from_memory(bytes);
}

std::unique_ptr<BufferedReader> memory(const std::string& text) {
  return BufferedReader::from_memory({text.begin(), text.end()});
}

// The header record and a dictionary of a numeric Q1 (F3.0, label, missing 9, value labels)
// and a string NAME (A10, missing "n/a"), the weight Q1.
const std::string kDictionary =
    "A8/202403056/143000"
    "11/X22/me"
    "42/5B/"
    "62/Q1"
    "70/2/Q15/3/0/5/3/0/89/C3/How"
    "7A/4/NAME1/A/0/1/A/0/83/n/a"
    "D1/2/Q12/1/3/Low9/2/No"
    "D1/4/NAME1/3/Ann5/first"
    "E1/5/hello";

std::unique_ptr<SavScanner> open_scanner(const std::vector<uint8_t>& bytes) {
  auto s = SavScanner::open(memory(bytes));
  EXPECT_TRUE(s.ok()) << s.error().message();
  // A failed open is recorded by the EXPECT and returned as nullptr, which the callers'
  // ASSERT_TRUE(scanner) then stops on.
  return s.ok() ? std::move(s).value() : nullptr;
}

}  // namespace

TEST(PorText, Numbers) {
  struct Case {
    const char* text;
    double value;
  };
  // Values are compared by bit pattern below, so the exact system-missing pattern and exact
  // rounding are both required.
  const double sysmis = std::bit_cast<double>(sav::kSysmisBits);
  // Digits are base 30, 0 to 9 then A to T, so "A/" is 10 and "10/" is 30. '.' starts fraction
  // digits, "+n" and "-n" scale by 30 to the n, and '/' ends the number. "1+2/" is 900, and
  // "3.4I/" is 3 + 4/30 + 18/900 = 2838/900. The extra digit in the last case is too small to move
  // a double away from 1.0.
  const Case cases[] = {
      {"0/", 0.0},
      {"1/", 1.0},
      {"A/", 10.0},
      {"T/", 29.0},
      {"10/", 30.0},
      {"-2/", -2.0},
      {"1.F/", 1.5},
      {".F/", 0.5},
      {"1+2/", 900.0},
      {"1-1/", 1.0 / 30},
      {"  3/", 3.0},
      {"*.", sysmis},
      {"3.4I/", 2838.0 / 900},
      {"1.0000000000001/", 1.0},
  };
  for (const Case& c : cases) {
    por::PorText text(memory(std::string(c.text)));
    auto v = text.number();
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().message();
    EXPECT_EQ(std::bit_cast<uint64_t>(v.value()), std::bit_cast<uint64_t>(c.value)) << c.text;
  }
}

TEST(PorText, MalformedAndTruncatedNumbers) {
  // Each input fails as a Portable error: a bare '/', a lone sign, input ending before '/', an
  // exponent without digits, 'U' past the last digit T, two dots, empty or blank input, and a '*'
  // without its '.'.
  for (const char* text : {"/", "-/", "1", "1.", "1+/", "U/", "1.2.3/", "", "   ", "*"}) {
    por::PorText t(memory(std::string(text)));
    auto v = t.number();
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().kind(), SpssError::Kind::Portable) << text;
  }
}

TEST(PorText, StringsSpanLinesAndShortLinesArePadded) {
  // "4/ab" + a line break after "ab": the two missing columns of the short line are spaces.
  por::PorText text(memory("4/ab\r\n"));
  auto s = text.string(100, "value");
  ASSERT_TRUE(s.ok()) << s.error().message();
  EXPECT_EQ(s.value(), "ab  ");
  // A bare LF also ends a line. After "x" the rest of the line counts as spaces, so the "y" on the
  // next line is not part of the value.
  por::PorText lf(memory("3/x\ny"));
  EXPECT_EQ(lf.string(100, "value").value(), "x  ");
  // A declared length of 9 against a limit of 5 fails.
  por::PorText too_long(memory("9/abc"));
  EXPECT_EQ(too_long.string(5, "value").error().kind(), SpssError::Kind::Portable);
}

TEST(Portable, HeaderIsRecognisedByItsTag) {
  EXPECT_TRUE(por::is_portable_header(por_file("")));
  std::vector<uint8_t> other = por_file("");
  // With 80 characters plus CR LF per line, character 458 lies five lines in, so it sits at byte
  // 458 + 10 = 468.
  const size_t at = 200 + 256 + 2;  // the tag's third character, behind a CR LF per line
  other[at + 2 * (at / 80)] = 'X';
  EXPECT_FALSE(por::is_portable_header(other));
  // A system-file magic is far too short to hold a portable header.
  EXPECT_FALSE(por::is_portable_header({'$', 'F', 'L', '2'}));
}

TEST(Portable, DictionaryAndData) {
  // The same file is read with full lines and with trailing spaces stripped; both must decode
  // alike, because short lines count as padded with spaces.
  for (bool strip : {false, true}) {
    auto scanner = open_scanner(por_file(kDictionary + "F1/3/Ann2/5/Bob  *.3/n/aZ", strip));
    ASSERT_TRUE(scanner);
    const SpssMetadata& md = scanner->metadata();
    EXPECT_EQ(md.file_format, "por");
    // The header's separate date and time fields come out joined as one ISO-style text.
    EXPECT_EQ(md.creation_time, "2024-03-05 14:30:00");
    EXPECT_EQ(md.variable_names, (std::vector<std::string>{"Q1", "NAME"}));
    EXPECT_EQ(*md.variable_labels.find("Q1"), "How");
    EXPECT_EQ(*md.variable_formats.find("Q1"), "F3.0");
    EXPECT_EQ(*md.variable_formats.find("NAME"), "A10");
    EXPECT_EQ(md.weight_variable, std::optional<std::string>("Q1"));
    EXPECT_EQ(md.notes, (std::vector<std::string>{"hello"}));
    // No encoding is declared, and the file encoding is reported as windows-1252.
    EXPECT_EQ(md.declared_encoding, std::nullopt);
    EXPECT_EQ(md.file_encoding, "windows-1252");
    const auto* q1_missing = md.variable_missing_values.find("Q1");
    ASSERT_TRUE(q1_missing);
    EXPECT_EQ(*q1_missing, (std::vector<MissingSpec>{MissingSpec::discrete(9)}));
    const auto* name_missing = md.variable_missing_values.find("NAME");
    ASSERT_TRUE(name_missing);
    EXPECT_EQ(*name_missing, (std::vector<MissingSpec>{MissingSpec::discrete_string("n/a")}));
    const auto* q1_labels = md.variable_value_labels.find("Q1");
    ASSERT_TRUE(q1_labels);
    EXPECT_EQ(q1_labels->size(), 2u);
    EXPECT_EQ(*q1_labels->find(Value::number(9)), "No");
    const auto* name_labels = md.variable_value_labels.find("NAME");
    ASSERT_TRUE(name_labels);
    EXPECT_EQ(*name_labels->find(Value::string("Ann")), "first");

    // The data record holds three cases of a number and a string, the last with the system-missing
    // number "*.", so a batch limit of 100 returns all three.
    auto batch = scanner->read_batch_columnar(100);
    ASSERT_TRUE(batch.ok()) << batch.error().message();
    ASSERT_TRUE(batch.value());
    EXPECT_EQ(batch.value()->num_rows, 3);
  }
}

TEST(Portable, MissingValueRanges) {
  struct Case {
    std::string records;
    std::vector<MissingSpec> specs;
  };
  // Tag B gives both ends of a range. Tag 9 sets only the high end, so the low end becomes the
  // lowest-value pattern; tag A sets only the low end, so the high end becomes DBL_MAX. Discrete
  // values of tag 8 can follow a range or repeat.
  const double lowest = std::bit_cast<double>(sav::kLowestBits);
  const Case cases[] = {
      {"B1/5/", {MissingSpec::range(1, 5)}},
      {"95/", {MissingSpec::range(lowest, 5)}},
      {"A5/", {MissingSpec::range(5, DBL_MAX)}},
      {"B1/5/89/", {MissingSpec::range(1, 5), MissingSpec::discrete(9)}},
      {"81/82/83/", {MissingSpec::discrete(1), MissingSpec::discrete(2), MissingSpec::discrete(3)}},
  };
  for (const Case& c : cases) {
    // The prefix declares one numeric variable X with F8.2 formats, and each case appends its
    // missing-value records before the data record.
    auto scanner =
        open_scanner(por_file("A8/202403056/14300041/5B/70/1/X5/8/2/5/8/2/" + c.records + "F1/Z"));
    ASSERT_TRUE(scanner) << c.records;
    const auto* specs = scanner->metadata().variable_missing_values.find("X");
    ASSERT_TRUE(specs) << c.records;
    EXPECT_EQ(*specs, c.specs) << c.records;
  }
}

TEST(Portable, WhatIsSeenInTheWild) {
  // Duplicate names, an invalid format, a duplicate value label, a string format on a number.
  auto scanner = open_scanner(
      por_file("A8/202403056/14300043/5B/70/1/X5/8/2/5/8/2/70/1/X99/3/0/1/3/0/70/1/Y1/8/0/1/8/0/"
               "D1/1/X2/1/3/one1/3/uno"
               "F1/2/3/4/5/6/Z"));
  ASSERT_TRUE(scanner);
  const SpssMetadata& md = scanner->metadata();
  // The second X is renamed X_2. Format code 99 on it and the string format on the numeric Y both
  // fall back to F8.2. Of the two labels for X's value 1, the later one, "uno", wins.
  EXPECT_EQ(md.variable_names, (std::vector<std::string>{"X", "X_2", "Y"}));
  EXPECT_EQ(*md.variable_formats.find("X_2"), "F8.2");
  EXPECT_EQ(*md.variable_formats.find("Y"), "F8.2");
  EXPECT_EQ(*md.variable_value_labels.find("X")->find(Value::number(1)), "uno");
  auto batch = scanner->read_batch_columnar(10);
  ASSERT_TRUE(batch.ok() && batch.value());
  // Six numbers fill two cases of three variables.
  EXPECT_EQ(batch.value()->num_rows, 2);
}

TEST(Portable, EveryPrefixFailsClearlyOrReadsSoundly) {
  const std::vector<uint8_t> whole = por_file(kDictionary + "F1/3/Ann2/5/Bob  *.3/n/aZ");
  // Every cut of the file, from empty to one byte short, must either fail to open with a message
  // or read batches of one row each until a failure or the end.
  for (size_t n = 0; n < whole.size(); ++n) {
    std::vector<uint8_t> prefix(whole.begin(), whole.begin() + n);
    auto s = SavScanner::open(memory(prefix));
    if (!s.ok()) {
      EXPECT_FALSE(s.error().message().empty());
      continue;
    }
    for (;;) {
      auto batch = s.value()->read_batch_columnar(1);
      if (!batch.ok()) {
        EXPECT_FALSE(batch.error().message().empty());
        break;
      }
      // A null batch marks the end of the data.
      if (!batch.value()) break;
      for (const auto& col : batch.value()->columns) EXPECT_EQ(col->length, 1);
    }
  }
}

TEST(Portable, MalformedRecordsFailWithTheirReason) {
  struct Case {
    std::string body;
    const char* message_start;
  };
  const Case cases[] = {
      {"A8/202403056/143000X", "portable file: an unknown record tag 'X'"},
      {"A8/202403056/1430007"
       "8G/",
       "portable file: an invalid variable width"},
      {"A8/202403056/1430007-1/", "portable file: an invalid variable width"},
      {"A8/202403056/14300070/0/", "portable file: an empty variable name"},
      {"A8/202403056/14300081/", "portable file: a missing value before any variable"},
      {"A8/202403056/14300070/1/X5/8/2/5/8/2/D1/1/Y", "portable file: value labels for a variable"},
      {"A8/202403056/1430007", "portable file: the file ends inside a number"},
  };
  for (const Case& c : cases) {
    // Without the 'Z' padding, so that the input ends where the case says.
    std::string all = std::string(200, ' ') + ascii_table() + "SPSSPORT" + c.body;
    // Each body ends right after its fault, and only the start of the message is matched.
    auto s = SavScanner::open(memory(all));
    ASSERT_FALSE(s.ok()) << c.body;
    EXPECT_EQ(s.error().message().rfind(c.message_start, 0), 0u)
        << c.body << ": " << s.error().message();
  }
}

TEST(Portable, CaseCutShortFails) {
  // The data stops after the second case's number, with only 'Z' padding behind it, so the batch
  // read fails as a whole instead of returning the first case alone.
  auto scanner = open_scanner(por_file(kDictionary + "F1/3/Ann2/"));
  ASSERT_TRUE(scanner);
  auto batch = scanner->read_batch_columnar(10);
  ASSERT_FALSE(batch.ok());
  EXPECT_EQ(batch.error().kind(), SpssError::Kind::Portable);
}
