// The MP4 reader against ffprobe on files written by ffmpeg: every sample's track, time (microseconds), key flag
// and size, in delivery order, from the start and from a start time in the middle; and media-probe's refusal of a
// file that is no container.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>

#include "support/media_probe.h"

namespace {

using probe::expect_same;
using probe::expected_packets;
using probe::fixture;
using probe::kMiddle;
using probe::Packet;
using probe::video_index;

const char* const kMp4[] = {"mp4_moov_last.mp4", "mp4_moov_first_text.mp4", "mp4_hevc_audio.mp4",
                            "mov_edit.mov",      "mov_delayed_audio.mov",   "mp4_co64.mp4"};

// What the MP4 reader delivers for a start time, built from ffprobe's packets by the reader's rules: the sync
// point is the latest video key frame at or before the start (else 0); each track starts at its first sample at
// or after it (the video track at a key frame); samples come in file order, ties by track order.
std::vector<Packet> mp4_expected(const probe::Probe& ours, std::vector<Packet> theirs, double start) {
  std::int64_t target = static_cast<std::int64_t>(start * 1e6);
  auto v = video_index(ours);
  std::int64_t sync = 0;
  bool found = false;
  if (v)
    for (const Packet& p : theirs)
      if (p.track == ours.tracks[*v] && p.key && p.time <= target && (!found || p.time > sync)) {
        sync = p.time;
        found = true;
      }
  std::vector<std::pair<std::size_t, Packet>> kept;  // (track order, packet)
  for (std::size_t i = 0; i < ours.tracks.size(); ++i) {
    bool started = false;
    bool is_video = v && *v == i;
    for (const Packet& p : theirs) {
      if (p.track != ours.tracks[i]) continue;
      if (!started && p.time >= sync && (!is_video || p.key)) started = true;
      if (started) kept.emplace_back(i, p);
    }
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) {
    if (a.second.pos != b.second.pos) return a.second.pos < b.second.pos;
    return a.first < b.first;
  });
  std::vector<Packet> out;
  for (auto& k : kept) out.push_back(k.second);
  return out;
}

// Rewrites a file whose moov comes last so that its chunk offsets are 64-bit ("co64" in place of "stco").
void make_co64(const std::string& from, const std::string& to) {
  if (std::filesystem::exists(to)) return;
  std::ifstream in(from, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), {});
  auto be32 = [](const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
  };
  auto put32 = [](std::vector<std::uint8_t>& v, std::uint32_t x) {
    for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
  };
  std::function<std::vector<std::uint8_t>(const std::uint8_t*, std::size_t)> walk = [&](const std::uint8_t* p,
                                                                                        std::size_t n) {
    std::vector<std::uint8_t> out;
    std::size_t at = 0;
    while (at + 8 <= n) {
      std::uint32_t size = be32(p + at);
      std::string type(reinterpret_cast<const char*>(p + at + 4), 4);
      std::vector<std::uint8_t> body(p + at + 8, p + at + size);
      if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
        body = walk(body.data(), body.size());
      } else if (type == "stco") {
        type = "co64";
        std::uint32_t count = be32(body.data() + 4);
        std::vector<std::uint8_t> nb(body.begin(), body.begin() + 8);
        for (std::uint32_t i = 0; i < count; ++i) {
          put32(nb, 0);
          put32(nb, be32(body.data() + 8 + 4 * i));
        }
        body = nb;
      }
      put32(out, static_cast<std::uint32_t>(body.size() + 8));
      out.insert(out.end(), type.begin(), type.end());
      out.insert(out.end(), body.begin(), body.end());
      at += size;
    }
    return out;
  };
  // Only the top-level moov changes; it comes after the media data, so no offset moves.
  auto out = walk(b.data(), b.size());
  ASSERT_EQ(std::search(b.begin(), b.end(), std::begin("moov"), std::begin("moov") + 4) <
                    std::search(b.begin(), b.end(), std::begin("mdat"), std::begin("mdat") + 4)
                ? 0
                : 1,
            1)
      << "moov must come last";
  std::string tmp = to + ".tmp" + std::to_string(::getpid());
  std::ofstream(tmp, std::ios::binary).write(reinterpret_cast<const char*>(out.data()), out.size());
  std::filesystem::rename(tmp, to);
}

class Mp4Fixture : public ::testing::TestWithParam<const char*> {};

TEST_P(Mp4Fixture, FramesAgreeWithFfprobeFromStartAndMiddle) {
  std::string file = fixture(GetParam());
  if (std::string(GetParam()) == "mp4_co64.mp4") {
    make_co64(fixture("mp4_moov_last.mp4"), file);
    std::ifstream in(file, std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), {});
    ASSERT_NE(all.find("co64"), std::string::npos);
    ASSERT_EQ(all.find("stco"), std::string::npos);
  }
  for (double start : {0.0, kMiddle}) {
    SCOPED_TRACE("start " + std::to_string(start));
    auto ours = probe::media_probe(file, std::to_string(start));
    ASSERT_EQ(ours.status, 0) << ours.text;
    ASSERT_EQ(ours.tick_ns, 1000u);
    auto all = expected_packets(ours, file);
    // 3GPP text: the reader hands out the text without its 2-byte length.
    for (std::size_t i = 0; i < ours.codecs.size(); ++i)
      if (ours.codecs[i] == "S_TEXT/TX3G")
        for (Packet& p : all)
          if (p.track == ours.tracks[i]) p.size = p.size >= 2 ? p.size - 2 : 0;
    auto expected = mp4_expected(ours, all, start);
    // ffmpeg stops a track at the end of its edit; the reader keeps a trailing empty text sample beyond it.
    auto frames = ours.frames;
    while (frames.size() > expected.size() && frames.back().size == 0) frames.pop_back();
    expect_same(frames, expected, file);
    if (start > 0) {
      auto v = video_index(ours);
      ASSERT_TRUE(v);
      auto seek = expected_packets(
          ours, file, "-read_intervals " + std::to_string(start) + "%+#1 -select_streams " + std::to_string(*v));
      ASSERT_FALSE(seek.empty());
      auto first =
          std::find_if(frames.begin(), frames.end(), [&](const Packet& p) { return p.track == ours.tracks[*v]; });
      ASSERT_NE(first, frames.end());
      EXPECT_EQ(first->time, seek.front().time) << "ffmpeg's seek lands elsewhere";
      EXPECT_LT(frames.size(), all.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Files, Mp4Fixture, ::testing::ValuesIn(kMp4), [](const auto& info) {
  std::string n = info.param;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
});

TEST(MediaProbe, RefusesWhatIsNotAContainerWithStatusOne) {
  std::string junk = fixture("subs.srt");
  auto p = probe::media_probe(junk);
  EXPECT_NE(p.status, 0);
  int st = 0;
  std::string err = probe::run("'" + probe::probe_tool() + "' '" + junk + "' 2>&1 >/dev/null", &st);
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(err.find("error: "), std::string::npos) << err;
}

}  // namespace
