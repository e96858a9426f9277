/*
 * Tests how SavScanner turns SAV files, built in memory with SavBuilder, into columnar record
 * batches, along with the batch sizing helpers and ColumnarBatchBuilder beneath it. Bytes go
 * through BufferedReader::from_memory into SavScanner::open, and repeated
 * read_batch_columnar(max_rows) calls then return a batch, an empty optional at the end of the
 * data, or an error. A select call between reads changes the projected columns for later reads
 * without rewinding. The helpers in the anonymous namespaces build three-column numeric files in
 * each compression, collect batch sizes, read single cells and compare two batches cell by cell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include <zlib.h>

#include "bytecode_stream.hpp"
#include "read/column_types.hpp"
#include "read/columnar.hpp"
#include "read/scanner.hpp"
#include "sav_builder.hpp"

using namespace korvel;
using korvel::testing::HeaderSpec;
using korvel::testing::SavBuilder;

namespace {

// The bit pattern these tests write for a system-missing value; reads must make it a null, while
// any other NaN stays a value.
constexpr uint64_t kSysmis = 0xFFEFFFFFFFFFFFFFull;

// An uncompressed file with numeric columns a, b, c (values row*10 + column) and `rows` rows.
std::vector<uint8_t> numeric_file(size_t rows, int32_t ncases, bool big_endian = false) {
  // Uncompressed rows are three raw f64 values, 24 bytes each, so row r column c holds r*10 + c:
  // row 4 column A is 40 and row 3 column C is 32. The header's case count is set separately from
  // `rows`, so a test can make the two disagree.
  SavBuilder b(big_endian);
  HeaderSpec h;
  h.ncases = ncases;
  b.header(h).numeric("A").numeric("B").numeric("C").end_dictionary();
  for (size_t r = 0; r < rows; ++r) {
    for (int c = 0; c < 3; ++c) b.f64(static_cast<double>(r * 10 + static_cast<size_t>(c)));
  }
  return b.take();
}

// The same three numeric columns (values row*10 + column) in `compression` (0, 1 or 2): the
// bytecode stream codes each value as value + 100 and ends with code 252.
std::vector<uint8_t> numeric_file(int32_t compression, size_t rows, int32_t ncases,
                                  bool big_endian) {
  // Compression 0 shares the uncompressed builder above, so all three modes produce the same
  // values.
  if (compression == 0) return numeric_file(rows, ncases, big_endian);
  SavBuilder b(big_endian);
  HeaderSpec h;
  h.ncases = ncases;
  h.compression = compression;
  if (compression == 2) h.magic = "$FL3";
  b.header(h).numeric("A").numeric("B").numeric("C").end_dictionary();
  korvel::testing::StreamBuilder stream;
  for (size_t r = 0; r < rows; ++r) {
    // Each code is value + 100 in one byte, so rows up to 15 keep every code below the end code
    // 252 (row 15, column C would be 252 itself); the tests use at most 7 rows.
    for (size_t c = 0; c < 3; ++c) stream.code(static_cast<uint8_t>(100 + r * 10 + c));
  }
  std::vector<uint8_t> codes = stream.code(252).finish();
  // Compression 1 places the bytecode stream right after the dictionary, with no framing.
  if (compression == 1) return b.bytes(codes).take();
  // One zlib block between the zheader and the ztrailer.
  uLongf packed_size = compressBound(codes.size());
  std::vector<uint8_t> packed(packed_size);
  EXPECT_EQ(compress2(packed.data(), &packed_size, codes.data(), codes.size(), 6), Z_OK);
  packed.resize(packed_size);
  // The zheader starts at the current end of the file and is three u64 values (24 bytes), so the
  // packed block begins at zheader_ofs + 24 and the ztrailer follows right after it.
  const uint64_t zheader_ofs = b.size();
  const uint64_t ztrailer_ofs = zheader_ofs + 24 + packed.size();
  b.u64(zheader_ofs).u64(ztrailer_ofs).u64(48).bytes(packed);
  // The trailer opens with -100, matching the value + 100 coding, followed by fixed fields and one
  // entry.
  b.u64(static_cast<uint64_t>(-100)).u64(0).i32(0x3FF000).i32(1);
  // The entry gives zheader_ofs, the offset of the packed block, and then the unpacked and packed
  // sizes as i32.
  b.u64(zheader_ofs).u64(zheader_ofs + 24).i32(static_cast<int32_t>(codes.size()));
  return b.i32(static_cast<int32_t>(packed.size())).take();
}

std::unique_ptr<SavScanner> open_bytes(std::vector<uint8_t> bytes) {
  // A failed open is reported through EXPECT_TRUE; the scanner is then taken out of the result
  // either way.
  auto s = SavScanner::open(BufferedReader::from_memory(std::move(bytes)));
  EXPECT_TRUE(s.ok()) << s.error().message();
  return std::move(s).value();
}

std::vector<int64_t> batch_sizes(SavScanner& s, size_t max_rows) {
  std::vector<int64_t> sizes;
  // The guard stops after 100 reads, so a scanner that never reports its end cannot hang the test.
  // An error or the empty optional ends the list.
  for (int guard = 0; guard < 100; ++guard) {
    auto b = s.read_batch_columnar(max_rows);
    EXPECT_TRUE(b.ok()) << b.error().message();
    if (!b.ok() || !b.value()) break;
    sizes.push_back(b.value()->num_rows);
  }
  return sizes;
}

double num(const arrow::RecordBatch& b, size_t col, int64_t row) {
  // Reads the raw double, ignoring the validity bitmap, so for a null row it returns whatever was
  // stored.
  return b.columns[col]->values<double>()[row];
}

std::string text(const arrow::RecordBatch& b, size_t col, int64_t row) {
  return std::string(b.columns[col]->binary_value(row));
}

// Element-wise equality of two batches' columns (values, nulls, strings).
void expect_same_batch(const arrow::RecordBatch& x, const arrow::RecordBatch& y) {
  ASSERT_EQ(x.num_rows, y.num_rows);
  ASSERT_EQ(x.num_columns(), y.num_columns());
  for (size_t c = 0; c < x.columns.size(); ++c) {
    const auto& a = *x.columns[c];
    const auto& b = *y.columns[c];
    ASSERT_EQ(a.type, b.type);
    ASSERT_EQ(a.null_count, b.null_count) << "column " << c;
    for (int64_t r = 0; r < x.num_rows; ++r) {
      ASSERT_EQ(a.is_null(r), b.is_null(r));
      // Strings are compared by bytes on every row, nulls included. Numbers are compared with
      // memcmp only on non-null rows, so NaN payloads and the sign of zero must match bit for bit.
      if (a.type.id == arrow::TypeId::Utf8View) {
        ASSERT_EQ(a.binary_value(r), b.binary_value(r)) << "column " << c << " row " << r;
      } else if (!a.is_null(r)) {
        ASSERT_EQ(std::memcmp(a.values<double>() + r, b.values<double>() + r, 8), 0);
      }
    }
  }
}

}  // namespace

TEST(SavScanner, BatchesFollowTheRequestAndTheDataEnd) {
  struct Case {
    size_t rows;
    int32_t ncases;
    size_t max_rows;
    std::vector<int64_t> sizes;
  };
  const Case cases[] = {
      {10, 10, 4, {4, 4, 2}},
      {10, 10, 100, {10}},
      {2500, -1, 100000, {2500}},  // an unknown count sizes the first allocation only
      {7, 5, 100000, {5}},         // the header's count ends the data: 2 rows more are not cases
      {7, 5, 2, {2, 2, 1}},
      {3, 0, 100000, {3}},  // a count of 0 is a hint too: the data decide
      {0, 0, 100000, {}},
      {0, -1, 100000, {}},
  };
  // Example: 10 rows with max_rows 4 yield batches of 4, 4 and 2, and then the empty optional ends
  // the list.
  for (const auto& c : cases) {
    auto s = open_bytes(numeric_file(c.rows, c.ncases));
    EXPECT_EQ(batch_sizes(*s, c.max_rows), c.sizes) << c.rows << " rows, ncases " << c.ncases;
  }
}

TEST(SavScanner, CapacityAndChunkRows) {
  // The cases show batch_capacity taking the smallest of the request, the header's count when it
  // is positive (1000 when it is -1 or 0) and the third bound, with a floor of 1.
  EXPECT_EQ(batch_capacity(100000, 250000, SIZE_MAX), 100000u);
  EXPECT_EQ(batch_capacity(SIZE_MAX, 250000, SIZE_MAX), 250000u);
  EXPECT_EQ(batch_capacity(SIZE_MAX, 5000000, SIZE_MAX), 5000000u);
  EXPECT_EQ(batch_capacity(SIZE_MAX, -1, SIZE_MAX), 1000u);
  EXPECT_EQ(batch_capacity(SIZE_MAX, 0, SIZE_MAX), 1000u);
  EXPECT_EQ(batch_capacity(4, -1, SIZE_MAX), 4u);
  // A header that claims more cases than the data can hold allocates for the data only.
  EXPECT_EQ(batch_capacity(SIZE_MAX, 2000000000, 1234), 1234u);
  EXPECT_EQ(batch_capacity(SIZE_MAX, 2000000000, 0), 1u);
  // 2 slots per row: 256 KiB of rows.
  EXPECT_EQ(chunk_row_count(16, 1000000), 16384u);
  // 40,000 slots (320,000 bytes): 3 rows are raised to 64.
  EXPECT_EQ(chunk_row_count(320000, 1000000), 64u);
  EXPECT_EQ(chunk_row_count(size_t{300} << 20, 1000000), 64u);
  // The second argument caps the result even below the floor of 64.
  EXPECT_EQ(chunk_row_count(320000, 10), 10u);
  EXPECT_EQ(chunk_row_count(800, 300), 300u);
  // 256 KiB is 262,144 bytes; 262,144 / 800 = 327.68, rounded down to 327.
  EXPECT_EQ(chunk_row_count(800, 1000000), 327u);
}

TEST(SavScanner, MaxRowsZeroLeavesTheSourceUntouched) {
  auto s = open_bytes(numeric_file(10, 10));
  // A request for 0 rows returns the empty optional as if the data had ended, yet the next call
  // still gets all 10 rows.
  auto none = s->read_batch_columnar(0);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
  EXPECT_EQ(batch_sizes(*s, 100), (std::vector<int64_t>{10}));
}

TEST(SavScanner, ValuesLandInTheirColumns) {
  auto s = open_bytes(numeric_file(5, 5));
  auto b = s->read_batch_columnar(100);
  ASSERT_TRUE(b.ok() && b.value());
  const auto& batch = *b.value();
  ASSERT_EQ(batch.num_columns(), 3);
  EXPECT_EQ(batch.schema->fields[1].name, "b");  // no long names: lower case
  // Row 4 column A is 4*10 + 0 = 40; row 3 column C is 3*10 + 2 = 32.
  EXPECT_EQ(num(batch, 0, 4), 40.0);
  EXPECT_EQ(num(batch, 2, 3), 32.0);
  EXPECT_EQ(batch.columns[0]->null_count, 0);
  EXPECT_EQ(batch.columns[0]->buffers[0], nullptr);  // no validity bitmap without nulls
}

TEST(SavScanner, BigEndianNumbersComeOutRight) {
  auto s = open_bytes(numeric_file(4, 4, /*big_endian=*/true));
  auto b = s->read_batch_columnar(100);
  ASSERT_TRUE(b.ok() && b.value());
  // Row 3 column B is 31, and number_rows comes from the header's count of 4.
  EXPECT_EQ(num(*b.value(), 1, 3), 31.0);
  EXPECT_EQ(s->metadata().number_rows, 4);
}

TEST(SavScanner, BigEndianSystemMissingIsNull) {
  SavBuilder b(/*big_endian=*/true);
  b.header().numeric("X").end_dictionary();
  b.u64(kSysmis).f64(-2.5);  // both in the file's byte order
  auto s = open_bytes(b.take());
  auto batch = s->read_batch_columnar(10);
  ASSERT_TRUE(batch.ok() && batch.value());
  const auto& col = *batch.value()->columns[0];
  // Only the system-missing pattern written in big-endian order is a null; -2.5 stays a value.
  EXPECT_EQ(col.null_count, 1);
  EXPECT_TRUE(col.is_null(0));
  EXPECT_EQ(col.values<double>()[1], -2.5);
}

TEST(SavScanner, SelectProjectsAndReportsUnknownNames) {
  auto s = open_bytes(numeric_file(3, 3));
  ASSERT_TRUE(s->select({"b", "a"}).ok());
  // One unknown name fails the whole select. The name is quoted in the message with its inner
  // quote escaped, as the expected string shows.
  auto bad = s->select({"a", "x\"y"});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid variable record: column not found: \"x\\\"y\"");
  EXPECT_FALSE(s->select({"A"}).ok());  // names match exactly
  // Columns come in the order given to select: b then a, so row 0 reads 1 then 0. The failed
  // selects left that projection in place.
  auto b = s->read_batch_columnar(1);
  ASSERT_TRUE(b.ok() && b.value());
  ASSERT_EQ(b.value()->num_columns(), 2);
  EXPECT_EQ(b.value()->schema->fields[0].name, "b");
  EXPECT_EQ(num(*b.value(), 0, 0), 1.0);
  EXPECT_EQ(num(*b.value(), 1, 0), 0.0);

  // A duplicated name still yields two columns, both holding column C.
  ASSERT_TRUE(s->select({"c", "c"}).ok());
  b = s->read_batch_columnar(1);
  ASSERT_TRUE(b.ok() && b.value());
  EXPECT_EQ(b.value()->num_columns(), 2);
  EXPECT_EQ(num(*b.value(), 1, 0), 12.0);  // the second row: earlier rows are not read again
}

TEST(SavScanner, EmptyProjection) {
  auto s = open_bytes(numeric_file(3, 3));
  ASSERT_TRUE(s->select({}).ok());
  auto b = s->read_batch_columnar(10);
  // Rows with no columns cannot form a batch, and the scanner passes on the arrow error.
  ASSERT_FALSE(b.ok());
  EXPECT_EQ(b.error().message(),
            "arrow error: Invalid argument error: must either specify a row count or at least "
            "one column");
  auto empty = open_bytes(numeric_file(0, 0));
  ASSERT_TRUE(empty->select({}).ok());
  // With no rows, the end is reported before any batch is built, so the empty projection does not
  // fail.
  auto none = empty->read_batch_columnar(10);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none.value().has_value());
}

TEST(SavScanner, SystemMissingIsNullAndOtherPatternsAreValues) {
  SavBuilder b;
  b.header().numeric("X").end_dictionary();
  // System-missing, a NaN, 99 and system-missing again: two nulls, and the NaN stays a non-null
  // value.
  b.u64(kSysmis).f64(std::nan("")).f64(99.0).u64(kSysmis);
  auto s = open_bytes(b.take());
  auto batch = s->read_batch_columnar(10);
  ASSERT_TRUE(batch.ok() && batch.value());
  const auto& col = *batch.value()->columns[0];
  EXPECT_EQ(col.null_count, 2);
  EXPECT_TRUE(col.is_null(0));
  EXPECT_FALSE(col.is_null(1));
  EXPECT_TRUE(std::isnan(col.values<double>()[1]));
  EXPECT_EQ(col.values<double>()[2], 99.0);
  EXPECT_TRUE(col.is_null(3));
}

TEST(SavScanner, TemporalColumns) {
  SavBuilder b;
  b.header()
      .numeric("D", 0x00140b00)    // DATE11
      .numeric("T", 0x00160d00)    // DATETIME
      .numeric("DUR", 0x00150800)  // TIME8
      .numeric("W", 0x001a0900)    // WKDAY stays a number
      .end_dictionary();
  // 12,219,379,200 seconds is 141,428 days of 86,400 seconds, the value that becomes day 0; a
  // stored 0 therefore becomes day -141,428 in the next row.
  b.f64(12219379200.0).f64(12219379200.5).f64(3661.25).f64(2.0);
  b.f64(0.0).u64(kSysmis).f64(-1.0).f64(3.0);
  auto s = open_bytes(b.take());
  auto r = s->read_batch_columnar(10);
  ASSERT_TRUE(r.ok() && r.value());
  const auto& batch = *r.value();
  EXPECT_EQ(batch.columns[0]->type.id, arrow::TypeId::Date32);
  EXPECT_EQ(batch.columns[0]->values<int32_t>()[0], 0);
  EXPECT_EQ(batch.columns[0]->values<int32_t>()[1], -141428);
  EXPECT_EQ(batch.columns[1]->type, arrow::DataType::timestamp(arrow::TimeUnit::Microsecond));
  // The half second past the datetime base becomes 500,000 microseconds; 3661.25 seconds of
  // duration becomes 3,661,250,000.
  EXPECT_EQ(batch.columns[1]->values<int64_t>()[0], 500000);
  EXPECT_TRUE(batch.columns[1]->is_null(1));
  EXPECT_EQ(batch.columns[2]->values<int64_t>()[0], 3661250000);
  EXPECT_EQ(batch.columns[2]->values<int64_t>()[1], -1000000);
  EXPECT_EQ(batch.columns[3]->type.id, arrow::TypeId::Float64);
  EXPECT_EQ(schema_type_name(batch.columns[1]->type), "Datetime");
  EXPECT_EQ(schema_type_name(batch.columns[0]->type), "Date");
}

TEST(SavScanner, PositiveCaseCountIsTheNumberOfCases) {
  // A positive count stops the data after that many cases, and data that end before it fail
  // like a truncated file; -1 and 0 leave the end to the data. In every compression and byte
  // order, and over batches that end before, at and after the count.
  struct Case {
    size_t rows;
    int32_t ncases;
    size_t max_rows;
    std::vector<int64_t> sizes;  // batches before the end or the error
    std::string error;
  };
  const Case cases[] = {
      {3, 1, 100, {1}, ""},
      {7, 5, 2, {2, 2, 1}, ""},
      {5, 5, 5, {5}, ""},
      {4, 5, 100, {}, "truncated file: expected 5 cases, got 4"},
      {4, 5, 2, {2, 2}, "truncated file: expected 5 cases, got 4"},
      {0, 2, 100, {}, "truncated file: expected 2 cases, got 0"},
      {4, -1, 3, {3, 1}, ""},
      {4, 0, 100, {4}, ""},
  };
  // Every case runs in all three compressions and both byte orders, so each read path follows the
  // same case-count rules.
  for (int32_t compression : {0, 1, 2}) {
    for (bool big_endian : {false, true}) {
      for (const auto& c : cases) {
        const std::string what = "compression " + std::to_string(compression) + ", big " +
                                 std::to_string(big_endian) + ", " + std::to_string(c.rows) +
                                 " rows, ncases " + std::to_string(c.ncases) + ", batch " +
                                 std::to_string(c.max_rows);
        auto s = open_bytes(numeric_file(compression, c.rows, c.ncases, big_endian));
        ASSERT_TRUE(s) << what;
        std::vector<int64_t> sizes;
        std::string error;
        // `last` keeps column C of the most recent row delivered, to check later that rows came in
        // order with no gap or repeat.
        double last = -1;
        for (int guard = 0; guard < 20; ++guard) {
          auto b = s->read_batch_columnar(c.max_rows);
          if (!b.ok()) {
            error = b.error().message();
            break;
          }
          if (!b.value()) break;
          sizes.push_back(b.value()->num_rows);
          last = num(*b.value(), 2, b.value()->num_rows - 1);
        }
        EXPECT_EQ(sizes, c.sizes) << what;
        EXPECT_EQ(error, c.error) << what;
        size_t delivered = 0;
        for (int64_t n : sizes) delivered += static_cast<size_t>(n);
        if (delivered > 0) {
          // Column C of row k is k*10 + 2, so after 5 rows it must be 42.
          EXPECT_EQ(last, static_cast<double>((delivered - 1) * 10 + 2)) << what;
        }
      }
    }
  }
}

TEST(SavScanner, TruncatedRowsAreDropped) {
  auto bytes = numeric_file(4, -1);
  // The file has 4 rows of 24 bytes with no case count; 11 bytes fewer leave a partial fourth row,
  // which is dropped without an error.
  bytes.resize(bytes.size() - 11);  // 13 bytes of the last 24-byte row remain
  auto s = open_bytes(std::move(bytes));
  EXPECT_EQ(batch_sizes(*s, 100), (std::vector<int64_t>{3}));
}

namespace {

// A batch built from `rows` raw rows pushed in chunks of `chunk` rows.
arrow::RecordBatch build(const std::vector<uint8_t>& raw, size_t rows, size_t slots,
                         const std::vector<ColumnMapping>& mappings, size_t chunk,
                         encoding::Encoding enc = encoding::Encoding::UTF_8) {
  // Columns are named c0, c1, and so on; strings get Utf8View and numbers Float64, and the third
  // argument of add_column alternates from column to column.
  ColumnarBatchBuilder builder(enc, false);
  for (size_t i = 0; i < mappings.size(); ++i) {
    std::string name = "c";
    name += std::to_string(i);
    arrow::Field f{name,
                   mappings[i].storage.is_string ? arrow::TypeId::Utf8View : arrow::TypeId::Float64,
                   true};
    EXPECT_TRUE(builder.add_column(f, mappings[i], i % 2 == 1, std::nullopt, 16).ok());
  }
  // Chunks begin at start * slots * 8 bytes; the last one may hold fewer than `chunk` rows.
  for (size_t start = 0; start < rows; start += chunk) {
    size_t n = std::min(chunk, rows - start);
    EXPECT_TRUE(
        builder.push_raw_chunk(raw.data() + start * slots * 8, n * slots * 8, n, slots).ok());
  }
  auto b = builder.finish();
  EXPECT_TRUE(b.ok()) << b.error().message();
  return std::move(b).value();
}

std::vector<uint8_t> random_rows(size_t rows, size_t slots, const std::vector<ColumnMapping>& m) {
  // Filled with blanks first, so bytes no column writes, and string bytes past a value's length,
  // stay as spaces.
  std::vector<uint8_t> raw(rows * slots * 8, ' ');
  uint64_t state = 12345;
  // A fixed-seed linear congruential generator, so every run builds the same rows.
  auto next = [&] {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    return state >> 33;
  };
  for (size_t r = 0; r < rows; ++r) {
    uint8_t* row = raw.data() + r * slots * 8;
    for (const auto& c : m) {
      if (c.storage.is_string) {
        size_t len = next() % (c.width + 1);
        for (size_t k = 0; k < len; ++k) {
          // When a value has two or more segments, its bytes go into 255-byte segments at 256-byte
          // strides, leaving the last byte of each segment's slots untouched.
          size_t pos = (c.segment_count >= 2) ? (k / 255) * 256 + k % 255 : k;
          row[c.first_slot * 8 + pos] = static_cast<uint8_t>('a' + next() % 3);
        }
      } else {
        // About one number in ten is 0 and the rest are 0 to 999; then about one in seven is
        // replaced by system-missing.
        double d = (next() % 10 == 0) ? 0.0 : static_cast<double>(next() % 1000);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        if (next() % 7 == 0) bits = kSysmis;
        std::memcpy(row + c.first_slot * 8, &bits, 8);
      }
    }
  }
  return raw;
}

}  // namespace

TEST(ColumnarBatchBuilder, SequentialAndParallelPathsAgree) {
  // Narrow rows (48 bytes): 1,000-row chunks (48,000 bytes) run on the calling thread,
  // 10,000-row chunks in parallel.
  std::vector<ColumnMapping> narrow = {
      ColumnMapping::make(VarType::numeric(), 0, 1),
      ColumnMapping::make(VarType::string(20), 1, 1),
      ColumnMapping::make(VarType::numeric(), 4, 1),
      ColumnMapping::make(VarType::string(3), 5, 1),
  };
  auto raw = random_rows(20000, 6, narrow);
  auto parallel = build(raw, 20000, 6, narrow, 10000);
  // The same 20,000 rows pushed as 10,000-row and 1,000-row chunks must give identical batches.
  auto sequential = build(raw, 20000, 6, narrow, 1000);
  expect_same_batch(parallel, sequential);

  // Wide rows (2,000 slots, 16,000 bytes) go through tiles of 65 rows.
  std::vector<ColumnMapping> wide = {
      ColumnMapping::make(VarType::numeric(), 0, 1),
      ColumnMapping::make(VarType::string(600), 1, 3),
      ColumnMapping::make(VarType::numeric(), 1999, 1),
  };
  auto wide_raw = random_rows(700, 2000, wide);
  // All 700 wide rows in one chunk against one row per chunk.
  auto tiled = build(wide_raw, 700, 2000, wide, 700);
  auto one_by_one = build(wide_raw, 700, 2000, wide, 1);
  expect_same_batch(tiled, one_by_one);
}

TEST(ColumnarBatchBuilder, ColumnRunsCoverEveryColumnOnceHeaviestFirst) {
  const auto num = ColumnMapping::make(VarType::numeric(), 0, 1);
  // A string of width 48 takes 6 slots.
  const auto str48 = ColumnMapping::make(VarType::string(48), 0, 1);  // 6 slots: costs 12
  struct Case {
    std::vector<ColumnMapping> columns;
    size_t tasks;
    std::vector<std::pair<size_t, size_t>> runs;
  };
  const Case cases[] = {
      {{num, num, num, num}, 2, {{0, 2}, {2, 4}}},
      {{num, num, num, num}, 8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}}},
      {{num}, 4, {{0, 1}}},
      {{}, 4, {}},
      // The string holds more than half the cost: it runs alone, and first.
      {{num, num, num, num, num, num, num, num, num, num, str48}, 2, {{10, 11}, {0, 10}}},
      {{str48, num, num, num, num}, 2, {{0, 1}, {1, 5}}},
      // Twelve numbers, then two strings, into 4 runs of about 9: the strings end up alone.
      {{num, num, num, num, num, num, num, num, num, num, num, num, str48, str48},
       4,
       {{12, 13}, {13, 14}, {0, 9}, {9, 12}}},
  };
  for (const auto& c : cases) {
    // Runs are half-open column ranges [lo, hi), listed heaviest first as the cases show.
    auto runs = korvel::column_runs(c.columns, c.tasks);
    EXPECT_EQ(runs, c.runs) << c.columns.size() << " columns, " << c.tasks << " tasks";
  }
  // Any mix: at most `tasks` runs, together every column exactly once.
  for (size_t n = 1; n < 40; ++n) {
    std::vector<ColumnMapping> columns;
    // Every seventh column, starting at index 3, is a string, giving uneven costs.
    for (size_t i = 0; i < n; ++i) columns.push_back(i % 7 == 3 ? str48 : num);
    for (size_t tasks : {1, 2, 3, 16}) {
      auto runs = korvel::column_runs(columns, tasks);
      ASSERT_LE(runs.size(), tasks);
      std::vector<int> seen(n, 0);
      for (auto [lo, hi] : runs) {
        ASSERT_LT(lo, hi);
        for (size_t col = lo; col < hi; ++col) ++seen[col];
      }
      EXPECT_EQ(seen, std::vector<int>(n, 1)) << n << " columns, " << tasks << " tasks";
    }
  }
}

TEST(ColumnarBatchBuilder, StringValues) {
  struct Case {
    std::string bytes;  // the variable's slots
    size_t width;
    encoding::Encoding enc;
    std::string value;
  };
  using E = encoding::Encoding;
  const Case cases[] = {
      {"ab        ", 10, E::UTF_8, "ab"},
      {"  ab      ", 10, E::UTF_8, "  ab"},
      {std::string("ab\0\0  \0   ", 10), 10, E::UTF_8, "ab"},
      {"0123456789XXXXXX", 10, E::UTF_8, "0123456789"},  // padding bytes of the last slot unused
      // The last kept byte at every place of a word, blanks and NULs inside a value kept.
      {"abcdefgh        ", 16, E::UTF_8, "abcdefgh"},
      {"abcdefg h       ", 16, E::UTF_8, "abcdefg h"},
      {"a               ", 16, E::UTF_8, "a"},
      {"abcdefghijklmno ", 16, E::UTF_8, "abcdefghijklmno"},
      {"abcdefghijklmnop", 16, E::UTF_8, "abcdefghijklmnop"},
      {std::string("a\0b \0 \0\0\0\0 \0", 13), 13, E::UTF_8, std::string("a\0b", 3)},
      {"\xC3\xA9                  ", 24, E::UTF_8, "\xC3\xA9"},
      {"\xE9t\xE9     ", 8, E::windows_1252, "\xC3\xA9t\xC3\xA9"},
      {"\xE9       ", 8, E::UTF_8, "\xEF\xBF\xBD"},
      // A byte-order mark selects UTF-16LE: a, U+0101.
      {std::string("\xFF\xFE"
                   "a\0\x01\x01  ",
                   8),
       8, E::windows_1252, "a\xC4\x81"},
      {"        ", 8, E::UTF_8, ""},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> raw(c.bytes.begin(), c.bytes.end());
    // Pads the bytes with blanks up to whole 8-byte slots; only the first `width` bytes belong to
    // the value.
    raw.resize((raw.size() + 7) / 8 * 8, ' ');
    size_t slots = raw.size() / 8;
    auto batch =
        build(raw, 1, slots, {ColumnMapping::make(VarType::string(c.width), 0, 1)}, 1, c.enc);
    EXPECT_EQ(text(batch, 0, 0), c.value) << c.bytes;
  }
}

TEST(ColumnarBatchBuilder, VeryLongStringJoinsSegmentsWithoutPadding) {
  // A width of 600 over 3 segments is split 255, 255 and 90.
  auto m = ColumnMapping::make(VarType::string(600), 0, 3);
  EXPECT_EQ(m.segment_widths, (std::vector<size_t>{255, 255, 90}));
  // Filled with 'P' so that any padding byte read into the value would show in the result.
  std::vector<uint8_t> raw(96 * 8, 'P');  // padding bytes would show if used
  std::string expected;
  for (size_t seg = 0; seg < 3; ++seg) {
    size_t w = m.segment_widths[seg];
    for (size_t k = 0; k < w; ++k) {
      char ch = static_cast<char>('a' + seg);
      // Segment seg begins at byte seg * 256 and holds segment_widths[seg] copies of 'a' + seg.
      raw[seg * 256 + k] = static_cast<uint8_t>(ch);
      expected += ch;
    }
  }
  // Trailing blanks of the whole value go; the last segment ends in spaces.
  for (size_t k = 80; k < 90; ++k) raw[512 + k] = ' ';
  // The value joins 600 segment bytes; the 10 trailing blanks are trimmed, leaving 590.
  expected.resize(590);
  auto batch = build(raw, 1, 96, {m}, 1);
  EXPECT_EQ(text(batch, 0, 0), expected);
}

// Reads of many pieces: rows decoded while earlier ones become columns arrive whole and in
// order across piece and batch boundaries, and an error in a late piece fails the read.
TEST(SavScanner, ReadsOfManyPieces) {
  constexpr size_t kRows = 150000;  // 24-byte rows: 256 KiB pieces of 10,922 rows
  // Each row codes A as 1 + r % 200, codes B as 255 on even rows and 254 on odd ones, and writes C
  // as a raw double.
  auto bytecode_file = [](int32_t ncases, bool cut_last_raw) {
    SavBuilder b;
    HeaderSpec h;
    h.ncases = ncases;
    h.compression = 1;
    b.header(h).numeric("A").numeric("B").numeric("C").end_dictionary();
    korvel::testing::StreamBuilder stream;
    for (size_t r = 0; r < kRows; ++r) {
      stream.code(static_cast<uint8_t>(1 + r % 200)).code(254 + (r % 2 == 0 ? 1 : 0));
      stream.raw_double(static_cast<double>(r));
    }
    std::vector<uint8_t> codes = stream.code(252).finish();
    // Cutting the stream inside the last raw values leaves a code 253 without its bytes.
    if (cut_last_raw) codes.resize(codes.size() - 20);
    return b.bytes(codes).take();
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> file;
    size_t max_rows;
    std::string error;  // empty: every row arrives
  };
  const Case cases[] = {
      {"uncompressed, one batch", numeric_file(kRows, static_cast<int32_t>(kRows)), SIZE_MAX, ""},
      {"uncompressed, batches", numeric_file(kRows, -1), 50000, ""},
      {"uncompressed, cases missing", numeric_file(kRows, static_cast<int32_t>(kRows) + 5),
       SIZE_MAX, "expected 150005 cases, got 150000"},
      {"bytecode, one batch", bytecode_file(static_cast<int32_t>(kRows), false), SIZE_MAX, ""},
      {"bytecode, batches", bytecode_file(-1, false), 70000, ""},
      {"bytecode, cut in the last piece", bytecode_file(-1, true), SIZE_MAX, "truncated file"},
  };
  for (const auto& c : cases) {
    auto s = open_bytes(c.file);
    // The case name tells which value checks apply to the rows.
    const bool bytecode = std::string(c.name).starts_with("bytecode");
    size_t seen = 0;
    std::string error;
    for (;;) {
      auto b = s->read_batch_columnar(c.max_rows);
      if (!b.ok()) {
        error = b.error().message();
        break;
      }
      if (!b.value()) break;
      const arrow::RecordBatch& batch = *b.value();
      for (int64_t r = 0; r < batch.num_rows; ++r, ++seen) {
        if (bytecode) {
          // With the value + 100 coding, A reads back as (1 + r % 200) - 100, and B is null
          // exactly on even rows.
          ASSERT_EQ(num(batch, 0, r), static_cast<double>(1 + seen % 200) - 100) << c.name;
          ASSERT_EQ(batch.columns[1]->is_null(r), seen % 2 == 0) << c.name;
          ASSERT_EQ(num(batch, 2, r), static_cast<double>(seen)) << c.name;
        } else {
          // Uncompressed files only check column B, r*10 + 1, which is enough to catch a row out
          // of place.
          ASSERT_EQ(num(batch, 1, r), static_cast<double>(seen * 10 + 1)) << c.name;
        }
      }
    }
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.name;
      EXPECT_EQ(seen, kRows) << c.name;
    } else {
      // Only a substring of the message is required, since its text around that part may vary.
      EXPECT_NE(error.find(c.error), std::string::npos) << c.name << ": " << error;
    }
  }
}
