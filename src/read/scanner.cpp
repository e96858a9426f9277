#include "read/scanner.hpp"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "read/case_source.hpp"
#include "read/column_types.hpp"
#include "read/columnar.hpp"
#include "read/portable/por_dictionary.hpp"
#include "read/portable/por_source.hpp"
#include "sav_format.hpp"

namespace korvel {

namespace {

// Raw rows are decoded a piece at a time, and the columns are built from a piece while it is
// still in the cache, while the next piece is decoded beside them: faster and with a lower
// peak than decoding the whole file first. Small pieces let the column tasks of another core
// find in its cache the rows that one core just decoded (bench/README.md has the figures).
constexpr size_t kChunkBytes = 262144;
// Wide rows still come 64 at a time: every column appends a run of values per piece, and runs
// of a few values cost more in calls than in copying.
constexpr size_t kMinChunkRows = 64;
constexpr size_t kUnknownCaseHint = 1000;
// Slots passed over in one step of skip_rows.
constexpr size_t kSkipSlots = size_t{1} << 24;

}  // namespace

size_t batch_capacity(size_t max_rows, int32_t ncases, size_t rows_left) {
  // A positive case count bounds the rows; 0 and -1 (not recorded) leave it to the data, and a
  // guess of 1000 sizes the first allocation. The rows the data could still hold bound it too,
  // so a header that overstates its cases allocates no more than the file could fill; within
  // that bound the columns are allocated once at their final size (growing a 5,000,000-row
  // column from 1,000,000 rows took 4 times as long as reading 2,500,000 rows).
  size_t hint = ncases > 0 ? static_cast<size_t>(ncases) : kUnknownCaseHint;
  return std::min({max_rows, hint, std::max<size_t>(rows_left, 1)});
}

size_t chunk_row_count(size_t row_bytes, size_t capacity) {
  const size_t rows = std::max(row_bytes ? kChunkBytes / row_bytes : 1, kMinChunkRows);
  return std::max<size_t>(std::min(rows, capacity), 1);
}

SavScanner::~SavScanner() = default;

namespace {

// The first `n` bytes of the input (fewer when it is shorter); leaves it at offset 0.
Result<std::vector<uint8_t>> read_head(BufferedReader& source, size_t n) {
  std::vector<uint8_t> head(n);
  size_t got = 0;
  while (got < n) {
    KORVEL_ASSIGN_OR_RETURN(size_t more, source.read_some(head.data() + got, n - got));
    if (more == 0) break;
    got += more;
  }
  head.resize(got);
  KORVEL_TRY(source.seek(0));
  return head;
}

bool has_system_file_magic(const std::vector<uint8_t>& head) {
  return head.size() >= 4 &&
         (std::memcmp(head.data(), "$FL2", 4) == 0 || std::memcmp(head.data(), "$FL3", 4) == 0);
}

}  // namespace

Result<std::unique_ptr<SavScanner>> SavScanner::open(std::unique_ptr<BufferedReader> source,
                                                     const ReadOptions& options) {
  // A portable file is recognised by its header; anything else is read as a system file,
  // which fails on the magic when it is none.
  KORVEL_ASSIGN_OR_RETURN(std::vector<uint8_t> head, read_head(*source, por::kHeadBytes));
  if (!has_system_file_magic(head) && por::is_portable_header(std::move(head))) {
    KORVEL_ASSIGN_OR_RETURN(auto portable, por::read_portable_dictionary(std::move(source)));
    std::unique_ptr<SavScanner> s(new SavScanner());
    s->dict_ = resolve_dictionary(std::move(portable.raw), options.encoding);
    SpssMetadata& md = s->dict_.metadata;
    md.file_format = "por";
    md.creation_time = std::move(portable.creation_time);
    s->source_ =
        std::make_unique<por::PorCaseSource>(std::move(portable.text), std::move(portable.columns));
    return s;
  }
  SavReader reader(std::move(source));
  KORVEL_ASSIGN_OR_RETURN(FileHeader header, read_file_header(reader));
  KORVEL_ASSIGN_OR_RETURN(RawDictionary raw, parse_dictionary(reader, header));
  std::unique_ptr<SavScanner> s(new SavScanner());
  s->dict_ = resolve_dictionary(std::move(raw), options.encoding);
  KORVEL_ASSIGN_OR_RETURN(s->source_, open_case_source(reader, s->dict_.header));
  return s;
}

Status SavScanner::select(const std::vector<std::string>& names) {
  std::vector<size_t> selection;
  selection.reserve(names.size());
  const auto& columns = dict_.variables;
  for (const auto& name : names) {
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const VariableRecord& v) { return v.name == name; });
    if (it == columns.end()) {
      return SpssError::column_not_found("column not found: " + quote_escaped(name));
    }
    selection.push_back(static_cast<size_t>(it - columns.begin()));
  }
  selection_ = std::move(selection);
  return Ok{};
}

std::vector<size_t> SavScanner::projected_columns() const {
  if (selection_) return *selection_;
  std::vector<size_t> all(dict_.variables.size());
  for (size_t i = 0; i < all.size(); ++i) all[i] = i;
  return all;
}

std::shared_ptr<const arrow::Schema> SavScanner::projected_schema() const {
  auto schema = std::make_shared<arrow::Schema>();
  for (size_t i : projected_columns()) schema->fields.push_back(column_field(dict_.variables[i]));
  return schema;
}

Result<std::optional<arrow::RecordBatch>> SavScanner::read_batch_columnar(size_t max_rows) {
  if (max_rows == 0) return std::optional<arrow::RecordBatch>();
  const size_t capacity =
      batch_capacity(max_rows, dict_.header.ncases, source_->max_rows_left(dict_.slots_per_row));

  ColumnarBatchBuilder builder(dict_.encoding, dict_.header.swap_bytes);
  for (size_t i : projected_columns()) {
    const VariableRecord& v = dict_.variables[i];
    bool dedup = v.var_type.is_string && dict_.metadata.variable_value_labels.contains(v.name);
    KORVEL_TRY(builder.add_column(column_field(v),
                                  ColumnMapping::make(v.var_type, v.slot_index, v.n_segments),
                                  dedup, temporal_kind(column_type(v)), capacity));
  }
  KORVEL_TRY(fill(builder, max_rows, capacity));
  if (builder.rows() == 0) return std::optional<arrow::RecordBatch>();
  KORVEL_ASSIGN_OR_RETURN(arrow::RecordBatch batch, builder.finish());
  return std::optional<arrow::RecordBatch>(std::move(batch));
}

size_t SavScanner::rows_allowed(size_t max_rows) const {
  // A positive case count is the number of cases: nothing after them is case data. -1 and 0
  // leave the end to the data.
  const int32_t ncases = dict_.header.ncases;
  if (ncases <= 0) return max_rows;
  const auto left = static_cast<uint64_t>(ncases) - std::min<uint64_t>(cases_decoded_, ncases);
  return static_cast<size_t>(std::min<uint64_t>(max_rows, left));
}

Result<size_t> SavScanner::skip_rows(size_t n) {
  const size_t slots_per_row = dict_.slots_per_row;
  const size_t wanted = rows_allowed(n);
  if (wanted == 0 || slots_per_row == 0) return size_t{0};
  // In steps of kSkipSlots slots, so that a count of slots never overflows.
  const size_t step = std::max<size_t>(kSkipSlots / slots_per_row, 1);
  size_t got = 0;
  while (got < wanted) {
    const size_t ask = std::min(wanted - got, step);
    KORVEL_ASSIGN_OR_RETURN(size_t passed, source_->skip_rows(slots_per_row, ask));
    got += passed;
    cases_decoded_ += passed;
    if (passed < ask) break;
  }
  const int32_t ncases = dict_.header.ncases;
  if (got < wanted && ncases > 0) {
    return SpssError::missing_cases(static_cast<uint64_t>(ncases), cases_decoded_);
  }
  return got;
}

Status SavScanner::fill(ColumnarBatchBuilder& builder, size_t max_rows, size_t capacity) {
  const size_t slots_per_row = dict_.slots_per_row;
  const size_t row_bytes = slots_per_row * sav::kSlotBytes;
  if (row_bytes == 0) return Ok{};
  const int32_t ncases = dict_.header.ncases;
  size_t wanted = rows_allowed(max_rows);
  if (wanted == 0) return Ok{};
  // Never more rows than the data could still hold, so a hostile row width cannot make the
  // buffer outgrow the file.
  const size_t rows_left = source_->max_rows_left(slots_per_row);
  const size_t chunk_rows =
      std::min(chunk_row_count(row_bytes, capacity), std::max<size_t>(rows_left, 1));
  // Two pieces when more than one is needed: the columns are built from one while the next
  // rows are decoded into the other.
  const size_t piece_count = std::min(wanted, rows_left) > chunk_rows ? 2 : 1;
  std::unique_ptr<uint8_t[]> pieces(new uint8_t[piece_count * chunk_rows * row_bytes]);
  uint8_t* current = pieces.get();
  uint8_t* next = current + (piece_count - 1) * chunk_rows * row_bytes;
  size_t ask = std::min(wanted, chunk_rows);
  KORVEL_ASSIGN_OR_RETURN(size_t got, source_->read_rows(current, slots_per_row, ask));
  for (;;) {
    cases_decoded_ += got;
    wanted -= got;
    if (got < ask && ncases > 0) {
      return SpssError::missing_cases(static_cast<uint64_t>(ncases), cases_decoded_);
    }
    const size_t next_ask = got < ask ? 0 : std::min(wanted, chunk_rows);
    size_t next_got = 0;
    std::function<Status()> decode_next;
    if (next_ask > 0) {
      source_->prefetch();
      decode_next = [&]() -> Status {
        KORVEL_ASSIGN_OR_RETURN(next_got, source_->read_rows(next, slots_per_row, next_ask));
        return Ok{};
      };
    }
    // With one piece only, the next rows wait until the columns are built.
    const bool overlap = next != current;
    if (got > 0) {
      KORVEL_TRY(builder.push_raw_chunk(current, got * row_bytes, got, slots_per_row,
                                        overlap ? decode_next : nullptr));
    }
    if (!overlap && decode_next) KORVEL_TRY(decode_next());
    if (next_ask == 0) break;
    std::swap(current, next);
    ask = next_ask;
    got = next_got;
  }
  return Ok{};
}

}  // namespace korvel
