/*
 * Sends output bytes through one buffered writer. The target is a temporary file that is renamed
 * over its destination, an in-memory vector, or a caller's sink, and each chunk may pass through a
 * cipher first. write() fills buf_ up to capacity_, and flush() hands the buffer to write_through.
 * write_through passes it to the cipher or straight to write_raw_at at file_pos_, then advances
 * file_pos_ by the plaintext length. For a file, commit() must come last, since it syncs, closes
 * and renames the temporary file; without it the destructor removes that file. SavWriteExt adds
 * little-endian numbers, padded strings and zero padding on top.
 */
#include "writer/output.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "writer/encrypted_output.hpp"

namespace korvel {

namespace {

// The file a path names: the path itself, or for a symbolic link the file it leads to, so that
// replacing it keeps the link.
std::string resolved_target(const std::string& path) {
  struct stat st;
  // lstat, not stat, so the link itself is examined; a path that cannot be examined, or is no
  // link, is used as given.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  // realpath follows every link in the chain and allocates its result, which must be freed.
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return path;  // a dangling link: it is replaced like a file
  std::string resolved = real;
  std::free(real);
  return resolved;
}

// "dir/.name.0123456789abcdef.tmp" beside `target`: hidden, and recognisable as ours.
std::string temp_name_beside(const std::string& target) {
  const size_t slash = target.rfind('/');
  // dir keeps its trailing slash, and a path without one gives an empty prefix, so the temporary
  // file goes in the current directory.
  const std::string dir = slash == std::string::npos ? "" : target.substr(0, slash + 1);
  // Room for the prefix and suffix within the 255 bytes a name may have.
  const std::string base = target.substr(slash == std::string::npos ? 0 : slash + 1).substr(0, 200);
  // If getrandom fails or returns fewer than 8 bytes, the process id and the time fill the random
  // part instead.
  uint64_t random = 0;
  // The system call itself: glibc wraps it only from 2.25, and wheels are built for 2.17.
  if (::syscall(SYS_getrandom, &random, sizeof random, 0) != static_cast<long>(sizeof random))
    random = static_cast<uint64_t>(::getpid()) << 32 ^ static_cast<uint64_t>(::time(nullptr));
  // 24 bytes hold the dot, 16 hex digits, ".tmp" and the terminator: 1 + 16 + 4 + 1 = 22.
  char suffix[24];
  std::snprintf(suffix, sizeof suffix, ".%016llx.tmp", static_cast<unsigned long long>(random));
  // "/d/x.sav" gives "/d/.x.sav." followed by 16 hex digits and ".tmp", in the same directory, so
  // the later rename never crosses file systems.
  return dir + "." + base + suffix;
}

// Forces the directory holding `path` to disk, so that a rename in it survives a crash. File
// systems that cannot sync a directory say so with EINVAL; that is no failure of the write.
Status sync_directory_of(const std::string& path) {
  const size_t slash = path.rfind('/');
  // "x.sav" syncs ".", "/x.sav" syncs "/", and "a/b/x.sav" syncs "a/b".
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0               ? "/"
                                                     : path.substr(0, slash);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SpssError::os(errno);
  const int rc = ::fsync(fd);
  // errno is saved before close(), which may overwrite it.
  const int e = errno;
  ::close(fd);
  if (rc != 0 && e != EINVAL) return SpssError::os(e);
  return Ok{};
}

}  // namespace

// stat follows links, so a link to a directory is refused as a directory; a path that does not
// exist passes.
Status BufferedWriter::check_replaceable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Ok{};  // a new file, or an error creating shows
  if (S_ISDIR(st.st_mode)) return SpssError::os(EISDIR);
  if (!S_ISREG(st.st_mode)) return SpssError::not_regular_file(st.st_mode);
  return Ok{};
}

Result<std::unique_ptr<BufferedWriter>> BufferedWriter::create_replacement(const std::string& path,
                                                                           size_t capacity) {
  KORVEL_TRY(check_replaceable(path));
  const std::string target = resolved_target(path);
  std::unique_ptr<BufferedWriter> w(new BufferedWriter());
  // O_EXCL fails if the name already exists, so an existing file is never reused. On EEXIST a new
  // name is drawn, for at most 17 attempts (0 through 16); any other error fails at once.
  for (int attempt = 0;; ++attempt) {
    std::string temp = temp_name_beside(target);
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      w->fd_ = fd;
      w->temp_path_ = std::move(temp);
      break;
    }
    if (errno != EEXIST || attempt == 16) return SpssError::os(errno);
  }
  w->target_ = target;
  w->capacity_ = capacity;
  // Reserving capacity_ up front lets the buffer fill without reallocating.
  w->buf_.reserve(capacity);
  return w;
}

std::unique_ptr<BufferedWriter> BufferedWriter::to_memory() {
  std::unique_ptr<BufferedWriter> w(new BufferedWriter());
  w->to_memory_ = true;
  // No reserve here; buffered bytes reach memory_ only when flushed.
  w->capacity_ = 1 << 16;
  return w;
}

std::unique_ptr<BufferedWriter> BufferedWriter::to_sink(std::unique_ptr<ByteSink> sink,
                                                        size_t capacity) {
  std::unique_ptr<BufferedWriter> w(new BufferedWriter());
  w->sink_ = std::move(sink);
  w->capacity_ = capacity;
  w->buf_.reserve(capacity);
  return w;
}

BufferedWriter::~BufferedWriter() {
  // Only a memory target is flushed, so bytes() stays complete; buffered bytes of a file or sink
  // are dropped.
  if (to_memory_) (void)flush();
  discard();
}

void BufferedWriter::discard() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // After a successful commit() temp_path_ is empty, so the renamed target is not removed.
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
  temp_path_.clear();
}

Status BufferedWriter::commit() {
  KORVEL_TRY(flush());
  // Memory and sink targets need nothing beyond the flush.
  if (to_memory_ || sink_) return Ok{};
  if (fd_ < 0) return SpssError::io("the output file is closed");
  int rc;
  do {
    rc = ::fsync(fd_);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return SpssError::os(errno);
  rc = ::close(fd_);
  fd_ = -1;
  // A close reporting EINTR counts as closed; fd_ is already -1, so the descriptor is never closed
  // twice.
  if (rc != 0 && errno != EINTR) return SpssError::os(errno);
  // rename() within one directory replaces the target atomically, so readers see either the old
  // file or the new one.
  if (::rename(temp_path_.c_str(), target_.c_str()) != 0) return SpssError::os(errno);
  temp_path_.clear();  // the file is the target now: nothing to remove
  return sync_directory_of(target_);
}

void BufferedWriter::encrypt_with(std::unique_ptr<OutputCipher> cipher) {
  cipher_ = std::move(cipher);
}

void BufferedWriter::keep_for_rewrite(uint64_t offset, size_t n) {
  // Without a cipher nothing needs keeping: rewritten plain bytes simply overwrite the old ones.
  if (cipher_) cipher_->keep_for_rewrite(offset, n);
}

Status BufferedWriter::write_raw_at(uint64_t offset, const uint8_t* data, size_t n) {
  if (to_memory_) {
    // The vector grows to cover the range, and a gap is zero-filled. Offset 10 with n 4 on an
    // empty vector gives size 14, with bytes 0 to 9 zero.
    if (memory_.size() < offset + n) memory_.resize(offset + n);
    std::memcpy(memory_.data() + offset, data, n);
    return Ok{};
  }
  if (sink_) return sink_->write_at(offset, data, n);
  if (fd_ < 0) return SpssError::io("the output file is closed");
  while (n > 0) {
    // pwrite may write fewer bytes than asked, so the loop continues with the rest. A zero return
    // fails rather than looping forever.
    ssize_t k = ::pwrite(fd_, data, n, static_cast<off_t>(offset));
    if (k < 0) {
      if (errno == EINTR) continue;
      return SpssError::os(errno);
    }
    if (k == 0) return SpssError::io("failed to write whole buffer");
    data += k;
    n -= static_cast<size_t>(k);
    offset += static_cast<uint64_t>(k);
  }
  return Ok{};
}

Status BufferedWriter::write_through(const uint8_t* data, size_t n) {
  if (cipher_) {
    // The cipher gets the plaintext position and a callback through which it writes its own bytes
    // at offsets it chooses.
    KORVEL_TRY(cipher_->write(file_pos_, data, n, [this](uint64_t at, const uint8_t* d, size_t k) {
      return write_raw_at(at, d, k);
    }));
    file_pos_ += n;
    return Ok{};
  }
  KORVEL_TRY(write_raw_at(file_pos_, data, n));
  file_pos_ += n;
  return Ok{};
}

Status BufferedWriter::write(const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  // With capacity 8 and 5 bytes buffered, 3 more bytes are buffered. 4 bytes trigger a flush and
  // are then buffered. 8 or more are written directly after the flush.
  if (buf_.size() + n <= capacity_) {
    buf_.insert(buf_.end(), p, p + n);
    return Ok{};
  }
  KORVEL_TRY(flush());
  if (n >= capacity_) return write_through(p, n);
  buf_.insert(buf_.end(), p, p + n);
  return Ok{};
}

Status BufferedWriter::flush() {
  if (!buf_.empty()) {
    // The buffer is cleared even when the write fails, so the same bytes are never sent twice.
    Status s = write_through(buf_.data(), buf_.size());
    buf_.clear();
    KORVEL_TRY(s);
  }
  // An encrypted file is whole after every flush: its last block is written with its padding.
  if (cipher_) {
    return cipher_->finish(
        [this](uint64_t at, const uint8_t* d, size_t k) { return write_raw_at(at, d, k); });
  }
  return Ok{};
}

Status BufferedWriter::seek(uint64_t offset) {
  // The flush comes first so that buffered bytes land at the old position, before file_pos_ moves.
  KORVEL_TRY(flush());
  file_pos_ = offset;
  return Ok{};
}

Status SavWriteExt::write_i32_le(int32_t v) {
  // The raw bytes of v are its little-endian form only on a little-endian host; any other host
  // fails to compile.
  static_assert(std::endian::native == std::endian::little);
  return w_.write(&v, 4);
}
Status SavWriteExt::write_i64_le(int64_t v) {
  return w_.write(&v, 8);
}
Status SavWriteExt::write_f64_le(double v) {
  return w_.write(&v, 8);
}

Status SavWriteExt::write_fixed_string(std::string_view s, size_t width) {
  const size_t n = std::min(s.size(), width);
  KORVEL_TRY(w_.write(s.data(), n));
  // Padding goes out in chunks of up to 256 spaces. Width 300 with a 10-byte string writes 10
  // bytes, then 256 spaces, then 34.
  static const std::string spaces(256, ' ');
  for (size_t left = width - n; left > 0;) {
    const size_t k = std::min(left, spaces.size());
    KORVEL_TRY(w_.write(spaces.data(), k));
    left -= k;
  }
  return Ok{};
}

Status SavWriteExt::write_zero_padding(size_t n) {
  // Zeros go out 8 at a time: n = 20 writes 8, 8 and 4.
  static const char zeros[8] = {};
  for (; n > 0;) {
    const size_t k = std::min(n, sizeof zeros);
    KORVEL_TRY(w_.write(zeros, k));
    n -= k;
  }
  return Ok{};
}

void append_i32_le(std::string& out, int32_t v) {
  char b[4];
  // memcpy copies the native byte order, which is little-endian as asserted in write_i32_le.
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

}  // namespace korvel
