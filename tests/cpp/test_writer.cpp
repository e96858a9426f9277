// The writer's layout, dictionary records, bytecode encoder and .zsav framing, each checked
// against the reader's own parsing of what was written.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "arrow/builders.hpp"
#include "arrow/record_batch.hpp"
#include "compression/bytecode.hpp"
#include "compression/bytecode_encoder.hpp"
#include "dictionary_test_util.hpp"
#include "writer/layout.hpp"
#include "writer/records.hpp"
#include "writer/write_sav.hpp"

namespace korvel {
namespace {

using arrow::DataType;
using arrow::Field;
using arrow::Schema;
using arrow::TypeId;

// Every field is built nullable, in the order given; the names are not checked here but by the
// layout or name rules that later take them.
Schema schema_of(std::vector<std::pair<std::string, TypeId>> cols) {
  Schema s;
  for (auto& [name, id] : cols) s.fields.push_back(Field{name, DataType(id), true});
  return s;
}

// A layout that fails to build records a test failure with its message and yields an empty
// CaseLayout, so the caller's checks fail instead of calling value() on an error.
CaseLayout layout_of(const Schema& s, const SpssMetadata& m) {
  auto r = build_case_layout(s, m);
  EXPECT_TRUE(r.ok()) << r.error().message();
  return r.ok() ? std::move(r).value() : CaseLayout{};
}

// ----- layout -----------------------------------------------------------------------------

TEST(WriterLayout, ShortNamesAreUniqueUpperCaseAndAtMostEightBytes) {
  // The names of a case are taken in order into one ShortNames, and expected[i] is what the i-th
  // take returns, so each earlier name shapes the later ones.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> expected;
  };
  // Twelve names whose first eight bytes, upper-cased, are all the same: the first keeps QUESTION,
  // the next ten end in one digit, and the twelfth needs two digits, so its stem shrinks to QUESTI
  // to stay within eight bytes.
  std::vector<std::string> twelve,
      twelve_short = {"QUESTION", "QUESTIO0", "QUESTIO1", "QUESTIO2", "QUESTIO3", "QUESTIO4",
                      "QUESTIO5", "QUESTIO6", "QUESTIO7", "QUESTIO8", "QUESTIO9", "QUESTI10"};
  for (int i = 1; i <= 12; ++i)
    twelve.push_back("questionnaire_" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  const Case cases[] = {
      {{"age", "Age", "AGE"}, {"AGE", "AGE0", "AGE1"}},
      {{"1st_score", "",
        "\xC3\xBC"
        "ber"},
       {"V1ST_SCO", "V",
        "\xC3\x9C"
        "BER"}},
      // Kept where SPSS takes them in a name, so that IBM's module joins long segments.
      {{"a$b", "x.y#z@", "a-b", "abcdefg.h", "\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4\xC3\xA4"},
       {"A$B", "X.Y#Z@", "A_B", "ABCDEFG_", "\xC3\x84\xC3\x84\xC3\x84\xC3\x84"}},
      // Symbols and numbers too ("temp\u00b0", "x\u00b2"); punctuation ("x\u00b7y") is not kept.
      {{"temp\xC2\xB0", "x\xC2\xB2", "x\xC2\xB7y", "\xC2\xB2x"},
       {"TEMP\xC2\xB0", "X\xC2\xB2", "X_Y", "V\xC2\xB2X"}},
      {twelve, twelve_short},
  };
  // A fresh ShortNames for each case, so uniqueness is only demanded within a case.
  for (const Case& c : cases) {
    ShortNames names;
    for (size_t i = 0; i < c.names.size(); ++i) {
      auto taken = names.take(c.names[i]);
      ASSERT_TRUE(taken.ok());
      EXPECT_EQ(taken.value(), c.expected[i]) << c.names[i];
    }
  }
}

// Each slot is eight bytes: A8 takes one slot and A9 two. Past 255 bytes a string is split into
// segments, and the counts fit segments that carry 252 bytes each. For A1000, 1000 = 3 × 252 +
// 244, giving three segments of width 255 at 32 slots each and one of 244 at 31 slots, 127 in all.
// With a storage width of 600 the width comes from it, not the format: 600 = 2 × 252 + 96, giving
// 32 + 32 + 12 slots.
TEST(WriterLayout, StringWidthsSlotsAndSegments) {
  struct Case {
    std::string format;
    std::optional<size_t> storage;
    size_t slots;
    std::vector<int32_t> segment_types;  // type codes of the non-continuation records
  };
  const Case cases[] = {
      {"A8", {}, 1, {8}},
      {"A9", {}, 2, {9}},
      {"A255", {}, 32, {255}},
      {"A256", {}, 33, {255, 4}},
      {"A1000", {}, 127, {255, 255, 255, 244}},
      {"A300", 600, 32 + 32 + 12, {255, 255, 96}},
      {"AHEX20", {}, 2, {10}},  // two hex digits a byte
  };
  // New metadata for each case, so no format or storage width carries over to the next one.
  for (const Case& c : cases) {
    SpssMetadata m;
    m.variable_formats.insert("s", c.format);
    if (c.storage) m.variable_storage_widths.insert("s", *c.storage);
    CaseLayout l = layout_of(schema_of({{"s", TypeId::Utf8}}), m);
    EXPECT_EQ(l.total_slots, c.slots) << c.format;
    std::vector<int32_t> types;
    // Continuation slots are skipped, so the list has one type code per segment.
    for (const SlotRecord& r : l.slots)
      if (!r.is_continuation) types.push_back(r.type_code);
    EXPECT_EQ(types, c.segment_types) << c.format;
  }
}

// The first column already holds the short name COMME001, so the segment names of the 600-byte
// column have to be drawn around it.
TEST(WriterLayout, SegmentNamesAvoidTakenNames) {
  SpssMetadata m;
  m.variable_formats.insert("COMME001", "F8.0");
  m.variable_formats.insert("comment", "A600");
  CaseLayout l = layout_of(schema_of({{"COMME001", TypeId::Int64}, {"comment", TypeId::Utf8}}), m);
  std::vector<std::string> names;
  for (const SlotRecord& r : l.slots)
    if (!r.is_continuation) names.push_back(r.name);
  EXPECT_EQ(names, (std::vector<std::string>{"COMME001", "COMMENT", "COMME1", "COMME002"}));
  // The very long string is listed once, under its first segment's short name and with its full
  // width, not once per segment.
  ASSERT_EQ(l.very_long_strings.size(), 1u);
  EXPECT_EQ(l.very_long_strings[0], (std::pair<std::string, size_t>{"COMMENT", 600}));
}

// One range and two discrete values are given, but the layout keeps the range and only the first
// discrete value, 9. That makes the numbers {1, 5, 9} and the record's count -3.
TEST(WriterLayout, MissingValueForms) {
  SpssMetadata m;
  m.variable_missing_values.insert(
      "x", {MissingSpec::range(1, 5), MissingSpec::discrete(9), MissingSpec::discrete(10)});
  m.variable_missing_values.insert("s", {MissingSpec::discrete_string("NA")});
  m.variable_formats.insert("s", "A20");
  CaseLayout l = layout_of(schema_of({{"x", TypeId::Float64}, {"s", TypeId::Utf8}}), m);
  EXPECT_EQ(l.variables[0].missing_values.kind, MissingValues::Kind::RangeAndValue);
  EXPECT_EQ(l.variables[0].missing_values.numbers, (std::vector<double>{1, 5, 9}));
  EXPECT_EQ(missing_value_count(l.slots[0].missing_values), -3);
  ASSERT_EQ(l.variables[1].missing_values.strings.size(), 1u);
  // The string missing value is padded with spaces to eight bytes.
  EXPECT_EQ(std::string(l.variables[1].missing_values.strings[0].begin(),
                        l.variables[1].missing_values.strings[0].end()),
            "NA      ");
  // In the variable record whatever the width: IBM's module reads them nowhere else.
  EXPECT_EQ(l.slots[1].missing_values.kind, MissingValues::Kind::Strings);
}

// Each name is checked against a fresh seen set, so only the naming rules decide the result, not
// duplicates.
TEST(WriterLayout, NameRules) {
  const std::pair<std::string, bool> cases[] = {
      {"age", true},
      {"x.", true},
      {"\xC3\xBC"
       "ber",
       true},
      {"a b", false},
      {"1st", false},
      {"_x", false},
      {"and", false},
      {"WITH", false},
      {"with_x", true},
      {"temp\xC2\xB0", true},   // U+00B0, a symbol
      {"x\xC2\xB2", true},      // U+00B2, a number after the first character
      {"\xC2\xB2x", false},     // but not at the start
      {"a\xE2\x82\xAC", true},  // U+20AC, a currency symbol
      {"\xCC\x81"
       "a",
       true},                     // U+0301, a mark, may start a name
      {"x\xC2\xB7y", false},      // U+00B7, punctuation
      {"x\xE2\x80\xBFy", false},  // U+203F, punctuation
      {"a\xEF\xBF\xBD", false},   // U+FFFD
      {std::string(64, 'v'), true},
      {std::string(65, 'v'), false},
  };
  for (const auto& [name, ok] : cases) {
    std::unordered_set<std::string> seen;
    EXPECT_EQ(check_variable_name(name, seen).ok(), ok) << name;
  }
  // One shared set here, so the second name is refused as a duplicate of the first that differs
  // only in case.
  std::unordered_set<std::string> seen;
  EXPECT_TRUE(check_variable_name("Age", seen).ok());
  EXPECT_EQ(check_variable_name("aGE", seen).error().message(),
            "write error: column 'aGE': another column has the same name apart from case");
}

// ----- dictionary records -----------------------------------------------------------------

std::vector<uint8_t> dictionary_bytes(const CaseLayout& l, const SpssMetadata& m,
                                      uint64_t rows = 3) {
  // The dictionary is written into memory with a fixed creation time, so the bytes are the same on
  // every run; the parse result is dereferenced because that time is known to be valid.
  auto w = BufferedWriter::to_memory();
  SavWriteExt out(*w);
  HeaderValues h;
  h.total_slots = l.total_slots;
  h.rows = rows;
  h.file_label = m.file_label;
  std::tie(h.creation_date, h.creation_time) = *parse_iso_to_spss_parts("2024-03-05 14:30:00");
  EXPECT_TRUE(write_dictionary(out, h, l, m).ok());
  EXPECT_TRUE(w->flush().ok());
  return w->bytes();
}

TEST(WriterRecords, TheReaderResolvesWhatWasWritten) {
  SpssMetadata m;
  m.file_label = "Label";
  m.notes = {"one", std::string(100, 'n')};
  m.variable_labels.insert("income", "Income, yearly");
  m.variable_formats.insert("income", "F10.2");
  m.variable_formats.insert("city", "A30");
  m.variable_value_labels.insert("city", {});
  m.variable_value_labels.find("city")->insert(Value::string("B"), "Berlin");
  m.variable_value_labels.insert("income", {});
  m.variable_value_labels.find("income")->insert(Value::number(1), "low");
  m.variable_measures.insert("city", Measure::Nominal);
  m.variable_alignments.insert("city", Alignment::Center);
  m.variable_display_widths.insert("city", 12);
  m.variable_roles.insert("city", Role::Target);
  m.variable_roles.insert("income", Role::Input);
  CaseLayout l = layout_of(schema_of({{"income", TypeId::Float64}, {"city", TypeId::Utf8}}), m);
  // The reader's own resolution of the written bytes is the reference: each piece of metadata set
  // above has to come back unchanged.
  ResolvedDictionary d = testing::resolve_bytes(dictionary_bytes(l, m));
  const SpssMetadata& r = d.metadata;
  EXPECT_EQ(r.file_label, "Label");
  // The 100-byte note comes back as two lines of 80 and 20 bytes, so notes are stored as lines of
  // at most 80 bytes.
  EXPECT_EQ(r.notes, (std::vector<std::string>{"one", std::string(80, 'n'), std::string(20, 'n')}));
  EXPECT_EQ(r.variable_names, (std::vector<std::string>{"income", "city"}));
  EXPECT_EQ(*r.variable_labels.find("income"), "Income, yearly");
  EXPECT_EQ(*r.variable_formats.find("city"), "A30");
  EXPECT_EQ(*r.variable_value_labels.find("city"), *m.variable_value_labels.find("city"));
  EXPECT_EQ(*r.variable_value_labels.find("income"), *m.variable_value_labels.find("income"));
  EXPECT_EQ(*r.variable_alignments.find("city"), Alignment::Center);
  EXPECT_EQ(*r.variable_display_widths.find("city"), 12u);
  EXPECT_EQ(*r.variable_roles.find("city"), Role::Target);
  // The date is written as day, month name and two-digit year.
  EXPECT_EQ(d.header.creation_date, "05 Mar 24");
  EXPECT_EQ(d.header.creation_time, "14:30:00");
  EXPECT_EQ(d.header.ncases, 3);
}

TEST(WriterRecords, ExtensionRecordsInOrder) {
  SpssMetadata m;
  m.variable_roles.insert("x", Role::Input);
  CaseLayout l = layout_of(schema_of({{"x", TypeId::Float64}}), m);
  // The whole dictionary has to parse first, so the byte walk below runs over a valid file.
  ASSERT_TRUE(testing::parse_bytes(dictionary_bytes(l, m)).ok());
  // Walk the extension records from the first one (subtype 3) to the termination record.
  std::vector<uint8_t> b = dictionary_bytes(l, m);
  auto i32 = [&](size_t at) {
    int32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
  };
  // The walk starts past the 176-byte header and steps four bytes at a time until a record of type
  // 7 with subtype 3 begins.
  size_t at = 176;
  while (!(i32(at) == 7 && i32(at + 4) == 3)) at += 4;
  std::vector<int32_t> subtypes;
  while (i32(at) == 7) {
    subtypes.push_back(i32(at + 4));
    // Each extension record starts with four int32 values (type, subtype, element size, element
    // count) in 16 bytes. The walk skips that head plus size × count bytes of data to reach the
    // next record.
    at += 16 + static_cast<size_t>(i32(at + 8)) * static_cast<size_t>(i32(at + 12));
  }
  // The extension records have to end right at the termination record, type 999.
  EXPECT_EQ(i32(at), 999);
  EXPECT_EQ(subtypes, (std::vector<int32_t>{3, 4, 11, 13, 20, 18}));
}

// Row counts that do not fit an int32 are written as -1. 0x100000005 is among them so that a count
// cut to its low 32 bits, which would give 5, is caught.
TEST(WriterRecords, HeaderCaseCountBeyond32BitsIsUnknown) {
  SpssMetadata m;
  CaseLayout l = layout_of(schema_of({{"x", TypeId::Float64}}), m);
  for (auto [rows, expected] : {std::pair<uint64_t, int32_t>{0x7FFFFFFF, 0x7FFFFFFF},
                                {0x80000000ull, -1},
                                {0x100000005ull, -1}}) {
    std::vector<uint8_t> b = dictionary_bytes(l, m, rows);
    int32_t n;
    std::memcpy(&n, &b[80], 4);
    EXPECT_EQ(n, expected);
  }
}

// The fractional seconds are kept in the time part. The refused forms are a 'T' separator, month
// 13, a missing day, an extra date part and a year that is not a number.
TEST(WriterRecords, IsoCreationTimes) {
  EXPECT_EQ(*parse_iso_to_spss_parts("2023-12-01 08:05:09"),
            (std::pair<std::string, std::string>{"01 Dec 23", "08:05:09"}));
  EXPECT_EQ(parse_iso_to_spss_parts("2023-12-01 08:05:09.123456")->second, "08:05:09.123456");
  for (const char* bad : {"2023-12-01T08:05:09", "2023-13-01 00:00", "2023-12 00:00",
                          "2023-12-01-02 00:00", "x-12-01 00:00"})
    EXPECT_FALSE(parse_iso_to_spss_parts(bad).has_value()) << bad;
}

TEST(WriterRecords, TextsAreCutBetweenCharacters) {
  // A cut at 3 would fall inside the last two-byte character, so only the bytes before it are
  // kept. With three-byte characters, a cut at 5 keeps just the first one.
  EXPECT_EQ(cut_utf8("ab\xC3\xA9", 3), "ab");
  EXPECT_EQ(cut_utf8("ab\xC3\xA9", 4), "ab\xC3\xA9");
  EXPECT_EQ(cut_utf8("\xE6\x97\xA5\xE6\x9C\xAC", 5), "\xE6\x97\xA5");
  std::string note;
  for (int i = 0; i < 50; ++i) note += "\xC3\xA9";  // 100 bytes
  // 100 bytes of two-byte characters split at 80, which falls between characters, and joining the
  // lines gives back the note unchanged.
  auto lines = document_lines(note);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].size(), 80u);
  EXPECT_EQ(lines[0] + lines[1], note);
}

// ----- bytecode encoder -------------------------------------------------------------------

std::vector<uint8_t> encode(const std::vector<uint64_t>& slots, size_t per_row) {
  // The slots are read as rows of per_row slots. slots.size() / per_row rows are encoded, so slots
  // past the last whole row are dropped, and then the end code is written.
  BytecodeEncoder enc;
  enc.encode_rows(reinterpret_cast<const uint8_t*>(slots.data()), slots.size() / per_row, per_row);
  enc.write_eof();
  return {enc.output().begin(), enc.output().end()};
}

// A code c here stands for the whole number c - 100. So 1.0 becomes 101, 151 becomes 251 and -99
// becomes 1, while 152, -100 and 0.5 fall outside and get 253 with their raw doubles following.
// System-missing is 255 and blanks are 254. The eight codes fill one block, its three raw values
// follow, and then a block holding the end code 252 padded with zeros.
TEST(BytecodeEncoder, CodesOfTheSpecifiedValues) {
  std::vector<uint64_t> slots;
  for (double v : {1.0, 151.0, 152.0, -99.0, -100.0, 0.5})
    slots.push_back(std::bit_cast<uint64_t>(v));
  slots.push_back(sav::kSysmisBits);
  slots.push_back(sav::kBlankBits);
  std::vector<uint8_t> out = encode(slots, 8);
  ASSERT_EQ(out.size(), 8u + 3 * 8 + 8);
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 8),
            (std::vector<uint8_t>{101, 251, 253, 1, 253, 253, 255, 254}));
  double raw[3];
  std::memcpy(raw, out.data() + 8, 24);
  EXPECT_EQ(raw[0], 152.0);
  EXPECT_EQ(raw[1], -100.0);
  EXPECT_EQ(raw[2], 0.5);
  EXPECT_EQ(std::vector<uint8_t>(out.end() - 8, out.end()),
            (std::vector<uint8_t>{252, 0, 0, 0, 0, 0, 0, 0}));
  // Empty input writes only the end block.
  EXPECT_EQ(encode({}, 1), (std::vector<uint8_t>{252, 0, 0, 0, 0, 0, 0, 0}));
  // -0.0 is not the integer 0: stored raw.
  EXPECT_EQ(encode({std::bit_cast<uint64_t>(-0.0)}, 1)[0], 253);
}

// Values are drawn from the small-code pool, system-missing, blanks and, one time in five, random
// bits. Every row has to decode back bit for bit.
TEST(BytecodeEncoder, TheDecoderGivesBackEveryRow) {
  std::mt19937_64 rng(7);
  const double pool[] = {0.0, 1.0, -99.0, 151.0, 152.0, 0.25, -1e300, 1e300, NAN, INFINITY};
  for (size_t per_row : {1u, 3u, 8u, 13u}) {
    std::vector<uint64_t> slots(per_row * 1000);
    for (auto& s : slots) {
      const uint64_t r = rng() % 12;
      s = r < 10 ? std::bit_cast<uint64_t>(pool[r]) : r == 10 ? sav::kSysmisBits : sav::kBlankBits;
      if (rng() % 5 == 0) s = rng();  // arbitrary text or number bits
    }
    std::vector<uint8_t> stream = encode(slots, per_row);
    // The first argument is 100, the same bias the codes above assume.
    BytecodeState st = BytecodeState::make(100.0, false);
    st.data = stream.data();
    st.size = stream.size();
    // The buffer has room for one more row than was written, and 1001 rows are asked for, so the
    // decoder has to stop on the end code after 1000 rows.
    std::vector<uint64_t> back(slots.size() + per_row);
    DecodeResult r = decode_rows(st, reinterpret_cast<uint8_t*>(back.data()), per_row, 1001);
    EXPECT_EQ(r.rows, 1000u);
    EXPECT_EQ(r.outcome, DecodeOutcome::End);
    back.resize(slots.size());
    EXPECT_EQ(back, slots) << per_row;
  }
}

// The encoder against a plain one written from the format's rules, slot by slot, over values at
// the edges of the small-integer codes and of the int32 conversion the encoder relies on.
std::vector<uint8_t> reference_encode(const std::vector<uint64_t>& slots) {
  // Each block is eight codes followed by the raw bytes of its 253 codes. The position just after
  // the last slot gets 252, and positions past it get 0. For 8 slots, block 0 is full and block 1
  // is 252 followed by seven zeros.
  std::vector<uint8_t> out;
  for (size_t b = 0;; ++b) {
    std::vector<uint8_t> codes, raws;
    for (size_t k = 0; k < 8; ++k) {
      const size_t i = b * 8 + k;
      if (i > slots.size()) {
        codes.push_back(0);
        continue;
      }
      if (i == slots.size()) {
        codes.push_back(252);
        continue;
      }
      const uint64_t bits = slots[i];
      uint8_t code = 253;
      if (bits == sav::kSysmisBits) {
        code = 255;
      } else if (bits == sav::kBlankBits) {
        code = 254;
      } else {
        // Every code is matched by bit comparison with its double, so -0.0 and NaN payloads can
        // never take a small code.
        for (int c = 1; c <= 251; ++c)
          if (std::bit_cast<uint64_t>(static_cast<double>(c - 100)) == bits) code = uint8_t(c);
      }
      codes.push_back(code);
      if (code == 253)
        for (int j = 0; j < 8; ++j) raws.push_back(uint8_t(bits >> (8 * j)));
    }
    out.insert(out.end(), codes.begin(), codes.end());
    out.insert(out.end(), raws.begin(), raws.end());
    // The loop stops after the block that held the end code. With 8 slots, block 0 gives 8 > 8,
    // which is false, and block 1 gives 16 > 8, which stops it.
    if (b * 8 + 8 > slots.size()) break;
  }
  return out;
}

TEST(BytecodeEncoder, MatchesAPlainEncoderAtTheEdges) {
  std::vector<double> values;
  // Each integer from -300 to 400 is taken with its half and its nearest neighbours on either
  // side, so the edges of the code range at -99 and 151 are hit exactly and just missed.
  for (int i = -300; i <= 400; ++i) {
    const double d = i;
    values.insert(values.end(), {d, d + 0.5, std::nextafter(d, -1e9), std::nextafter(d, 1e9)});
  }
  for (double d : {-0.0, 1e-300, -1e-300, 5e-324, 2147483547.0, 2147483548.0, -2147483648.0,
                   -2147483748.0, -2147483749.0, 4294967296.0 - 100, 1e17, -1e17, 1e300,
                   -std::numeric_limits<double>::max(), std::numeric_limits<double>::max(),
                   double(INFINITY), double(-INFINITY), double(NAN), -double(NAN)})
    values.push_back(d);
  std::vector<uint64_t> pool;
  for (double d : values) pool.push_back(std::bit_cast<uint64_t>(d));
  pool.insert(pool.end(), {sav::kSysmisBits, sav::kBlankBits, sav::kSysmisBits ^ 1,
                           sav::kBlankBits ^ (uint64_t{1} << 32), 0x2020202000000000ull,
                           0x0000000020202020ull, 0xFFEFFFFF00000000ull, 0xFFFFFFFFFFFFFFFFull});
  std::mt19937_64 rng(3);
  std::vector<uint64_t> slots = pool;
  for (int i = 0; i < 20000; ++i)
    slots.push_back(rng() % 4 == 0 ? rng() : pool[rng() % pool.size()]);
  // The prefix lengths 0, 1, 7, 8, 9 and 8003 put the end of the data before, at and after block
  // boundaries.
  for (size_t n :
       {slots.size(), size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, size_t{8003}}) {
    std::vector<uint64_t> some(slots.begin(), slots.begin() + n);
    EXPECT_EQ(encode(some, 1), reference_encode(some)) << n;
  }
  // Rows that leave a block open across calls continue it.
  BytecodeEncoder enc;
  // Each call gives one row of three slots. Three does not divide eight, so most calls end with a
  // block left open for the next call, and slots past the last whole row are left out.
  for (size_t i = 0; i + 3 <= slots.size(); i += 3)
    enc.encode_rows(reinterpret_cast<const uint8_t*>(slots.data() + i), 1, 3);
  enc.write_eof();
  std::vector<uint64_t> whole(slots.begin(), slots.begin() + slots.size() / 3 * 3);
  EXPECT_EQ(std::vector<uint8_t>(enc.output().begin(), enc.output().end()),
            reference_encode(whole));
}

// The bytecode writer encodes large chunks in pieces on the pool: the stream must be the one a
// single encoder makes of the same rows (and the uncompressed writer's bytes the rows), for row
// widths that do and do not fill command blocks, over several chunks and batches, and for writes
// too small to be split.
TEST(CaseDataWriter, PiecesOnThePoolMakeTheStreamOfOneEncoder) {
  std::mt19937_64 rng(11);
  const double pool[] = {0.0, 1.0, -99.0, 151.0, 152.0, 0.25, -1e300, NAN, INFINITY};
  std::vector<std::pair<size_t, size_t>> cases;  // (columns, rows)
  for (size_t columns : {1u, 3u, 5u, 8u, 13u})
    for (size_t n_rows : {0u, 1u, 7u, 9u, 5000u, 81925u}) cases.emplace_back(columns, n_rows);
  // Rows of just over 1 MiB come 7 to a chunk, and an odd slot count leaves a command block
  // open between chunks: those chunks are encoded in order on one encoder, until the block
  // closes again after 56 rows and the next chunk goes back to the pool.
  cases.emplace_back(131073, 60);
  for (const auto& [columns, n_rows] : cases) {
    {
      SCOPED_TRACE(std::to_string(columns) + " columns, " + std::to_string(n_rows) + " rows");
      WriteTable t;
      std::vector<std::pair<std::string, TypeId>> cols;
      for (size_t c = 0; c < columns; ++c)
        cols.emplace_back("v" + std::to_string(c), TypeId::Float64);
      auto schema = std::make_shared<const Schema>(schema_of(cols));
      t.schema = schema;
      // Two batches of uneven length, so pieces also cross a batch boundary.
      for (size_t rows : {n_rows / 3, n_rows - n_rows / 3}) {
        std::vector<arrow::ArrayRef> arrays;
        for (size_t c = 0; c < columns; ++c) {
          arrow::Float64Builder b(sav::kSysmisBits);
          for (size_t r = 0; r < rows; ++r) {
            // Most values come from the pool. k == 9 gives a null, and k == 10 a random integer
            // converted to a double, which is mostly stored raw.
            const uint64_t k = rng() % 11;
            ASSERT_TRUE((k < 9    ? b.append(pool[k])
                         : k == 9 ? b.append_null()
                                  : b.append(static_cast<double>(rng())))
                            .ok());
          }
          arrays.push_back(b.finish().value());
        }
        auto batch =
            arrow::make_record_batch(schema, std::move(arrays), static_cast<int64_t>(rows));
        ASSERT_TRUE(batch.ok());
        t.batches.push_back(std::move(batch).value());
      }
      // With default metadata each Float64 column takes one slot, so a row is `columns` slots
      // wide.
      const CaseLayout layout = layout_of(*schema, SpssMetadata{});
      auto rows = RowAssembler::make(t, layout);
      ASSERT_TRUE(rows.ok());

      auto w = BufferedWriter::to_memory();
      ASSERT_TRUE(write_data_bytecode(*w, rows.value()).ok());
      ASSERT_TRUE(w->flush().ok());

      // The reference is every row assembled into one buffer and encoded by a single encoder. The
      // pool's output has to match it byte for byte and in size.
      std::vector<uint8_t> all(n_rows * rows.value().row_bytes());
      rows.value().assemble(0, n_rows, all.data());
      BytecodeEncoder one;
      one.encode_rows(all.data(), n_rows, columns);
      one.write_eof();
      ASSERT_EQ(w->bytes().size(), one.output().size());
      EXPECT_TRUE(std::equal(one.output().begin(), one.output().end(), w->bytes().begin()));

      // Uncompressed, a chunk is written while the next is assembled: the rows, in order.
      auto plain = BufferedWriter::to_memory();
      ASSERT_TRUE(write_data_uncompressed(*plain, rows.value()).ok());
      ASSERT_TRUE(plain->flush().ok());
      // The uncompressed data has to be exactly the assembled rows, one after another.
      EXPECT_TRUE(plain->bytes() == all);
    }
  }
}

// ----- .zsav framing ----------------------------------------------------------------------

TEST(ZsavWriter, AnEmptyTableWritesOneEndBlockAndItsTrailer) {
  WriteTable t;
  t.schema = std::make_shared<const Schema>();
  auto w = BufferedWriter::to_memory();
  SavWriteExt out(*w);
  ASSERT_TRUE(write_dictionary(out, HeaderValues{}, CaseLayout{}, SpssMetadata{}).ok());
  // The .zsav header starts where the dictionary ends.
  const uint64_t h = w->position();
  auto rows = RowAssembler::make(t, CaseLayout{});
  ASSERT_TRUE(rows.ok());
  ASSERT_TRUE(write_data_zsav(*w, rows.value(), 6).ok());
  ASSERT_TRUE(w->flush().ok());
  const auto& b = w->bytes();
  int64_t zh[3];
  // The header is three int64 values: its own offset, the trailer's offset and the trailer's
  // length.
  std::memcpy(zh, &b[h], 24);
  EXPECT_EQ(zh[0], static_cast<int64_t>(h));
  // 48 bytes is a 24-byte trailer head plus one 24-byte block entry.
  EXPECT_EQ(zh[2], 48);
  // The trailer ends the file.
  EXPECT_EQ(static_cast<uint64_t>(zh[1] + zh[2]), b.size());
  const size_t trailer = static_cast<size_t>(zh[1]);
  int64_t first_entry[2];
  int32_t sizes[2], count;
  // The block count is read at byte 20 of the trailer and the first entry at byte 24. Its two
  // offsets are the data's offset, h, and the compressed block's offset, h + 24, just past the
  // header. Its first size is the 8 bytes of the end block.
  std::memcpy(&count, &b[trailer + 20], 4);
  std::memcpy(first_entry, &b[trailer + 24], 16);
  std::memcpy(sizes, &b[trailer + 40], 8);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(first_entry[0], static_cast<int64_t>(h));
  EXPECT_EQ(first_entry[1], static_cast<int64_t>(h + 24));
  EXPECT_EQ(sizes[0], 8);
}

}  // namespace
}  // namespace korvel
