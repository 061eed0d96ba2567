// The conversion routes against hostile providers and planted files: Debian's ffmpeg through helper-host and the
// fake provider (endless junk, missing segments), and links, devices and large files where a subtitle file should
// be. Bounds are asserted from the helper's own figures and its children, not from timing.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host.h"
#include "net/url.h"
#include "support/fake_provider.h"
#include "support/proc_status.h"

using namespace remuxtest;
using hvtest::FakeProvider;

namespace {

bool no_children(const Host& h) { return hvtest::child_processes(h.pid()).empty(); }

std::string whole_log(const Host& h) {
  std::string out;
  for (const auto& line : h.log()) out += line + "\n";
  return out;
}

}  // namespace

TEST(HostileRemux, FfmpegEndsWhenThePageLeavesBeforeItsFirstOutput) {
  FakeProvider fp;
  Host h(Sidecar::Debian);
  const long long idle = hvtest::settled_threads(h.pid());
  // endless junk, slowly: ffmpeg would go on probing it for minutes
  const std::string film = fp.url("/movie/alice/s3cret/junk.ts?junk=ts&rate=20000");
  StreamingGet get(h.port(), h.remux("url=" + net::form_urlencode(film)));
  ASSERT_TRUE(eventually([&] { return !fp.log_for("/movie/").empty(); }));
  auto children = hvtest::child_processes(h.pid());
  ASSERT_EQ(children.size(), 1u);
  // ffmpeg's command line, which every local user can read, names no credentials
  for (const auto& arg : hvtest::command_line(children[0])) {
    EXPECT_EQ(arg.find("s3cret"), std::string::npos) << arg;
    EXPECT_EQ(arg.find("alice"), std::string::npos) << arg;
  }
  get.hang_up();
  EXPECT_TRUE(eventually([&] { return no_children(h); }, std::chrono::seconds(10)));
  EXPECT_TRUE(eventually([&] { return hvtest::proc_status(h.pid(), "Threads") <= idle; }, std::chrono::seconds(10)));
  EXPECT_EQ(
      h.log_matching("^remux: the page left before http://127\\.0\\.0\\.1:\\d+/movie/\\*\\*\\*/\\*\\*\\*/junk\\.ts")
          .size(),
      1u)
      << whole_log(h);
}

TEST(HostileRemux, FfmpegWithoutOutputIsStoppedAfterNinetySeconds) {
  using namespace std::chrono_literals;
  FakeProvider fp;
  Host h(Sidecar::Debian);
  // endless junk, slowly: ffmpeg goes on probing it, writes nothing and stays far below the byte bound
  const std::string film = fp.url("/movie/alice/s3cret/junk.ts?junk=ts&rate=20000");
  StreamingGet get(h.port(), h.remux("url=" + net::form_urlencode(film)));
  ASSERT_TRUE(eventually([&] { return !fp.log_for("/movie/").empty(); }));
  ASSERT_EQ(hvtest::child_processes(h.pid()).size(), 1u);
  // The helper's clock moves on; the route looks at it every 100 ms. Short of the bound (by more than the real
  // seconds this test takes), the page still waits.
  h.clock_ahead(80s);
  EXPECT_FALSE(get.read_at_least(1, 1s)) << get.received << whole_log(h);
  EXPECT_EQ(hvtest::child_processes(h.pid()).size(), 1u);
  h.clock_ahead(91s);
  ASSERT_TRUE(get.read_at_least(1, 10s));
  EXPECT_EQ(get.head().rfind("HTTP/1.1 415 ", 0), 0u) << get.received;
  EXPECT_TRUE(get.read_at_least(get.head().size() + 33, 5s));
  EXPECT_NE(get.received.find("This video could not be converted"), std::string::npos) << get.received;
  EXPECT_TRUE(eventually([&] { return no_children(h); }));
  EXPECT_EQ(h.log_matching("^remux: no output from ffmpeg for http://127\\.0\\.0\\.1:\\d+/movie/\\*\\*\\*/"
                           "\\*\\*\\*/junk\\.ts\\S* after 90 s; ffmpeg stopped$")
                .size(),
            1u)
      << whole_log(h);
}

TEST(HostileRemux, FfmpegReadsOnlySoMuchBeforeItsFirstOutput) {
  FakeProvider fp;
  Host h(Sidecar::Debian, std::chrono::minutes(2), {"HV_TEST_FIRST_OUTPUT_BYTES=300000"});
  auto r = h.get(h.remux("url=" + net::form_urlencode(fp.url("/movie/u/p/junk.ts?junk=ts"))));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "This video could not be converted");
  EXPECT_EQ(h.log_matching("^remux: ffmpeg read more than 0 MB of .* without output; ffmpeg stopped$").size(), 1u)
      << whole_log(h);
  EXPECT_TRUE(eventually([&] { return no_children(h); }));
}

TEST(HostileRemux, FfmpegLinesNameNoHelperAddressNorCredentials) {
  FakeProvider fp;
  Host h(Sidecar::Debian);
  // An HLS playlist where a film should be: ffmpeg refuses its format and names its input address in its errors.
  const fs::path dir = h.dir() / "provider";
  fs::create_directories(dir / "live" / "alice" / "s3cret");
  hvtest::write_file(dir / "live" / "alice" / "s3cret" / "film.m3u8",
                     "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\nmissing0.ts\n#EXTINF:2,\nmissing1.ts\n"
                     "#EXT-X-ENDLIST\n");
  FakeProvider files({dir.string()});
  auto r = h.get(h.remux("url=" + net::form_urlencode(files.url("/live/alice/s3cret/film.m3u8"))));
  EXPECT_EQ(r.status, 415);
  const auto lines = h.log_matching("^remux: no video from ");
  ASSERT_EQ(lines.size(), 1u) << whole_log(h);
  // ffmpeg did name its input: the masked provider address stands in its place
  EXPECT_NE(lines[0].find("| http://127.0.0.1:" + std::to_string(files.port()) + "/live/***/***/film.m3u8: "),
            std::string::npos)
      << lines[0];
  const std::string log = whole_log(h);
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find(h.proxy_path().substr(7)), std::string::npos) << "route token in the log";
}

TEST(HostileRemux, APlaylistServedAsAFilmIsNotOpened) {
  // A provider's film address that answers with an HLS playlist typed application/octet-stream: the proxy passes it
  // on as media, and ffmpeg would open it as a playlist and ask the provider for its segments itself, around the
  // helper's proxy (its request gate, its alias and its address masking). ffmpeg reads film containers only.
  Host h(Sidecar::Debian);
  const fs::path dir = h.dir() / "provider";
  fs::create_directories(dir / "movie" / "u" / "p");
  FakeProvider files({dir.string()});
  hvtest::write_file(dir / "movie" / "u" / "p" / "film.mkv",
                     "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:2.0,\n" +
                         files.url("/movie/u/p/seg0.ts") + "\n#EXTINF:2.0,\n" + files.url("/movie/u/p/seg1.ts") +
                         "\n#EXT-X-ENDLIST\n");
  const std::string film = files.url("/movie/u/p/film.mkv?type=application/octet-stream");
  auto r = h.get(h.remux("url=" + net::form_urlencode(film)));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "This video could not be converted");
  EXPECT_FALSE(files.log_for("/movie/u/p/film.mkv").empty()) << "ffmpeg read its input through the proxy";
  EXPECT_TRUE(files.log_for("/movie/u/p/seg").empty()) << "a segment was asked for around the proxy";
  EXPECT_TRUE(eventually([&] { return no_children(h); }));
}

TEST(HostileSubtitles, PlantedFilesAreNoSubtitles) {
  Host h(Sidecar::None);
  const std::string id = "00112233445566aa";
  const fs::path file = h.tmp() / ("velvetcast-subs-" + id + ".vtt");
  const fs::path secret = h.dir() / "secret.txt";
  hvtest::write_file(secret, "not for the page\n");
  struct Case {
    std::string name;
    std::function<void()> plant;
  } cases[] = {
      {"link to a readable file", [&] { fs::create_symlink(secret, file); }},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file); }},
      {"named pipe", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }},
      {"folder", [&] { fs::create_directory(file); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file);
    c.plant();
    auto r = h.get(h.subs("id=" + id));
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "No subtitles");
  }
  fs::remove_all(file);
  if (::geteuid() == 0) {
    // a file of another user
    hvtest::write_file(file, "WEBVTT\n");
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(h.get(h.subs("id=" + id)).status, 404);
    fs::remove(file);
  }
  EXPECT_LT(hvtest::proc_status(h.pid(), "VmHWM"), 100 * 1024);
}

TEST(HostileSubtitles, OnePollAnswersAtMostOneMebibyte) {
  Host h(Sidecar::None);
  const std::string id = "00112233445566bb";
  std::string text = "WEBVTT\n\n";
  while (text.size() < 3 * 1024 * 1024 + 100) text += "00:00.000 --> 00:01.000\nline\n\n";
  hvtest::write_file(h.tmp() / ("velvetcast-subs-" + id + ".vtt"), text);
  std::string got;
  std::uint64_t from = 0;
  for (int polls = 0; polls < 10 && from < text.size(); ++polls) {
    auto r = h.get(h.subs("id=" + id + "&from=" + std::to_string(from)));
    ASSERT_EQ(r.status, 200);
    EXPECT_LE(r.body.size(), 1024u * 1024);
    got += r.body;
    from += r.body.size();
    EXPECT_EQ(r.header("X-Next"), std::to_string(from));
  }
  EXPECT_TRUE(got == text) << "the polls, continued from X-Next, give the whole file";
}
