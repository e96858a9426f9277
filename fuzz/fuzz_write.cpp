// Writes a table built from the fuzzer's bytes (numeric columns with nulls, NaN and infinities;
// text columns of odd widths, very long ones included), with metadata built from them too
// (labels, value labels, missing values, formats, measures, notes, the file label and the
// weight), with a compression the input chooses, then reads the file back: every write either
// fails with a message or reads back with equal values and variable labels. One compression per
// input, not all three: three times the executions reach the same code.
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "arrow/builders.hpp"
#include "arrow/record_batch.hpp"
#include "read/scanner.hpp"
#include "sav_format.hpp"
#include "writer/write_sav.hpp"

using namespace korvel;

namespace {
// Aborts (a finding) naming the line of the property that failed.
void check_at(bool ok, int line) {
  if (ok) return;
  std::fprintf(stderr, "fuzz_write: check failed at line %d\n", line);
  std::abort();
}
#define check(ok) check_at((ok), __LINE__)

// Hands out the fuzzer's bytes; zeros once they run out.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    --n;
    return *p++;
  }
  uint64_t u64() {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | byte();
    return v;
  }
};

// One column as given: numbers (nullopt for null) or texts.
struct Column {
  bool text = false;
  std::vector<double> numbers;
  std::vector<bool> nulls;
  std::vector<std::string> texts;
};

double number(Input& in) {
  switch (in.byte() % 6) {
    case 0:
      return static_cast<int8_t>(in.byte());  // small whole numbers: bytecode's codes
    case 1:
      return std::bit_cast<double>(sav::kSysmisBits);
    case 2:
      return in.byte() & 1 ? INFINITY : -INFINITY;
    case 3:
      return NAN;
    default:
      return std::bit_cast<double>(in.u64());
  }
}

std::string text(Input& in) {
  // Lengths around the 8-byte slots, the 255-byte segments and beyond.
  static constexpr size_t kLengths[] = {0, 1, 7, 8, 9, 254, 255, 256, 300, 520};
  const size_t length = kLengths[in.byte() % 10];
  std::string s(length, ' ');
  for (char& c : s) c = static_cast<char>(0x20 + in.byte() % 95);
  return s;
}

arrow::ArrayRef build(const Column& c) {
  if (c.text) {
    arrow::StringViewBuilder b;
    for (const auto& s : c.texts) check(b.append(s).ok());
    return b.finish().value();
  }
  arrow::Float64Builder b(sav::kSysmisBits);
  for (size_t i = 0; i < c.numbers.size(); ++i) {
    check((c.nulls[i] ? b.append_null() : b.append(c.numbers[i])).ok());
  }
  return b.finish().value();
}

// Text of up to `max` bytes, valid UTF-8 (one-, two- and three-byte characters), ending in a
// letter so that no reader trims it.
std::string label(Input& in, size_t max) {
  static constexpr const char* kPieces[] = {"a", "Z", " ", "9", "\xc3\xa9", "\xe2\x82\xac",
                                            "_", "."};
  std::string s;
  const size_t n = in.byte() % (max + 1);
  while (s.size() + 4 <= n) s += kPieces[in.byte() % 8];
  return s + "x";
}

// Metadata of the table's own kind (as the defaults give it), changed by the input.
void vary_metadata(Input& in, SpssMetadata& m, const std::vector<Column>& columns) {
  if (in.byte() & 1) m.file_label = label(in, 100);
  for (size_t k = in.byte() % 3; k > 0; --k) m.notes.push_back(label(in, 200));
  for (size_t c = 0; c < columns.size(); ++c) {
    const std::string name = "v" + std::to_string(c);
    const uint8_t what = in.byte();
    if (what & 1) m.variable_labels.insert(name, label(in, 255));
    if (what & 2) {
      ValueLabels labels;
      for (size_t k = in.byte() % 4; k > 0; --k) {
        const Value key = columns[c].text ? Value::string(text(in).substr(0, in.byte() % 12))
                                          : Value::number(number(in));
        labels.insert(key, label(in, 140));
      }
      m.variable_value_labels.insert(name, std::move(labels));
    }
    if (what & 4) {
      std::vector<MissingSpec> missing;
      if (columns[c].text) {
        for (size_t k = in.byte() % 4; k > 0; --k)
          missing.push_back(MissingSpec::discrete_string(text(in).substr(0, in.byte() % 10)));
      } else if (in.byte() & 1) {
        missing.push_back(MissingSpec::range(number(in), number(in)));
        if (in.byte() & 1) missing.push_back(MissingSpec::discrete(number(in)));
      } else {
        for (size_t k = in.byte() % 4; k > 0; --k)
          missing.push_back(MissingSpec::discrete(number(in)));
      }
      m.variable_missing_values.insert(name, std::move(missing));
    }
    if (what & 8) {
      // No date or time formats: those columns read back as dates and times, not numbers.
      static constexpr const char* kNumeric[] = {"F8.2",  "F1.0", "COMMA9.2",
                                                 "E10.3", "A8",   "F40.16"};
      static constexpr const char* kText[] = {"A1", "A8", "A9", "A255", "A256", "A600", "F8.2"};
      m.variable_formats.insert(name,
                                columns[c].text ? kText[in.byte() % 7] : kNumeric[in.byte() % 6]);
    }
    if (what & 16) m.variable_measures.insert(name, static_cast<Measure>(in.byte() % 4));
    if (what & 32) m.weight_variable = name;
  }
}

std::string trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

void check_read_back(const std::string& path, const std::vector<Column>& columns, size_t rows,
                     const SpssMetadata& written) {
  auto source = BufferedReader::open_file(path, 1 << 16);
  check(source.ok());
  auto opened = SavScanner::open(std::move(source).value());
  check(opened.ok());
  for (const auto& [name, text] : written.variable_labels) {
    const std::string* back = opened.value()->metadata().variable_labels.find(name);
    check(back != nullptr && *back == text);
  }
  auto batch = opened.value()->read_batch_columnar(rows + 1);
  check(batch.ok());
  if (rows == 0) return;
  check(batch.value().has_value() && static_cast<size_t>(batch.value()->num_rows) == rows);
  for (size_t c = 0; c < columns.size(); ++c) {
    const arrow::ArrayData& a = *batch.value()->columns[c];
    // A text column narrower than its values is widened to them, never cut: every text reads
    // back whole, less the trailing blanks that pad it.
    for (size_t r = 0; r < rows; ++r) {
      const auto i = static_cast<int64_t>(r);
      if (columns[c].text) {
        check(a.binary_value(i) == trimmed(columns[c].texts[r]));
        continue;
      }
      const double want = columns[c].numbers[r];
      if (columns[c].nulls[r] || std::bit_cast<uint64_t>(want) == sav::kSysmisBits) {
        check(a.is_null(i));
      } else if (std::isnan(want)) {
        check(a.is_null(i) || std::isnan(a.values<double>()[i]));
      } else {
        check(!a.is_null(i) && a.values<double>()[i] == want);
      }
    }
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{data, size};
  static constexpr Compression kCompressions[] = {Compression::Uncompressed, Compression::Bytecode,
                                                  Compression::Zlib};
  const Compression compression = kCompressions[in.byte() % 3];
  const size_t ncols = 1 + in.byte() % 4;
  const size_t rows = in.byte() % 24;
  std::vector<Column> columns(ncols);
  auto schema = std::make_shared<arrow::Schema>();
  for (size_t c = 0; c < ncols; ++c) {
    columns[c].text = in.byte() & 1;
    for (size_t r = 0; r < rows; ++r) {
      if (columns[c].text) {
        columns[c].texts.push_back(text(in));
      } else {
        columns[c].nulls.push_back(in.byte() % 5 == 0);
        columns[c].numbers.push_back(number(in));
      }
    }
    schema->fields.push_back(arrow::Field{
        "v" + std::to_string(c),
        arrow::DataType(columns[c].text ? arrow::TypeId::Utf8View : arrow::TypeId::Float64), true});
  }
  std::vector<arrow::ArrayRef> arrays;
  for (const auto& c : columns) arrays.push_back(build(c));
  auto batch = arrow::make_record_batch(schema, std::move(arrays), static_cast<int64_t>(rows));
  check(batch.ok());
  WriteTable table{schema, {std::move(batch).value()}};
  auto meta = default_metadata(table);
  if (!meta.ok()) {
    check(!meta.error().message().empty());
    return 0;
  }
  vary_metadata(in, meta.value(), columns);

  // A file in memory where the machine has one: creating and removing a file on disk per input
  // costs more than the write itself.
  static const std::string dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
  const std::string path = dir + "/korvel-fuzz-write-" + std::to_string(getpid()) + ".sav";
  Status written = write_sav_file(path, 1 << 16, table, meta.value(), compression, std::nullopt);
  if (written.ok()) {
    check_read_back(path, columns, rows, meta.value());
  } else {
    check(!written.error().message().empty());
    check(access(path.c_str(), F_OK) != 0);  // a refused write creates nothing
  }
  unlink(path.c_str());
  return 0;
}
