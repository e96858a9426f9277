#include "read/byte_input.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

namespace korvel {

Status FileSource::read_exact_at(uint8_t* dst, size_t n, uint64_t offset) const {
  while (n > 0) {
    KORVEL_ASSIGN_OR_RETURN(size_t got, read_at(dst, n, offset));
    if (got == 0) return SpssError::unexpected_eof();
    dst += got;
    n -= got;
    offset += got;
  }
  return Ok{};
}

DescriptorFile::~DescriptorFile() {
  ::close(fd_);
}

Result<size_t> DescriptorFile::read_at(uint8_t* dst, size_t n, uint64_t offset) const {
  if (offset > static_cast<uint64_t>(INT64_MAX)) return size_t{0};
  for (;;) {
    ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
    if (got >= 0) return static_cast<size_t>(got);
    if (errno != EINTR) return SpssError::os(errno);
  }
}

Result<RegularFile> open_regular_descriptor(const std::string& path) {
  // O_NONBLOCK: opening a FIFO without a writer would wait for one, forever and beyond the
  // reach of Ctrl-C. Only regular files are read; for them the flag changes nothing, and it is
  // cleared before reading all the same.
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return SpssError::os(errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SpssError::os(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return S_ISDIR(st.st_mode) ? SpssError::os(EISDIR) : SpssError::not_regular_file(st.st_mode);
  }
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) {
    int e = errno;
    ::close(fd);
    return SpssError::os(e);
  }
  return RegularFile{fd, static_cast<uint64_t>(st.st_size)};
}

Result<std::shared_ptr<const FileSource>> open_regular_file(const std::string& path) {
  KORVEL_ASSIGN_OR_RETURN(RegularFile file, open_regular_descriptor(path));
  return std::shared_ptr<const FileSource>(std::make_shared<DescriptorFile>(file.fd, file.size));
}

Result<std::unique_ptr<BufferedReader>> BufferedReader::open_file(const std::string& path,
                                                                  size_t capacity) {
  KORVEL_ASSIGN_OR_RETURN(auto file, open_regular_file(path));
  return over(std::move(file), capacity);
}

std::unique_ptr<BufferedReader> BufferedReader::over(std::shared_ptr<const FileSource> file,
                                                     size_t capacity) {
  std::unique_ptr<BufferedReader> r(new BufferedReader());
  r->size_ = file->size();
  r->file_ = std::move(file);
  // The buffer never needs to exceed the file.
  uint64_t cap = std::max<uint64_t>(std::min<uint64_t>(capacity, r->size_), 4096);
  r->buf_.resize(static_cast<size_t>(cap));
  return r;
}

std::unique_ptr<BufferedReader> BufferedReader::from_memory(std::vector<uint8_t> data) {
  std::unique_ptr<BufferedReader> r(new BufferedReader());
  r->size_ = data.size();
  r->end_ = data.size();
  r->buf_ = std::move(data);
  return r;
}

BufferedReader::~BufferedReader() = default;

Status BufferedReader::fill() {
  if (!file_) return Ok{};  // a memory source holds everything already
  pos_base_ += end_;
  cur_ = end_ = 0;
  KORVEL_ASSIGN_OR_RETURN(end_, file_->read_at(buf_.data(), buf_.size(), pos_base_));
  return Ok{};
}

Result<size_t> BufferedReader::read_some(uint8_t* dst, size_t n) {
  if (n == 0) return size_t{0};
  if (cur_ == end_) {
    // Large reads bypass the buffer.
    if (file_ && n >= buf_.size()) {
      pos_base_ += end_;
      cur_ = end_ = 0;
      KORVEL_ASSIGN_OR_RETURN(size_t got, file_->read_at(dst, n, pos_base_));
      pos_base_ += got;
      return got;
    }
    KORVEL_TRY(fill());
    if (cur_ == end_) return size_t{0};
  }
  size_t take = std::min(n, end_ - cur_);
  std::memcpy(dst, buf_.data() + cur_, take);
  cur_ += take;
  return take;
}

Status BufferedReader::read_exact(uint8_t* dst, size_t n) {
  while (n > 0) {
    KORVEL_ASSIGN_OR_RETURN(size_t got, read_some(dst, n));
    if (got == 0) return SpssError::unexpected_eof();
    dst += got;
    n -= got;
  }
  return Ok{};
}

Status BufferedReader::seek(uint64_t offset) {
  if (!file_) {
    // The buffer is the whole input; past its end, reads yield end of input.
    cur_ = static_cast<size_t>(std::min<uint64_t>(offset, size_));
    return Ok{};
  }
  if (offset > static_cast<uint64_t>(INT64_MAX)) return SpssError::os(EINVAL);
  // Within the buffer (a look at the first bytes, then back to the start): nothing to read again.
  if (offset >= pos_base_ && offset - pos_base_ <= end_) {
    cur_ = static_cast<size_t>(offset - pos_base_);
    return Ok{};
  }
  pos_base_ = offset;
  cur_ = end_ = 0;
  return Ok{};
}

Result<std::vector<uint8_t>> SavReader::read_bytes(uint64_t n) {
  // A declared length beyond the end of the input is never allocated.
  if (n > remaining()) return SpssError::unexpected_eof();
  std::vector<uint8_t> out(static_cast<size_t>(n));
  KORVEL_TRY(src_->read_exact(out.data(), out.size()));
  return out;
}

Result<int32_t> SavReader::read_i32() {
  uint8_t b[4];
  KORVEL_TRY(src_->read_exact(b, 4));
  return static_cast<int32_t>(u32_from(b));
}

Result<int64_t> SavReader::read_i64() {
  uint8_t b[8];
  KORVEL_TRY(src_->read_exact(b, 8));
  return static_cast<int64_t>(u64_from(b));
}

Status SavReader::skip(uint64_t n) {
  uint8_t scratch[4096];
  while (n > 0) {
    size_t take = static_cast<size_t>(std::min<uint64_t>(n, sizeof scratch));
    KORVEL_TRY(src_->read_exact(scratch, take));
    n -= take;
  }
  return Ok{};
}

}  // namespace korvel
