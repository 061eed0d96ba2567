// The byte layer under both container readers: the retrying reader over a Source, the positioned buffered
// reader with its seek rule, whole bodies read at the reader's position, and two value rules both readers share.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "media/records.h"
#include "media/source.h"

namespace media {

constexpr std::size_t kReadAhead = 262144;           // read-ahead buffer
constexpr std::uint64_t kReadForwardLimit = 524288;  // seek_to reads forward over gaps up to this
constexpr std::uint64_t kElementLimit = 67108864;    // largest body read_element reads
constexpr std::uint32_t kRetryAttempts = 3;
constexpr std::chrono::milliseconds kRetryStep{400};

// How the retry waits between attempts; empty means std::this_thread::sleep_for.
using Sleep = std::function<void(std::chrono::milliseconds)>;

// A byte reader over the source that reopens it where a broken or early-ended read left off.
class Retry : public ByteReader {
 public:
  Retry(SourcePtr source, std::unique_ptr<ByteReader> inner, std::uint64_t position, Sleep sleep = {});
  base::Result<std::size_t> read(std::span<std::uint8_t> buf) override;
  std::uint64_t position() const { return position_; }
  std::uint32_t retries() const { return retries_; }

 private:
  base::Result<void> reopen();

  SourcePtr source_;
  std::unique_ptr<ByteReader> inner_;
  std::uint64_t position_;
  std::uint32_t retries_ = 0;
  Sleep sleep_;
};

// The positioned buffered reader every container reader works on.
class Reader {
 public:
  Reader(SourcePtr source, std::uint64_t position, std::unique_ptr<Retry> retry, Sleep sleep);
  Reader(Reader&&) noexcept = default;
  Reader& operator=(Reader&&) noexcept = default;

  // File offset of the next byte the parsers consume.
  std::uint64_t position() const { return position_; }
  const SourcePtr& source() const { return source_; }

  // Fills buf completely; an unexpected-end-of-data error when the source ends first (what was read is consumed).
  base::Result<void> read_exact(std::span<std::uint8_t> buf);
  // Reads and drops up to n bytes; returns how many were dropped (fewer only at the end of data).
  base::Result<std::uint64_t> discard(std::uint64_t n);
  base::Result<std::uint8_t> read_byte();

 private:
  friend base::Result<void> seek_to(Reader& reader, std::uint64_t target);
  base::Result<std::size_t> fill();

  SourcePtr source_;
  std::uint64_t position_;
  std::unique_ptr<Retry> retry_;
  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0, end_ = 0;
  Sleep sleep_;
};

// Opens the source at offset behind a fresh retry and an empty buffer.
base::Result<Reader> open_at(const SourcePtr& source, std::uint64_t offset, Sleep sleep = {});
// Moves the reader so that the next byte consumed is the file's byte at target: reads forward over gaps up to
// 512 KiB, opens the source anew for longer or backward jumps (a failed reopen leaves the reader as it was).
base::Result<void> seek_to(Reader& reader, std::uint64_t target);

// Reads a body of length bytes whole (a Matroska element's, an MP4 box's or sample's; at most 64 MiB).
base::Result<Bytes> read_element(Reader& reader, std::uint64_t length);

// A 64-bit float truncated to signed 64 bits: not a number gives 0, values beyond the range give its ends.
std::int64_t saturate_i64(double v);

// Bytes as UTF-8 text, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::span<const std::uint8_t> bytes);

}  // namespace media
