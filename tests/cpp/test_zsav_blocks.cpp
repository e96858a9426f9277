/*
 * Tests the zlib block layer of the case-data reader in compressed .zsav files. The Zsav builder
 * cuts a bytecode stream into blocks, compresses each one, and lays out a filler prefix, the
 * zheader, the compressed streams and the ztrailer with its block table. Each test positions a
 * SavReader just past the prefix, opens a ZlibSource there and drains rows in batches. It then
 * compares the rows with decode_whole, which decodes the uncut stream in one call. Tamper hooks
 * change table entries or compressed bytes before layout, to pin down which faults fail open and
 * which fail only the read that reaches the damaged block. Separate tests cover inflate_block
 * error texts, bias, big-endian files and a file that serves one read at a time.
 */
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bytecode_stream.hpp"
#include "read/bytecode_source.hpp"
#include "read/zsav_source.hpp"
#include "temp_file.hpp"

using korvel::BufferedReader;
using korvel::SavReader;
using korvel::ZBlock;
using korvel::ZlibSource;

using korvel::testing::bits_of;
using korvel::testing::double_of;
using korvel::testing::StreamBuilder;
using korvel::testing::TempFile;

namespace {

// Codes 101..108 (one command block) then 109 and 252: cut at 8 bytes, two blocks.
std::vector<uint8_t> two_block_stream() {
  return StreamBuilder().codes({101, 102, 103, 104, 105, 106, 107, 108, 109, 252}).finish();
}

// compressBound gives the worst-case output size, and compress2 at level 6 writes the real length
// back into len before the resize trims to it. EXPECT is used instead of ASSERT because gtest's
// ASSERT macros only work in functions that return void.
std::vector<uint8_t> zlib_compress(const uint8_t* p, size_t n) {
  uLongf len = compressBound(n);
  std::vector<uint8_t> out(len);
  EXPECT_EQ(compress2(out.data(), &len, p, n, 6), Z_OK);
  out.resize(len);
  return out;
}

std::vector<uint8_t> zlib_compress(const std::vector<uint8_t>& v) {
  return zlib_compress(v.data(), v.size());
}

// The case-data area of a .zsav file, after a prefix standing in for header and dictionary:
// zheader, one zlib stream per block, ztrailer.
struct Zsav {
  // Each code is one byte, so with block_sizes {8} the eight bytes 101..108 become block 0, and
  // 109 and 252 become block 1.
  std::vector<uint8_t> stream;      // the bytecode stream
  // Leading entries beyond what the stream needs are ignored. Empty means the whole stream becomes
  // one block, and an empty stream gives no blocks at all.
  std::vector<size_t> block_sizes;  // its cut into blocks; the last block takes the rest
  // Selects the byte order of every integer put64 and put32 write, that is the zheader, the
  // ztrailer and the table. Stream bytes are left as given.
  bool big_endian = false;
  // Written into the ztrailer's bias field only. HeaderBiasDecides shows that decoding uses the
  // bias passed to open instead.
  int64_t ztrailer_bias = 100;
  // Count of 0x5A filler bytes that come before the zheader. All offsets in the zheader and the
  // table are absolute and include it.
  size_t prefix = 40;
  // Changes to the table or the streams before they are written.
  std::function<void(std::vector<ZBlock>&, std::vector<std::vector<uint8_t>>&)> tamper;
  // INT32_MIN means the trailer's count is the real table size. Any other value is written as the
  // count, while the actual table entries still follow unchanged.
  int32_t n_blocks_override = INT32_MIN;

  // Layout result: prefix, zheader of three 64-bit fields, the packed streams in order, then the
  // ztrailer with 24 bytes of fixed fields and one 24-byte entry per block.
  std::vector<uint8_t> build() const {
    std::vector<std::vector<uint8_t>> chunks;
    size_t at = 0;
    for (size_t s : block_sizes) {
      // Stops once the stream is used up, so generous block_sizes lists such as size/block+1
      // copies never produce empty trailing chunks.
      if (at >= stream.size()) break;
      size_t n = std::min(s, stream.size() - at);
      chunks.emplace_back(stream.begin() + static_cast<long>(at),
                          stream.begin() + static_cast<long>(at + n));
      at += n;
    }
    if (at < stream.size())
      chunks.emplace_back(stream.begin() + static_cast<long>(at), stream.end());

    std::vector<std::vector<uint8_t>> packed;
    std::vector<ZBlock> table;
    // Compressed offsets begin right after the prefix and the zheader. With prefix 40, block 0
    // starts at 40 + kZHeaderBytes and block 1 starts after that plus block 0's packed size.
    uint64_t cofs = prefix + korvel::sav::kZHeaderBytes;
    // Uncompressed offsets count from the prefix: for a cut at 8, block 0 gets 40 and block 1 gets
    // 48.
    int64_t uofs = static_cast<int64_t>(prefix);
    for (const auto& c : chunks) {
      packed.push_back(zlib_compress(c));
      ZBlock b;
      b.uncompressed_ofs = uofs;
      b.compressed_ofs = static_cast<int64_t>(cofs);
      b.uncompressed_size = static_cast<int32_t>(c.size());
      b.compressed_size = static_cast<int32_t>(packed.back().size());
      table.push_back(b);
      cofs += packed.back().size();
      uofs += static_cast<int64_t>(c.size());
    }
    // Runs after the table is filled, so altered sizes and offsets are written exactly as
    // tampered. The ztrailer offset below is recomputed from the possibly altered streams, so it
    // still points at the trailer.
    if (tamper) tamper(table, packed);
    // Offsets of the streams as they end up laid out.
    uint64_t laid = prefix + korvel::sav::kZHeaderBytes;
    for (const auto& p : packed) laid += p.size();
    const uint64_t ztrailer_ofs = laid;

    std::vector<uint8_t> out(prefix, 0x5A);
    // zheader: its own offset, the ztrailer offset, and the ztrailer length, which is 24 + 24 per
    // block (72 for two blocks).
    put64(out, static_cast<int64_t>(prefix));
    put64(out, static_cast<int64_t>(ztrailer_ofs));
    put64(out, static_cast<int64_t>(24 + 24 * table.size()));
    for (const auto& p : packed) out.insert(out.end(), p.begin(), p.end());
    // ztrailer fixed fields: bias, a zero 64-bit field, the nominal block size, then the block
    // count.
    put64(out, ztrailer_bias);
    put64(out, 0);
    // Records only the first requested size as the nominal block size. The last block may be
    // shorter.
    put32(out, block_sizes.empty() ? 0 : static_cast<int32_t>(block_sizes[0]));
    put32(out,
          n_blocks_override != INT32_MIN ? n_blocks_override : static_cast<int32_t>(table.size()));
    for (const auto& b : table) {
      put64(out, b.uncompressed_ofs);
      put64(out, b.compressed_ofs);
      put32(out, b.uncompressed_size);
      put32(out, b.compressed_size);
    }
    return out;
  }

  // Copies the host representation and reverses it when big_endian is set. That yields big-endian
  // bytes only if the host is little-endian, which these tests rely on.
  void put64(std::vector<uint8_t>& out, int64_t v) const {
    auto u = static_cast<uint64_t>(v);
    if (big_endian) u = __builtin_bswap64(u);
    uint8_t b[8];
    std::memcpy(b, &u, 8);
    out.insert(out.end(), b, b + 8);
  }
  void put32(std::vector<uint8_t>& out, int32_t v) const {
    auto u = static_cast<uint32_t>(v);
    if (big_endian) u = __builtin_bswap32(u);
    uint8_t b[4];
    std::memcpy(b, &u, 4);
    out.insert(out.end(), b, b + 4);
  }
};

// A SavReader over the file bytes, positioned after the prefix, as open leaves it.
std::unique_ptr<SavReader> reader_at_case_data(const std::vector<uint8_t>& file, size_t prefix,
                                               bool big_endian) {
  // Matching set_swap_bytes to the file lets open read the big-endian zheader and ztrailer.
  // Consuming the prefix leaves the read position on the zheader, where open expects to start.
  auto r = std::make_unique<SavReader>(BufferedReader::from_memory(file));
  r->set_swap_bytes(big_endian);
  std::vector<uint8_t> skip(prefix);
  EXPECT_TRUE(r->read_exact(skip.data(), prefix).ok());
  return r;
}

// All rows of the whole stream decoded in one piece: what any cut into blocks must give.
std::vector<uint64_t> decode_whole(const std::vector<uint8_t>& stream, size_t spr,
                                   bool big_endian = false) {
  // Bias 100 matches the 100.0 that every test passes to ZlibSource::open, so both paths turn code
  // 101 into 1.0.
  korvel::BytecodeState st = korvel::BytecodeState::make(100.0, big_endian);
  st.data = stream.data();
  st.size = stream.size();
  // Allows one 8-byte slot per stream byte plus one spare. The row limit stream.size()/spr + 1
  // likewise exceeds any possible row count.
  std::vector<uint8_t> buf(stream.size() * 8 + 8);
  korvel::DecodeResult r = korvel::decode_rows(st, buf.data(), spr, stream.size() / spr + 1);
  // Only complete rows count: r.rows * spr slots are copied, so a trailing partial row is left out
  // just as the block reader drops it.
  std::vector<uint64_t> out(r.rows * spr);
  if (!out.empty()) std::memcpy(out.data(), buf.data(), out.size() * 8);
  return out;
}

// Outcome of a drain: every slot read before any failure, the largest decode window seen, and the
// first error message (empty if none).
struct Drained {
  std::vector<uint64_t> slots;
  // Largest state().size after any read, i.e. the most bytes the source held for decoding at once.
  // Tests bound it to show blocks are released as they are consumed.
  size_t max_window = 0;
  std::string error;
};

// Reads every row in batches of `batch` rows.
Drained drain(ZlibSource& src, size_t spr, size_t batch) {
  Drained d;
  std::vector<uint8_t> buf(batch * spr * 8);
  // The guard only bounds the loop. Normal exit is a short batch, so a final read that fills
  // exactly batch rows is followed by one more returning 0.
  for (int guard = 0; guard < 1000000; ++guard) {
    auto r = src.read_rows(buf.data(), spr, batch);
    d.max_window = std::max(d.max_window, src.state().size);
    if (!r.ok()) {
      d.error = r.error().message();
      return d;
    }
    std::vector<uint64_t> s(*r * spr);
    if (!s.empty()) std::memcpy(s.data(), buf.data(), s.size() * 8);
    d.slots.insert(d.slots.end(), s.begin(), s.end());
    // A batch shorter than requested means the source has no more rows.
    if (*r < batch) break;
  }
  return d;
}

// Draws each item from 0..99: 50 give a code from 1..251, 25 a random raw 8-byte value, 10 code 0,
// 7 code 254 and 8 code 255. with_end appends 252.
std::vector<uint8_t> random_stream(std::mt19937_64& rng, size_t n_codes, bool with_end) {
  StreamBuilder sb;
  std::uniform_int_distribution<int> kind(0, 99);
  std::uniform_int_distribution<int> small(1, 251);
  for (size_t i = 0; i < n_codes; ++i) {
    int k = kind(rng);
    if (k < 50) {
      sb.code(static_cast<uint8_t>(small(rng)));
    } else if (k < 75) {
      sb.raw(rng());
    } else if (k < 85) {
      sb.code(0);
    } else if (k < 92) {
      sb.code(254);
    } else {
      sb.code(255);
    }
  }
  if (with_end) sb.code(252);
  return sb.finish();
}

}  // namespace

// A default Zsav has an empty stream, so the table is empty and the trailer count is 0. Open must
// succeed with an empty window, and reads return no rows.
TEST(ZlibSourceTest, NoBlocksYieldsNoRows) {
  Zsav z;
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_EQ(src->trailer().n_blocks, 0);
  EXPECT_EQ(src->state().size, 0u);
  std::vector<uint8_t> buf(80);
  auto r = src->read_rows(buf.data(), 1, 10);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(src->max_rows_left(1), 0u);
}

TEST(ZlibSourceTest, RowsAcrossBlockBoundaries) {
  // A row starting near the end of block 0 and ending in block 1; a raw value split by the
  // boundary; a command block that ends block 0 exactly with its raw values in block 1.
  const size_t spr = 3;
  // Values decode as code minus 100: 101..105 give 1..5, the raw values give 6.5 and 7.5, and 108
  // and 109 give 8 and 9. That is nine slots, or three rows of three.
  std::vector<uint8_t> stream = StreamBuilder()
                                    .code(101)
                                    .code(102)
                                    .code(103)
                                    .code(104)
                                    .code(105)
                                    .raw(bits_of(6.5))
                                    .raw(bits_of(7.5))
                                    .code(108)
                                    .code(109)
                                    .code(252)
                                    .finish();
  struct Case {
    const char* name;
    size_t cut;  // size of block 0
  };
  const Case cases[] = {
      {"command block ends block 0, raw values in block 1", 8},
      {"raw value split across blocks", 12},
      {"second raw value split", 21},
      {"row continues in the next block", 9},
      {"cut after the first raw value", 16},
  };
  const std::vector<uint64_t> want = decode_whole(stream, spr);
  ASSERT_EQ(want.size(), 9u);
  EXPECT_EQ(double_of(want[5]), 6.5);
  for (const auto& c : cases) {
    Zsav z;
    z.stream = stream;
    z.block_sizes = {c.cut};
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_TRUE(src.ok()) << c.name;
    // block_sizes {cut} plus the remainder always yields exactly two blocks here.
    ASSERT_EQ(src->blocks().size(), 2u) << c.name;
    // Open has already inflated block 0, so the next block to fetch is 1.
    EXPECT_EQ(src->next_block(), 1u) << c.name;
    Drained d = drain(*src, spr, 100);
    EXPECT_EQ(d.error, "") << c.name;
    EXPECT_EQ(d.slots, want) << c.name;
    EXPECT_TRUE(src->state().end_seen) << c.name;
  }
}

// Covers both stream endings, seven block sizes, three row widths and three batch sizes. Every
// combination must match the uncut decode.
TEST(ZlibSourceTest, EveryCutGivesTheSameRows) {
  std::mt19937_64 rng(2024);
  for (bool with_end : {true, false}) {
    auto stream = random_stream(rng, 400, with_end);
    for (size_t block : {1, 5, 8, 9, 23, 64, 1000}) {
      Zsav z;
      z.stream = stream;
      // One more entry than needed so any remainder is covered. build drops the surplus.
      z.block_sizes.assign(stream.size() / block + 1, block);
      auto file = z.build();
      for (size_t spr : {1, 4, 13}) {
        const std::vector<uint64_t> want = decode_whole(stream, spr);
        for (size_t batch : {1, 7, 1000}) {
          auto reader = reader_at_case_data(file, z.prefix, false);
          auto src = ZlibSource::open(*reader, 100.0);
          ASSERT_TRUE(src.ok());
          Drained d = drain(*src, spr, batch);
          ASSERT_EQ(d.error, "");
          ASSERT_EQ(d.slots, want) << "spr " << spr << " block " << block << " batch " << batch;
          // The window holds less than a command block or raw value of the previous block,
          // plus the newest block.
          EXPECT_LE(d.max_window, block + 7);
        }
      }
    }
  }
}

// 240 items: every third is a raw value and the rest are codes 2..240 (1 + i % 251 with i below
// 240). None reaches 252, and each item yields one slot, giving exactly six rows.
TEST(ZlibSourceTest, RowLongerThanABlock) {
  // 40 slots per row (at least 40 bytes of codes) against blocks of 16 bytes: each row needs
  // several blocks; none may be dropped while blocks remain.
  const size_t spr = 40;
  std::mt19937_64 rng(5);
  StreamBuilder sb;
  for (size_t i = 0; i < spr * 6; ++i) {
    if (i % 3 == 0) {
      sb.raw(rng());
    } else {
      sb.code(static_cast<uint8_t>(1 + i % 251));
    }
  }
  auto stream = sb.finish();  // no 252: the data ends with the blocks
  const std::vector<uint64_t> want = decode_whole(stream, spr);
  ASSERT_EQ(want.size(), spr * 6);
  Zsav z;
  z.stream = stream;
  z.block_sizes.assign(stream.size() / 16 + 1, 16);
  auto file = z.build();
  TempFile tmp(file);
  // Through a file (blocks read with pread) and from memory.
  for (bool from_file : {true, false}) {
    // Batch 1 forces a fresh read per row, so rows that span several blocks must be carried across
    // calls.
    for (size_t batch : {size_t{1}, size_t{4}}) {
      std::unique_ptr<SavReader> reader;
      if (from_file) {
        // A 4096-byte buffer over the real file. The prefix is skipped the same way
        // reader_at_case_data does it, without setting byte order since the file is little-endian.
        auto br = BufferedReader::open_file(tmp.path, 4096);
        ASSERT_TRUE(br.ok());
        reader = std::make_unique<SavReader>(std::move(*br));
        std::vector<uint8_t> skip(z.prefix);
        ASSERT_TRUE(reader->read_exact(skip.data(), skip.size()).ok());
      } else {
        reader = reader_at_case_data(file, z.prefix, false);
      }
      auto src = ZlibSource::open(*reader, 100.0);
      ASSERT_TRUE(src.ok());
      Drained d = drain(*src, spr, batch);
      EXPECT_EQ(d.error, "");
      EXPECT_EQ(d.slots, want) << "from_file " << from_file << " batch " << batch;
      // Same bound as the random test: the newest 16-byte block plus fewer than 8 carried bytes.
      EXPECT_LE(d.max_window, 16u + 7u);
    }
  }
}

// A file that takes one read at a time (as a Python file object does): records each read's
// offset and thread, and whether another read was under way.
class OneReadAtATime final : public korvel::FileSource {
 public:
  explicit OneReadAtATime(std::vector<uint8_t> data) : data_(std::move(data)) {}
  // exchange returns the previous flag, so finding it already true means another read_at was still
  // running. That is recorded in overlapped_.
  korvel::Result<size_t> read_at(uint8_t* dst, size_t n, uint64_t offset) const override {
    if (busy_.exchange(true)) overlapped_ = true;
    {
      std::lock_guard<std::mutex> lock(mu_);
      reads_.emplace_back(offset, std::this_thread::get_id());
    }
    // Reads at or past the end return 0 bytes; reads near the end are shortened to what remains.
    size_t got = offset < data_.size() ? std::min<size_t>(n, data_.size() - offset) : 0;
    if (got > 0) std::memcpy(dst, data_.data() + offset, got);
    busy_ = false;
    return got;
  }
  uint64_t size() const override { return data_.size(); }
  // Reports that reads must not run in parallel. The test below checks that the source keeps to
  // this.
  bool concurrent_reads() const override { return false; }

  // Returns the log and leaves it empty, so one test can separate reads made during open from
  // reads made while draining.
  std::vector<std::pair<uint64_t, std::thread::id>> take_reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(reads_, {});
  }
  bool overlapped() const { return overlapped_; }

 private:
  std::vector<uint8_t> data_;
  mutable std::mutex mu_;
  mutable std::vector<std::pair<uint64_t, std::thread::id>> reads_;
  // The members are mutable because read_at is const yet must log and flag each call.
  mutable std::atomic<bool> busy_{false};
  mutable std::atomic<bool> overlapped_{false};
};

TEST(ZlibSourceTest, FileTakingOneReadAtATimeIsReadInOrderByTheDecodingThread) {
  // Many small blocks: the pool inflates several ahead, but their streams are read first, in
  // order, by the thread that decodes.
  const size_t spr = 5;
  std::mt19937_64 rng(11);
  // 20000 items cut into 512-byte blocks gives many blocks, enough for any read-ahead to be
  // active.
  auto stream = random_stream(rng, 20000, true);
  const std::vector<uint64_t> want = decode_whole(stream, spr);
  Zsav z;
  z.stream = stream;
  z.block_sizes.assign(stream.size() / 512 + 1, 512);
  auto file = std::make_shared<OneReadAtATime>(z.build());
  SavReader reader(BufferedReader::over(file, 4096));
  std::vector<uint8_t> skip(z.prefix);
  ASSERT_TRUE(reader.read_exact(skip.data(), skip.size()).ok());
  auto src = ZlibSource::open(reader, 100.0);
  ASSERT_TRUE(src.ok());
  // Discards reads made by open so only the block reads of the drain are checked.
  file->take_reads();  // the header and the trailer
  Drained d = drain(*src, spr, 97);
  EXPECT_EQ(d.error, "");
  EXPECT_EQ(d.slots, want);
  auto reads = file->take_reads();
  // More than ten reads ensures the ordering checks below cover real block traffic.
  ASSERT_GT(reads.size(), 10u);
  // Every read must come from the test thread, and offsets must strictly rise, i.e. streams are
  // fetched once each, in file order.
  for (size_t i = 0; i < reads.size(); ++i) {
    EXPECT_EQ(reads[i].second, std::this_thread::get_id()) << "read " << i;
    if (i > 0) {
      EXPECT_GT(reads[i].first, reads[i - 1].first) << "read " << i;
    }
  }
  EXPECT_FALSE(file->overlapped());
}

TEST(ZlibSourceTest, PartialLastRowIsDropped) {
  const size_t spr = 2;
  // Five codes with two slots per row: two full rows, and the fifth value is dropped.
  auto stream = StreamBuilder().code(101).code(102).code(103).code(104).code(105).finish();
  Zsav z;
  z.stream = stream;
  // A cut at 4 splits the command block, so the partial row is only found after block 1 is
  // consumed.
  z.block_sizes = {4};
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok());
  Drained d = drain(*src, spr, 10);
  EXPECT_EQ(d.error, "");
  ASSERT_EQ(d.slots.size(), 4u);
  // Slot 3 is code 104 minus bias 100.
  EXPECT_EQ(double_of(d.slots[3]), 4.0);
  std::vector<uint8_t> buf(160);
  // Reading again after the end must keep returning 0 rows, not an error.
  auto again = src->read_rows(buf.data(), spr, 10);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

// Declared uncompressed sizes are shifted by the given amounts, while the real streams still
// inflate to 8 bytes each.
TEST(ZlibSourceTest, DeclaredSizesAgainstTheStream) {
  // Codes 101..108 form block 0 (8 bytes); 109 and 252 block 1.
  auto two_blocks = [&](int extra_last, int extra_first) {
    Zsav z;
    z.stream = two_block_stream();
    z.block_sizes = {8};
    z.tamper = [=](std::vector<ZBlock>& t, std::vector<std::vector<uint8_t>>&) {
      // Block 1 is changed first; the lambda is captured by value so it outlives two_blocks.
      t[1].uncompressed_size += extra_last;
      t[0].uncompressed_size += extra_first;
    };
    return z;
  };
  {
    // Declared 4 bytes more than the stream holds: zeros, read as padding.
    Zsav z = two_blocks(4, 0);
    // Block 1 is declared 12 bytes against 8 real ones. The extra 4 are zeros, so nine slots still
    // come out, the last being 109 - 100 = 9.
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_TRUE(src.ok());
    Drained d = drain(*src, 3, 10);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.slots.size(), 9u);
    EXPECT_EQ(double_of(d.slots[8]), 9.0);
  }
  for (bool big_endian : {false, true}) {
    // Declared far more than the stream can produce (4 MiB for a stream of a few bytes): the
    // declared size is an upper bound, and the buffer is bounded by the stream.
    Zsav z = two_blocks(4 << 20, 0);
    // Also checks that the large size survives being byte-swapped in a big-endian table.
    z.big_endian = big_endian;
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, big_endian);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_TRUE(src.ok()) << src.error().message();
    // The buffer for block 1 is sized from the stream, not from the 4 MiB declaration.
    EXPECT_LT(korvel::inflated_capacity(src->blocks()[1]), size_t{1} << 20);
    Drained d = drain(*src, 3, 10);
    EXPECT_EQ(d.error, "");
    EXPECT_EQ(d.slots.size(), 9u);
    EXPECT_LT(d.max_window, size_t{1} << 20);
  }
  const std::string too_small =
      "zlib decompression failed: single block decompression buffer too small";
  {
    // A later block inflating to more than declared fails the read that needs it.
    Zsav z = two_blocks(-4, 0);
    // Block 1 is declared 4 bytes against 8 real ones. Open still succeeds because it only
    // inflates block 0, and the drain then fails.
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_TRUE(src.ok());
    Drained d = drain(*src, 3, 10);
    EXPECT_EQ(d.error, too_small);
  }
  {
    // Block 0 too long fails open.
    Zsav z = two_blocks(0, -1);
    // Block 0 is declared 7 against 8 real bytes, and since open inflates block 0 the failure
    // surfaces there.
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_FALSE(src.ok());
    EXPECT_EQ(src.error().message(), too_small);
  }
}

TEST(InflateBlockTest, ErrorTexts) {
  std::vector<uint8_t> plain(200);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 17);
  // 200 bytes of the repeating pattern i % 17 compress well and give one known plaintext for every
  // case.
  const auto good = zlib_compress(plain);

  // A stream that needs a preset dictionary.
  std::vector<uint8_t> with_dict(512);
  {
    z_stream zs{};
    ASSERT_EQ(deflateInit(&zs, 6), Z_OK);
    const char dict[] = "korvel dictionary";
    // sizeof includes the terminating NUL in the dictionary. Only its presence matters, since
    // inflate_block receives no dictionary.
    ASSERT_EQ(deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dict), sizeof dict), Z_OK);
    zs.next_in = plain.data();
    zs.avail_in = static_cast<uInt>(plain.size());
    zs.next_out = with_dict.data();
    zs.avail_out = static_cast<uInt>(with_dict.size());
    ASSERT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    with_dict.resize(zs.total_out);
    deflateEnd(&zs);
  }

  const std::string prefix = "zlib decompression failed: ";
  struct Case {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> damage;
    std::vector<uint8_t> src;
    size_t out_size;
    std::string message;  // empty: success
  };
  // An empty message means the output must hold the plaintext followed by zeros in any extra room.
  const Case cases[] = {
      {"intact", nullptr, good, 200, ""},
      {"declared larger", nullptr, good, 260, ""},
      {"bytes after the stream",
       [](std::vector<uint8_t>& s) {
         s.insert(s.end(), {1, 2, 3});
       },
       good, 200, ""},
      {"declared smaller", nullptr, good, 199,
       prefix + "single block decompression buffer too small"},
      {"cut short", [](std::vector<uint8_t>& s) { s.resize(s.size() / 2); }, good, 200,
       prefix + "single block decompression buffer too small"},
      {"bad header", [](std::vector<uint8_t>& s) { s[0] = 0x12; }, good, 200,
       prefix + "single block decompression failed: deflate decompression error: incorrect header "
                "check"},
      {"bad check value", [](std::vector<uint8_t>& s) { s.back() ^= 0xFF; }, good, 200,
       prefix + "single block decompression failed: deflate decompression error: incorrect data "
                "check"},
      {"needs a dictionary", nullptr, with_dict, 200,
       prefix + "single block decompression failed: deflate decompression error: requires a "
                "dictionary"},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> src = c.src;
    if (c.damage) c.damage(src);
    // Filled with 0xEE so the zero check below proves inflate_block clears room beyond the
    // inflated bytes.
    std::vector<uint8_t> out(c.out_size, 0xEE);
    korvel::Status st = korvel::inflate_block(src.data(), src.size(), out.data(), out.size());
    if (c.message.empty()) {
      ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin())) << c.name;
      // "declared larger" leaves 60 extra bytes, each of which must now read 0.
      for (size_t i = plain.size(); i < out.size(); ++i) ASSERT_EQ(out[i], 0) << c.name;
    } else {
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().message(), c.message) << c.name;
    }
  }
  // An empty block: a stream of nothing into no room.
  const auto empty = zlib_compress(nullptr, 0);
  // Zero-length output with a null pointer must succeed for a stream that inflates to nothing.
  EXPECT_TRUE(korvel::inflate_block(empty.data(), empty.size(), nullptr, 0).ok());
}

TEST(ZlibSourceTest, DamagedLaterBlockFailsOnlyTheReadThatReachesIt) {
  // Six blocks of one command block each (eight 1-slot rows), inflated several at a time:
  // the damage in block 3 must not show before the rows of blocks 1 and 2 are out.
  StreamBuilder sb;
  // 48 codes 101..148 make six command blocks of 8 bytes. Five cuts of 8 plus the remainder give
  // six table entries.
  for (int i = 0; i < 48; ++i) sb.code(static_cast<uint8_t>(101 + i));
  Zsav z;
  z.stream = sb.finish();
  z.block_sizes = {8, 8, 8, 8, 8};
  // Zeroing the first byte breaks the zlib header of block 3.
  z.tamper = [](std::vector<ZBlock>&, std::vector<std::vector<uint8_t>>& p) { p[3][0] = 0x00; };
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok());
  std::vector<uint8_t> buf(8 * 8);
  // With one slot per row and batches of 8, each read consumes exactly one block. The first value
  // of block k is 1 + 8k, e.g. 101 - 100 = 1 for block 0.
  for (int block = 0; block < 3; ++block) {
    auto r = src->read_rows(buf.data(), 1, 8);
    ASSERT_TRUE(r.ok()) << "block " << block << ": " << r.error().message();
    EXPECT_EQ(*r, 8u);
    uint64_t first;
    std::memcpy(&first, buf.data(), 8);
    EXPECT_EQ(double_of(first), 1.0 + 8 * block);
  }
  // The fourth read needs block 3 and is the first to report its damage.
  auto r = src->read_rows(buf.data(), 1, 8);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "zlib decompression failed: single block decompression failed: deflate "
            "decompression error: incorrect header check");
}

TEST(ZlibSourceTest, CorruptBlockHeader) {
  Zsav z;
  z.stream = StreamBuilder().code(101).code(252).finish();
  // The only block is damaged, and open inflates block 0, so the failure appears at open.
  z.tamper = [](std::vector<ZBlock>&, std::vector<std::vector<uint8_t>>& p) { p[0][0] = 0x00; };
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_FALSE(src.ok());
  EXPECT_EQ(src.error().message(),
            "zlib decompression failed: single block decompression failed: deflate "
            "decompression error: incorrect header check");
}

TEST(ZlibSourceTest, HeaderBiasDecides) {
  Zsav z;
  z.stream = StreamBuilder().code(1).code(252).finish();
  // The trailer says -100, yet code 1 decodes to 1 - 100 = -99. The bias passed to open decides,
  // not the trailer's.
  z.ztrailer_bias = -100;
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok());
  EXPECT_EQ(src->trailer().ztrailer_bias, -100);
  Drained d = drain(*src, 1, 10);
  ASSERT_EQ(d.slots.size(), 1u);
  EXPECT_EQ(double_of(d.slots[0]), -99.0);
}

TEST(ZlibSourceTest, DecompressSingleBlock) {
  Zsav z;
  z.stream = StreamBuilder().code(101).code(102).code(252).finish();
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, false);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok());
  const ZBlock& b = src->blocks()[0];
  std::vector<uint8_t> bytes(static_cast<size_t>(b.uncompressed_size));
  // compressed_ofs is absolute, so it indexes the built file bytes directly. For an untampered
  // single block, uncompressed_size equals the stream length.
  ASSERT_TRUE(korvel::inflate_block(file.data() + b.compressed_ofs,
                                    static_cast<size_t>(b.compressed_size), bytes.data(),
                                    bytes.size())
                  .ok());
  EXPECT_EQ(bytes, z.stream);
}

TEST(ZlibSourceTest, DamagedOrHostileBlockTables) {
  const std::string zlib = "zlib decompression failed: ";
  const std::string eof = "I/O error: failed to fill whole buffer";
  struct Case {
    const char* name;
    // Count written into the ztrailer: -1, a huge count, or INT32_MIN to keep the real count.
    int32_t n_blocks;  // INT32_MIN: as built
    std::function<void(std::vector<ZBlock>&)> tamper;
    bool at_open;  // fails open (else the read that needs the block)
    std::string message;
  };
  const Case cases[] = {
      {"negative block count", -1, nullptr, true,
       zlib + "invalid block table: negative block count -1"},
      {"block count beyond the file", 100000000, nullptr, true, eof},
      {"negative compressed size", INT32_MIN,
       [](std::vector<ZBlock>& t) { t[1].compressed_size = -5; }, true,
       zlib + "invalid block table: negative size in block 1"},
      {"negative uncompressed size", INT32_MIN,
       [](std::vector<ZBlock>& t) { t[0].uncompressed_size = -1; }, true,
       zlib + "invalid block table: negative size in block 0"},
      {"compressed size beyond the file", INT32_MIN,
       [](std::vector<ZBlock>& t) { t[1].compressed_size = INT32_MAX; }, false, eof},
      {"negative compressed offset", INT32_MIN,
       [](std::vector<ZBlock>& t) { t[1].compressed_ofs = -8; }, false, eof},
      {"compressed offset beyond the file", INT32_MIN,
       [](std::vector<ZBlock>& t) { t[1].compressed_ofs = int64_t{1} << 40; }, false, eof},
  };
  // Counts and negative sizes are rejected at open. Bad offsets or sizes for block 1 surface only
  // when draining reaches it, because open reads block 0 alone.
  for (const auto& c : cases) {
    Zsav z;
    z.stream = two_block_stream();
    z.block_sizes = {8};
    // A count of 100000000 implies a table far past the end of the file, so reading it fails with
    // the I/O error.
    z.n_blocks_override = c.n_blocks;
    if (c.tamper) {
      // c is captured by reference, which is valid because build runs within this iteration.
      // ASSERT works because the lambda returns void.
      z.tamper = [&c](std::vector<ZBlock>& t, std::vector<std::vector<uint8_t>>&) {
        ASSERT_EQ(t.size(), 2u);
        c.tamper(t);
      };
    }
    auto file = z.build();
    auto reader = reader_at_case_data(file, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    if (c.at_open) {
      ASSERT_FALSE(src.ok()) << c.name;
      EXPECT_EQ(src.error().message(), c.message) << c.name;
      continue;
    }
    ASSERT_TRUE(src.ok()) << c.name << ": " << src.error().message();
    Drained d = drain(*src, 1, 10);
    EXPECT_EQ(d.error, c.message) << c.name;
  }
}

TEST(ZlibSourceTest, UnreadableTrailer) {
  Zsav z;
  z.stream = StreamBuilder().code(101).code(252).finish();
  auto file = z.build();
  // Offsets -1, one that runs past the end, and 2^50 all make the trailer read fall short.
  for (int64_t ofs : {int64_t{-1}, static_cast<int64_t>(file.size()) - 10, int64_t{1} << 50}) {
    std::vector<uint8_t> f = file;
    auto u = static_cast<uint64_t>(ofs);
    // Overwrites the second zheader field, the ztrailer offset, in host order; the file is
    // little-endian.
    std::memcpy(f.data() + z.prefix + 8, &u, 8);
    auto reader = reader_at_case_data(f, z.prefix, false);
    auto src = ZlibSource::open(*reader, 100.0);
    ASSERT_FALSE(src.ok()) << ofs;
    EXPECT_EQ(src.error().message(), "I/O error: failed to fill whole buffer") << ofs;
  }
}

TEST(ZlibSourceTest, BigEndianFile) {
  // The zheader and ztrailer integers are big-endian; numeric slots come out big-endian too,
  // including system-missing; raw values as stored.
  const uint64_t raw_be = __builtin_bswap64(bits_of(-2.25));
  Zsav z;
  z.big_endian = true;
  // Slots: code 1 gives 1 - 100 = -99, 255 gives system-missing, the raw value -2.25, 254 gives
  // the blank pattern, and 150 gives 50.
  z.stream = StreamBuilder().code(1).code(255).raw(raw_be).code(254).code(150).code(252).finish();
  // A cut at 12 splits the raw value across the two blocks.
  z.block_sizes = {12};
  auto file = z.build();
  auto reader = reader_at_case_data(file, z.prefix, true);
  auto src = ZlibSource::open(*reader, 100.0);
  ASSERT_TRUE(src.ok()) << src.error().message();
  EXPECT_EQ(src->trailer().n_blocks, 2);
  EXPECT_EQ(src->trailer().ztrailer_bias, 100);
  EXPECT_EQ(src->zheader().zheader_ofs, static_cast<int64_t>(z.prefix));
  Drained d = drain(*src, 5, 10);
  ASSERT_EQ(d.error, "");
  ASSERT_EQ(d.slots.size(), 5u);
  EXPECT_EQ(double_of(__builtin_bswap64(d.slots[0])), -99.0);
  EXPECT_EQ(__builtin_bswap64(d.slots[1]), korvel::kSysmisBits);
  EXPECT_EQ(double_of(__builtin_bswap64(d.slots[2])), -2.25);
  // Compared unswapped: the blank pattern comes out the same in either byte order.
  EXPECT_EQ(d.slots[3], korvel::kBlankBits);
  EXPECT_EQ(double_of(__builtin_bswap64(d.slots[4])), 50.0);
  // The block reader must match an uncut big-endian decode slot for slot.
  EXPECT_EQ(d.slots, decode_whole(z.stream, 5, true));
}
