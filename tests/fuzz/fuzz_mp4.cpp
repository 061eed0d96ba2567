// Fuzz target: an MP4 file through the whole reader (open, sample tables, every sample from two start times).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/sources.h"
#include "mp4/mp4.h"

namespace {
void no_sleep(std::chrono::milliseconds) {}

void read_all(const std::uint8_t* data, std::size_t size, bool size_known, double start) {
  auto source = std::make_shared<media::MemorySource>(media::Bytes(data, data + size), size_known);
  auto index = mp4::open_mp4(source, no_sleep);
  if (!index) return;
  std::vector<std::uint64_t> wanted;
  for (const auto& t : index->header.tracks) wanted.push_back(t.number);
  mp4::Mp4Frames frames(std::move(*index), wanted, start);
  for (int i = 0; i < 1000000; ++i) {
    auto f = frames.next();
    if (!f || !*f) break;
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_all(data, size, true, 0.0);
  read_all(data, size, false, 1.5);
  return 0;
}
