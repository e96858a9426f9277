// Resolution of the raw records into metadata, the column list and the encoding.
#include <gtest/gtest.h>

#include <cmath>

#include "dictionary_test_util.hpp"
#include "read/column_types.hpp"
#include "read/scanner.hpp"

using namespace korvel;
using namespace korvel::testing;
using encoding::Encoding;

namespace {

// Collects a VarMap's keys in iteration order, so a test can compare a map's order with the column
// order in variable_names.
template <typename V>
std::vector<std::string> keys(const VarMap<V>& m) {
  std::vector<std::string> out;
  for (const auto& [k, v] : m) out.push_back(k);
  return out;
}

// Lists the resolved columns' names in order, so a test can check that the column list and
// metadata.variable_names agree.
std::vector<std::string> names_of(const ResolvedDictionary& d) {
  std::vector<std::string> out;
  for (const auto& v : d.variables) out.push_back(v.name);
  return out;
}

// Every column's slots, segments included, lie inside the row.
void expect_columns_inside_row(const ResolvedDictionary& d) {
  for (const auto& v : d.variables) {
    // slots_occupied counts the record's slot plus every continuation and later segment. The rows
    // in this file fit 8-byte slots: a width of 20 takes 3 slots, 96 takes 12 and 255 takes 32.
    EXPECT_LE(v.slot_index + slots_occupied(v.var_type, v.n_segments), d.slots_per_row) << v.name;
  }
}

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(DictionaryEncoding, ChoiceTable) {
  // A case sets a subtype-20 name, an integer-info code, both or neither. A recognised name wins
  // over the code. A name that is present but unknown or empty gives windows-1252 instead of
  // falling back to the code, as with "x-unknown" plus 65001.
  struct Case {
    std::optional<std::string> name;
    std::optional<int32_t> code;
    std::string expected;
  };
  const Case cases[] = {
      {"UTF-8", 1252, "UTF-8"},
      {"latin1", std::nullopt, "windows-1252"},
      {"x-unknown", 65001, "windows-1252"},
      {"  utf-8 \t", std::nullopt, "UTF-8"},
      {"", 65001, "windows-1252"},
      {"Shift_JIS", std::nullopt, "Shift_JIS"},
      {"GB2312", std::nullopt, "GBK"},
      {"ISO-8859-15", std::nullopt, "ISO-8859-15"},
      {std::nullopt, 65001, "UTF-8"},
      {std::nullopt, 28591, "windows-1252"},
      {std::nullopt, 437, "IBM866"},
      {std::nullopt, 866, "IBM866"},
      {std::nullopt, 1252, "windows-1252"},
      {std::nullopt, 2, "windows-1252"},
      {std::nullopt, 1250, "windows-1250"},
      {std::nullopt, 1258, "windows-1258"},
      {std::nullopt, 28592, "ISO-8859-2"},
      {std::nullopt, 28598, "ISO-8859-8"},
      {std::nullopt, 28599, "windows-1254"},
      {std::nullopt, 28603, "ISO-8859-13"},
      {std::nullopt, 28605, "ISO-8859-15"},
      {std::nullopt, 874, "windows-874"},
      {std::nullopt, 932, "Shift_JIS"},
      {std::nullopt, 936, "GBK"},
      {std::nullopt, 52936, "GBK"},
      {std::nullopt, 949, "EUC-KR"},
      {std::nullopt, 950, "Big5"},
      {std::nullopt, 50220, "ISO-2022-JP"},
      {std::nullopt, 51932, "EUC-JP"},
      {std::nullopt, 54936, "gb18030"},
      {std::nullopt, 1200, "UTF-16LE"},
      {std::nullopt, 1201, "UTF-16BE"},
      {std::nullopt, std::nullopt, "windows-1252"},
  };
  for (const auto& c : cases) {
    auto b = with_header();
    b.numeric("X");
    // integer_info carries the numeric code and text_extension(20, ...) the name; each is written
    // only when the case has it.
    if (c.code) b.integer_info(*c.code);
    if (c.name) b.text_extension(20, *c.name);
    b.end_dictionary();
    ResolvedDictionary d = resolve_bytes(b.take());
    // file_encoding must hold the canonical name, and the resolved d.encoding must name the same
    // encoding, as the next assertion checks.
    EXPECT_EQ(d.metadata.file_encoding, c.expected)
        << c.name.value_or("<no name>") << " / " << c.code.value_or(-1);
    EXPECT_EQ(encoding::encoding_name(d.encoding), c.expected);
  }
}

// A dictionary with one numeric variable labelled `label`, in a file of the given encoding.
ResolvedDictionary labelled(const std::string& label, const std::string& encoding_name) {
  // Gives variable X the raw label bytes and names the file's encoding in a subtype-20 record.
  // There is no subtype-13 record, so the column resolves as "x".
  auto b = with_header();
  VarSpec v;
  v.name = "X";
  v.label = label;
  b.variable(v).text_extension(20, encoding_name).end_dictionary();
  return resolve_bytes(b.take());
}

TEST(DictionaryEncoding, LabelsAreDecodedAndCleaned) {
  // expected is nullopt where cleaning leaves nothing. In that case variable_labels must have no
  // entry at all, not an empty one.
  struct Case {
    std::string label;
    std::string encoding;
    std::optional<std::string> expected;
  };
  // An incomplete multi-byte sequence at the end decodes to a replacement character, which
  // cleaning drops together with the spaces before it. Under windows-1252 each high byte becomes a
  // two-byte UTF-8 sequence.
  const Case cases[] = {
      {"\xEF\xBB\xBF"
       "Age",
       "UTF-8",
       "\xEF\xBB\xBF"
       "Age"},  // a valid UTF-8 file keeps the mark
      {"\xEF\xBB\xBF"
       "Age",
       "windows-1252", "Age"},              // elsewhere the mark selects UTF-8
      {"Income  \xC3", "UTF-8", "Income"},  // cut multi-byte character
      {"Income \xE2\x82", "UTF-8", "Income"},
      {"\xE9t\xE9", "windows-1252", "\xC3\xA9t\xC3\xA9"},
      {"\xE9t\xE9", "UTF-8", "\xEF\xBF\xBDt"},  // a leading replacement stays, a trailing one goes
      {"  lead", "UTF-8", "  lead"},
      {"    ", "UTF-8", std::nullopt},  // nothing left: no entry
      {"", "UTF-8", std::nullopt},
  };
  for (const auto& c : cases) {
    ResolvedDictionary d = labelled(c.label, c.encoding);
    // Found under "x": a dictionary without a long-names record resolves the short name X in lower
    // case.
    const std::string* got = d.metadata.variable_labels.find("x");
    if (c.expected) {
      ASSERT_NE(got, nullptr) << c.label;
      EXPECT_EQ(*got, *c.expected) << c.label;
    } else {
      EXPECT_EQ(got, nullptr) << c.label;
    }
  }
}

TEST(DictionaryEncoding, CleanLabel) {
  // Trailing spaces and trailing replacement characters are removed in any mix, so "abc" is all
  // that remains of the second input.
  EXPECT_EQ(clean_label("abc  "), "abc");
  EXPECT_EQ(clean_label("abc \xEF\xBF\xBD \xEF\xBF\xBD"), "abc");
  EXPECT_EQ(clean_label("a\xEF\xBF\xBD"
                        "b"),
            "a\xEF\xBF\xBD"
            "b");
  // Leading white space and a trailing tab both stay, so the trailing trim applies to spaces and
  // replacements only.
  EXPECT_EQ(clean_label(" a\t"), " a\t");
  // An all-space label cleans to "", and that empty result is what makes the resolver drop the
  // label entry.
  EXPECT_EQ(clean_label("   "), "");
}

// ---------------------------------------------------------------------------------------------
// File-level fields

TEST(DictionaryResolve, CreationTime) {
  // Two-digit years from 70 to 99 get 1900 added and every other year gets 2000: 69 gives 2069,
  // 100 gives 2100 and 2024 gives 4024. A year of letters reads as 0, so "xx" gives 2000. The day
  // may carry a sign. The month is a three-letter abbreviation in any case.
  struct Case {
    std::string date, time, expected;
  };
  // The date is rejected when the day is 00, the month is spelt out, the year is missing, or other
  // separators appear. A rejected date comes back as stored, followed by a space and the time.
  const Case cases[] = {
      {"05 Mar 24", "14:30:00", "2024-03-05 14:30:00"},
      {"5 MAR 24", "10:00:00", "2024-03-05 10:00:00"},
      {"05 Mar 2024", "10:00:00", "4024-03-05 10:00:00"},
      {"30 Apr 96", "10:00:00", "1996-04-30 10:00:00"},
      {"1 Jan 70", "t", "1970-01-01 t"},
      {"31 Dec 99", "t", "1999-12-31 t"},
      {"1 Jan 69", "t", "2069-01-01 t"},
      {"1 Jan 00", "t", "2000-01-01 t"},
      {"1 Jan 100", "t", "2100-01-01 t"},
      {"+7 dec 9", "x", "2009-12-07 x"},
      {"31 Jan xx", "t", "2000-01-31 t"},
      {"00 Mar 24", "10:00:00", "00 Mar 24 10:00:00"},
      {"5 March 24", "10:00:00", "5 March 24 10:00:00"},
      {"5 Mar", "10:00:00", "5 Mar 10:00:00"},
      {" 1-Jan- 5", "12:00", " 1-Jan- 5 12:00"},
      {"", "", " "},
  };
  for (const auto& c : cases) {
    // The time string is never parsed; it is appended unchanged, which is why "t" and "x" pass
    // through.
    EXPECT_EQ(format_creation_time(c.date, c.time), c.expected) << c.date;
  }
}

// The header's texts: UTF-8 where they are valid UTF-8, else the file's encoding.
TEST(DictionaryResolve, HeaderTextsInTheFilesEncoding) {
  // encoding is nullopt when no subtype-20 record is written, in which case windows-1252 decodes
  // the texts.
  struct Case {
    std::string label;
    std::string date;
    std::string time;
    std::optional<std::string> encoding;  // subtype 20; none means windows-1252
    std::string expected_label;
    std::string expected_created;
  };
  // In the first case each byte of the label is widened to a two-byte UTF-8 sequence. The second
  // case is already valid UTF-8 and stays as it is even under windows-1252. Under a declared UTF-8
  // encoding an invalid byte becomes a replacement character instead.
  const Case cases[] = {
      {"\xF4\xF5\xF6\xF8", "30 Apr 96", "10:00:00", std::nullopt,
       "\xC3\xB4\xC3\xB5\xC3\xB6\xC3\xB8", "1996-04-30 10:00:00"},
      {"\xC3\xB4 ok", "30 Apr 96", "10:00:00", std::nullopt, "\xC3\xB4 ok", "1996-04-30 10:00:00"},
      {"\xC3\xB4 ok", "30 Apr 96", "10:00:00", "UTF-8", "\xC3\xB4 ok", "1996-04-30 10:00:00"},
      {"\xF4 bad", "30 Apr 96", "10:00:00", "UTF-8", "\xEF\xBF\xBD bad", "1996-04-30 10:00:00"},
      {"\xC0 la carte", "1 J\xE4n 24",
       "10\xB7"
       "00",
       std::nullopt, "\xC3\x80 la carte",
       "1 J\xC3\xA4n 24 10\xC2\xB7"
       "00"},  // a date of another shape stays as stored
      {"Plain", "1 Jan 24", "10:00:00", "Shift_JIS", "Plain", "2024-01-01 10:00:00"},
  };
  // Every case is built in both byte orders, and the texts must not depend on that order.
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      HeaderSpec h;
      h.file_label = c.label;
      h.creation_date = c.date;
      h.creation_time = c.time;
      auto b = with_header(big, h);
      b.numeric("X");
      if (c.encoding) b.text_extension(20, *c.encoding);
      b.end_dictionary();
      const SpssMetadata md = resolve_bytes(b.take()).metadata;
      EXPECT_EQ(md.file_label, c.expected_label) << c.label << " big=" << big;
      EXPECT_EQ(md.creation_time, c.expected_created) << c.date << " big=" << big;
    }
  }
}

TEST(DictionaryResolve, FileLevelFields) {
  // Compression code 2 gives the zlib variant and the "zsav" format. integer_info(1252) selects
  // windows-1252, which decodes the label and the document lines alike.
  HeaderSpec h;
  h.file_label = "Survey \xE9";
  h.ncases = 12;
  h.compression = 2;
  h.creation_date = "11 Dec 13";
  h.creation_time = "09:08:07";
  auto b = with_header(false, h);
  // document() stores note lines, and they come back decoded in the file's encoding and in the
  // same order.
  b.numeric("X").document({"caf\xE9", "line two"}).integer_info(1252).end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  // The header label is not UTF-8, so it is read in the file's encoding, like the documents.
  EXPECT_EQ(md.file_label, "Survey \xC3\xA9");
  EXPECT_EQ(md.notes, (std::vector<std::string>{"caf\xC3\xA9", "line two"}));
  EXPECT_EQ(md.number_rows, std::optional<int64_t>(12));
  EXPECT_EQ(md.file_format, "zsav");
  EXPECT_EQ(md.compression, Compression::Zlib);
  EXPECT_EQ(md.creation_time, "2013-12-11 09:08:07");
  EXPECT_EQ(md.file_encoding, "windows-1252");

  // An ncases of -1 means unknown and leaves number_rows empty, while 0 is a real count of zero
  // rows. Compression code 1 gives bytecode and the "sav" format.
  for (auto [ncases, expected] :
       {std::pair{-1, std::optional<int64_t>()}, std::pair{0, std::optional<int64_t>(0)}}) {
    HeaderSpec h2;
    h2.ncases = ncases;
    h2.compression = 1;
    auto b2 = with_header(false, h2);
    b2.numeric("X").end_dictionary();
    ResolvedDictionary d2 = resolve_bytes(b2.take());
    EXPECT_EQ(d2.metadata.number_rows, expected);
    EXPECT_EQ(d2.metadata.file_format, "sav");
    EXPECT_EQ(d2.metadata.compression, Compression::Bytecode);
  }
}

// ---------------------------------------------------------------------------------------------
// Row layout

TEST(DictionaryResolve, RowWidthComesFromTheVariableRecords) {
  // The nominal case size is kept in the header but never used for the row width. A takes 1 slot,
  // S (width 20) takes 3 and B takes 1, so the row is 5 slots with B at slot 4, even when the
  // header says -1 or 1000.
  for (int32_t nominal : {-1, 0, 1, 1000}) {
    HeaderSpec h;
    h.nominal_case_size = nominal;
    auto b = with_header(false, h);
    b.numeric("A").string("S", 20).numeric("B").end_dictionary();
    ResolvedDictionary d = resolve_bytes(b.take());
    EXPECT_EQ(d.slots_per_row, 5u) << nominal;
    EXPECT_EQ(d.header.nominal_case_size, nominal);
    ASSERT_EQ(d.variables.size(), 3u);
    EXPECT_EQ(d.variables[2].slot_index, 4u);
    expect_columns_inside_row(d);
  }
}

TEST(DictionaryResolve, ColumnsNeverReachPastTheRow) {
  // A string of width 20 without its continuation records, at the end of the row: its one slot
  // may as well be a number's, so the dictionary is refused (VariableSlotSequence).
  auto b = with_header();
  VarSpec s;
  s.name = "S";
  s.type_code = 20;
  b.numeric("A").variable(s).end_dictionary();
  // parse_error yields the failure message, and the test matches only this substring of it.
  EXPECT_NE(parse_error(b.take()).find("the string variable lacks 2 continuation records"),
            std::string::npos);

  // Very long strings declared wider than the records that follow them.
  struct Case {
    // The rows show each full 255-byte record adding 252 bytes of width. With no extra record,
    // L=600 is capped at 252 in one segment, and one extra record gives 504 in two segments. For
    // L=1000 the three records give 756, and TAIL's 8 bytes make 764 in four segments. A numeric X
    // stays at width 8 whatever the entry says.
    std::string entry;
    int32_t records;  // 255-byte records after the first
    size_t width;
    size_t segments;
  };
  const Case cases[] = {
      {"L=600", 0, 252, 1},   // one segment's worth of slots
      {"L=600", 1, 504, 2},   // the third segment is missing
      {"L=1000", 2, 764, 4},  // TAIL becomes the fourth segment, of one slot
      {"X=300", -1, 8, 1},    // a numeric record widened by the entry
  };
  for (const auto& c : cases) {
    auto b2 = with_header();
    // A negative record count marks the numeric case. Otherwise L is written followed by that many
    // extra 255-wide records named L0, L1 and so on.
    if (c.records < 0) {
      b2.numeric("X");
    } else {
      b2.string("L", 255);
      for (int32_t i = 0; i < c.records; ++i)
        b2.string(std::string("L").append(std::to_string(i)), 255);
    }
    // TAIL is the only slot after the third segment, so a widened L must stop there and not run
    // past the row.
    if (c.entry == "L=1000") b2.numeric("TAIL");  // one slot after the third segment
    b2.text_extension(14, c.entry).end_dictionary();
    ResolvedDictionary d2 = resolve_bytes(b2.take());
    ASSERT_GE(d2.variables.size(), 1u);
    EXPECT_EQ(d2.variables[0].var_type.width, c.width) << c.entry << " " << c.records;
    EXPECT_EQ(d2.variables[0].n_segments, c.segments) << c.entry << " " << c.records;
    // The declared width is cut to what the following records cover, so every case keeps its slots
    // inside the row.
    expect_columns_inside_row(d2);
  }
}

// ---------------------------------------------------------------------------------------------
// Names, very long strings, display entries

TEST(DictionaryResolve, LongNames) {
  auto b = with_header();
  b.numeric("AGE").numeric("INCOME").numeric("OTHER");
  // Subtype 13 maps short names to final names. INCOME ends up as Income_2024, not "First". OTHER
  // has no entry and keeps its name as written, whereas dictionaries in this file without a
  // subtype-13 record come out in lower case.
  b.text_extension(13, "AGE=age_years\tincome=First\tINCOME=Income_2024");
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  EXPECT_EQ(d.metadata.variable_names,
            (std::vector<std::string>{"age_years", "Income_2024", "OTHER"}));
  EXPECT_EQ(names_of(d), d.metadata.variable_names);
  // short_name keeps the record's own name after the long name replaces the column name.
  EXPECT_EQ(d.variables[0].short_name, "AGE");
  // number_columns counts columns, which here equals the three records because none is a
  // continuation.
  EXPECT_EQ(d.metadata.number_columns, 3u);
}

TEST(DictionaryResolve, VeryLongStringOfThreeSegments) {
  // Width 600: segments of 255, 255 and 96 bytes, each followed by its continuation records.
  auto b = with_header();
  // 600 bytes is 252 + 252 + 96, and the slots are 32 + 32 + 12 = 76. AFTER therefore sits at slot
  // 76 and the row has 77 slots.
  b.string("LONGSTR", 255).string("LONGS0", 255).string("LONGS1", 96).numeric("AFTER");
  b.text_extension(13, "LONGSTR=LongStr\tAFTER=after");
  // Subtype-14 entries are name=width pairs. This one ends in a NUL and a tab, and the explicit
  // length of 13 keeps the NUL inside the std::string.
  b.text_extension(14, std::string("LONGSTR=600\0\t", 13));
  // Each triple is measure, width, alignment: {1,40,0} gives Nominal, 40, Left and {3,9,2} gives
  // Scale, 9, Center. The four entries go to the three segments and then to AFTER.
  b.display_params({{1, 40, 0}, {2, 50, 1}, {2, 60, 1}, {3, 9, 2}});
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(md.variable_names, (std::vector<std::string>{"LongStr", "after"}));
  ASSERT_EQ(d.variables.size(), 2u);
  const VariableRecord& s = d.variables[0];
  EXPECT_EQ(s.var_type, VarType::string(600));
  EXPECT_EQ(s.n_segments, 3u);
  EXPECT_EQ(s.slot_index, 0u);
  EXPECT_EQ(d.variables[1].slot_index, 76u);  // 32 + 32 + 12 slots
  EXPECT_EQ(d.slots_per_row, 77u);
  expect_columns_inside_row(d);
  // Each segment consumed a display entry; only the first one applies to the column.
  EXPECT_EQ(*md.variable_measures.find("LongStr"), Measure::Nominal);
  EXPECT_EQ(*md.variable_display_widths.find("LongStr"), 40u);
  EXPECT_EQ(*md.variable_alignments.find("LongStr"), Alignment::Left);
  EXPECT_EQ(*md.variable_measures.find("after"), Measure::Scale);
  EXPECT_EQ(*md.variable_display_widths.find("after"), 9u);
  EXPECT_EQ(*md.variable_alignments.find("after"), Alignment::Center);
  // The format and the storage width both use the declared 600, not the 255 of the first segment's
  // record.
  EXPECT_EQ(*md.variable_formats.find("LongStr"), "A600");
  EXPECT_EQ(*md.variable_storage_widths.find("LongStr"), 600u);
  EXPECT_EQ(*md.arrow_data_types.find("LongStr"), "String");
}

TEST(DictionaryResolve, SegmentNamedLikeAnotherEntryIsNotWidened) {
  // B is the second segment of A and also has an entry of its own; it must not swallow X.
  for (bool big : {false, true}) {
    // A=600 takes in A, B and C (252 + 252 + 96). B is a segment, not a column, so its own B=300
    // entry is ignored and X stays a separate numeric column.
    auto b = with_header(big);
    b.string("A", 255).string("B", 255).string("C", 96).numeric("X");
    b.text_extension(14, std::string("A=600\0B=300\0", 12)).end_dictionary();
    ResolvedDictionary d = resolve_bytes(b.take());
    EXPECT_EQ(d.metadata.variable_names, (std::vector<std::string>{"a", "x"})) << big;
    EXPECT_EQ(d.variables[0].var_type, VarType::string(600)) << big;
  }
}

TEST(DictionaryResolve, DisplayEntriesSkipOnlyContinuations) {
  auto b = with_header();
  // S (width 16) has one continuation record, which takes no display entry. The three entries go
  // to A, S and B in turn, leaving C without one.
  b.numeric("A").string("S", 16).numeric("B").numeric("C");
  b.display_params({{1, 11, 0}, {2, 12, 1}, {3, 13, 2}});  // C gets none
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(*md.variable_display_widths.find("s"), 12u);
  EXPECT_EQ(*md.variable_measures.find("b"), Measure::Scale);
  // With no entry, measure and alignment are Unknown, and the display width falls back to the
  // print format's width: 8 from F8.2.
  EXPECT_EQ(*md.variable_measures.find("c"), Measure::Unknown);
  EXPECT_EQ(*md.variable_alignments.find("c"), Alignment::Unknown);
  EXPECT_EQ(*md.variable_display_widths.find("c"), 8u);  // the print width F8.2
}

TEST(DictionaryResolve, FormatsWidthsAndTypes) {
  auto b = with_header();
  // Ordinary strings' storage widths round up to a multiple of 8: 1 gives 8, 9 gives 16 and 255
  // gives 256. V3001 is the second segment of V300 (252 + 48 = 300), so V300 reports its declared
  // 300 and V3001 gives no column.
  b.string("S1", 1).string("S9", 9).string("S255", 255);
  b.string("V300", 255).string("V3001", 48);
  // The expectations fix the packing: 0x00050802 gives F8.2 and 0x00150B02 gives TIME11.2. So the
  // lowest byte holds the decimals, the next byte the width and the third byte the format type,
  // and 0x15 is 21, which the table in EveryFormatCode maps to a duration.
  b.numeric("F", 0x00050802).numeric("D", 0x00140B00).numeric("DT", 0x00161400);
  b.numeric("T", 0x00150B02).numeric("WK", 0x001A0900).numeric("NOFMT", 0x000D0A00);
  b.text_extension(14, "V300=300");
  // The very long string's display entry says width 0: it gets its full width.
  b.display_params({{1, 1, 0},
                    {1, 9, 0},
                    {1, 255, 0},
                    {1, 0, 0},
                    {1, 0, 0},
                    {3, 8, 1},
                    {3, 11, 1},
                    {3, 20, 1},
                    {3, 11, 1},
                    {3, 9, 1},
                    {3, 10, 1}});
  // There are eleven display entries for eleven records, the segment V3001 included. A display
  // width of 0 on V300 is replaced by its full width, 300.
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(md.variable_names, (std::vector<std::string>{"s1", "s9", "s255", "v300", "f", "d", "dt",
                                                         "t", "wk", "nofmt"}));
  auto storage = [&](const char* n) { return *md.variable_storage_widths.find(n); };
  EXPECT_EQ(storage("s1"), 8u);
  EXPECT_EQ(storage("s9"), 16u);
  EXPECT_EQ(storage("s255"), 256u);
  EXPECT_EQ(storage("v300"), 300u);
  EXPECT_EQ(storage("f"), 8u);
  EXPECT_EQ(*md.variable_display_widths.find("v300"), 300u);
  EXPECT_EQ(*md.variable_display_widths.find("s255"), 255u);
  auto format = [&](const char* n) {
    const std::string* f = md.variable_formats.find(n);
    return f ? *f : std::string("<none>");
  };
  EXPECT_EQ(format("s9"), "A9");
  EXPECT_EQ(format("v300"), "A300");
  EXPECT_EQ(format("f"), "F8.2");
  EXPECT_EQ(format("d"), "DATE11");
  EXPECT_EQ(format("t"), "TIME11.2");  // the decimals of a time format stay
  EXPECT_EQ(format("nofmt"), "<none>");
  // NOFMT's code yields no format, so variable_formats is the one map here without a key for every
  // column.
  EXPECT_EQ(keys(md.variable_formats),
            (std::vector<std::string>{"s1", "s9", "s255", "v300", "f", "d", "dt", "t", "wk"}));
  auto type = [&](const char* n) { return *md.arrow_data_types.find(n); };
  EXPECT_EQ(type("s1"), "String");
  // The Arrow type depends only on the format type. WK and NOFMT fall outside the temporal codes
  // and get f64 like F.
  EXPECT_EQ(type("f"), "f64");
  EXPECT_EQ(type("d"), "Date32");
  EXPECT_EQ(type("dt"), "Timestamp[us]");
  EXPECT_EQ(type("t"), "Duration[us]");
  EXPECT_EQ(type("wk"), "f64");
  EXPECT_EQ(type("nofmt"), "f64");
  // Every per-variable map with an entry for each column follows the column order.
  EXPECT_EQ(keys(md.variable_measures), md.variable_names);
  EXPECT_EQ(keys(md.variable_alignments), md.variable_names);
  EXPECT_EQ(keys(md.variable_storage_widths), md.variable_names);
  EXPECT_EQ(keys(md.variable_display_widths), md.variable_names);
  EXPECT_EQ(keys(md.arrow_data_types), md.variable_names);
}

TEST(ColumnTypeRule, EveryFormatCode) {
  // Walks every format-type byte. Only the listed codes give temporal types, every other numeric
  // code gives Float64, and a string column is String whatever its format byte.
  for (unsigned code = 0; code < 256; ++code) {
    auto t = static_cast<uint8_t>(code);
    ColumnType expected = ColumnType::Float64;
    if (code == 20 || code == 23 || code == 24 || code == 28 || code == 29 || code == 30 ||
        code == 38 || code == 39) {
      expected = ColumnType::Date32;
    } else if (code == 21 || code == 25 || code == 40) {
      expected = ColumnType::DurationUs;
    } else if (code == 22 || code == 41) {
      expected = ColumnType::TimestampUs;
    }
    EXPECT_EQ(column_type(VarType::numeric(), t), expected) << code;
    EXPECT_EQ(column_type(VarType::string(8), t), ColumnType::String) << code;
  }
  struct Names {
    ColumnType type;
    // print_format is written into the column so that column_field builds a field of the matching
    // type.
    uint8_t print_format;  // a format type that gives the column type
    const char* arrow;
    const char* schema;
    std::optional<arrow::TemporalKind> kind;
  };
  const Names names[] = {
      {ColumnType::Float64, 5, "f64", "Float64", std::nullopt},
      {ColumnType::String, 1, "String", "String", std::nullopt},
      {ColumnType::Date32, 20, "Date32", "Date", arrow::TemporalKind::Date},
      {ColumnType::TimestampUs, 22, "Timestamp[us]", "Datetime", arrow::TemporalKind::Timestamp},
      {ColumnType::DurationUs, 21, "Duration[us]", "Duration", arrow::TemporalKind::Duration},
  };
  for (const auto& n : names) {
    EXPECT_EQ(arrow_data_type_name(n.type), n.arrow);
    // The batch reader's name, through the field that the reader builds for such a column.
    VariableRecord column;
    column.name = "v";
    column.var_type = n.type == ColumnType::String ? VarType::string(8) : VarType::numeric();
    column.print_format.format_type = n.print_format;
    // The batch reader's schema name comes from the field that column_field builds, which must
    // agree with the Arrow name for the same column type.
    EXPECT_EQ(schema_type_name(column_field(column).type), n.schema);
    // temporal_kind is nullopt for Float64 and String and names the kind for each of the three
    // temporal types.
    EXPECT_EQ(temporal_kind(n.type), n.kind);
  }
}

// ---------------------------------------------------------------------------------------------
// Weight

TEST(DictionaryResolve, WeightVariable) {
  // The weight index is 1-based over the records, continuations included: A is 1, S is 2, its
  // continuation is 3 and W is 4. Only an index on a column's first record names a weight, under
  // its final name: S gives s_long and W gives w. Indices 0, -1 and 5 give none.
  struct Case {
    int32_t index;
    std::optional<std::string> expected;
  };
  // Slots: A=0, S=1..2 (S plus one continuation), W=3.
  const Case cases[] = {
      {1, "A"},          {2, "s_long"},      {4, "w"},
      {3, std::nullopt},  // a continuation slot
      {0, std::nullopt}, {-1, std::nullopt}, {5, std::nullopt},
  };
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      HeaderSpec h;
      h.weight_index = c.index;
      auto b = with_header(big, h);
      b.numeric("A").string("S", 16).numeric("W").text_extension(13, "S=s_long\tW=w");
      b.end_dictionary();
      EXPECT_EQ(resolve_bytes(b.take()).metadata.weight_variable, c.expected)
          << c.index << " big=" << big;
    }
  }
}

// A weight index at a continuation or at a very long string's later segment names a record
// that is no column: there is no weight, rather than a weight variable that no column has.
TEST(DictionaryResolve, WeightIndexAtASegmentNamesNoColumn) {
  // Slots: L = 0..31 (first segment), L0 = 32..63 (second segment), N = 64.
  struct Case {
    int32_t index;
    std::optional<std::string> expected;
  };
  // With L=400, records 1 to 32 belong to L and 33 to 64 to its second segment L0. Index 2 is a
  // continuation and 33 starts the segment, so neither names a column, while 65 is N.
  const Case cases[] = {{1, "l"}, {2, std::nullopt}, {33, std::nullopt}, {65, "n"}};
  for (bool big : {false, true}) {
    for (const auto& c : cases) {
      HeaderSpec h;
      h.weight_index = c.index;
      auto b = with_header(big, h);
      b.string("L", 255).string("L0", 255).numeric("N").text_extension(14, "L=400");
      b.end_dictionary();
      ResolvedDictionary d = resolve_bytes(b.take());
      ASSERT_EQ(d.metadata.variable_names, (std::vector<std::string>{"l", "n"}));
      EXPECT_EQ(d.metadata.weight_variable, c.expected) << c.index << " big=" << big;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Value labels

const ValueLabels* labels_of(const SpssMetadata& md, const std::string& name) {
  // Looks up by the column's final name; the result is null when the column has no value labels.
  return md.variable_value_labels.find(name);
}

TEST(DictionaryResolve, ValueLabelKeysFollowTheFirstVariablesStorage) {
  // Slot 0: an 8-byte string; slot 1: numeric; slot 2: numeric.
  auto b = with_header();
  // The label set names records 1 and 3, S and M. Key types follow the first record, the string S,
  // so the numeric M receives the same string keys and N receives none. The second value is
  // decoded through windows-1252.
  b.string("S", 8).numeric("N").numeric("M");
  b.string_labels({{"a", "Apple"}, {"caf\xE9", "Cafe"}}, {1, 3});
  b.text_extension(20, "windows-1252").end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const ValueLabels* s = labels_of(d.metadata, "s");
  const ValueLabels* m = labels_of(d.metadata, "m");
  ASSERT_TRUE(s && m);
  EXPECT_EQ(*s, *m);
  ASSERT_EQ(s->size(), 2u);
  EXPECT_EQ(s->at_index(0).first, Value::string("a"));
  EXPECT_EQ(s->at_index(1).first, Value::string("caf\xC3\xA9"));
  EXPECT_EQ(labels_of(d.metadata, "n"), nullptr);
}

TEST(DictionaryResolve, NumericValueLabelsInBothByteOrders) {
  for (bool big : {false, true}) {
    auto b = with_header(big);
    b.numeric("N");
    // The five entries leave four. The repeated 1.0 keeps its first position but takes "Uno", -0.0
    // and 0.0 stay distinct keys, and the all-space label becomes "" yet is kept, unlike an empty
    // variable label.
    b.numeric_labels(
        {{1.0, "One  "}, {-0.0, "neg zero"}, {0.0, "zero"}, {1.0, "Uno"}, {2.5, "    "}}, {1});
    b.end_dictionary();
    ResolvedDictionary d = resolve_bytes(b.take());
    const ValueLabels* n = labels_of(d.metadata, "n");
    ASSERT_NE(n, nullptr);
    ASSERT_EQ(n->size(), 4u) << big;
    // A repeated key keeps its position and takes the later label.
    EXPECT_EQ(n->at_index(0), (std::pair{Value::number(1.0), std::string("Uno")})) << big;
    EXPECT_EQ(n->at_index(1), (std::pair{Value::number(-0.0), std::string("neg zero")}));
    EXPECT_EQ(n->at_index(2), (std::pair{Value::number(0.0), std::string("zero")}));
    EXPECT_EQ(n->at_index(3), (std::pair{Value::number(2.5), std::string("")}));
  }
}

TEST(DictionaryResolve, ValueLabelSetsReplaceAndFollowColumnOrder) {
  auto b = with_header();
  // The label sets are applied in record order, yet the keys of variable_value_labels follow
  // column order a, s, b. Indices that name no column are skipped.
  b.numeric("A").string("S", 16).numeric("B");
  b.numeric_labels({{1, "b-first"}, {2, "b-two"}}, {4});
  b.numeric_labels({{1, "a"}}, {1, 2, 3, 9});  // 2 is a continuation, 9 is no record
  b.numeric_labels({{3, "b-second"}}, {4});    // replaces B's labels completely
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(keys(md.variable_value_labels), (std::vector<std::string>{"a", "s", "b"}));
  const ValueLabels* bl = labels_of(md, "b");
  ASSERT_NE(bl, nullptr);
  ASSERT_EQ(bl->size(), 1u);
  // The third set replaces B's first set wholesale, so neither b-first nor b-two survives.
  EXPECT_EQ(bl->at_index(0).second, "b-second");
  // S is a string but the set's first variable is numeric: the key stays a number.
  EXPECT_EQ(labels_of(md, "s")->at_index(0).first, Value::number(1.0));
}

TEST(DictionaryResolve, LongStringValueLabels) {
  SavBuilder body;
  // Writes one subtype-21 block: name length and name, a width of 20, the label count, then each
  // value and label preceded by its length.
  auto block = [&](std::string_view name, std::vector<std::pair<std::string, std::string>> l) {
    body.i32(static_cast<int32_t>(name.size())).bytes(name).i32(20);
    body.i32(static_cast<int32_t>(l.size()));
    for (auto& [v, t] : l) {
      body.i32(static_cast<int32_t>(v.size())).bytes(v).i32(static_cast<int32_t>(t.size()));
      body.bytes(t);
    }
  };
  // Trailing spaces are trimmed from values and labels after decoding. "nowhere" matches no column
  // and is dropped. "other" has an empty list and gives no entry.
  block("comment", {{"caf\xE9      ", "Caf\xE9  "}, {"x", "first"}, {"x", "second"}});
  block("COMMENT", {{"y", "by short name"}});  // a short name finds its column too
  block("nowhere", {{"z", "dropped"}});
  block("other", {});
  auto b = with_header();
  b.string("COMMENT", 20).string("OTHER", 20).text_extension(13, "COMMENT=comment\tOTHER=other");
  b.extension(21, 1, static_cast<int32_t>(body.size()), body.str());
  b.text_extension(20, "windows-1252").end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(keys(md.variable_value_labels), (std::vector<std::string>{"comment"}));
  // The set by the short name comes later and replaces the one by the long name.
  const ValueLabels* c = labels_of(md, "comment");
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ(c->at_index(0), (std::pair{Value::string("y"), std::string("by short name")}));
  // Alone, the long name's set keeps its labels, the later of a repeated value winning.
  body = SavBuilder();
  block("comment", {{"caf\xE9      ", "Caf\xE9  "}, {"x", "first"}, {"x", "second"}});
  auto b2 = with_header();
  b2.string("COMMENT", 20).text_extension(13, "COMMENT=comment");
  b2.extension(21, 1, static_cast<int32_t>(body.size()), body.str());
  b2.text_extension(20, "windows-1252").end_dictionary();
  ResolvedDictionary d2 = resolve_bytes(b2.take());
  const ValueLabels* alone = labels_of(d2.metadata, "comment");
  ASSERT_NE(alone, nullptr);
  ASSERT_EQ(alone->size(), 2u);
  EXPECT_EQ(alone->at_index(0),
            (std::pair{Value::string("caf\xC3\xA9"), std::string("Caf\xC3\xA9")}));
  EXPECT_EQ(alone->at_index(1), (std::pair{Value::string("x"), std::string("second")}));
}

// ---------------------------------------------------------------------------------------------
// Missing values

TEST(DictionaryResolve, MissingValuesFromVariableRecords) {
  auto b = with_header();
  auto var = [&](const char* name, int32_t type, int32_t n, std::vector<double> nums,
                 std::vector<std::string> strs) {
    VarSpec v;
    v.name = name;
    v.type_code = type;
    v.n_missing = n;
    v.missing = std::move(nums);
    v.missing_raw = std::move(strs);
    b.variable(v);
  };
  var("D", 0, 2, {1, 2}, {});
  var("R", 0, -2, {-1.5, 9}, {});
  var("RV", 0, -3, {1, 5, 9}, {});
  // A count of 0 leaves NONE without a key in variable_missing_values.
  var("NONE", 0, 0, {}, {});
  var("S", 8, 2, {}, {"no  ", std::string("x\0", 2)});
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const auto& mv = d.metadata.variable_missing_values;
  EXPECT_EQ(keys(mv), (std::vector<std::string>{"d", "r", "rv", "s"}));
  EXPECT_EQ(*mv.find("d"), (std::vector{MissingSpec::discrete(1), MissingSpec::discrete(2)}));
  EXPECT_EQ(*mv.find("r"), (std::vector{MissingSpec::range(-1.5, 9)}));
  EXPECT_EQ(*mv.find("rv"), (std::vector{MissingSpec::range(1, 5), MissingSpec::discrete(9)}));
  // Trailing white space goes; a NUL is not white space and stays.
  EXPECT_EQ(*mv.find("s"), (std::vector{MissingSpec::discrete_string("no"),
                                        MissingSpec::discrete_string(std::string("x\0", 2))}));
}

TEST(DictionaryResolve, LongStringMissingValues) {
  SavBuilder body;
  // Writes one subtype-22 block: name length and name, a one-byte count, the value length, then
  // the values packed back to back. TOP's 16 bytes hold two 8-byte values.
  auto block = [&](std::string_view name, uint8_t count, int32_t len, std::string_view values) {
    body.i32(static_cast<int32_t>(name.size())).bytes(name).u8(count).i32(len).bytes(values);
  };
  block("NAME", 1, 8, "Unknown ");
  block("LATER", 1, 8, "later   ");
  // EMPTY declares no values and gets no entry.
  block("EMPTY", 0, 8, "");
  block("ghost", 1, 4, "boo ");
  block("TOP", 2, 8, "caf\xE9    none    ");
  auto b = with_header();
  VarSpec top;
  top.name = "TOP";
  top.type_code = 8;
  top.n_missing = 1;
  top.missing_raw = {"old"};
  // TOP carries "old" in its own variable record, and the subtype-22 entry replaces that list in
  // the same position. Only NAME has a long name; the others keep the case they were written in.
  b.variable(top).string("NAME", 16).string("LATER", 16).string("EMPTY", 16);
  b.text_extension(13, "NAME=name");
  b.extension(22, 1, static_cast<int32_t>(body.size()), body.str());
  b.text_extension(20, "windows-1252").end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const auto& mv = d.metadata.variable_missing_values;
  // TOP is replaced in place; the others follow in the record's order, under their final
  // names; a name that is no column stays as written.
  EXPECT_EQ(keys(mv), (std::vector<std::string>{"TOP", "name", "LATER", "ghost"}));
  EXPECT_EQ(*mv.find("name"), (std::vector{MissingSpec::discrete_string("Unknown")}));
  EXPECT_EQ(*mv.find("TOP"), (std::vector{MissingSpec::discrete_string("caf\xC3\xA9"),
                                          MissingSpec::discrete_string("none")}));
  EXPECT_EQ(*mv.find("ghost"), (std::vector{MissingSpec::discrete_string("boo")}));
}

// ---------------------------------------------------------------------------------------------
// Multiple-response sets

TEST(DictionaryResolve, MultipleResponseSets) {
  auto b = with_header();
  // Subtype 7 names variables in lower case here, and they still resolve to Q1, Q2 and Q3 and then
  // to the final names q1, q2 and Q3x. "nothere" is dropped.
  b.numeric("Q1").numeric("Q2").numeric("Q3").text_extension(13, "Q1=q1\tQ2=q2\tQ3=Q3x");
  // Each line reads $name=, a type (C, or D plus the counted value's length and text), the label's
  // length and text, then the variables. "$none" matches no column and gives no set. The second
  // "$short" replaces the first while keeping its position.
  b.text_extension(7,
                   "$short=C 5 Short q1 q2 nothere\n"
                   "$dich=D1 1 4 Dich Q3\n"
                   "$none=C 1 x zz\n"
                   "$short=C 6 Second q2\n");
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const auto& sets = d.metadata.mr_sets;
  EXPECT_EQ(keys(sets), (std::vector<std::string>{"short", "dich"}));
  const MrSet* s = sets.find("short");
  EXPECT_EQ(s->label, "Second");
  EXPECT_EQ(s->variables, (std::vector<std::string>{"q2"}));
  EXPECT_EQ(s->mr_type, MrType::Category);
  EXPECT_FALSE(s->counted_value.has_value());
  const MrSet* dich = sets.find("dich");
  EXPECT_EQ(dich->variables, (std::vector<std::string>{"Q3x"}));
  EXPECT_EQ(dich->counted_value, std::optional<std::string>("1"));
  EXPECT_EQ(dich->mr_type, MrType::Dichotomy);

  // Subtype 19 lists full names: exact match first, else a match ignoring ASCII case.
  auto b2 = with_header();
  b2.numeric("Q1").numeric("Q2").numeric("A").text_extension(13, "Q1=q1\tQ2=Q2\tA=a");
  // Subtype 19 matches final names. Q1 matches q1 ignoring case, q2 and Q2 both match Q2, A
  // matches a, and Z matches nothing. Duplicates stay. "$t" matches nothing and is dropped.
  b2.text_extension(19, "$s=C 3 Set Q1 Q2 q2 Z A\n$t=C 1 t Q9\n").end_dictionary();
  ResolvedDictionary d2 = resolve_bytes(b2.take());
  ASSERT_EQ(d2.metadata.mr_sets.size(), 1u);
  EXPECT_EQ(d2.metadata.mr_sets.find("s")->variables,
            (std::vector<std::string>{"q1", "Q2", "Q2", "a"}));
}

// ---------------------------------------------------------------------------------------------
// Attributes and roles

TEST(DictionaryResolve, AttributesAndRoles) {
  auto b = with_header();
  b.numeric("Q1").numeric("Q2").numeric("Q3").numeric("Q4");
  b.text_extension(13, "Q3=LongThree\tQ4=four");
  // Each variable is written as name: followed by attributes name('value'\n...) and a closing /. A
  // "$@Role" with a value sets the role: '0' gives Input and ' 5 ', once trimmed, gives Split. '7'
  // gives Q2 neither a role nor an attribute. Q1 appears twice, so its attributes merge and its
  // later role wins.
  b.text_extension(18,
                   "Q1:$@Role('1'\n)Note('x'\n)/"
                   "Q2:$@Role('7'\n)/"
                   "LongThree:A('1'\n)B('2'\n)A('3'\n'4'\n)/"
                   "q4:$@Role(' 5 '\n)$@Role()/"
                   "ghost:Z('z'\n)/"
                   "Q1:More('m'\n)$@Role('0'\n)");
  b.end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(keys(md.variable_roles), (std::vector<std::string>{"Q1", "four"}));
  EXPECT_EQ(*md.variable_roles.find("Q1"), Role::Input);  // the later role replaces
  EXPECT_EQ(*md.variable_roles.find("four"), Role::Split);
  // "q4" resolves to the column whose short name is Q4 and is stored as "four". "ghost" matches no
  // column and stays as written.
  EXPECT_EQ(keys(md.variable_attributes),
            (std::vector<std::string>{"Q1", "LongThree", "four", "ghost"}));
  using Attrs = OrderedMap<std::string, std::vector<std::string>>;
  Attrs q1;
  q1.insert("Note", {"x"});
  q1.insert("More", {"m"});
  EXPECT_EQ(*md.variable_attributes.find("Q1"), q1);
  Attrs three;
  three.insert("A", {"3", "4"});
  three.insert("B", {"2"});
  // The repeated A keeps its first position but holds the later values '3' and '4'.
  EXPECT_EQ(*md.variable_attributes.find("LongThree"), three);
  // "$@Role" without values is an ordinary attribute.
  Attrs four;
  four.insert("$@Role", {});
  EXPECT_EQ(*md.variable_attributes.find("four"), four);
}

// ---------------------------------------------------------------------------------------------
// The metadata invariants on a dictionary that uses everything at once.

TEST(DictionaryResolve, ColumnListMatchesMetadata) {
  // Built big-endian. ID takes 1 slot and NAME (30) takes 4. LONG and LONG0 make 252 + 45 = 297 in
  // 32 + 6 slots, so W sits at slot 43 and the row has 44 slots.
  auto b = with_header(true);
  VarSpec v;
  v.name = "ID";
  v.label = "Identifier";
  v.n_missing = 1;
  v.missing = {-9};
  b.variable(v).string("NAME", 30).string("LONG", 255).string("LONG0", 45).numeric("W");
  b.text_extension(13, "ID=id\tNAME=Name\tLONG=Long\tW=weight");
  b.text_extension(14, std::string("LONG=297\0", 9));
  b.numeric_labels({{1, "one"}}, {1}).string_labels({{"ab", "AB"}}, {2});
  // integer_info(65001) with no subtype-20 record selects UTF-8, as the encoding table shows.
  b.integer_info(65001).float_info().end_dictionary();
  ResolvedDictionary d = resolve_bytes(b.take());
  const SpssMetadata& md = d.metadata;
  EXPECT_EQ(md.variable_names, (std::vector<std::string>{"id", "Name", "Long", "weight"}));
  EXPECT_EQ(names_of(d), md.variable_names);
  EXPECT_EQ(md.number_columns, d.variables.size());
  // No entry in the resolved column list may carry the not_a_column flag.
  for (const auto& col : d.variables) EXPECT_FALSE(col.not_a_column);
  EXPECT_EQ(d.variables[3].slot_index, 1u + 4u + 32u + 6u);
  EXPECT_EQ(d.slots_per_row, 44u);
  expect_columns_inside_row(d);
  // The numeric labels on record 1 give ID number keys, and the string labels on record 2 give
  // NAME string keys.
  EXPECT_EQ(labels_of(md, "id")->at_index(0).first, Value::number(1.0));
  EXPECT_EQ(labels_of(md, "Name")->at_index(0).first, Value::string("ab"));
  EXPECT_EQ(md.file_encoding, "UTF-8");
}

}  // namespace
