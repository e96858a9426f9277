// Column building from raw case rows: numeric columns (the survey case) and string columns,
// next to a plain copy of the same values. "out_bytes_per_second" is the Arrow output built
// per second (values, validity, views and string data), the measure in which string building
// is compared with numeric building.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <vector>

#include "read/columnar.hpp"

using namespace korvel;

namespace {

constexpr size_t kRows = 100000;
// The reader's pieces of decoded rows.
constexpr size_t kPieceBytes = size_t{256} << 10;

std::vector<uint8_t> make_rows(size_t slots, size_t string_slots) {
  std::vector<uint8_t> raw(kRows * slots * 8, ' ');
  std::mt19937_64 rng(7);
  for (size_t r = 0; r < kRows; ++r) {
    uint8_t* row = raw.data() + r * slots * 8;
    for (size_t s = 0; s < slots - string_slots; ++s) {
      double d = static_cast<double>(rng() % 5 + 1);
      std::memcpy(row + s * 8, &d, 8);
    }
    for (size_t s = slots - string_slots; s < slots; ++s) {
      for (size_t k = 0; k < 8; ++k) row[s * 8 + k] = static_cast<uint8_t>('a' + rng() % 26);
    }
  }
  return raw;
}

// Rows of `numeric` numbers (1 to 5) followed by string variables of the given widths, each
// value of a random length in [min_len, its width] followed by blanks.
struct StringVar {
  size_t width, min_len;
};

size_t slots_of(const StringVar& v) {
  // A very long string takes a 256-byte segment (32 slots) for every 255 bytes.
  return v.width > 255 ? (v.width + 254) / 255 * 32 : (v.width + 7) / 8;
}

std::vector<uint8_t> make_mixed_rows(size_t numeric, const std::vector<StringVar>& strings,
                                     size_t* slots_out) {
  size_t slots = numeric;
  for (const auto& v : strings) slots += slots_of(v);
  *slots_out = slots;
  std::vector<uint8_t> raw(kRows * slots * 8, ' ');
  std::mt19937_64 rng(7);
  for (size_t r = 0; r < kRows; ++r) {
    uint8_t* row = raw.data() + r * slots * 8;
    for (size_t s = 0; s < numeric; ++s) {
      double d = static_cast<double>(rng() % 5 + 1);
      std::memcpy(row + s * 8, &d, 8);
    }
    uint8_t* at = row + numeric * 8;
    for (const auto& v : strings) {
      const size_t len = v.min_len + rng() % (v.width - v.min_len + 1);
      for (size_t k = 0; k < len; ++k) {
        // Segment k / 255 holds bytes [255 * seg, 255 * seg + 255) at offset 256 * seg.
        const size_t pos = v.width > 255 ? k / 255 * 256 + k % 255 : k;
        at[pos] = static_cast<uint8_t>('a' + rng() % 26);
      }
      at += slots_of(v) * 8;
    }
  }
  return raw;
}

size_t output_bytes(const arrow::RecordBatch& batch) {
  size_t n = 0;
  for (const auto& column : batch.columns)
    for (const auto& buffer : column->buffers)
      if (buffer) n += buffer->size();
  return n;
}

void build_mixed(benchmark::State& state, size_t numeric, const std::vector<StringVar>& strings) {
  size_t slots = 0;
  auto raw = make_mixed_rows(numeric, strings, &slots);
  std::vector<uint8_t> piece(std::max(kPieceBytes, slots * 8));
  size_t out = 0;
  for (auto _ : state) {
    ColumnarBatchBuilder builder(encoding::Encoding::UTF_8, false);
    for (size_t c = 0; c < numeric; ++c) {
      (void)builder.add_column({"n" + std::to_string(c), arrow::TypeId::Float64, true},
                               ColumnMapping::make(VarType::numeric(), c, 1), false, std::nullopt,
                               kRows);
    }
    size_t first = numeric;
    for (size_t c = 0; c < strings.size(); ++c) {
      const auto& v = strings[c];
      const size_t segments = v.width > 255 ? (v.width + 254) / 255 : 1;
      (void)builder.add_column({"s" + std::to_string(c), arrow::TypeId::Utf8View, true},
                               ColumnMapping::make(VarType::string(v.width), first, segments),
                               false, std::nullopt, kRows);
      first += slots_of(v);
    }
    // As a read does: pieces of rows copied into one cached buffer, columns built from each.
    const size_t row_bytes = slots * 8, piece_rows = std::max<size_t>(1, kPieceBytes / row_bytes);
    for (size_t r = 0; r < kRows; r += piece_rows) {
      const size_t n = std::min(piece_rows, kRows - r);
      std::memcpy(piece.data(), raw.data() + r * row_bytes, n * row_bytes);
      (void)builder.push_raw_chunk(piece.data(), n * row_bytes, n, slots);
    }
    auto batch = builder.finish();
    if (batch.ok()) out = output_bytes(*batch);
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
  state.counters["out_bytes_per_second"] =
      benchmark::Counter(static_cast<double>(out) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void build(benchmark::State& state, size_t numeric, size_t strings, size_t string_width) {
  build_mixed(state, numeric, std::vector<StringVar>(strings, {string_width, string_width}));
}

void BM_NumericColumns(benchmark::State& state) {
  build(state, 100, 0, 0);
}
void BM_StringColumns(benchmark::State& state) {
  build(state, 0, 5, 24);
}
void BM_SurveyMix(benchmark::State& state) {
  build(state, 95, 5, 24);
}
// Half of the columns strings of 10 to 200 bytes, two of them very long (up to 1,000 bytes).
void BM_StringHeavy(benchmark::State& state) {
  std::vector<StringVar> strings(48, {200, 10});
  strings.push_back({1000, 300});
  strings.push_back({1000, 300});
  build_mixed(state, 50, strings);
}
// The strings of the string-heavy file alone, against BM_NumericColumns per output byte.
void BM_StringsOfTenTo200Bytes(benchmark::State& state) {
  build_mixed(state, 0, std::vector<StringVar>(50, {200, 10}));
}

void BM_CopyRows(benchmark::State& state) {
  auto raw = make_rows(100, 0);
  std::vector<uint8_t> out(raw.size());
  for (auto _ : state) {
    std::memcpy(out.data(), raw.data(), raw.size());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * raw.size()));
}

}  // namespace

BENCHMARK(BM_NumericColumns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StringColumns)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SurveyMix)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StringHeavy)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StringsOfTenTo200Bytes)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CopyRows)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
