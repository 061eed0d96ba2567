// Real films through the convert route: helper-host with VELVETCAST_CONVERT set reads them from the fake provider;
// the answer must decode, and its packets must be the source's packets, frame for frame, from the start key frame.
#include <gtest/gtest.h>

#include "convert_host.h"

using namespace converttest;

namespace {

constexpr std::int64_t kNs = 1'000'000'000;

class FilmTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { provider_ = new hvtest::FakeProvider({films().string()}); }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
  }
  static std::string film(const std::string& name) { return provider_->url("/vod/" + name); }
  static std::string query(const std::string& name, const std::string& more = "") {
    return "url=" + net::form_urlencode(film(name)) + more;
  }
  static hvtest::FakeProvider* provider_;
};
hvtest::FakeProvider* FilmTest::provider_ = nullptr;

std::string decode_errors(const std::string& body, const std::string& name) {
  const auto path = write_temp(body, name);
  auto r = hvtest::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  fs::remove(path);
  return r.status == 0 ? r.output : "exit " + std::to_string(r.status) + ": " + r.output;
}

// The source's time (in its stream's time base) as the converter writes it: first to ticks of the reader
// (tick_ns nanoseconds, truncated), then to `rate` units (truncated).
std::int64_t converted(std::int64_t pts, const Stream& s, std::int64_t tick_ns, std::int64_t rate) {
  const __int128 ticks = static_cast<__int128>(pts) * s.num * kNs / (static_cast<__int128>(s.den) * tick_ns);
  return static_cast<std::int64_t>(ticks * tick_ns * rate / kNs);
}

struct Case {
  std::string file;
  std::string more;          // extra query
  std::size_t audio_stream;  // the source stream the converter must pick
  std::string codecs;        // X-Codecs
};

// Checks one conversion from `t` against the source, packet by packet.
void expect_same_packets(const Case& c, const std::string& body, double t) {
  const std::string what = c.file + c.more + " from " + std::to_string(t);
  const auto source = probe_streams(films() / "movie/u/p" / c.file);
  const auto out = fragment_streams(body);
  // A player reads the presentation times that the boxes give (no picture is decoded after it is shown, so none
  // delays the track to make room).
  const auto path = write_temp(body, "seen");
  const auto seen = probe_streams(path);
  fs::remove(path);
  ASSERT_GE(seen.size(), 1u) << what;
  ASSERT_EQ(seen[0].type, "video") << what;
  ASSERT_EQ(seen[0].den, 90000) << what;
  std::vector<std::int64_t> written, read;
  for (const auto& p : out[0].packets) written.push_back(p.pts);
  for (const auto& p : seen[0].packets) read.push_back(p.pts);
  EXPECT_EQ(read, written) << what;
  ASSERT_EQ(out.size(), 2u) << what;
  ASSERT_EQ(out[0].type, "video") << what;
  ASSERT_EQ(out[1].type, "audio") << what;
  ASSERT_EQ(out[0].den, 90000) << what;
  const std::int64_t tick_ns = c.file.ends_with(".mkv") ? 1'000'000 : 1'000;

  // Video: the source's video packets from the start key frame on, all of them, at 90 kHz.
  std::size_t vs = 0;
  while (vs < source.size() && source[vs].type != "video") ++vs;
  ASSERT_LT(vs, source.size());
  const auto& sv = source[vs];
  const auto& ov = out[0].packets;
  ASSERT_FALSE(ov.empty()) << what;
  std::size_t first = 0;
  while (first < sv.packets.size() && converted(sv.packets[first].pts, sv, tick_ns, 90000) != ov[0].pts) ++first;
  ASSERT_LT(first, sv.packets.size()) << what << ": the first picture is not one of the source's";
  EXPECT_TRUE(sv.packets[first].key) << what;
  if (t == 0) {
    EXPECT_EQ(first, 0u) << what;
  } else {
    EXPECT_LE(ov[0].pts, static_cast<std::int64_t>(t * 90000)) << what;
  }
  ASSERT_EQ(ov.size(), sv.packets.size() - first) << what;
  for (std::size_t i = 0; i < ov.size(); ++i) {
    const auto& s = sv.packets[first + i];
    ASSERT_EQ(ov[i].size, s.size) << what << " video packet " << i;
    ASSERT_EQ(ov[i].key, s.key) << what << " video packet " << i;
    ASSERT_EQ(ov[i].pts, converted(s.pts, sv, tick_ns, 90000)) << what << " video packet " << i;
  }

  // Audio: the chosen stream's packets up to its end, at the audio rate; times within the 1/20 s the converter
  // absorbs (audio runs continue exactly across fragments).
  const auto& sa = source[c.audio_stream];
  ASSERT_EQ(sa.type, "audio");
  const auto& oa = out[1].packets;
  const std::int64_t rate = out[1].den;
  ASSERT_FALSE(oa.empty()) << what;
  ASSERT_LE(oa.size(), sa.packets.size()) << what;
  const std::size_t from = sa.packets.size() - oa.size();
  // Audio begins with the first picture (what comes before it in the file is left out).
  EXPECT_LE(std::abs(static_cast<double>(oa[0].pts) / rate - static_cast<double>(ov[0].pts) / 90000), 0.25) << what;
  for (std::size_t i = 0; i < oa.size(); ++i) {
    const auto& s = sa.packets[from + i];
    ASSERT_EQ(oa[i].size, s.size) << what << " audio packet " << i;
    const std::int64_t want = static_cast<std::int64_t>(static_cast<__int128>(s.pts) * sa.num * rate / sa.den);
    ASSERT_LE(std::abs(oa[i].pts - want), rate / 20) << what << " audio packet " << i;
  }
}

const Case kCases[] = {
    {"mkv_h264_aac_srt.mkv", "", 1, "avc1.4d400b,mp4a.40.2"},
    {"mkvmerge_h264.mkv", "", 1, "avc1.4d400b,mp4a.40.2"},
    {"mkv_hevc_audio.mkv", "", 1, "hvc1.1.6.L30.90,ac-3"},
    {"mkv_hevc_audio.mkv", "&a=1", 2, "hvc1.1.6.L30.90,ec-3"},
    {"mkv_hevc_audio.mkv", "&a=2", 3, "hvc1.1.6.L30.90,mp4a.6B"},
    {"mkvmerge_laced.mkv", "&a=2", 3, "hvc1.1.6.L30.90,mp4a.6B"},
    {"ac3-only.mkv", "", 1, "avc1.42c00b,ac-3"},
    {"aac-bare.mkv", "", 1, "avc1.42c00b,mp4a.40.2"},
    {"mp4_moov_last.mp4", "", 1, "avc1.4d400b,mp4a.40.2"},
    {"mp4_moov_first_text.mp4", "", 1, "avc1.4d400b,mp4a.40.2"},
    {"mp4_hevc_audio.mp4", "&a=1", 2, "hvc1.1.6.L30.90,ec-3"},
    {"mov_edit.mov", "", 1, "avc1.4d400b,ac-3"},
    {"bframes.mkv", "", 1, "avc1.64000b,mp4a.40.2"},
    {"bframes.mp4", "", 1, "avc1.64000b,mp4a.40.2"},
};

// Test names carry the case; this keeps gtest from printing the case's bytes beside them.
[[maybe_unused]] void PrintTo(const Case& c, std::ostream* os) { *os << c.file << c.more; }

class PacketTest : public FilmTest, public ::testing::WithParamInterface<Case> {};

TEST_P(PacketTest, ConvertedPacketsAreTheSourcePackets) {
  const Case& c = GetParam();
  const Host host;
  for (double t : {0.0, probe::kMiddle}) {
    const std::string what = c.file + c.more + " t=" + std::to_string(t);
    auto r = host.get(host.convert(query(c.file, c.more + (t > 0 ? "&t=" + std::to_string(t) : ""))));
    ASSERT_EQ(r.status, 200) << what << ": " << r.body;
    EXPECT_EQ(r.error, "") << what;
    EXPECT_EQ(r.header("X-Codecs").value_or(""), c.codecs) << what;
    EXPECT_EQ(decode_errors(r.body, "film"), "") << what;
    expect_same_packets(c, r.body, t);
  }
}

INSTANTIATE_TEST_SUITE_P(Films, PacketTest, ::testing::ValuesIn(kCases), [](const auto& info) {
  std::string name = info.param.file + info.param.more;
  for (auto& ch : name)
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  return name;
});

TEST_F(FilmTest, BFrameVideoStartsWhereTheSourcesDoes) {
  // ffmpeg's H.264 has two pictures of reorder delay: a player must still see the first picture at the source's
  // time, and the sound where it was beside it (as ffprobe reads the answer, with the source read the same way).
  const Host host;
  auto seconds = [](const Stream& s, const Packet& p) { return static_cast<double>(p.pts) * s.num / s.den; };
  for (const std::string name : {"bframes.mkv", "bframes.mp4"})
    for (double t : {0.0, probe::kMiddle}) {
      const std::string what = name + " from " + std::to_string(t);
      auto r = host.get(host.convert(query(name, t > 0 ? "&t=" + std::to_string(t) : "")));
      ASSERT_EQ(r.status, 200) << what << ": " << r.body;
      const auto path = write_temp(r.body, "bframes");
      const auto out = probe_streams(path);
      fs::remove(path);
      const auto source = probe_streams(films() / "movie/u/p" / name);
      ASSERT_EQ(out.size(), 2u) << what;
      ASSERT_EQ(source.size(), 2u) << what;
      ASSERT_EQ(source[0].type, "video") << what;
      ASSERT_FALSE(out[0].packets.empty() || out[1].packets.empty()) << what;

      // The key frame the conversion starts at: the source's latest at or before t (its first for a start at 0).
      const Packet* key = nullptr;
      for (const auto& p : source[0].packets)
        if (p.key && (!key || seconds(source[0], p) <= t)) key = &p;
      ASSERT_NE(key, nullptr) << what;
      double video_start = 1e9;
      for (const auto& p : out[0].packets) video_start = std::min(video_start, seconds(out[0], p));
      EXPECT_NEAR(video_start, seconds(source[0], *key), 0.001) << what;
      EXPECT_EQ(out[0].packets[0].size, key->size) << what;

      // The sound: the output's first audio packet is the source's packet of the same place, at the same distance
      // from the first picture.
      const auto& sa = source[1].packets;
      ASSERT_LE(out[1].packets.size(), sa.size()) << what;
      const Packet& first_audio = sa[sa.size() - out[1].packets.size()];
      EXPECT_EQ(out[1].packets[0].size, first_audio.size) << what;
      EXPECT_NEAR(seconds(out[1], out[1].packets[0]) - video_start,
                  seconds(source[1], first_audio) - seconds(source[0], *key), 0.001)
          << what;
    }
}

TEST_F(FilmTest, AnswerHeadersComeInOrder) {
  const Host host;
  auto r = host.get(host.convert(query("mkv_h264_aac_srt.mkv")));
  ASSERT_EQ(r.status, 200);
  std::vector<std::string> names;
  for (auto& [k, v] : r.headers) names.push_back(k);
  const std::vector<std::string> want = {"Content-Type", "Cache-Control", "X-Codecs",  "Access-Control-Expose-Headers",
                                         "X-Tracks",     "X-Session",     "X-Duration"};
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 7), want);
  EXPECT_EQ(r.header("Content-Type"), "video/mp4");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "X-Codecs, X-Duration, X-Tracks, X-Session");
  EXPECT_EQ(r.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(r.header("X-Duration"), "4.021");
  EXPECT_TRUE(std::regex_match(r.header("X-Session").value_or(""), std::regex("[0-9a-f]{16}")));
  EXPECT_EQ(net::percent_decode(r.header("X-Tracks").value_or("")),
            R"({"audio":[{"lang":"ger","codec":"aac","layout":"mono","default":false,"title":""}],)"
            R"("subs":[{"lang":"und","codec":"subrip","text":true,"forced":false,"default":false,"title":""}]})");
  const auto line = host.log_matching("^convert: ");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_TRUE(std::regex_match(line[0], std::regex(R"(convert: http://127\.0\.0\.1:\d+/vod/)"
                                                   R"(mkv_h264_aac_srt\.mkv from 0 s, avc1\.4d400b,mp4a\.40\.2, )"
                                                   R"(ready in \d+ ms \(tracks \d+ ms, index \d+ ms, first \d+ kB )"
                                                   R"(in \d+ ms\), ends not in memory)")))
      << line[0];
}

TEST_F(FilmTest, AWarmedFilmStartsWithoutProviderRequests) {
  const Host host;
  const std::string url = film("mkv_h264_aac_srt.mkv");
  // The warm route fetches the ends; the conversion then asks the provider for nothing.
  ASSERT_EQ(host.get(host.warm("url=" + net::form_urlencode(url))).status, 204);
  ASSERT_TRUE(hvtest::eventually([&] { return provider_->log_for("/vod/mkv_h264_aac_srt.mkv").size() >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  provider_->clear_log();
  auto r = host.get(host.convert(query("mkv_h264_aac_srt.mkv")));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(decode_errors(r.body, "warm"), "");
  EXPECT_TRUE(provider_->log_for("/vod/mkv_h264_aac_srt.mkv").empty());
  const auto line = host.log_matching("^convert: .* from 0 s");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0].find("ends not in memory"), std::string::npos) << line[0];
}

TEST_F(FilmTest, ALongGroupOfPicturesStreamsInBoundedFragments) {
  // One key frame in 60 s: fragments close every 5 s or so, not once at the end.
  const Host host;
  auto r = host.get(host.convert(query("long-gop.mkv")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(decode_errors(r.body, "long-gop"), "");
  mp4test::Bytes b(r.body.begin(), r.body.end());
  std::size_t moofs = 0;
  for (auto& x : mp4test::children(b, 0, b.size()))
    if (x.type == "moof") ++moofs;
  EXPECT_GE(moofs, 11u);
  EXPECT_LE(moofs, 13u);
  const auto out = fragment_streams(r.body);
  ASSERT_EQ(out.size(), 2u);
  const auto source = probe_streams(films() / "movie/u/p/long-gop.mkv");
  EXPECT_EQ(out[0].packets.size(), source[0].packets.size());
}

}  // namespace
