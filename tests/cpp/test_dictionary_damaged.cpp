// Damaged dictionaries: truncated at every byte, and real files with bytes changed. Each must
// end in a clear error or a sound result; never a crash or a hang.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "dictionary_test_util.hpp"

using namespace korvel;
using namespace korvel::testing;

namespace {

namespace fs = std::filesystem;

// A dictionary using every record kind the reader parses.
std::vector<uint8_t> rich_dictionary(bool big) {
  // The flag selects big-endian byte order, so both byte orders get the same records.
  auto b = with_header(big);
  VarSpec v;
  v.name = "ID";
  v.label = "Identifier";
  v.n_missing = -3;
  v.missing = {1, 5, 9};
  b.variable(v).string("NAME", 30).string("LONG", 255).string("LONG0", 45).numeric("W");
  b.numeric_labels({{1, "one"}, {2, "two"}}, {1, 6}).string_labels({{"ab", "AB"}}, {2});
  b.document({"a note"}).integer_info(65001).float_info();
  b.display_params({{1, 8, 0}, {1, 30, 0}, {1, 297, 0}, {1, 297, 0}, {3, 8, 1}});
  b.text_extension(13, "ID=id\tNAME=Name\tLONG=Long\tW=weight");
  // An explicit length of 9 keeps the trailing NUL byte, which a plain string literal would drop.
  b.text_extension(14, std::string("LONG=297\0", 9));
  b.text_extension(7, "$s=C 3 Set ID W\n");
  b.text_extension(18, "id:$@Role('1'\n)Note('x'\n)");
  b.text_extension(20, "UTF-8");
  // Each extension payload is built in its own builder of the same byte order, so its size is
  // known and can be passed to the record header ahead of its bytes.
  SavBuilder labels(big);
  labels.i32(4).bytes("Name").i32(30).i32(1).i32(2).bytes("ab").i32(2).bytes("AB");
  b.extension(21, 1, static_cast<int32_t>(labels.size()), labels.str());
  SavBuilder missing(big);
  missing.i32(4).bytes("NAME").u8(1).i32(8).bytes("none    ");
  b.extension(22, 1, static_cast<int32_t>(missing.size()), missing.str());
  b.end_dictionary();
  return b.take();
}

// A resolved dictionary is sound when the variable count matches both the metadata column count
// and the name list, and each variable's slots end within the row, at or before slots_per_row.
void expect_sound(const ResolvedDictionary& d) {
  ASSERT_EQ(d.variables.size(), d.metadata.number_columns);
  ASSERT_EQ(d.metadata.variable_names.size(), d.metadata.number_columns);
  for (const auto& v : d.variables) {
    EXPECT_LE(v.slot_index + slots_occupied(v.var_type, v.n_segments), d.slots_per_row);
  }
}

// In both byte orders, the untruncated dictionary must first parse and resolve soundly. Then every
// prefix, from zero bytes up to one byte short of the whole, must fail with the same end-of-input
// message, whichever record the cut lands in.
TEST(DictionaryDamaged, EveryTruncationFailsWithEndOfInput) {
  for (bool big : {false, true}) {
    const std::vector<uint8_t> full = rich_dictionary(big);
    auto whole = parse_bytes(full);
    ASSERT_TRUE(whole.ok()) << whole.error().message();
    expect_sound(resolve_dictionary(std::move(whole).value()));
    for (size_t n = 0; n < full.size(); ++n) {
      std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_EQ(parse_error(std::move(cut)), "I/O error: failed to fill whole buffer")
          << "cut at " << n << (big ? " (big-endian)" : "");
    }
  }
}

std::vector<uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(DictionaryDamaged, ChangedBytesGiveAnErrorOrASoundResult) {
  const fs::path dir = fs::path(KORVEL_SHARED_DIR) / "fixtures";
  if (!fs::is_directory(dir)) GTEST_SKIP() << "fixtures not found at " << dir;
  const char* files[] = {"savreaderwriter/spssio_test.sav", "pyreadstat/mr_simple_alltypes.sav",
                         "savreaderwriter/greetings.sav", "pyreadstat/tegulu.sav"};
  std::mt19937 rng(20240305);
  for (const char* name : files) {
    const std::vector<uint8_t> original = read_file(dir / name);
    ASSERT_GT(original.size(), 200u) << name;
    // Changes land in the dictionary part: after the header, within the first few KiB.
    const size_t span = std::min<size_t>(original.size(), 4096) - 176;
    for (int round = 0; round < 400; ++round) {
      std::vector<uint8_t> bytes = original;
      const int changes = 1 + static_cast<int>(rng() % 4);
      for (int c = 0; c < changes; ++c) {
        const size_t at = 176 + rng() % span;
        // Mostly extreme values, which is where lengths and counts go wrong.
        static constexpr uint8_t kValues[] = {0x00, 0xFF, 0x7F, 0x80, 0x01, 0x20, 0x27, 0x2F};
        bytes[at] = rng() % 2 ? kValues[rng() % 8] : static_cast<uint8_t>(rng());
      }
      // A parse failure is accepted if it carries a message; a parse that succeeds must also
      // resolve into a sound dictionary.
      auto raw = parse_bytes(std::move(bytes));
      if (!raw.ok()) {
        EXPECT_FALSE(raw.error().message().empty());
        continue;
      }
      expect_sound(resolve_dictionary(std::move(raw).value()));
    }
  }
}

}  // namespace

// A variable record's type code against the records around it: a width outside 0 to 255, a
// continuation that continues nothing and a string short of its continuations would shift every
// later slot of the row or read a number's bytes as text; each is refused, naming the record by
// its offset.
struct SlotSequenceCase {
  // Also becomes the test's name once it has been sanitized.
  const char* name;
  std::vector<int32_t> type_codes;  // one variable record each, in order
  const char* error;                // "" for a dictionary that parses
  size_t named = 0;                 // the record the error names
};

class VariableSlotSequence : public ::testing::TestWithParam<SlotSequenceCase> {};

// Writes one variable record per type code, named V0, V1 and so on, in each byte order. A case
// then either parses cleanly or fails with an error that starts by naming the expected record's
// offset and contains the expected text.
TEST_P(VariableSlotSequence, IsReadOrRefusedNamingTheRecord) {
  const SlotSequenceCase& c = GetParam();
  for (bool big : {false, true}) {
    auto b = with_header(big);
    std::vector<size_t> offsets;
    for (size_t i = 0; i < c.type_codes.size(); ++i) {
      // The builder's size is taken before the record is written, so it is the offset where that
      // record starts.
      offsets.push_back(b.size());
      VarSpec v;
      v.type_code = c.type_codes[i];
      v.name = "V";
      v.name += std::to_string(i);
      b.variable(v);
    }
    b.end_dictionary();
    const std::string error = parse_error(b.take());
    // An empty expected error means the dictionary must parse without error.
    if (*c.error == '\0') {
      EXPECT_EQ(error, "") << c.name;
      continue;
    }
    const std::string record = "invalid variable record: type 2 record at offset " +
                               std::to_string(offsets[c.named]) + ": ";
    // Comparing at position 0 checks that the error starts with the record prefix, not merely that
    // the prefix appears somewhere in it.
    EXPECT_EQ(error.rfind(record, 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
  }
}

// Continuation counts follow 8-byte slots. A width of 9 needs two slots, so one continuation
// follows. A width of 255 needs 32 slots: the record plus 31 continuations. A width of 17 needs
// three slots, so {17, -1, 0} lacks one continuation. The named record is 0 unless a case gives
// another.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariableSlotSequence,
    ::testing::Values(
        SlotSequenceCase{"numbers", {0, 0}, ""},
        SlotSequenceCase{"strings of 8 and 9 bytes", {8, 9, -1, 0}, ""},
        SlotSequenceCase{"string of 255 bytes",
                         {255, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                          -1,  -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                         ""},
        SlotSequenceCase{"width 0x7FFFFFFF",
                         {0x7FFFFFFF, 0},
                         "type code 2147483647 is neither a width from 0 to 255"},
        SlotSequenceCase{"width 0xFFFF", {0, 0xFFFF}, "type code 65535 is neither", 1},
        SlotSequenceCase{"width 0x40000000", {0x40000000}, "type code 1073741824 is neither"},
        SlotSequenceCase{"width 256", {256}, "type code 256 is neither"},
        SlotSequenceCase{"type code -2", {8, -2}, "type code -2 is neither", 1},
        SlotSequenceCase{"continuation first", {-1, 0}, "continues no string"},
        SlotSequenceCase{"continuation after a number", {0, -1}, "continues no string", 1},
        SlotSequenceCase{"one continuation too many", {9, -1, -1}, "continues no string", 2},
        SlotSequenceCase{
            "string short of continuations", {17, -1, 0}, "lacks 1 continuation records"},
        SlotSequenceCase{
            "last string short of continuations", {0, 9}, "lacks 1 continuation records", 1}),
    [](const ::testing::TestParamInfo<SlotSequenceCase>& param) {
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // '_'; for example, "width 256" becomes "width_256".
      std::string n = param.param.name;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });
