/*
 * Serves bytes from a local file or from memory through readers that each keep their own offset. A
 * source's open only creates such a reader, so several can work on one source without moving each
 * other.
 */
#include "media/sources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace media {

namespace {

// Borrows the descriptor and does not close it, so the FileSource must outlive its readers. pread
// leaves the descriptor's own offset alone, which is what lets readers share it.
class FileReader : public ByteReader {
 public:
  FileReader(int fd, std::uint64_t offset) : fd_(fd), offset_(offset) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    if (buf.empty()) return std::size_t{0};
    ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(offset_));
    if (n < 0) {
      // Reported as its own kind so that Retry repeats the read instead of counting a failure.
      if (errno == EINTR) return base::Error{base::ErrorKind::Interrupted, "interrupted"};
      return base::other_error(std::strerror(errno));
    }
    offset_ += static_cast<std::uint64_t>(n);
    return static_cast<std::size_t>(n);
  }

 private:
  int fd_;
  std::uint64_t offset_;
};

class MemoryReader : public ByteReader {
 public:
  MemoryReader(std::shared_ptr<const Bytes> data, std::uint64_t offset) : data_(std::move(data)), offset_(offset) {}
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
    // An offset at or past the end reads as end of data, and the subtraction below cannot wrap.
    if (offset_ >= data_->size()) return std::size_t{0};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), data_->size() - offset_));
    std::memcpy(buf.data(), data_->data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::shared_ptr<const Bytes> data_;
  std::uint64_t offset_;
};

}  // namespace

base::Result<std::shared_ptr<FileSource>> FileSource::open_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::other_error(path + ": " + std::strerror(errno));
  struct stat st {};
  // No FileSource owns the descriptor yet, so this path has to close it itself.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::other_error(path + ": not a regular file");
  }
  // The size is fixed here; later growth of the file does not change what size() reports.
  return std::shared_ptr<FileSource>(new FileSource(fd, static_cast<std::uint64_t>(st.st_size)));
}

FileSource::~FileSource() { ::close(fd_); }

base::Result<std::unique_ptr<ByteReader>> FileSource::open(std::uint64_t offset) {
  return std::unique_ptr<ByteReader>(std::make_unique<FileReader>(fd_, offset));
}

base::Result<std::unique_ptr<ByteReader>> MemorySource::open(std::uint64_t offset) {
  ++opens_;
  return std::unique_ptr<ByteReader>(std::make_unique<MemoryReader>(data_, offset));
}

}  // namespace media
