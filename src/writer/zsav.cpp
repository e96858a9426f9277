// The case data of a .zsav file: the bytecode stream cut into blocks that are deflated on the
// thread pool while the next blocks are encoded, then the block table in the trailer.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>

#include "compression/bytecode_encoder.hpp"
#include "compression/zsav_blocks.hpp"
#include "sav_format.hpp"
#include "thread_pool.hpp"
#include "writer/data.hpp"

namespace korvel {

namespace {

// Rows assembled and encoded at a time: they stay in the cache between the two, and a block
// is cut soon after it fills.
constexpr size_t kEncodeStepBytes = size_t{64} << 10;
constexpr int64_t kTrailerBias = -100;
// Blocks encoded but not yet written, per thread of the pool: enough that no thread waits for
// the encoder while bounding memory (4 MiB of bytecode each, and their deflated bytes).
constexpr size_t kBlocksInFlightPerThread = 3;

Status write_trailer(SavWriteExt& out, const std::vector<ZBlock>& entries) {
  KORVEL_TRY(out.write_i64_le(kTrailerBias));
  KORVEL_TRY(out.write_i64_le(0));
  KORVEL_TRY(out.write_i32_le(static_cast<int32_t>(sav::kZBlockSize)));
  KORVEL_TRY(out.write_i32_le(static_cast<int32_t>(entries.size())));
  for (const ZBlock& e : entries) {
    KORVEL_TRY(out.write_i64_le(e.uncompressed_ofs));
    KORVEL_TRY(out.write_i64_le(e.compressed_ofs));
    KORVEL_TRY(out.write_i32_le(e.uncompressed_size));
    KORVEL_TRY(out.write_i32_le(e.compressed_size));
  }
  return Ok{};
}

// The .zsav writer. Within a window every thread of the pool runs the same loop, taking the
// most useful work there is: the calling thread writes deflated blocks in order (the output
// may be a caller's file object, which only it may touch), any thread deflates a block
// waiting for it, and one thread at a time encodes the next rows into the bytecode stream,
// cutting blocks off it. So both cores deflate without a barrier between groups of blocks,
// and encoding overlaps deflating. A thread waits only while another is encoding or deflating
// (which ends and wakes it); with nothing else to do it leaves, and the caller finishes what
// is left after the loop, so a pool that runs the loop's tasks one after the other (nested, or
// busy with another loop) still completes it.
class ZsavWriter final : public CaseDataWriter {
 public:
  ZsavWriter(BufferedWriter& w, int level)
      : w_(w),
        out_(w),
        level_(level),
        threads_(ThreadPool::global().concurrency()),
        max_in_flight_(kBlocksInFlightPerThread * threads_) {}

  Status write(const RowAssembler& rows) override {
    KORVEL_TRY(start());
    const size_t row_bytes = rows.row_bytes();
    if (row_bytes == 0 || rows.num_rows() == 0) return Ok{};
    rows_ = &rows;
    next_row_ = 0;
    Status st = run(false);
    rows_ = nullptr;
    return st;
  }

  Status finish() override {
    KORVEL_TRY(start());
    enc_.write_eof();
    cut_blocks(true);
    KORVEL_TRY(run(true));
    const uint64_t trailer = w_.position();
    KORVEL_TRY(write_trailer(out_, entries_));
    const uint64_t end = w_.position();
    KORVEL_TRY(w_.seek(zheader_));
    KORVEL_TRY(out_.write_i64_le(static_cast<int64_t>(zheader_)));
    KORVEL_TRY(out_.write_i64_le(static_cast<int64_t>(trailer)));
    KORVEL_TRY(out_.write_i64_le(static_cast<int64_t>(end - trailer)));
    return w_.seek(end);
  }

 private:
  struct Block {
    size_t size = 0;  // of its bytecode
    ByteBuffer raw;
    ByteBuffer deflated;
    enum class State { Waiting, Deflating, Deflated } state = State::Waiting;
  };

  // The zlib header's placeholder, right after the dictionary, before the first rows.
  Status start() {
    if (started_) return Ok{};
    started_ = true;
    zheader_ = w_.position();
    uncompressed_ = static_cast<int64_t>(zheader_);
    // Written again once the trailer's place is known.
    w_.keep_for_rewrite(zheader_, sav::kZHeaderBytes);
    return out_.write_zero_padding(sav::kZHeaderBytes);
  }

  bool rows_left() const { return rows_ && next_row_ < rows_->num_rows(); }

  // Runs the loop on the pool until every row of the window is encoded, and with `drain` until
  // every block is written. Blocks left queued at the end of a window are deflated in the next
  // one, so a stream of windows keeps both cores busy across their boundaries.
  Status run(bool drain) {
    drain_ = drain;
    while (failure_.ok() && (rows_left() || (drain && !blocks_.empty()))) {
      parallel_for(
          threads_, [&](size_t) { work(!ThreadPool::on_worker_thread()); }, 1);
    }
    Status failed = std::move(failure_);
    failure_ = Ok{};
    return failed;
  }

  void fail(Status st) {
    if (failure_.ok()) failure_ = std::move(st);
  }

  // One thread's share of the loop; `caller` on the thread that called write() or finish().
  void work(bool caller) {
    std::unique_lock lock(mu_);
    for (;;) {
      if (!failure_.ok()) break;
      if (caller && !blocks_.empty() && blocks_.front().state == Block::State::Deflated) {
        Block block = std::move(blocks_.front());
        blocks_.pop_front();
        lock.unlock();
        Status st = write_block(block);
        lock.lock();
        if (!st.ok()) fail(std::move(st));
        cv_.notify_all();
        continue;
      }
      if (!drain_ && !encoding_ && !rows_left()) break;  // the window is encoded
      // Encoding first keeps blocks queued for every thread to deflate.
      if (!encoding_ && rows_left() && blocks_.size() < max_in_flight_) {
        encoding_ = true;
        lock.unlock();
        encode_step();
        lock.lock();
        encoding_ = false;
        cv_.notify_all();
        continue;
      }
      auto waiting = std::find_if(blocks_.begin(), blocks_.end(),
                                  [](const Block& b) { return b.state == Block::State::Waiting; });
      if (waiting != blocks_.end()) {
        waiting->state = Block::State::Deflating;
        Block& block = *waiting;  // a deque keeps its elements in place as it grows
        lock.unlock();
        auto deflated = deflate(block.raw);
        lock.lock();
        if (deflated.ok()) {
          block.deflated = std::move(deflated).value();
          block.raw = ByteBuffer();
          block.state = Block::State::Deflated;
        } else {
          fail(std::move(deflated).error());
        }
        cv_.notify_all();
        continue;
      }
      // Nothing to take: wait while another thread's work may bring some, else leave.
      const bool busy =
          encoding_ || std::any_of(blocks_.begin(), blocks_.end(), [](const Block& b) {
            return b.state == Block::State::Deflating;
          });
      if (!busy) break;
      cv_.wait(lock);
    }
  }

  Result<ByteBuffer> deflate(const ByteBuffer& raw) {
    // Pool tasks must not throw: a failed allocation becomes the write's error.
    try {
      return zlib_compress_block(raw.data(), raw.size(), level_);
    } catch (const std::bad_alloc&) {
      return SpssError::out_of_memory("zlib compression error: out of memory");
    }
  }

  Status write_block(const Block& block) {
    entries_.push_back({uncompressed_, static_cast<int64_t>(w_.position()),
                        static_cast<int32_t>(block.size),
                        static_cast<int32_t>(block.deflated.size())});
    uncompressed_ += static_cast<int64_t>(block.size);
    return w_.write(block.deflated.data(), block.deflated.size());
  }

  // Assembles and encodes the next chunk of rows, cutting the blocks that fill; runs on one
  // thread at a time, outside the lock.
  void encode_step() {
    try {
      const RowAssembler& rows = *rows_;
      const size_t row_bytes = rows.row_bytes();
      const size_t n =
          static_cast<size_t>(std::min<uint64_t>(rows.chunk_rows(), rows.num_rows() - next_row_));
      // A step of rows at a time, encoded while it is in the cache.
      const size_t step = std::max<size_t>(1, kEncodeStepBytes / row_bytes);
      chunk_.resize(std::min(step, n) * row_bytes);
      for (size_t r = 0; r < n; r += step) {
        const size_t k = std::min(step, n - r);
        rows.assemble(next_row_ + r, k, chunk_.data());
        enc_.encode_rows(chunk_.data(), k, row_bytes / sav::kSlotBytes);
        if (enc_.output().size() >= sav::kZBlockSize) {
          std::lock_guard guard(mu_);
          cut_blocks(false);
          cv_.notify_all();
        }
      }
      std::lock_guard guard(mu_);
      next_row_ += n;
    } catch (const std::bad_alloc&) {
      std::lock_guard guard(mu_);
      fail(SpssError::out_of_memory("zlib compression error: out of memory"));
      next_row_ = rows_->num_rows();
    }
  }

  // Moves full blocks (and with `all`, the rest) from the encoder's output to the queue. A
  // block takes the encoder's buffer itself; only the few bytes past it are copied, into a
  // buffer with room for the next block.
  void cut_blocks(bool all) {
    ByteBuffer& out = enc_.output();
    while (out.size() >= sav::kZBlockSize || (all && !out.empty())) {
      const size_t k = std::min(sav::kZBlockSize, out.size());
      ByteBuffer rest;
      rest.reserve(sav::kZBlockSize + kEncodeStepBytes);
      rest.assign(out.begin() + static_cast<std::ptrdiff_t>(k), out.end());
      Block& b = blocks_.emplace_back();
      b.size = k;
      b.raw = std::move(out);
      b.raw.resize(k);
      out = std::move(rest);
    }
  }

  BufferedWriter& w_;
  SavWriteExt out_;
  const int level_;
  const size_t threads_;
  const size_t max_in_flight_;
  bool started_ = false;
  uint64_t zheader_ = 0;
  int64_t uncompressed_ = 0;  // uncompressed offset of the next block written
  std::vector<ZBlock> entries_;

  // The window being written. Only the encoding thread touches the encoder and its rows, and
  // moves next_row_ on (under the lock).
  const RowAssembler* rows_ = nullptr;
  uint64_t next_row_ = 0;
  ByteBuffer chunk_;
  BytecodeEncoder enc_;

  std::mutex mu_;  // guards what follows
  std::condition_variable cv_;
  std::deque<Block> blocks_;  // cut and not yet written, in stream order
  bool encoding_ = false;
  bool drain_ = false;
  Status failure_ = Ok{};
};

}  // namespace

std::unique_ptr<CaseDataWriter> make_zsav_writer(BufferedWriter& w, int level) {
  return std::make_unique<ZsavWriter>(w, level);
}

}  // namespace korvel
