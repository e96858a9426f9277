// Streamed writes: the batches of a stream written as they come give the file a whole-table
// write gives, in every compression and however the rows are cut into batches; what the
// dictionary needs ahead (text widths, categories) is refused clearly when missing or exceeded.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <random>

#include "arrow/array.hpp"
#include "arrow/builders.hpp"
#include "arrow/record_batch.hpp"
#include "writer/categories.hpp"
#include "writer/write_sav.hpp"

namespace korvel {
namespace {

using arrow::DataType;
using arrow::Field;
using arrow::Schema;
using arrow::TypeId;

// The batches of a vector, one at a time; counts what the writer says it is done with.
class VectorStream final : public BatchStream {
 public:
  explicit VectorStream(std::vector<arrow::RecordBatch> batches)
      : batches_(batches.begin(), batches.end()) {}
  Result<std::optional<arrow::RecordBatch>> next() override {
    if (batches_.empty()) return std::optional<arrow::RecordBatch>();
    arrow::RecordBatch b = std::move(batches_.front());
    batches_.pop_front();
    ++handed_;
    return std::optional<arrow::RecordBatch>(std::move(b));
  }
  void done_with_returned() override { released_ = handed_; }
  size_t released() const { return released_; }

 private:
  std::deque<arrow::RecordBatch> batches_;
  size_t handed_ = 0, released_ = 0;
};

const auto kSchema = std::make_shared<const Schema>(Schema{
    {Field{"n", DataType(TypeId::Float64), true}, Field{"s", DataType(TypeId::Utf8View), true}}});

// Rows [first, first + n) of a table of a number and a text of 0 to 39 bytes.
arrow::RecordBatch rows_of(uint64_t first, size_t n) {
  arrow::Float64Builder numbers(0);
  arrow::StringViewBuilder texts;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t r = first + i;
    EXPECT_TRUE(
        (r % 7 == 3 ? numbers.append_null() : numbers.append(static_cast<double>(r) * 0.5)).ok());
    EXPECT_TRUE(texts.append(std::string(r % 40, static_cast<char>('a' + r % 26))).ok());
  }
  auto batch = arrow::make_record_batch(kSchema, {numbers.finish().value(), texts.finish().value()},
                                        static_cast<int64_t>(n));
  EXPECT_TRUE(batch.ok());
  return std::move(batch).value();
}

// The batches of `total` rows cut at `cuts`.
std::vector<arrow::RecordBatch> cut(uint64_t total, std::vector<uint64_t> cuts) {
  std::vector<arrow::RecordBatch> out;
  uint64_t at = 0;
  cuts.push_back(total);
  for (uint64_t c : cuts) {
    out.push_back(rows_of(at, static_cast<size_t>(c - at)));
    at = c;
  }
  return out;
}

SpssMetadata metadata_with_width(size_t width) {
  SpssMetadata m;
  m.creation_time = "2024-05-06 07:08:09";
  m.variable_formats.insert("s", "A" + std::to_string(width));
  return m;
}

// A write into memory, whose bytes outlive the writer.
struct MemoryOutput {
  std::vector<uint8_t> bytes;
  OutputOpener opener() {
    return [this]() -> Result<std::unique_ptr<BufferedWriter>> {
      return BufferedWriter::to_sink(std::make_unique<Sink>(bytes), 1 << 16);
    };
  }
  struct Sink final : ByteSink {
    explicit Sink(std::vector<uint8_t>& b) : bytes(b) {}
    Status write_at(uint64_t offset, const uint8_t* data, size_t n) override {
      if (bytes.size() < offset + n) bytes.resize(offset + n);
      std::memcpy(bytes.data() + offset, data, n);
      return Ok{};
    }
    bool any_thread() const override { return false; }
    std::vector<uint8_t>& bytes;
  };
};

ColumnFacts facts_without_lengths() {
  return ColumnFacts{kSchema,
                     {DataType(TypeId::Float64), DataType(TypeId::Utf8View)},
                     {std::nullopt, std::nullopt}};
}

TEST(StreamedWrite, EqualsTheWholeTableWriteInEveryCompressionAndCut) {
  const uint64_t total = 70001;
  const std::vector<std::vector<uint64_t>> cuts = {
      {}, {1}, {3, 4, 5, 9, 17}, {32768, 32769}, {12345, 50000, 69999}};
  const SpssMetadata m = metadata_with_width(39);
  for (Compression c : {Compression::Uncompressed, Compression::Bytecode, Compression::Zlib}) {
    MemoryOutput whole;
    ASSERT_TRUE(
        write_sav(whole.opener(), WriteTable{kSchema, cut(total, {})}, m, c, std::nullopt).ok());
    for (const auto& at : cuts) {
      SCOPED_TRACE(std::to_string(static_cast<int>(c)) + " compression, " +
                   std::to_string(at.size()) + " cuts");
      VectorStream stream(cut(total, at));
      MemoryOutput streamed;
      Status st =
          write_sav_stream(streamed.opener(), facts_without_lengths(), stream, m, c, std::nullopt);
      ASSERT_TRUE(st.ok()) << st.error().message();
      EXPECT_TRUE(streamed.bytes == whole.bytes);
      EXPECT_EQ(stream.released(), at.size() + 1);
    }
  }
}

TEST(StreamedWrite, AnEmptyStreamWritesNoCases) {
  for (Compression c : {Compression::Uncompressed, Compression::Bytecode, Compression::Zlib}) {
    VectorStream stream({});
    MemoryOutput streamed, whole;
    const SpssMetadata m = metadata_with_width(8);
    ASSERT_TRUE(
        write_sav_stream(streamed.opener(), facts_without_lengths(), stream, m, c, std::nullopt)
            .ok());
    ASSERT_TRUE(write_sav(whole.opener(), WriteTable{kSchema, {}}, m, c, std::nullopt).ok());
    EXPECT_TRUE(streamed.bytes == whole.bytes);
    int32_t cases;
    std::memcpy(&cases, streamed.bytes.data() + 80, 4);
    EXPECT_EQ(cases, 0);
  }
}

TEST(StreamedWrite, MeasuredLengthsWidenAsAWholeWriteDoes) {
  // Lengths measured ahead stand for the values, as in a whole-table write: a narrower format
  // is widened and a missing one fitted.
  for (const char* format : {"A3", ""}) {
    SpssMetadata m;
    m.creation_time = "2024-05-06 07:08:09";
    if (*format) m.variable_formats.insert("s", format);
    ColumnFacts facts = facts_without_lengths();
    facts.longest[1] = 39;
    VectorStream stream(cut(5000, {100}));
    MemoryOutput streamed, whole;
    ASSERT_TRUE(write_sav_stream(streamed.opener(), facts, stream, m, Compression::Bytecode,
                                 std::nullopt, TextWidths::Fit)
                    .ok());
    ASSERT_TRUE(write_sav(whole.opener(), WriteTable{kSchema, cut(5000, {})}, m,
                          Compression::Bytecode, std::nullopt, TextWidths::Fit)
                    .ok());
    EXPECT_TRUE(streamed.bytes == whole.bytes) << format;
  }
}

TEST(StreamedWrite, RefusesWhatTheDictionaryCannotSayAhead) {
  struct Case {
    const char* what;
    SpssMetadata metadata;
    std::vector<arrow::RecordBatch> batches;
    const char* message;
  };
  SpssMetadata no_format;
  const Case cases[] = {
      {"a text column without width", no_format, cut(10, {}),
       "write error: column 's': a streamed text column needs its width before its values"},
      {"a value longer than the width", metadata_with_width(20), cut(100, {10}),
       "write error: column 's': a value of 39 bytes is longer than the 20 bytes its variable was "
       "given before the rows came"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VectorStream stream(c.batches);
    bool opened = false;
    MemoryOutput out;
    auto opener = [&]() -> Result<std::unique_ptr<BufferedWriter>> {
      opened = true;
      return out.opener()();
    };
    Status st = write_sav_stream(opener, facts_without_lengths(), stream, c.metadata,
                                 Compression::Zlib, std::nullopt);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message().rfind(c.message, 0), 0u) << st.error().message();
    // Missing widths are known before the output is opened.
    EXPECT_EQ(opened, c.batches.size() > 1);
  }
}

// A dictionary-encoded text column of the given indices into `categories`.
arrow::ArrayRef dictionary_column(const std::vector<int32_t>& indices,
                                  const std::vector<std::string>& categories) {
  arrow::StringViewBuilder values;
  for (const auto& c : categories) EXPECT_TRUE(values.append(c).ok());
  auto dict = values.finish().value();
  auto data = arrow::Buffer::allocate(indices.size() * sizeof(int32_t), true);
  EXPECT_TRUE(data.ok());
  std::memcpy(data.value()->mutable_data(), indices.data(), indices.size() * sizeof(int32_t));
  auto a = std::make_shared<arrow::ArrayData>();
  a->type = DataType(TypeId::Int32);
  a->length = static_cast<int64_t>(indices.size());
  a->buffers = {nullptr, std::move(data).value()};
  a->dictionary = dict;
  return a;
}

TEST(CategoryCoder, CodesEachBatchWithTheCategoriesGivenAhead) {
  auto schema =
      std::make_shared<const Schema>(Schema{{Field{"party", DataType(TypeId::Int32), true}}});
  const std::vector<std::optional<DataType>> dictionaries = {DataType(TypeId::Utf8View)};
  CategoryLists ahead = {{"party", {"red", "green", "blue"}}};
  auto coder = CategoryCoder::make(schema, dictionaries, {true}, nullptr, ahead);
  ASSERT_TRUE(coder.ok());
  EXPECT_EQ(coder.value().schema()->fields[0].type.id, TypeId::Float64);
  ASSERT_EQ(coder.value().coded().size(), 1u);
  EXPECT_TRUE(coder.value().coded()[0].ordered);
  // Each batch has a dictionary of its own, in another order.
  auto batch = arrow::make_record_batch(schema, {dictionary_column({0, 1, 1}, {"blue", "red"})}, 3);
  ASSERT_TRUE(batch.ok());
  arrow::RecordBatch b = std::move(batch).value();
  ASSERT_TRUE(coder.value().code(b).ok());
  const double* codes = b.columns[0]->values<double>();
  EXPECT_EQ(codes[0], 3.0);
  EXPECT_EQ(codes[1], 1.0);
  EXPECT_EQ(codes[2], 1.0);

  auto unknown = arrow::make_record_batch(schema, {dictionary_column({0}, {"purple"})}, 1);
  arrow::RecordBatch u = std::move(unknown).value();
  Status st = coder.value().code(u);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().message(),
            "write error: column 'party': category 'purple' is not one of the 3 categories it was "
            "given before its rows");

  auto without = CategoryCoder::make(schema, dictionaries, {false}, nullptr, {});
  ASSERT_FALSE(without.ok());
  EXPECT_NE(without.error().message().find("needs its categories before its rows"),
            std::string::npos);
  // A column the metadata keep as text (a string format) needs none.
  SpssMetadata text;
  text.variable_formats.insert("party", "A5");
  EXPECT_TRUE(CategoryCoder::make(schema, dictionaries, {false}, &text, {}).ok());
}

// The variable's value labels code its categories, batch by batch, with none known ahead: a
// label gives its value, an unlabelled value's text the number it spells; a category that is
// neither is refused as a bad value of the caller's.
TEST(CategoryCoder, CodesThroughTheVariablesValueLabels) {
  auto schema =
      std::make_shared<const Schema>(Schema{{Field{"party", DataType(TypeId::Int32), true}}});
  const std::vector<std::optional<DataType>> dictionaries = {DataType(TypeId::Utf8View)};
  SpssMetadata m;
  ValueLabels labels;
  labels.insert(Value::number(1), "red");
  labels.insert(Value::number(2), "blue");
  labels.insert(Value::number(3), "red");  // a label's first value wins
  m.variable_value_labels.insert("party", labels);
  auto coder = CategoryCoder::make(schema, dictionaries, {false}, &m, {});
  ASSERT_TRUE(coder.ok());
  EXPECT_EQ(coder.value().schema()->fields[0].type.id, TypeId::Float64);
  ASSERT_EQ(coder.value().coded().size(), 1u);
  EXPECT_EQ(coder.value().coded()[0].kind, CodedColumn::Kind::Labelled);
  auto batch = arrow::make_record_batch(
      schema, {dictionary_column({0, 1, 2, 1}, {"blue", "red", " 7 "})}, 4);
  ASSERT_TRUE(batch.ok());
  arrow::RecordBatch b = std::move(batch).value();
  ASSERT_TRUE(coder.value().code(b).ok());
  const double* codes = b.columns[0]->values<double>();
  EXPECT_EQ(std::vector<double>(codes, codes + 4), (std::vector<double>{2.0, 1.0, 7.0, 1.0}));

  auto unknown = arrow::make_record_batch(schema, {dictionary_column({0}, {"purple"})}, 1);
  arrow::RecordBatch u = std::move(unknown).value();
  Status st = coder.value().code(u);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind(), SpssError::Kind::Value);
  EXPECT_EQ(st.error().message(),
            "column 'party': category 'purple' is neither one of the variable's value labels in "
            "the metadata nor a number, so it has no code to be written as");

  // The labels stay the metadata's; the measure and a format for whole codes are added.
  SpssMetadata completed = m;
  label_categories(completed, coder.value().coded(), false);
  EXPECT_EQ(*completed.variable_value_labels.find("party"), labels);
  EXPECT_EQ(*completed.variable_formats.find("party"), "F8.0");
  EXPECT_EQ(*completed.variable_measures.find("party"), Measure::Nominal);
}

// Under a string variable's labels the categories stay text: the dictionary's entries become
// their labels' values and the column keeps its dictionary.
TEST(CategoryCoder, CodesAStringVariableThroughItsLabelsAsText) {
  auto schema =
      std::make_shared<const Schema>(Schema{{Field{"party", DataType(TypeId::Int32), true}}});
  const std::vector<std::optional<DataType>> dictionaries = {DataType(TypeId::Utf8View)};
  SpssMetadata m;
  ValueLabels labels;
  labels.insert(Value::string("r"), "red");
  m.variable_value_labels.insert("party", labels);
  m.variable_formats.insert("party", "A3");
  auto coder = CategoryCoder::make(schema, dictionaries, {false}, &m, {});
  ASSERT_TRUE(coder.ok());
  EXPECT_FALSE(coder.value().codes(0));
  EXPECT_EQ(coder.value().schema()->fields[0].type.id, TypeId::Int32);
  auto batch = arrow::make_record_batch(schema, {dictionary_column({0, 1, 0}, {"red", "x"})}, 3);
  arrow::RecordBatch b = std::move(batch).value();
  ASSERT_TRUE(coder.value().code(b).ok());
  const arrow::ArrayData& dict = *b.columns[0]->dictionary;
  EXPECT_EQ(dict.binary_value(0), "r");
  EXPECT_EQ(dict.binary_value(1), "x");

  // Text labels of a numeric variable are refused before the rows.
  m.variable_formats.insert("party", "F2.0");
  auto numeric = CategoryCoder::make(schema, dictionaries, {false}, &m, {});
  ASSERT_FALSE(numeric.ok());
  EXPECT_EQ(numeric.error().kind(), SpssError::Kind::Value);
  EXPECT_EQ(numeric.error().message(),
            "column 'party': the metadata's value labels do not match a variable of numbers");
}

}  // namespace
}  // namespace korvel
