// The convert route through helper-host (VELVETCAST_CONVERT set) and the fake provider: query refusals, the
// converter's refusals with their sentences and log lines, subtitles, pieces and parking, and a provider that fails
// in the middle of a film.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "convert_host.h"
#include "mkv/ebml_build.h"
#include "mkv/matroska.h"
#include "support/proc_status.h"

using namespace converttest;
using namespace std::chrono_literals;

namespace {

const std::string kNotConverted = "This video could not be converted.";

class RouteTest : public ::testing::Test {
 protected:
  void SetUp() override { provider_ = std::make_unique<hvtest::FakeProvider>(std::vector<std::string>{films()}); }
  // Films under /movie/ (a provider stream path: paced by the gate, and a proxied request for one clears parked
  // converters) or under /vod/.
  std::string film(const std::string& name, const std::string& where = "/movie/u/p/") const {
    return provider_->url(where + name);
  }
  static std::string query(const std::string& url, const std::string& more = "") {
    return "url=" + net::form_urlencode(url) + more;
  }
  std::unique_ptr<hvtest::FakeProvider> provider_;
};

std::chrono::milliseconds since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
}

// A port nothing listens on (yet).
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A page's connection to the helper: one request sent, the answer read as it comes, hung up at will.
class PageConnection {
 public:
  PageConnection(int port, const std::string& target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    const std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    (void)!::send(fd_, req.data(), req.size(), MSG_NOSIGNAL);
  }
  ~PageConnection() { hang_up(); }
  PageConnection(const PageConnection&) = delete;
  PageConnection& operator=(const PageConnection&) = delete;

  // Reads what arrives within `quiet` of the last bytes (or until the helper closes); false when nothing came.
  bool read_while_coming(std::chrono::milliseconds quiet) {
    bool any = false;
    while (read_some(quiet)) any = true;
    return any;
  }
  // Reads until the answer's head is in (false when the helper closes first or sends nothing for 30 s).
  bool read_head() {
    while (received.find("\r\n\r\n") == std::string::npos)
      if (!read_some(30s)) return false;
    return true;
  }
  void hang_up() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::string received;

 private:
  // One read of what arrives within `wait`; false when nothing did or the helper closed.
  bool read_some(std::chrono::milliseconds wait) {
    char buf[65536];
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    received.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  int fd_ = -1;
};

TEST_F(RouteTest, QueriesTheRouteRefuses) {
  const Host host;
  struct Row {
    std::string query;
    int status;
    std::string body;
  };
  const std::string base = provider_->base();
  const std::vector<Row> rows = {
      {"", 400, "Missing or invalid url"},
      {"url=ftp%3A%2F%2Fx%2Fa.mkv", 400, "Missing or invalid url"},
      {"url=http%3A%2F", 400, "Missing or invalid url"},
      {query(base + "/vod/a.avi"), 415, "This video can't be converted on this device."},
      {query(base + "/vod/a.ts"), 415, "This video can't be converted on this device."},
      {query(base + "/vod/x.php?file=a.mkv"), 415, "This video can't be converted on this device."},
      // Accepted endings, whatever their case: the provider has no such file.
      {query(base + "/vod/missing.MKV"), 415, kNotConverted},
      {query(base + "/vod/missing.Mp4"), 415, kNotConverted},
  };
  for (const auto& r : rows) {
    auto got = host.get(host.convert(r.query));
    EXPECT_EQ(got.status, r.status) << r.query;
    EXPECT_EQ(got.body, r.body) << r.query;
  }
}

TEST_F(RouteTest, FilesTheConverterRefuses) {
  const Host host;
  struct Row {
    std::string file, more, message, detail;
  };
  const std::vector<Row> rows = {
      {"dts-only.mkv", "&snd=aac", "This film's sound format (DTS or TrueHD) can't play on this device.",
       "sound A_DTS"},
      {"ac3-only.mkv", "&snd=aac,eac3,mp3", "This film's sound (Dolby Digital) can't play on this device.",
       "sound A_AC3"},
      {"ac3-only.mkv", "&snd=", "This film's sound (Dolby Digital) can't play on this device.", "sound A_AC3"},
      {"mkv_hevc_audio.mkv", "&snd=aac", "This film's sound (Dolby Digital) can't play on this device.",
       "sound A_AC3, A_EAC3, A_MPEG/L3, A_FLAC"},
      {"no-video.mkv", "", "This video has no picture.", "no video track"},
      {"avc-bare.mkv", "", "This film's picture format can't play on this device.", "video V_MPEG4/ISO/AVC"},
      {"webm_vp9_opus.mkv", "", "This film's picture format can't play on this device.", "video V_VP9"},
  };
  for (const auto& r : rows) {
    const std::string url = film(r.file, "/vod/");
    auto got = host.get(host.convert(query(url, r.more)));
    EXPECT_EQ(got.status, 415) << r.file << r.more;
    EXPECT_EQ(got.body, r.message) << r.file << r.more;
    EXPECT_EQ(host.log_matching("^convert: http://127\\.0\\.0\\.1:\\d+/vod/" +
                                std::regex_replace(r.file, std::regex("\\."), "\\.") +
                                " refused: " + std::regex_replace(r.detail, std::regex("[/.]"), "\\$&") + "$")
                  .size(),
              r.more == "&snd=" ? 2u : 1u)
        << r.file << r.more;
  }
  // With the mask allowing it, the same AC-3 film plays.
  EXPECT_EQ(host.get(host.convert(query(film("ac3-only.mkv", "/vod/"), "&snd=ac3"))).status, 200);
}

TEST_F(RouteTest, ProviderRefusalsAreNotRetried) {
  const Host host;
  struct Row {
    std::string suffix, message, code;
  };
  const std::vector<Row> rows = {
      {"?status=404", kNotConverted, "404"},
      {"?status=403",
       "Your provider doesn't have this video available right now (error 403). Try another version of it, or try "
       "again later.",
       "403"},
  };
  for (const auto& r : rows) {
    const auto t0 = std::chrono::steady_clock::now();
    auto got = host.get(host.convert(query(film("plain.mkv", "/vod/") + r.suffix)));
    EXPECT_LT(since(t0), 1200ms) << r.code << ": no second try after 1.5 s";
    EXPECT_EQ(got.status, 415);
    EXPECT_EQ(got.body, r.message);
    EXPECT_EQ(host.log_matching("refused: .*status code " + r.code).size(), 1u) << r.code;
  }
}

TEST_F(RouteTest, AConnectionErrorIsTriedOnceMore) {
  const Host host;
  struct Row {
    std::string suffix, message;
    bool provider_comes;
  };
  const std::vector<Row> rows = {
      {"?status=429",
       "Your provider refused this video. It may allow one stream at a time, or be blocking requests for a few "
       "minutes: try again later.",
       true},
      {"", kNotConverted, false},
  };
  for (const auto& r : rows) {
    const int port = free_port();
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/vod/plain.mkv" + r.suffix;
    std::unique_ptr<hvtest::FakeProvider> late;
    std::thread starter([&] {
      std::this_thread::sleep_for(500ms);
      if (r.provider_comes)
        late = std::make_unique<hvtest::FakeProvider>(std::vector<std::string>{films()},
                                                      std::vector<std::string>{"--port", std::to_string(port)});
    });
    const auto t0 = std::chrono::steady_clock::now();
    auto got = host.get(host.convert(query(url)));
    starter.join();
    EXPECT_GE(since(t0), 1500ms);
    EXPECT_EQ(got.status, 415);
    EXPECT_EQ(got.body, r.message);
  }
}

TEST_F(RouteTest, SubtitlesGoToTheSubtitleRoute) {
  const Host host(1500ms);
  struct Row {
    std::string file, more;
    std::vector<std::string> cues;
  };
  const std::vector<Row> rows = {
      // ffmpeg's Matroska output moves every time 21 ms on (the AAC encoder's delay).
      {"pieces.mkv",
       "&s=0",
       {"00:00:00.521 --> 00:00:01.521\nFirst\n\n", "00:00:05.021 --> 00:00:06.021\nSecond\n\n",
        "00:00:10.021 --> 00:00:11.021\nThird\n\n"}},
      {"mkv_hevc_audio.mkv", "&s=0", {"Hello\n\n", "Second line\nwith two rows\n\n", "Third\n\n"}},
      {"mp4_moov_first_text.mp4",
       "&s=0",
       {"00:00:00.500 --> 00:00:01.200\nHello\n\n", "00:00:01.500 --> 00:00:02.600\nSecond line\nwith two rows\n\n",
        "00:00:03.000 --> 00:00:03.500\nThird\n\n"}},
  };
  for (const auto& r : rows) {
    auto got = host.get(host.convert(query(film(r.file, "/vod/"), r.more)));
    ASSERT_EQ(got.status, 200) << r.file;
    const std::string session = got.header("X-Session").value_or("");
    auto subs = host.get(host.subs("id=" + session));
    ASSERT_EQ(subs.status, 200) << r.file;
    EXPECT_EQ(subs.header("Content-Type"), "text/vtt; charset=utf-8");
    EXPECT_EQ(subs.header("X-Next"), std::to_string(subs.body.size()));
    EXPECT_EQ(subs.body.substr(0, 8), "WEBVTT\n\n") << r.file;
    std::size_t at = 0;
    for (const auto& cue : r.cues) {
      at = subs.body.find(cue, at);
      EXPECT_NE(at, std::string::npos) << r.file << ": " << cue << " in\n" << subs.body;
    }
    // Gone after the removal delay (1.5 s here, 120 s in the program).
    EXPECT_TRUE(hvtest::eventually([&] { return host.get(host.subs("id=" + session)).status == 404; }, 5s));
  }
  // Without `s`, and with an index past the subtitle tracks: no file.
  for (const std::string more : {"", "&s=5"}) {
    auto got = host.get(host.convert(query(film("pieces.mkv", "/vod/"), more)));
    ASSERT_EQ(got.status, 200);
    EXPECT_EQ(host.get(host.subs("id=" + got.header("X-Session").value_or(""))).status, 404) << more;
  }
}

// The packets of an answer as one list per track.
std::vector<Stream> packets(const std::string& body) { return fragment_streams(body); }

TEST_F(RouteTest, PiecesContinueAParkedConverter) {
  const Host host;
  const std::string url = film("pieces.mkv");
  auto full = host.get(host.convert(query(url)));
  ASSERT_EQ(full.status, 200);
  const auto whole = packets(full.body);

  provider_->clear_log();
  auto first = host.get(host.convert(query(url, "&t=0&d=3")));
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.error, "");
  const std::string session = first.header("X-Session").value_or("");
  const auto requests_before = provider_->log().size();
  auto second = host.get(host.convert(query(url, "&t=7&a=3&s=1&d=3&next=" + session)));
  ASSERT_EQ(second.status, 200);
  EXPECT_EQ(second.header("X-Session"), session);
  EXPECT_EQ(provider_->log().size(), requests_before) << "no provider request for a continuation";
  EXPECT_EQ(second.body.substr(4, 4), "ftyp") << "each piece begins with the initialisation segment";
  auto third = host.get(host.convert(query(url, "&next=" + session)));  // no d: to the end
  ASSERT_EQ(third.status, 200);
  EXPECT_EQ(host.log_matching("^convert: .* from").size(), 2u) << "continuations write no log line";

  // The first piece stops before the first key frame at or past 3 s; the pieces join into the whole film.
  const auto p1 = packets(first.body), p2 = packets(second.body), p3 = packets(third.body);
  ASSERT_FALSE(p1[0].packets.empty());
  ASSERT_FALSE(p2[0].packets.empty());
  EXPECT_TRUE(p2[0].packets.front().key);
  EXPECT_GE(p2[0].packets.front().pts, 3 * 90000);
  EXPECT_LT(p2[0].packets.front().pts, 4 * 90000);
  EXPECT_TRUE(p3[0].packets.front().key);
  EXPECT_GE(p3[0].packets.front().pts, 6 * 90000);
  for (std::size_t track = 0; track < 2; ++track) {
    std::vector<Packet> joined = p1[track].packets;
    joined.insert(joined.end(), p2[track].packets.begin(), p2[track].packets.end());
    joined.insert(joined.end(), p3[track].packets.begin(), p3[track].packets.end());
    ASSERT_EQ(joined.size(), whole[track].packets.size()) << "track " << track;
    for (std::size_t i = 0; i < joined.size(); ++i) {
      EXPECT_EQ(joined[i].pts, whole[track].packets[i].pts) << "track " << track << " packet " << i;
      EXPECT_EQ(joined[i].size, whole[track].packets[i].size) << "track " << track << " packet " << i;
    }
  }
  // The last piece ran to the end: nothing is parked.
  auto after = host.get(host.convert(query(url, "&next=" + session)));
  EXPECT_EQ(host.log_matching("^convert: .* from").size(), 3u);
  EXPECT_NE(after.header("X-Session"), session);
}

TEST_F(RouteTest, WhatEndsAParkedConverter) {
  const Host host;
  const std::string url = film("pieces.mkv");
  auto fresh_count = [&] { return host.log_matching("^convert: .* from").size(); };
  struct Row {
    std::string what;
    std::function<std::string(const std::string& session)> between;  // gives the url of the `next` request
  };
  const std::vector<Row> rows = {
      {"kept", [&](const std::string&) { return url; }},
      {"a proxied stream request",
       [&](const std::string&) {
         EXPECT_EQ(host.get(host.proxy("url=" + net::form_urlencode(film("plain.mkv")))).status, 200);
         return url;
       }},
      {"a next for another film", [&](const std::string&) { return film("plain.mkv"); }},
      // Last: the helper's clock then stays ahead.
      {"evicted after 90 s",
       [&](const std::string&) {
         host.clock_ahead(95s);
         return url;
       }},
  };
  for (const auto& r : rows) {
    auto first = host.get(host.convert(query(url, "&d=2")));
    ASSERT_EQ(first.status, 200) << r.what;
    const std::size_t before = fresh_count();
    const std::string next_url = r.between(first.header("X-Session").value_or(""));
    auto second = host.get(host.convert(query(next_url, "&d=2&next=" + first.header("X-Session").value_or(""))));
    ASSERT_EQ(second.status, 200) << r.what;
    EXPECT_EQ(fresh_count(), before + (r.what == "kept" ? 0 : 1)) << r.what;
    EXPECT_EQ(second.header("X-Session") == first.header("X-Session"), r.what == "kept") << r.what;
  }

  // The page goes away before the bound: the converter is dropped, not parked.
  const std::string slow = film("pieces.mkv?rate=60000");
  std::string session;
  {
    PageConnection page(host.port(), host.convert(query(slow, "&d=10")));
    ASSERT_TRUE(page.read_head());
    std::smatch m;
    ASSERT_TRUE(std::regex_search(page.received, m, std::regex("X-Session: ([0-9a-f]{16})")));
    session = m[1];
  }
  const std::size_t before = fresh_count();
  std::this_thread::sleep_for(300ms);
  auto next = host.get(host.convert(query(slow, "&d=1&next=" + session)));
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(fresh_count(), before + 1) << "a converter whose answer was cut is not continued";
}

// A Matroska film built byte by byte: one H.264 track of key frames, a cluster for each, `moving` of them 40 ms
// apart from 0, then `still` frames of `size` bytes at the last time.
std::string film_standing_still(std::size_t moving, std::size_t still, std::size_t size) {
  using namespace ebml;
  namespace id = mkv::id;
  const Bytes avcc = {1, 0x42, 0xC0, 0x1E, 0xFF, 0xE0, 0x00};
  const Bytes track =
      el(id::kTrackEntry, cat({uint_el(id::kTrackNumber, 1), uint_el(id::kTrackType, 1),
                               str_el(id::kCodecId, "V_MPEG4/ISO/AVC"), el(id::kCodecPrivate, avcc),
                               el(id::kVideo, cat({uint_el(id::kPixelWidth, 160), uint_el(id::kPixelHeight, 120)}))}));
  Bytes file = cat({el(id::kEbml, str_el(0x4282, "matroska")), id_bytes(id::kSegment), kUnknown,
                    el(id::kInfo, uint_el(id::kTimecodeScale, 1000000)), el(id::kTracks, track)});
  const Bytes frame = filled(size, 0x65);
  for (std::size_t i = 0; i < moving + still; ++i)
    file = cat({file, el(id::kCluster, cat({uint_el(id::kTimecode, std::min(i, moving - 1) * 40),
                                            el(id::kSimpleBlock, block(1, 0, 0x80, frame))}))});
  return std::string(file.begin(), file.end());
}

TEST_F(RouteTest, AFilmWhosePictureStandsStillInTimeIsRefused) {
  // Key frames all at one time: the helper once queued them without end (64 KB ones took it to 1.6 GB in 5 s
  // with no answer; 4-byte ones kept a core busy for minutes). Such a film is refused before a fragment of it is
  // sent; one whose picture stops moving later on has its answer cut.
  const Host host;
  const fs::path dir = fs::path(hvtest::build_path("fixtures")) / ("convert-still-" + std::to_string(::getpid()));
  fs::create_directories(dir / "vod");
  hvtest::write_file(dir / "vod/large.mkv", film_standing_still(1, 300, 65536));
  hvtest::write_file(dir / "vod/small.mkv", film_standing_still(1, 10000, 4));
  hvtest::write_file(dir / "vod/later.mkv", film_standing_still(100, 10000, 4));
  const hvtest::FakeProvider provider({dir.string()});
  const std::string refused =
      "^convert: http://127\\.0\\.0\\.1:\\d+/vod/(large|small)\\.mkv refused: the picture makes no "
      "progress in time$";
  for (const std::string name : {"large.mkv", "small.mkv"}) {
    auto got = host.get(host.convert(query(provider.url("/vod/" + name))));
    ASSERT_EQ(got.status, 415) << name;
    EXPECT_EQ(got.body, kNotConverted) << name;
  }
  EXPECT_EQ(host.log_matching(refused).size(), 2u);
  auto later = host.get(host.convert(query(provider.url("/vod/later.mkv"))));
  EXPECT_EQ(later.status, 200);
  EXPECT_NE(later.error, "") << "the body must not end as if the film were whole";
  EXPECT_TRUE(hvtest::eventually(
      [&] { return host.log_matching("^convert: stopped: the picture makes no progress in time$").size() == 1; }));
  fs::remove_all(dir);
}

TEST_F(RouteTest, AProviderFailingMidFilmCutsTheAnswer) {
  const Host host;
  auto slow = std::make_unique<hvtest::FakeProvider>(std::vector<std::string>{films()});
  const std::string url = slow->url("/vod/long-gop.mkv?rate=200000");
  std::thread killer([&] {
    std::this_thread::sleep_for(1500ms);
    slow.reset();
  });
  auto got = host.get(host.convert(query(url)));
  killer.join();
  EXPECT_EQ(got.status, 200);
  EXPECT_NE(got.error, "") << "the body must not end as if the film were whole";
  EXPECT_TRUE(hvtest::eventually([&] { return host.log_matching("^convert: stopped: ").size() == 1; }));
}

TEST_F(RouteTest, APageLeavingWhileTheProviderStallsEndsTheConversion) {
  // The provider sends part of the film, then nothing while its connection stays open. A page that leaves
  // meanwhile ends the conversion and its provider transfer then and there, not at the upstream client's 30 s
  // read time-out (which would end it as "timed out reading response"), whether the converter was still starting
  // or already streaming.
  const Host host;
  const auto mkv = fs::file_size(films() / "movie/u/p/long-gop.mkv");
  const auto mp4 = fs::file_size(films() / "movie/u/p/bframes.mp4");
  struct Row {
    std::string what;
    std::string film;
    bool answered;     // the answer's head comes before the stall
    std::string line;  // the log line of the conversion's end
  };
  const std::vector<Row> rows = {
      {"before the answer", "long-gop.mkv?stall_after=3000", false, "^convert: .* refused: transfer cancelled$"},
      {"while streaming", "long-gop.mkv?stall_after=" + std::to_string(mkv / 2), true,
       "^convert: stopped: transfer cancelled$"},
      // The index after the media data: the MP4 reader reads on to it.
      {"before the answer, an MP4", "bframes.mp4?stall_after=" + std::to_string(mp4 / 2), false,
       "^convert: .* refused: transfer cancelled$"},
  };
  const pid_t provider = provider_->process().pid();
  for (const auto& r : rows) {
    const std::size_t ended = host.log_matching(r.line).size();
    PageConnection page(host.port(), host.convert(query(film(r.film, "/vod/"))));
    if (r.answered) {
      ASSERT_TRUE(page.read_head()) << r.what;
      EXPECT_NE(page.received.find(" 200 "), std::string::npos) << r.what;
    }
    // Everything the converter makes of what came before the stall; then the provider's transfer waits.
    page.read_while_coming(1500ms);
    ASSERT_EQ(host.log_matching(r.line).size(), ended) << r.what << ": ended before the page left";
    const long long serving = hvtest::proc_status(provider, "Threads");
    page.hang_up();
    EXPECT_TRUE(hvtest::eventually([&] { return host.log_matching(r.line).size() == ended + 1; }, 15s))
        << r.what << ": the conversion went on after the page left";
    EXPECT_TRUE(hvtest::eventually([&] { return hvtest::proc_status(provider, "Threads") < serving; }, 15s))
        << r.what << ": the stalled provider connection stayed open";
  }
}

}  // namespace
