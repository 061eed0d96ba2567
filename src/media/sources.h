// Two plain sources: a local file and bytes in memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/records.h"
#include "media/source.h"

namespace media {

// A local file, read with positioned reads on one shared descriptor.
class FileSource : public Source {
 public:
  // The file opened for reading, or an error naming why not.
  static base::Result<std::shared_ptr<FileSource>> open_file(const std::string& path);
  ~FileSource() override;
  base::Result<std::unique_ptr<ByteReader>> open(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override { return size_; }

 private:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_;
  std::uint64_t size_;
};

// Bytes held in memory; the size can be hidden to behave like a stream of unknown length.
class MemorySource : public Source {
 public:
  explicit MemorySource(Bytes data, bool size_known = true)
      : data_(std::make_shared<const Bytes>(std::move(data))), size_known_(size_known) {}
  base::Result<std::unique_ptr<ByteReader>> open(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override {
    if (!size_known_) return std::nullopt;
    return data_->size();
  }
  std::uint64_t opens() const { return opens_; }

 private:
  std::shared_ptr<const Bytes> data_;
  bool size_known_;
  std::uint64_t opens_ = 0;
};

}  // namespace media
