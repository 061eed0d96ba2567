// The byte source under both container readers: a file that can be opened at any offset.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/result.h"

namespace media {

// A forward byte stream. read fills up to buf.size() bytes and returns the count; 0 means end of data.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  virtual base::Result<std::size_t> read(std::span<std::uint8_t> buf) = 0;
};

// A file that can be opened at any offset (a local file, a provider's film over ranged HTTP, bytes in memory).
// Shared by reference count; its operations may be called from whichever thread holds a reader.
class Source {
 public:
  virtual ~Source() = default;
  // A reader that delivers the file's bytes from offset on.
  virtual base::Result<std::unique_ptr<ByteReader>> open(std::uint64_t offset) = 0;
  // The file's total length when known.
  virtual std::optional<std::uint64_t> size() = 0;
};

using SourcePtr = std::shared_ptr<Source>;

}  // namespace media
