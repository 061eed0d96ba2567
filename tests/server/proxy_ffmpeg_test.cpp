// Real clients through the real helper (helper-host) and the fake provider: Debian's ffmpeg reads films and an
// HLS playlist through /proxy/.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "net/url.h"
#include "support/fake_provider.h"
#include "support/files.h"
#include "support/process.h"

namespace fs = std::filesystem;
using hvtest::FakeProvider;

namespace {

// Small fixtures made by ffmpeg once per build folder: a Matroska film, an MP4 with its index at the end, an HLS VOD.
fs::path fixtures() {
  return hvtest::made_once(fs::path(hvtest::build_path("fixtures")) / "provider", [](const fs::path& tmp) {
    // The folders mirror the request paths: SetUp hands this folder to the FakeProvider, so
    // movie/u/p/film.mkv here is asked for as /movie/u/p/film.mkv.
    fs::create_directories(tmp / "movie" / "u" / "p");
    fs::create_directories(tmp / "vod");
    // Each call encodes the same test picture and tone; only the output differs. At 15 frames a
    // second, "-g 15" puts a key frame at least once a second, which lets the HLS output cut its 3
    // seconds into pieces of about 1 second.
    auto make = [&](std::vector<std::string> args) {
      std::vector<std::string> argv = {"-f",       "lavfi",   "-i",      "testsrc=duration=3:size=160x120:rate=15",
                                       "-f",       "lavfi",   "-i",      "sine=frequency=440:duration=3",
                                       "-c:v",     "libx264", "-preset", "ultrafast",
                                       "-g",       "15",      "-c:a",    "aac",
                                       "-shortest"};
      // ffmpeg applies options to the next file named, so the output's own options and its path
      // must come after the inputs and codec settings.
      argv.insert(argv.end(), args.begin(), args.end());
      hvtest::ffmpeg(argv);
    };
    make({(tmp / "movie" / "u" / "p" / "film.mkv").string()});
    // Without "-movflags +faststart" ffmpeg writes the moov index after the media data, the layout
    // the film test asserts.
    make({(tmp / "movie" / "u" / "p" / "film.mp4").string()});
    make({"-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod", "-hls_segment_filename",
          (tmp / "vod" / "seg%d.ts").string(), (tmp / "vod" / "index.m3u8").string()});
  });
}

class ProxyFfmpegTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures();
    // The process id keeps test processes running at the same time out of each other's HOME.
    home_ = fs::temp_directory_path() / ("proxy-ffmpeg-" + std::to_string(::getpid()));
    fs::create_directories(home_);
    fp_ = std::make_unique<FakeProvider>(std::vector<std::string>{dir_.string()});
    helper_ = std::make_unique<hvtest::Process>(std::vector<std::string>{hvtest::build_path("helper-host")},
                                                std::vector<std::string>{"HOME=" + home_.string()});
    proxy_path_ = helper_->listening_rest();
    ASSERT_EQ(proxy_path_.rfind("/proxy/", 0), 0u) << helper_->output();
  }
  void TearDown() override {
    // The helper goes before the provider it reads from and the folder it has as HOME.
    helper_.reset();
    fp_.reset();
    fs::remove_all(home_);
  }
  std::string through_helper(const std::string& provider_url) {
    // Encoding keeps the whole provider address one query value, even if it holds "&" or "?".
    return "http://127.0.0.1:" + std::to_string(helper_->port()) + proxy_path_ +
           "?url=" + net::form_urlencode(provider_url);
  }
  hvtest::RunResult ffmpeg_read(const std::string& url) {
    // The null output decodes everything and keeps nothing. With "-v error" a clean read prints
    // nothing, so callers check for empty output as well as status 0: ffmpeg can report decoding
    // errors and still exit with 0.
    return hvtest::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"});
  }

  fs::path dir_, home_;
  std::unique_ptr<FakeProvider> fp_;
  std::unique_ptr<hvtest::Process> helper_;
  std::string proxy_path_;
};

TEST_F(ProxyFfmpegTest, DecodesMatroskaAndMoovAtEndMp4) {
  // The MP4 really has its index after the media data.
  std::ifstream f(dir_ / "movie" / "u" / "p" / "film.mp4", std::ios::binary);
  std::string mp4((std::istreambuf_iterator<char>(f)), {});
  ASSERT_LT(mp4.find("mdat"), mp4.find("moov"));

  for (const char* name : {"film.mkv", "film.mp4"}) {
    SCOPED_TRACE(name);
    // Otherwise the first film's requests would satisfy the second film's check for a non-empty
    // log.
    fp_->clear_log();
    auto r = ffmpeg_read(through_helper(fp_->url(std::string("/movie/u/p/") + name)));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "");
    auto log = fp_->log();
    ASSERT_FALSE(log.empty());
    // ffmpeg sends a user agent of its own by default, so this value shows that the helper made
    // the request.
    for (const auto& e : log) EXPECT_EQ(e.user_agent, "Harborview/0.1") << e.target;
  }
}

TEST_F(ProxyFfmpegTest, HlsSegmentsAllComeThroughTheHelper) {
  auto r = ffmpeg_read(through_helper(fp_->url("/vod/index.m3u8")));
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, "");
  int segments = 0;
  for (const auto& e : fs::directory_iterator(dir_ / "vod"))
    if (e.path().extension() == ".ts") ++segments;
  // With a single segment the loop below would prove little about following the playlist.
  ASSERT_GT(segments, 1);
  auto log = fp_->log();
  // "seg%d.ts" numbers from 0, so the count on disk gives the names: 3 files mean seg0 to seg2.
  for (int i = 0; i < segments; ++i) {
    auto seg = fp_->log_for("/vod/seg" + std::to_string(i) + ".ts");
    ASSERT_FALSE(seg.empty()) << "segment " << i << " was not fetched through the helper";
  }
  for (const auto& e : log) EXPECT_EQ(e.user_agent, "Harborview/0.1") << e.target;
}

}  // namespace
