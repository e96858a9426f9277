// The writer's output file: it replaces its target whole on commit and not at all otherwise,
// and refuses targets that are not regular files.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "writer/output.hpp"

using namespace korvel;
namespace fs = std::filesystem;

namespace {

// Creates a unique directory from the XXXXXX template and removes it, with everything in it, when
// the test ends.
struct TempDir {
  fs::path path;
  TempDir() {
    char name[] = "/tmp/korvel_output_XXXXXX";
    path = mkdtemp(name);
  }
  ~TempDir() { fs::remove_all(path); }
  // Sorted names let a test compare the whole directory listing exactly, which shows whether any
  // side file remains.
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(path)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

std::string contents(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const fs::path& p, const std::string& text) {
  // The temporary stream flushes and closes at the end of the statement.
  std::ofstream(p, std::ios::binary) << text;
}

TEST(OutputFile, CommitReplacesTheTargetWhole) {
  TempDir dir;
  const fs::path target = dir.path / "data.sav";
  put(target, "previous");
  // The buffer size 4 is far below the 36-byte text, so the bytes cannot all stay in the buffer,
  // yet the target keeps its old contents until commit.
  auto w = BufferedWriter::create_replacement(target, 4);
  ASSERT_TRUE(w.ok()) << w.error().message();
  ASSERT_TRUE(w.value()->write("new contents, longer than the buffer").ok());
  EXPECT_EQ(contents(target), "previous");  // nothing reaches the target before the commit
  ASSERT_TRUE(w.value()->commit().ok());
  // After commit, dropping the writer leaves only the target and no side file.
  w.value().reset();
  EXPECT_EQ(contents(target), "new contents, longer than the buffer");
  EXPECT_EQ(dir.names(), std::vector<std::string>{"data.sav"});
}

TEST(OutputFile, AWriterDroppedWithoutCommitLeavesNoTrace) {
  for (bool existing : {true, false}) {
    TempDir dir;
    const fs::path target = dir.path / "data.sav";
    if (existing) put(target, "previous");
    {
      auto w = BufferedWriter::create_replacement(target, 4);
      ASSERT_TRUE(w.ok());
      ASSERT_TRUE(w.value()->write("partial data").ok());
      // While the writer is open, a second file sits beside an existing target; with no target,
      // the new file is the only entry.
      EXPECT_EQ(dir.names().size(), existing ? 2u : 1u);  // the new file beside the target
    }
    // Dropping the writer without commit removes the new file and leaves any old target intact.
    EXPECT_EQ(dir.names(),
              existing ? std::vector<std::string>{"data.sav"} : std::vector<std::string>{});
    if (existing) {
      EXPECT_EQ(contents(target), "previous");
    }
  }
}

TEST(OutputFile, TargetsThatAreNotRegularFilesAreRefused) {
  TempDir dir;
  const fs::path fifo = dir.path / "f.sav";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {fifo, "I/O error: not a regular file: the path names a FIFO"},
      {"/dev/null", "I/O error: not a regular file: the path names a character device"},
      {dir.path, "I/O error: Is a directory"},
  };
  for (const auto& c : cases) {
    auto w = BufferedWriter::create_replacement(c.path, 4);
    ASSERT_FALSE(w.ok()) << c.path;
    // rfind at 0 is a prefix test, since further text may follow each message.
    EXPECT_EQ(w.error().message().rfind(c.message, 0), 0u) << w.error().message();
  }
  // No refusal left a side file behind: only the FIFO itself remains.
  EXPECT_EQ(dir.names(), std::vector<std::string>{"f.sav"});
}

TEST(OutputFile, AMissingDirectoryIsTheSystemsError) {
  // The error carries the system's text for the missing directory.
  auto w = BufferedWriter::create_replacement("/nonexistent-korvel-dir/data.sav", 4);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().message().find("No such file or directory"), std::string::npos);
}

}  // namespace
