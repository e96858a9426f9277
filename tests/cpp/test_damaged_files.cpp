// Damaged copies of real files through the whole read path: every read ends in a clear error
// or in batches that hold together, never in a crash, a hang or a runaway allocation.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "read/scanner.hpp"

using namespace korvel;

namespace {

// Collects every .sav and .zsav file found anywhere under the fixtures directory, each read whole
// as raw bytes; a missing directory yields an empty list, which the test turns into a skip.
std::vector<std::vector<uint8_t>> fixture_files() {
  std::vector<std::vector<uint8_t>> files;
  std::filesystem::path dir = std::filesystem::path(KORVEL_SHARED_DIR) / "fixtures";
  if (!std::filesystem::exists(dir)) return files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    auto ext = e.path().extension();
    if (ext != ".sav" && ext != ".zsav") continue;
    std::ifstream f(e.path(), std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  return files;
}

// Applies 1 to 8 changes at random positions. Each change overwrites one byte, flips one bit, cuts
// the data to end just after that byte, or writes a random 32-bit value over four bytes. A cut
// never empties the data, since it keeps pos + 1 bytes, but it shrinks the range that later
// positions are drawn from.
void damage(std::vector<uint8_t>& data, std::mt19937_64& rng) {
  int n = 1 + static_cast<int>(rng() % 8);
  for (int k = 0; k < n && !data.empty(); ++k) {
    size_t pos = rng() % data.size();
    switch (rng() % 4) {
      case 0:
        data[pos] = static_cast<uint8_t>(rng());
        break;
      case 1:
        data[pos] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case 2:
        data.resize(pos + 1);
        break;
      default:
        // The four-byte write is skipped when it would run past the end, for example at the last
        // three bytes after a cut.
        if (pos + 4 <= data.size()) {
          auto v = static_cast<uint32_t>(rng());
          std::memcpy(&data[pos], &v, 4);
        }
    }
  }
}

}  // namespace

TEST(DamagedFiles, EveryReadEndsInAnErrorOrSoundBatches) {
  auto files = fixture_files();
  if (files.empty()) GTEST_SKIP() << "fixtures not found under " << KORVEL_SHARED_DIR;
  // A fixed seed makes every run draw the same files and the same damage, so a failure can be
  // reproduced.
  std::mt19937_64 rng(20261211);
  size_t errors = 0, completed = 0;
  for (int iter = 0; iter < 4000; ++iter) {
    // Copied by value, so each round damages a fresh copy and the fixtures stay intact.
    auto data = files[rng() % files.size()];
    damage(data, rng);
    auto s = SavScanner::open(BufferedReader::from_memory(data));
    if (!s.ok()) {
      ASSERT_FALSE(s.error().message().empty());
      ++errors;
      continue;
    }
    const size_t columns = s.value()->dictionary().variables.size();
    ASSERT_EQ(columns, s.value()->metadata().variable_names.size());
    // At most 100 batches of 1 to 300 rows each are read per file, which bounds the work on a
    // damaged file that keeps producing rows.
    for (int b = 0; b < 100; ++b) {
      auto r = s.value()->read_batch_columnar(1 + rng() % 300);
      if (!r.ok()) {
        ASSERT_FALSE(r.error().message().empty());
        ++errors;
        break;
      }
      // A successful result holding no batch marks the end of the data.
      if (!r.value()) {
        ++completed;
        break;
      }
      const auto& batch = *r.value();
      // A batch that holds together has one column per variable, and every column has the batch's
      // row count.
      ASSERT_EQ(static_cast<size_t>(batch.num_columns()), columns);
      for (const auto& col : batch.columns) ASSERT_EQ(col->length, batch.num_rows);
    }
  }
  // Both outcomes occur: the damage is neither always fatal nor always harmless.
  EXPECT_GT(errors, 100u);
  EXPECT_GT(completed, 100u);
}
