#include "read/columnar.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

#include "arrow_errors.hpp"
#include "sav_format.hpp"
#include "thread_pool.hpp"

namespace korvel {

namespace {

using sav::kSlotBytes;
// A parallel pass goes tile by tile: every column of a tile reads the same cache-resident rows,
// where a pass per column over a whole large chunk would stream the chunk from memory once per
// column. A tile is as large as the scanner's pieces of decoded rows.
constexpr size_t kTileBytes = 262144;
constexpr size_t kMinTileRows = 64;
// Chunks of fewer bytes build their columns on the calling thread: handing a few rows to the
// pool costs more than it saves.
constexpr size_t kParallelBytes = 65536;
// Column tasks per thread of the pool: contiguous runs of columns, so that a task reads a
// contiguous part of each row, and enough of them that string columns balance out.
constexpr size_t kTasksPerThread = 8;
// A string column asks for the bytes of the row this many rows ahead: its first touch of a
// row missed the cache on most values (rows that the other core decoded).
constexpr size_t kPrefetchRows = 4;

// The relative cost of building a column, in numeric columns (bench_columnar measures it).
size_t column_cost(const ColumnMapping& m) {
  return m.storage.is_string ? 2 * sav::slots_for_bytes(m.width) : 1;
}

// Appends slots [first, first + count) of the row, skipping those beyond the row's end.
void append_slots(std::string& out, const uint8_t* row, size_t slots_per_row, size_t first,
                  size_t count) {
  if (first >= slots_per_row) return;
  size_t n = std::min(count, slots_per_row - first);
  out.append(reinterpret_cast<const char*>(row + first * kSlotBytes), n * kSlotBytes);
}

// The length of bytes[0, n) without its trailing blanks and NULs, eight bytes at a time: a
// byte is 0x20 or 0x00 exactly when it has no bit outside 0x20.
static_assert(std::endian::native == std::endian::little, "words are read little-endian");
size_t trimmed_length(const uint8_t* bytes, size_t n) {
  constexpr uint64_t kNotBlank = ~(0x0101010101010101ull * 0x20);
  for (uint64_t w; n >= 8; n -= 8) {
    std::memcpy(&w, bytes + n - 8, 8);
    // The value ends after the highest byte with a bit outside 0x20 (little-endian: the byte
    // of the word's highest set bit); stepping back byte by byte mispredicted on every value.
    if (const uint64_t kept = w & kNotBlank) return n - 8 + (71 - std::countl_zero(kept)) / 8;
  }
  while (n > 0 && (bytes[n - 1] == ' ' || bytes[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

std::vector<std::pair<size_t, size_t>> column_runs(const std::vector<ColumnMapping>& mappings,
                                                   size_t tasks) {
  size_t total = 0;
  for (const ColumnMapping& m : mappings) total += column_cost(m);
  struct Run {
    size_t cost, first, last;
  };
  std::vector<Run> runs;
  size_t begin = 0, cost = 0;
  // Ends the run before column `end`; the runs still to come share what is left.
  auto cut = [&](size_t end) {
    runs.push_back({cost, begin, end});
    total -= cost;
    tasks -= tasks > 1 ? 1 : 0;
    begin = end;
    cost = 0;
  };
  for (size_t c = 0; c < mappings.size(); ++c) {
    const size_t w = column_cost(mappings[c]);
    // A run's share is total / tasks. It ends before a column that would overshoot its share
    // by at least what it lacks without it, or once it has its share.
    if (cost > 0 && tasks > 1 && (2 * cost + w) * tasks >= 2 * total) cut(c);
    cost += w;
    if (c + 1 == mappings.size() || (tasks > 1 && cost * tasks >= total)) cut(c + 1);
  }
  std::stable_sort(runs.begin(), runs.end(),
                   [](const Run& a, const Run& b) { return a.cost > b.cost; });
  std::vector<std::pair<size_t, size_t>> out;
  out.reserve(runs.size());
  for (const Run& r : runs) out.emplace_back(r.first, r.last);
  return out;
}

ColumnMapping ColumnMapping::make(VarType storage, size_t first_slot, size_t segment_count) {
  ColumnMapping m;
  m.storage = storage;
  m.width = storage.is_string ? storage.width : 0;
  m.first_slot = first_slot;
  m.segment_count = segment_count;
  if (storage.is_string && segment_count >= 2) {
    for (size_t i = 0; i < segment_count; ++i)
      m.segment_widths.push_back(sav::segment_data_bytes(m.width, i));
  }
  return m;
}

Status push_string_from_raw_slots(arrow::StringViewBuilder& builder, std::string& scratch,
                                  std::string& decoded, const uint8_t* row, size_t slots_per_row,
                                  const ColumnMapping& mapping, encoding::Encoding encoding) {
  const uint8_t* bytes;
  size_t n;
  if (mapping.segment_count >= 2) {
    // Each segment occupies its own run of slots; only its data bytes reach the value.
    scratch.clear();
    size_t total = 0;
    for (size_t i = 0; i < mapping.segment_count; ++i) {
      size_t w = mapping.segment_widths[i];
      append_slots(scratch, row, slots_per_row, mapping.first_slot + sav::segment_first_slot(i),
                   sav::slots_for_bytes(w));
      total += w;
      if (scratch.size() > total) scratch.resize(total);
    }
    bytes = reinterpret_cast<const uint8_t*>(scratch.data());
    n = scratch.size();
  } else {
    // A short string's bytes lie together in the row: the value is taken where it stands
    // (copying it into the scratch buffer first took a quarter of a string-heavy read).
    const size_t begin = mapping.first_slot * kSlotBytes, row_bytes = slots_per_row * kSlotBytes;
    bytes = row + begin;
    n = begin < row_bytes ? std::min(mapping.width, row_bytes - begin) : 0;
  }
  n = trimmed_length(bytes, n);
  if (encoding == encoding::Encoding::UTF_8 && encoding::is_valid_utf8(bytes, n)) {
    return from_arrow(builder.append(std::string_view(reinterpret_cast<const char*>(bytes), n)));
  }
  decoded.clear();
  encoding::decode_text_append(encoding, bytes, n, decoded);
  return from_arrow(builder.append(decoded));
}

Status ColumnarBatchBuilder::add_column(arrow::Field field, const ColumnMapping& mapping,
                                        bool deduplicate,
                                        std::optional<arrow::TemporalKind> temporal,
                                        size_t capacity) {
  if (mapping.storage.is_string) {
    arrow::StringViewBuilder b(deduplicate);
    // Every row has a view: room for all of them at once, as for numeric values.
    KORVEL_TRY(b.reserve(capacity));
    builders_.emplace_back(std::move(b));
  } else {
    arrow::Float64Builder b(sav::kSysmisBits);
    KORVEL_TRY(b.reserve(capacity));
    builders_.emplace_back(std::move(b));
  }
  mappings_.push_back(mapping);
  temporal_.push_back(temporal);
  fields_.push_back(std::move(field));
  return Ok{};
}

Status ColumnarBatchBuilder::push_column(size_t column, const uint8_t* rows, size_t row_count,
                                         size_t slots_per_row, std::string& scratch,
                                         std::string& decoded) {
  const ColumnMapping& m = mappings_[column];
  const size_t stride = slots_per_row * kSlotBytes;
  if (auto* f = std::get_if<arrow::Float64Builder>(&builders_[column])) {
    if (m.first_slot >= slots_per_row) {
      // A column outside the row cannot arise from a resolved dictionary; keep it null.
      for (size_t r = 0; r < row_count; ++r) KORVEL_TRY(f->append_null());
      return Ok{};
    }
    const uint8_t* src = rows + m.first_slot * kSlotBytes;
    if (!swap_numeric_) return from_arrow(f->append_slots(src, row_count, stride));
    KORVEL_TRY(f->reserve(row_count));
    for (size_t r = 0; r < row_count; ++r, src += stride) {
      uint64_t bits;
      std::memcpy(&bits, src, 8);
      bits = __builtin_bswap64(bits);
      if (bits == sav::kSysmisBits) {
        KORVEL_TRY(f->append_null());
      } else {
        double d;
        std::memcpy(&d, &bits, 8);
        KORVEL_TRY(f->append(d));
      }
    }
    return Ok{};
  }
  auto& s = std::get<arrow::StringViewBuilder>(builders_[column]);
  KORVEL_TRY(s.reserve(row_count));
  const size_t begin = std::min(m.first_slot * kSlotBytes, stride);
  const size_t span = std::min(
      m.segment_count >= 2 ? sav::segment_first_slot(m.segment_count) * kSlotBytes : m.width,
      stride - begin);
  for (size_t r = 0; r < row_count; ++r) {
    if (r + kPrefetchRows < row_count) {
      const uint8_t* ahead = rows + (r + kPrefetchRows) * stride + begin;
      for (size_t k = 0; k < span; k += 64) __builtin_prefetch(ahead + k);
    }
    KORVEL_TRY(push_string_from_raw_slots(s, scratch, decoded, rows + r * stride, slots_per_row, m,
                                          encoding_));
  }
  return Ok{};
}

Status ColumnarBatchBuilder::push_columns(size_t first, size_t last, const uint8_t* rows,
                                          size_t row_count, size_t slots_per_row,
                                          std::string& scratch, std::string& decoded) {
  for (size_t c = first; c < last; ++c) {
    KORVEL_TRY(push_column(c, rows, row_count, slots_per_row, scratch, decoded));
  }
  return Ok{};
}

const std::vector<std::pair<size_t, size_t>>& ColumnarBatchBuilder::runs(size_t tasks) {
  if (runs_.empty()) runs_ = column_runs(mappings_, tasks);
  return runs_;
}

Status ColumnarBatchBuilder::push_raw_chunk(const uint8_t* rows, size_t byte_length,
                                            size_t row_count, size_t slots_per_row,
                                            const std::function<Status()>& beside) {
  const size_t row_bytes = slots_per_row * kSlotBytes;
  if (byte_length < row_count * row_bytes) {
    return SpssError::arrow("Invalid argument error: chunk shorter than its rows");
  }
  const size_t ncols = builders_.size();
  if (!beside && row_count * row_bytes < kParallelBytes) {
    KORVEL_TRY(push_columns(0, ncols, rows, row_count, slots_per_row, scratch_, decoded_));
    rows_ += row_count;
    return Ok{};
  }
  ThreadPool& pool = ThreadPool::global();
  const auto& column_runs = runs(std::min(ncols, kTasksPerThread * pool.concurrency()));
  const size_t tasks = column_runs.size();
  const size_t tile_rows = std::max(kTileBytes / std::max<size_t>(row_bytes, 1), kMinTileRows);
  Status beside_status;
  size_t start = 0;
  do {
    const size_t n = std::min(tile_rows, row_count - start);
    const uint8_t* tile = rows + start * row_bytes;
    // Task 0 runs `beside` (in the first tile only); task t > 0 the columns of run t - 1. The
    // error reported is that of the lowest-numbered failing column, as in a sequential pass.
    const bool with_beside = start == 0 && beside;
    FirstError first;
    pool.parallel_for(
        tasks + 1,
        [&](size_t t) {
          if (t == 0) {
            if (with_beside) beside_status = beside();
            return;
          }
          const auto [lo, hi] = column_runs[t - 1];
          if (first.failed_before(lo)) return;
          std::string scratch, decoded;
          for (size_t c = lo; c < hi; ++c) {
            Status st = push_column(c, tile, n, slots_per_row, scratch, decoded);
            if (!st.ok()) return first.record(c, std::move(st).error());
          }
        },
        1);
    KORVEL_TRY(std::move(first).status());
    start += n;
  } while (start < row_count);
  KORVEL_TRY(std::move(beside_status));
  rows_ += row_count;
  return Ok{};
}

Result<arrow::RecordBatch> ColumnarBatchBuilder::finish() {
  std::vector<arrow::ArrayRef> columns;
  columns.reserve(builders_.size());
  for (size_t c = 0; c < builders_.size(); ++c) {
    arrow::ArrayRef array;
    if (auto* f = std::get_if<arrow::Float64Builder>(&builders_[c])) {
      KORVEL_ASSIGN_OR_RETURN(array, f->finish());
      if (temporal_[c]) {
        KORVEL_ASSIGN_OR_RETURN(array, arrow::convert_float64_to_temporal(
                                           *array, *temporal_[c], sav::kEpochDaysBefore1970));
      }
    } else {
      KORVEL_ASSIGN_OR_RETURN(array, std::get<arrow::StringViewBuilder>(builders_[c]).finish());
    }
    columns.push_back(std::move(array));
  }
  auto schema = std::make_shared<arrow::Schema>();
  schema->fields = fields_;
  return from_arrow(arrow::make_record_batch(std::move(schema), std::move(columns)));
}

}  // namespace korvel
