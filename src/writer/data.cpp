#include "writer/data.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <string>

#include "arrow/temporal.hpp"
#include "compression/bytecode_encoder.hpp"
#include "compression/zsav_blocks.hpp"
#include "sav_format.hpp"
#include "text.hpp"
#include "thread_pool.hpp"

namespace korvel {

namespace {

using arrow::ArrayData;
using arrow::TimeUnit;
using arrow::TypeId;

// Row pieces assembled by one task: a fraction of a core's L2 cache, so the rows stay cached
// while each column's values are copied in, with room for the columns read.
constexpr size_t kTileBytes = size_t{256} << 10;
// Rows of `row_bytes` bytes in one tile, at least one.
constexpr size_t tile_rows_for(size_t row_bytes) {
  return std::max<size_t>(1, kTileBytes / std::max<size_t>(row_bytes, 1));
}
// Rows assembled before they are encoded or written: bounds the working set of a write.
constexpr size_t kChunkBytes = size_t{8} << 20;
constexpr size_t kMaxChunkRows = 32768;
// Bytecode output handed to the file writer once it passes this size.
constexpr size_t kBytecodeFlushBytes = 0xFFFFF;
// Chunks of fewer bytes are encoded on the calling thread: handing them to the pool costs more
// than it saves.
constexpr size_t kParallelEncodeBytes = size_t{256} << 10;
// Pieces a chunk is encoded in, per thread of the pool, so uneven pieces balance out beside the
// task that writes the previous chunk.
constexpr size_t kEncodePiecesPerThread = 4;

const double kSysmis = std::bit_cast<double>(sav::kSysmisBits);

inline void put(uint8_t* dst, double v) {
  std::memcpy(dst, &v, 8);
}

using Filler = void (*)(const SlotSource&, int64_t, size_t, uint8_t*, size_t);
// The filler of a numeric variable for values of type `t` (setting the conversion of `s`), or
// nullptr when the type has no numeric form.
Filler numeric_filler(const arrow::DataType& t, SlotSource& s);

double half_to_double(uint16_t h) {
  const int exponent = (h >> 10) & 0x1F;
  const int mantissa = h & 0x3FF;
  double v;
  if (exponent == 0) {
    v = std::ldexp(mantissa, -24);
  } else if (exponent == 31) {
    v = mantissa ? std::nan("") : INFINITY;
  } else {
    v = std::ldexp(mantissa + 1024, exponent - 25);
  }
  return (h & 0x8000) ? -v : v;
}

// The bits of a Float16 value, told apart from UInt16.
struct Half {
  uint16_t bits;
};

template <typename T>
inline double as_double(T v) {
  if constexpr (std::is_same_v<T, Half>) {
    return half_to_double(v.bits);
  } else {
    return static_cast<double>(v);
  }
}

// Plain numbers, or temporal values turned into SPSS seconds.
enum class Convert { None, Days, Scaled };

template <typename T, Convert C>
void fill_numbers(const SlotSource& s, int64_t first, size_t n, uint8_t* dst, size_t stride) {
  // Everything the loop reads is held in locals: the rows are written through byte pointers,
  // which the compiler must assume alias the array's fields.
  const ArrayData& a = *s.array;
  const T* v = a.values<T>() + first;
  const int64_t per_second = s.units_per_second, shift = s.shift_seconds;
  auto value = [&](size_t i) {
    if constexpr (C == Convert::Scaled) {
      return arrow::exact_seconds(static_cast<int64_t>(v[i]), per_second, shift);
    } else {
      double d = as_double(v[i]);
      if constexpr (C == Convert::Days) {
        d = (d + static_cast<double>(sav::kEpochDaysBefore1970)) *
            static_cast<double>(sav::kSecondsPerDay);
      }
      return d;
    }
  };
  const uint8_t* validity = a.validity();
  if (!validity) {
    for (size_t i = 0; i < n; ++i, dst += stride) put(dst, value(i));
    return;
  }
  const int64_t bit = a.offset + first;
  for (size_t i = 0; i < n; ++i, dst += stride) {
    const double d = value(i);  // computed for a null too (it is not used): no branch
    put(dst, arrow::bit_is_set(validity, bit + static_cast<int64_t>(i)) ? d : kSysmis);
  }
}

void fill_booleans(const SlotSource& s, int64_t first, size_t n, uint8_t* dst, size_t stride) {
  const ArrayData& a = *s.array;
  for (size_t i = 0; i < n; ++i, dst += stride) {
    const int64_t r = first + static_cast<int64_t>(i);
    put(dst, a.is_null(r) ? kSysmis : a.bool_value(r) ? 1.0 : 0.0);
  }
}

void fill_sysmis(const SlotSource&, int64_t, size_t n, uint8_t* dst, size_t stride) {
  for (size_t i = 0; i < n; ++i, dst += stride) put(dst, kSysmis);
}

// The longest prefix of at most `max` bytes that ends between UTF-8 characters.
void put_string(const WriteVariable& var, std::string_view v, uint8_t* dst) {
  std::memset(dst, ' ', var.slot_count() * sav::kSlotBytes);
  const size_t len = v.size() <= var.width ? v.size() : cut_utf8(v, var.width).size();
  if (var.n_segments == 1) {
    if (len > 0) std::memcpy(dst, v.data(), len);  // an empty value may have no data pointer
    return;
  }
  for (size_t j = 0; j < var.n_segments; ++j) {
    const size_t k = sav::segment_data_bytes(len, j);
    if (k == 0) break;
    std::memcpy(dst + sav::segment_first_slot(j) * sav::kSlotBytes,
                v.data() + j * sav::kMaxShortStringWidth, k);
  }
}

void fill_strings(const SlotSource& s, int64_t first, size_t n, uint8_t* dst, size_t stride) {
  for (size_t i = 0; i < n; ++i, dst += stride)
    put_string(*s.variable, s.array->binary_value(first + static_cast<int64_t>(i)), dst);
}

// A number of any numeric Arrow type at row i (for dictionary values).
double number_at(const SlotSource& s, const ArrayData& a, int64_t i) {
  if (a.is_null(i)) return kSysmis;
  uint8_t slot[8];
  SlotSource one = s;
  one.array = &a;
  one.dictionary = nullptr;
  Filler f = numeric_filler(a.type, one);
  if (!f) return kSysmis;
  f(one, i, 1, slot, 8);
  double d;
  std::memcpy(&d, slot, 8);
  return d;
}

template <typename I>
void fill_dictionary(const SlotSource& s, int64_t first, size_t n, uint8_t* dst, size_t stride) {
  const ArrayData& idx = *s.array;
  const ArrayData& dict = *s.dictionary;
  const I* v = idx.values<I>() + first;
  const bool text = s.variable->var_type.is_string;
  for (size_t i = 0; i < n; ++i, dst += stride) {
    const bool null = idx.is_null(first + static_cast<int64_t>(i));
    if (text) {
      put_string(*s.variable, null ? std::string_view() : dict.binary_value(v[i]), dst);
    } else {
      put(dst, null ? kSysmis : number_at(s, dict, static_cast<int64_t>(v[i])));
    }
  }
}

int64_t units_per_second(TimeUnit u) {
  switch (u) {
    case TimeUnit::Second:
      return 1;
    case TimeUnit::Millisecond:
      return 1000;
    case TimeUnit::Microsecond:
      return 1000000;
    case TimeUnit::Nanosecond:
      return 1000000000;
  }
  return 1;
}

Filler numeric_filler(const arrow::DataType& t, SlotSource& s) {
  const int64_t epoch = sav::kEpochSecondsBefore1970;
  switch (t.id) {
    case TypeId::Null:
      return Filler(fill_sysmis);
    case TypeId::Boolean:
      return Filler(fill_booleans);
    case TypeId::Int8:
      return Filler(fill_numbers<int8_t, Convert::None>);
    case TypeId::Int16:
      return Filler(fill_numbers<int16_t, Convert::None>);
    case TypeId::Int32:
      return Filler(fill_numbers<int32_t, Convert::None>);
    case TypeId::Int64:
      return Filler(fill_numbers<int64_t, Convert::None>);
    case TypeId::UInt8:
      return Filler(fill_numbers<uint8_t, Convert::None>);
    case TypeId::UInt16:
      return Filler(fill_numbers<uint16_t, Convert::None>);
    case TypeId::UInt32:
      return Filler(fill_numbers<uint32_t, Convert::None>);
    case TypeId::UInt64:
      return Filler(fill_numbers<uint64_t, Convert::None>);
    case TypeId::Float16:
      return Filler(fill_numbers<Half, Convert::None>);
    case TypeId::Float32:
      return Filler(fill_numbers<float, Convert::None>);
    case TypeId::Float64:
      return Filler(fill_numbers<double, Convert::None>);
    case TypeId::Date32:
      return Filler(fill_numbers<int32_t, Convert::Days>);
    case TypeId::Date64:
      s.units_per_second = 1000;
      s.shift_seconds = epoch;
      return Filler(fill_numbers<int64_t, Convert::Scaled>);
    case TypeId::Timestamp:
      s.units_per_second = units_per_second(t.unit);
      s.shift_seconds = epoch;
      return Filler(fill_numbers<int64_t, Convert::Scaled>);
    case TypeId::Duration:
    case TypeId::Time64:
      s.units_per_second = units_per_second(t.unit);
      return Filler(fill_numbers<int64_t, Convert::Scaled>);
    case TypeId::Time32:
      s.units_per_second = units_per_second(t.unit);
      return Filler(fill_numbers<int32_t, Convert::Scaled>);
    default:
      return nullptr;
  }
}

// The filler of a dictionary-encoded column with indices of type I, or nullptr when an index
// does not name an entry of its dictionary.
template <typename I>
Filler checked_dictionary_filler(const ArrayData& idx) {
  const I* v = idx.values<I>();
  const auto entries = static_cast<uint64_t>(idx.dictionary->length);
  for (int64_t i = 0; i < idx.length; ++i) {
    if (idx.is_null(i)) continue;
    if constexpr (std::is_signed_v<I>) {
      if (v[i] < 0) return nullptr;
    }
    if (static_cast<uint64_t>(v[i]) >= entries) return nullptr;
  }
  return fill_dictionary<I>;
}

// The filler of a dictionary-encoded column, or nullptr when an index is out of range or the
// index type is not an integer type.
Filler dictionary_filler(const ArrayData& idx) {
  switch (idx.type.id) {
    case TypeId::Int8:
      return checked_dictionary_filler<int8_t>(idx);
    case TypeId::Int16:
      return checked_dictionary_filler<int16_t>(idx);
    case TypeId::Int32:
      return checked_dictionary_filler<int32_t>(idx);
    case TypeId::Int64:
      return checked_dictionary_filler<int64_t>(idx);
    case TypeId::UInt8:
      return checked_dictionary_filler<uint8_t>(idx);
    case TypeId::UInt16:
      return checked_dictionary_filler<uint16_t>(idx);
    case TypeId::UInt32:
      return checked_dictionary_filler<uint32_t>(idx);
    case TypeId::UInt64:
      return checked_dictionary_filler<uint64_t>(idx);
    default:
      return nullptr;
  }
}

}  // namespace

uint64_t WriteTable::num_rows() const {
  uint64_t n = 0;
  for (const auto& b : batches) n += static_cast<uint64_t>(b.num_rows);
  return n;
}

Result<std::vector<SlotSource>> make_slot_sources(const arrow::RecordBatch& batch,
                                                  const CaseLayout& layout) {
  std::vector<SlotSource> out;
  out.reserve(layout.variables.size());
  for (const WriteVariable& v : layout.variables) {
    SlotSource s;
    s.variable = &v;
    s.array = batch.columns[v.column_index].get();
    auto no_form = [&](const arrow::DataType& t) {
      return SpssError::write("column '" + v.name + "': Arrow type " + arrow::to_string(t) +
                              " has no SPSS form");
    };
    if (s.array->dictionary) {
      s.dictionary = s.array->dictionary.get();
      const bool text_values = arrow::is_text(s.dictionary->type.id);
      if (v.var_type.is_string != text_values)
        return SpssError::write("column '" + v.name + "': the format does not suit its values");
      if (!text_values) {
        SlotSource probe;
        if (!numeric_filler(s.dictionary->type, probe)) return no_form(s.dictionary->type);
      }
      s.fill = dictionary_filler(*s.array);
      if (!s.fill)
        return SpssError::write("column '" + v.name +
                                "': a dictionary index is not an integer inside its dictionary");
    } else if (v.var_type.is_string) {
      if (!arrow::is_text(s.array->type.id))
        return SpssError::write("column '" + v.name + "': a string format needs a text column");
      s.fill = fill_strings;
    } else {
      s.fill = numeric_filler(s.array->type, s);
      if (!s.fill) return no_form(s.array->type);
    }
    out.push_back(s);
  }
  return out;
}

Result<RowAssembler> RowAssembler::make(const WriteTable& table, const CaseLayout& layout) {
  RowAssembler r;
  r.row_bytes_ = layout.total_slots * sav::kSlotBytes;
  for (const auto& batch : table.batches) {
    if (batch.num_rows == 0) continue;
    KORVEL_ASSIGN_OR_RETURN(auto sources, make_slot_sources(batch, layout));
    r.sources_.push_back(std::move(sources));
    r.batch_start_.push_back(r.rows_);
    r.rows_ += static_cast<uint64_t>(batch.num_rows);
  }
  return r;
}

size_t RowAssembler::chunk_rows() const {
  if (row_bytes_ == 0) return kMaxChunkRows;
  const size_t rows = std::clamp<size_t>(kChunkBytes / row_bytes_, 1, kMaxChunkRows);
  return rows < sav::kCodesPerBlock ? rows : rows - rows % sav::kCodesPerBlock;
}

void RowAssembler::assemble_range(uint64_t first, size_t n, uint8_t* rows) const {
  // The batch holding `first`, then on through the following ones.
  size_t b = static_cast<size_t>(std::upper_bound(batch_start_.begin(), batch_start_.end(), first) -
                                 batch_start_.begin() - 1);
  while (n > 0) {
    const uint64_t start = batch_start_[b];
    const uint64_t end = b + 1 < batch_start_.size() ? batch_start_[b + 1] : rows_;
    const auto local = static_cast<int64_t>(first - start);
    const size_t k = static_cast<size_t>(std::min<uint64_t>(n, end - first));
    for (const SlotSource& s : sources_[b])
      s.fill(s, local, k, rows + s.variable->slot_offset * sav::kSlotBytes, row_bytes_);
    rows += k * row_bytes_;
    first += k;
    n -= k;
    ++b;
  }
}

void RowAssembler::assemble(uint64_t first, size_t n, uint8_t* rows) const {
  if (row_bytes_ == 0 || n == 0) return;
  const size_t tile = tile_rows_for(row_bytes_);
  const size_t tiles = (n + tile - 1) / tile;
  if (tiles == 1) return assemble_range(first, n, rows);
  parallel_for(
      tiles,
      [&](size_t t) {
        const size_t begin = t * tile;
        assemble_range(first + begin, std::min(tile, n - begin), rows + begin * row_bytes_);
      },
      1);
}

namespace {

// Runs `write` beside the pool's `tasks` tasks (as one more task of the same loop) where the
// output may be written from any thread, else on the calling thread before them.
template <typename Task>
Status write_beside(BufferedWriter& w, size_t tasks, const std::function<Status()>& write,
                    Task&& task) {
  if (!w.writes_from_any_thread()) {
    KORVEL_TRY(write());
    parallel_for(tasks, task, 1);
    return Ok{};
  }
  Status written;
  parallel_for(
      tasks + 1,
      [&](size_t t) {
        if (t == 0) {
          written = write();
          return;
        }
        task(t - 1);
      },
      1);
  return written;
}

class UncompressedWriter final : public CaseDataWriter {
 public:
  explicit UncompressedWriter(BufferedWriter& w) : w_(w) {}

  Status write(const RowAssembler& rows) override {
    // Two chunk buffers: while one chunk goes to the file, the pool assembles the next into
    // the other, the write being one more task of the same fan-out as the tiles.
    const size_t row_bytes = rows.row_bytes();
    const uint64_t n_rows = rows.num_rows();
    if (row_bytes == 0 || n_rows == 0) return Ok{};
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(rows.chunk_rows(), n_rows));
    const size_t tile = tile_rows_for(row_bytes);
    current_.resize(chunk * row_bytes);
    next_.resize(n_rows > chunk ? chunk * row_bytes : 0);
    size_t n = chunk;  // rows in `current_`, which end at row `assembled`
    rows.assemble(0, n, current_.data());
    for (uint64_t assembled = n;;) {
      const size_t next_n = static_cast<size_t>(std::min<uint64_t>(chunk, n_rows - assembled));
      if (next_n == 0) return w_.write(current_.data(), n * row_bytes);
      const size_t tiles = (next_n + tile - 1) / tile;
      KORVEL_TRY(write_beside(
          w_, tiles, [&] { return w_.write(current_.data(), n * row_bytes); },
          [&](size_t t) {
            const size_t begin = t * tile;
            rows.assemble(assembled + begin, std::min(tile, next_n - begin),
                          next_.data() + begin * row_bytes);
          }));
      std::swap(current_, next_);
      assembled += next_n;
      n = next_n;
    }
  }

  Status finish() override { return Ok{}; }

 private:
  BufferedWriter& w_;
  ByteBuffer current_, next_;
};

class BytecodeWriter final : public CaseDataWriter {
 public:
  explicit BytecodeWriter(BufferedWriter& w)
      : w_(w), pieces_(kEncodePiecesPerThread * ThreadPool::global().concurrency()) {
    sets_[0].resize(pieces_);
    sets_[1].resize(pieces_);
    tiles_.resize(pieces_);
    pending_.assign(1, &sets_[1][0]);  // the first tail belongs to the set not used first
  }

  // Every slot takes exactly one code. So when the codes written so far fill whole command
  // blocks, a chunk can be cut into pieces of a multiple of sav::kCodesPerBlock rows, each
  // assembled and encoded on its own, side by side: their outputs placed one after the other
  // are the stream a single encoder makes. Only the last piece may leave a block open; its
  // encoder becomes the tail, which the next rows continue (serially, until the block closes
  // again) or finish() ends. A piece is assembled a tile at a time and each tile encoded while
  // it is in the cache, so assembled rows never make a round trip through memory.
  //
  // Two sets of encoders take turns: while the pool encodes a chunk into one set, one more task
  // of the same loop writes the previous chunk's pieces from the other, in order.
  Status write(const RowAssembler& rows) override {
    const size_t row_bytes = rows.row_bytes();
    const size_t slots = row_bytes / sav::kSlotBytes;
    if (slots == 0) return Ok{};
    const uint64_t n_rows = rows.num_rows();
    const size_t chunk_rows = rows.chunk_rows();
    for (uint64_t first = 0; first < n_rows;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_rows, n_rows - first));
      // Rows that close a command block left open, serially on the tail: at most 7.
      size_t closing = 0;
      while ((done_ + first + closing) * slots % sav::kCodesPerBlock != 0) ++closing;
      if (closing > 0 || n * row_bytes < kParallelEncodeBytes) {
        if (closing > 0) n = std::min(n, closing);
        KORVEL_TRY(write_pending(pending_.size() - 1));
        BytecodeEncoder& tail = *pending_.back();
        pending_.assign(1, &tail);
        encode(rows, tail, tiles_[0], first, n);
        KORVEL_TRY(drain(tail, kBytecodeFlushBytes));
      } else {
        std::vector<BytecodeEncoder>& set = sets_[turn_];
        const size_t blocks = (n + sav::kCodesPerBlock - 1) / sav::kCodesPerBlock;
        const size_t per_piece = (blocks + pieces_ - 1) / pieces_ * sav::kCodesPerBlock;
        KORVEL_TRY(write_beside(
            w_, pieces_, [&] { return write_pending(pending_.size()); },
            [&](size_t p) {
              const size_t lo = std::min(n, p * per_piece), hi = std::min(n, lo + per_piece);
              if (lo < hi) encode(rows, set[p], tiles_[p], first + lo, hi - lo);
            }));
        const size_t used = (n + per_piece - 1) / per_piece;
        pending_.clear();
        for (size_t p = 0; p < used; ++p) pending_.push_back(&set[p]);
        turn_ ^= 1;
      }
      first += n;
    }
    done_ += n_rows;
    return Ok{};
  }

  Status finish() override {
    KORVEL_TRY(write_pending(pending_.size() - 1));
    BytecodeEncoder& tail = *pending_.back();
    tail.write_eof();
    KORVEL_TRY(w_.write(tail.output().data(), tail.output().size()));
    tail.output().clear();
    return Ok{};
  }

 private:
  Status drain(BytecodeEncoder& enc, size_t keep) {
    if (enc.output().size() <= keep) return Ok{};
    KORVEL_TRY(w_.write(enc.output().data(), enc.output().size()));
    enc.output().clear();
    return Ok{};
  }
  // Writes the output of the first `count` pending encoders, in order.
  Status write_pending(size_t count) {
    for (size_t p = 0; p < count; ++p) KORVEL_TRY(drain(*pending_[p], 0));
    return Ok{};
  }
  // Rows [first, first + n) onto `enc`, a tile at a time through `tile`.
  static void encode(const RowAssembler& rows, BytecodeEncoder& enc, ByteBuffer& tile,
                     uint64_t first, size_t n) {
    const size_t row_bytes = rows.row_bytes();
    const size_t tile_rows = tile_rows_for(row_bytes);
    tile.resize(std::min(n, tile_rows) * row_bytes);
    for (size_t done = 0; done < n;) {
      const size_t k = std::min(tile_rows, n - done);
      rows.assemble(first + done, k, tile.data());
      enc.encode_rows(tile.data(), k, row_bytes / sav::kSlotBytes);
      done += k;
    }
  }

  BufferedWriter& w_;
  const size_t pieces_;
  std::vector<BytecodeEncoder> sets_[2];
  std::vector<ByteBuffer> tiles_;
  size_t turn_ = 0;  // the set the next parallel chunk encodes into
  // Encoders whose output goes out next, in order; the last of them is the tail.
  std::vector<BytecodeEncoder*> pending_;
  uint64_t done_ = 0;  // rows of earlier windows
};

}  // namespace

std::unique_ptr<CaseDataWriter> make_case_data_writer(BufferedWriter& w, Compression compression,
                                                      int level) {
  switch (compression) {
    case Compression::Uncompressed:
      return std::make_unique<UncompressedWriter>(w);
    case Compression::Bytecode:
      return std::make_unique<BytecodeWriter>(w);
    case Compression::Zlib:
      break;
  }
  return make_zsav_writer(w, level);
}

namespace {

Status write_whole(BufferedWriter& w, const RowAssembler& rows, Compression compression,
                   int level) {
  auto writer = make_case_data_writer(w, compression, level);
  KORVEL_TRY(writer->write(rows));
  return writer->finish();
}

}  // namespace

Status write_data_uncompressed(BufferedWriter& w, const RowAssembler& rows) {
  return write_whole(w, rows, Compression::Uncompressed, 0);
}

Status write_data_bytecode(BufferedWriter& w, const RowAssembler& rows) {
  return write_whole(w, rows, Compression::Bytecode, 0);
}

Status write_data_zsav(BufferedWriter& w, const RowAssembler& rows, int level) {
  return write_whole(w, rows, Compression::Zlib, level);
}

}  // namespace korvel
