// The Matroska demuxer against ffprobe on files written by ffmpeg and mkvmerge: every frame's track, time (on the
// tick scale), key flag and size, in delivery order, from the start and from a start time in the middle.
#include <algorithm>
#include <string>
#include <vector>

#include "support/media_probe.h"

namespace {

using probe::expect_same;
using probe::expected_packets;
using probe::fixture;
using probe::kMiddle;
using probe::Packet;
using probe::video_index;

struct Case {
  const char* file;
  bool has_cues;  // Matroska: a start in the middle begins at a later cluster
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.file; }

const Case kMatroska[] = {
    {"mkv_h264_aac_srt.mkv", true}, {"mkv_cues_first.mkv", true}, {"mkv_piped.mkv", false},
    {"webm_vp9_opus.webm", true},   {"mkv_hevc_audio.mkv", true}, {"mkvmerge_laced.mkv", true},
    {"mkvmerge_h264.mkv", true},
};

// ffmpeg moves Opus packets earlier by the track's codec delay, which the Matroska reader leaves alone: shift
// ffprobe's times back by the (constant) difference of the first packet.
void undo_codec_delay(const probe::Probe& ours, std::vector<Packet>& theirs) {
  for (std::size_t i = 0; i < ours.codecs.size(); ++i) {
    if (ours.codecs[i] != "A_OPUS") continue;
    std::uint64_t n = ours.tracks[i];
    auto o = std::find_if(ours.frames.begin(), ours.frames.end(), [&](const Packet& p) { return p.track == n; });
    auto t = std::find_if(theirs.begin(), theirs.end(), [&](const Packet& p) { return p.track == n; });
    if (o == ours.frames.end() || t == theirs.end()) continue;
    std::int64_t delta = o->time - t->time;
    EXPECT_GE(delta, 0);
    EXPECT_LE(delta, 80);  // at most 80 ms of codec delay
    for (Packet& p : theirs)
      if (p.track == n) p.time += delta;
  }
}

class MatroskaFixture : public ::testing::TestWithParam<Case> {};

TEST_P(MatroskaFixture, FramesAgreeWithFfprobeFromStartAndMiddle) {
  std::string file = fixture(GetParam().file);
  auto ours = probe::media_probe(file);
  ASSERT_EQ(ours.status, 0) << ours.text;
  ASSERT_EQ(ours.tick_ns, 1000000u);
  auto theirs = expected_packets(ours, file);
  undo_codec_delay(ours, theirs);
  // ffmpeg's parsers may hand packets out a little out of file order: put them back in it.
  std::stable_sort(theirs.begin(), theirs.end(), [](const Packet& a, const Packet& b) { return a.pos < b.pos; });
  expect_same(ours.frames, theirs, file);

  // From the middle: a suffix of the whole, starting at a key frame of the video track at or before the time,
  // and holding the key frame ffmpeg's own seek lands on.
  auto mid = probe::media_probe(file, std::to_string(kMiddle));
  ASSERT_EQ(mid.status, 0);
  ASSERT_LE(mid.frames.size(), ours.frames.size());
  std::vector<Packet> tail(ours.frames.end() - static_cast<std::ptrdiff_t>(mid.frames.size()), ours.frames.end());
  expect_same(mid.frames, tail, file + " from the middle");
  auto v = video_index(ours);
  ASSERT_TRUE(v);
  std::uint64_t vt = ours.tracks[*v];
  auto first_video = std::find_if(mid.frames.begin(), mid.frames.end(), [&](const Packet& p) { return p.track == vt; });
  ASSERT_NE(first_video, mid.frames.end());
  EXPECT_TRUE(first_video->key);
  if (GetParam().has_cues) {
    EXPECT_LT(mid.frames.size(), ours.frames.size()) << "a start in the middle should skip clusters";
    EXPECT_LE(first_video->time, static_cast<std::int64_t>(kMiddle * 1000));
    auto seek = expected_packets(
        ours, file, "-read_intervals " + std::to_string(kMiddle) + "%+#1 -select_streams " + std::to_string(*v));
    ASSERT_FALSE(seek.empty());
    for (Packet& p : seek) p.track = vt;
    EXPECT_NE(std::find(mid.frames.begin(), mid.frames.end(), seek.front()), mid.frames.end())
        << "ffmpeg's seek lands on " << seek.front();
  } else {
    EXPECT_EQ(mid.frames.size(), ours.frames.size());
  }
}

INSTANTIATE_TEST_SUITE_P(Files, MatroskaFixture, ::testing::ValuesIn(kMatroska), [](const auto& info) {
  std::string n = info.param.file;
  std::replace(n.begin(), n.end(), '.', '_');
  return n;
});

}  // namespace
