// Fuzz target: a Matroska file through the whole reader (open, cues, start position, every frame).
#include <cstddef>
#include <cstdint>
#include <memory>

#include "media/sources.h"
#include "mkv/matroska.h"

namespace {
void no_sleep(std::chrono::milliseconds) {}

void read_all(const std::uint8_t* data, std::size_t size, bool size_known) {
  auto source = std::make_shared<media::MemorySource>(media::Bytes(data, data + size), size_known);
  auto opened = mkv::open_matroska(source, no_sleep);
  if (!opened) return;
  const media::Header& h = opened->header;
  std::vector<std::uint64_t> wanted;
  std::uint64_t video = 0;
  for (const auto& t : h.tracks) {
    wanted.push_back(t.number);
    if (t.track_type == 1 && video == 0) video = t.number;
  }
  std::uint64_t pos = mkv::start_position(source, h, 1.5, video, no_sleep);
  auto frames = mkv::Frames::create(std::move(opened->reader), h, pos, wanted);
  if (!frames) return;
  for (int i = 0; i < 1000000; ++i) {
    auto f = (*frames)->next();
    if (!f || !*f) break;
  }
  // After the end, end again.
  (void)(*frames)->next();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  read_all(data, size, true);
  read_all(data, size, false);
  // The in-memory parsers straight on the input.
  auto tracks = mkv::parse_tracks(std::span(data, size));
  (void)tracks;
  return 0;
}
