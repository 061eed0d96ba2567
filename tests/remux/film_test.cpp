// Real films through the whole chain: the page asks helper-host's "/remux/", Debian's ffmpeg reads the film from
// the fake provider through the helper's own "/proxy/", and the answer must play.
#include <dirent.h>

#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "films.h"
#include "fmp4/fmp4.h"
#include "host.h"
#include "net/url.h"
#include "support/fake_provider.h"
#include "support/mp4_boxes.h"

using namespace remuxtest;
using mp4test::Box;
using mp4test::Bytes;

namespace {

class FilmTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_unique<hvtest::FakeProvider>(std::vector<std::string>{films().string()});
  }

  std::string film(const std::string& name, const std::string& query = "") const {
    return provider_->url("/movie/u/p/" + name + query);
  }
  std::string remux_query(const std::string& name, const std::string& more = "") const {
    return "url=" + net::form_urlencode(film(name)) + more;
  }

  std::unique_ptr<hvtest::FakeProvider> provider_;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ffmpeg's verdict on the bytes: its error output when decoding them fully ("" when clean).
std::string decode_errors(const std::string& body, const std::string& name) {
  const auto path = fs::path(hvtest::build_path("fixtures")) / (name + "-" + std::to_string(::getpid()) + ".mp4");
  write_file(path, body);
  auto r = hvtest::run({"/usr/bin/ffmpeg", "-nostdin", "-v", "error", "-i", path.string(), "-f", "null", "-"});
  fs::remove(path);
  return r.status == 0 ? r.output : "exit " + std::to_string(r.status) + ": " + r.output;
}

std::string probe(const std::string& body, const std::string& name, const std::string& entries) {
  const auto path = fs::path(hvtest::build_path("fixtures")) / (name + "-probe-" + std::to_string(::getpid()) + ".mp4");
  write_file(path, body);
  auto r = hvtest::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", entries, "-of", "csv=p=0", path.string()});
  fs::remove(path);
  return r.output;
}

// The top-level boxes of the body: ftyp, moov, then moof/mdat pairs.
std::vector<std::string> top_types(const Bytes& b) {
  std::vector<std::string> out;
  for (auto& x : mp4test::children(b, 0, b.size())) out.push_back(x.type);
  return out;
}

// Decode time in seconds of the first fragment's run of track `track`.
double first_decode_time(const Bytes& b, std::uint32_t track) {
  std::uint32_t timescale = 0;
  auto moov = mp4test::find_path(b, {"moov"});
  for (auto& trak : mp4test::children(b, moov->payload(), moov->end())) {
    if (trak.type != "trak") continue;
    Bytes t(b.begin() + long(trak.offset), b.begin() + long(trak.end()));
    auto tkhd = mp4test::find_path(t, {"trak", "tkhd"});
    if (mp4test::be32(t, tkhd->payload() + 12) != track) continue;
    auto mdhd = mp4test::find_path(t, {"trak", "mdia", "mdhd"});
    timescale = mp4test::be32(t, mdhd->payload() + 12);
  }
  for (auto& top : mp4test::children(b, 0, b.size())) {
    if (top.type != "moof") continue;
    for (auto& traf : mp4test::children(b, top.payload(), top.end())) {
      if (traf.type != "traf") continue;
      Bytes t(b.begin() + long(traf.offset), b.begin() + long(traf.end()));
      auto tfhd = mp4test::find_path(t, {"traf", "tfhd"});
      if (mp4test::be32(t, tfhd->payload() + 4) != track) continue;
      auto tfdt = mp4test::find_path(t, {"traf", "tfdt"});
      const bool v1 = t[tfdt->payload()] == 1;
      const std::uint64_t time =
          v1 ? (std::uint64_t(mp4test::be32(t, tfdt->payload() + 4)) << 32) | mp4test::be32(t, tfdt->payload() + 8)
             : mp4test::be32(t, tfdt->payload() + 4);
      return timescale ? double(time) / timescale : -1;
    }
  }
  return -1;
}

std::vector<int> children_of(int parent) {
  std::vector<int> out;
  for (auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent) out.push_back(std::stoi(name));
  }
  return out;
}

int helper_pid(const Host& h) {
  // helper-host is the only process whose executable is this host's copy
  for (auto& e : fs::directory_iterator("/proc")) {
    std::error_code ec;
    auto exe = fs::read_symlink(e.path() / "exe", ec);
    if (!ec && exe == h.dir() / "helper-host") return std::stoi(e.path().filename().string());
  }
  return -1;
}

}  // namespace

TEST_F(FilmTest, MatroskaFilmPlaysWithTracksAndDuration) {
  Host h(Sidecar::Debian);
  auto r = h.get(h.remux(remux_query("film.mkv")));
  ASSERT_EQ(r.status, 200) << r.body << "\n" << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
  const Bytes body = bytes_of(r.body);
  auto lines = header_lines(r);
  ASSERT_GE(lines.size(), 7u);
  // the codec strings are those of the initialisation segment that was sent
  auto avcc = mp4test::find_path(body, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"});
  ASSERT_TRUE(avcc);
  const std::string avc =
      fmp4::codec_string(fmp4::Track{fmp4::Codec{fmp4::Codec::Avc, mp4test::payload(body, *avcc)}, 1, 0, 0, 0, 0, 0});
  EXPECT_EQ(
      std::vector<std::string>(lines.begin(), lines.begin() + 4),
      (std::vector<std::string>{"Content-Type: video/mp4", "Cache-Control: no-store", "X-Codecs: " + avc + ",mp4a.40.2",
                                "Access-Control-Expose-Headers: X-Codecs, X-Duration, X-Tracks, X-Session"}));
  EXPECT_EQ(
      lines[4],
      "X-Tracks: " +
          net::form_urlencode(
              R"J({"audio":[{"lang":"eng","codec":"aac","layout":"stereo","default":true,"title":""},)J"
              R"J({"lang":"ger","codec":"ac3","layout":"5.1(side)","default":false,"title":"Surround"},)J"
              "{\"lang\":\"spa\",\"codec\":\"eac3\",\"layout\":\"stereo\",\"default\":false,\"title\":"
              "\"Espa\xef\xbf\xbdol\"},"
              R"J({"lang":"","codec":"mp3","layout":"mono","default":false,"title":""}],)J"
              R"J("subs":[{"lang":"eng","codec":"subrip","text":true,"forced":false,"default":false,"title":""},)J"
              R"J({"lang":"fre","codec":"ass","text":true,"forced":true,"default":false,"title":""}]})J"));
  EXPECT_EQ(lines[5].substr(0, 11), "X-Session: ");
  EXPECT_EQ(lines[6], "X-Duration: 8.020");

  // a complete initialisation segment first, then fragments; ffmpeg decodes all of it
  auto types = top_types(body);
  ASSERT_GE(types.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(types.begin(), types.begin() + 4),
            (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
  EXPECT_EQ(decode_errors(r.body, "remux-film"), "");
  EXPECT_EQ(probe(r.body, "remux-film", "stream=codec_name,channels"), "h264\naac,2\n");
  EXPECT_NEAR(first_decode_time(body, 1), 0.0, 0.1);
  // no decode time below 0 (the AAC encoder's delay would give one): WebKit reads it as 0, and the next
  // fragment then overlaps the first
  EXPECT_NEAR(first_decode_time(body, 2), 0.0, 0.1);
  EXPECT_EQ(h.log_matching("^remux: http://127\\.0\\.0\\.1:\\d+/movie/\\*\\*\\*/\\*\\*\\*/film\\.mkv from 0 s, " + avc +
                           ",mp4a\\.40\\.2, ready in \\d+ ms \\(ends not in memory\\)$")
                .size(),
            1u);
}

TEST_F(FilmTest, StartTimeKeepsTheFilesTimelineAndOtherAudio) {
  Host h(Sidecar::Debian);
  // 5 s into a film with a key frame every 2 s: the first fragment starts at the key frame at 4 s, on the
  // file's own timeline; the second audio track (AC-3 5.1) arrives as stereo AAC for a page without AC-3.
  auto r = h.get(h.remux(remux_query("film.mkv", "&t=5&a=1&p=3&snd=aac,mp3,flac")));
  ASSERT_EQ(r.status, 200) << r.body;
  const Bytes body = bytes_of(r.body);
  const double video = first_decode_time(body, 1);
  EXPECT_LE(video, 5.0);
  EXPECT_GE(video, 3.9);
  EXPECT_EQ(decode_errors(r.body, "remux-start"), "");
  EXPECT_EQ(probe(r.body, "remux-start", "stream=codec_name,channels"), "h264\naac,2\n");
  // p of 3 or more warms the file's ends first
  EXPECT_EQ(h.log_matching("film\\.mkv from 5 s, .*, ready in \\d+ ms$").size(), 1u)
      << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
}

// Where the first frame of each stream of a file is shown, in seconds ("start_time" of ffprobe).
std::vector<double> start_times(const std::string& path) {
  auto r =
      hvtest::run({"/usr/bin/ffprobe", "-v", "error", "-show_entries", "stream=start_time", "-of", "csv=p=0", path});
  std::vector<double> out;
  std::istringstream in(r.output);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line == "N/A" ? NAN : std::stod(line));
  return out;
}

TEST_F(FilmTest, Ac3ThePagePlaysIsCopiedInStepWithItsPicture) {
  Host h(Sidecar::Debian);
  // The page plays AC-3 (no "snd": every format): the first run finds the AC-3 track and starts ffmpeg again
  // with the track copied, 5.1 as it is.
  auto r = h.get(h.remux(remux_query("film.mkv", "&a=1")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(r.header("X-Codecs").value_or(""), std::regex(R"(avc1\.[0-9a-f]{6},ac-3)")))
      << r.header("X-Codecs").value_or("");
  EXPECT_EQ(decode_errors(r.body, "remux-ac3"), "");
  EXPECT_EQ(probe(r.body, "remux-ac3", "stream=codec_name,channels").substr(0, 10), "h264\nac3,6");
  const std::string again = "film\\.mkv: audio ac3 plays in the page, copying it; ffmpeg starts again$";
  EXPECT_EQ(h.log_matching(again).size(), 1u) << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");

  // The film's picture has B-frames: its first frame is shown as far after the sound's as in the file (the
  // route once moved the picture one reordering delay, 80 ms, later).
  const auto source = start_times((films() / "movie/u/p/film.mkv").string());
  ASSERT_EQ(source.size(), 7u);  // video, four audio tracks, two subtitles
  const auto path = fs::path(hvtest::build_path("fixtures")) / ("remux-ac3-" + std::to_string(::getpid()) + ".mp4");
  write_file(path, r.body);
  const auto copied = start_times(path.string());
  fs::remove(path);
  ASSERT_EQ(copied.size(), 2u);
  EXPECT_NEAR(copied[0] - copied[1], source[0] - source[2], 0.002);

  // The next run of the film (a seek) knows its audio: copied from the start, no second ffmpeg.
  auto seek = h.get(h.remux(remux_query("film.mkv", "&a=1&t=5")));
  ASSERT_EQ(seek.status, 200) << seek.body;
  EXPECT_TRUE(std::regex_match(seek.header("X-Codecs").value_or(""), std::regex(".*,ac-3")));
  EXPECT_EQ(h.log_matching(again).size(), 1u);

  // Other tracks of the film, and AC-3 or E-AC-3 for a page that does not play it, are converted to stereo AAC at
  // once.
  for (const std::string more : {"&a=0", "&a=3", "&a=1&snd=aac,eac3", "&a=2&snd=aac,ac3"}) {
    auto other = h.get(h.remux(remux_query("film.mkv", more)));
    ASSERT_EQ(other.status, 200) << more << ": " << other.body;
    EXPECT_EQ(probe(other.body, "remux-other", "stream=codec_name,channels"), "h264\naac,2\n") << more;
  }
  EXPECT_EQ(h.log_matching("ffmpeg starts again$").size(), 1u);
}

TEST_F(FilmTest, EAc3ThePagePlaysIsCopied) {
  Host h(Sidecar::Debian);
  // The third audio track is E-AC-3: a page that plays E-AC-3 gets it as it stands, after one restart.
  auto r = h.get(h.remux(remux_query("film.mkv", "&a=2&snd=aac,eac3")));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(std::regex_match(r.header("X-Codecs").value_or(""), std::regex(R"(avc1\.[0-9a-f]{6},ec-3)")))
      << r.header("X-Codecs").value_or("");
  EXPECT_EQ(decode_errors(r.body, "remux-eac3"), "");
  EXPECT_EQ(probe(r.body, "remux-eac3", "stream=codec_name,channels").substr(0, 11), "h264\neac3,2");
  const std::string again = "film\\.mkv: audio eac3 plays in the page, copying it; ffmpeg starts again$";
  EXPECT_EQ(h.log_matching(again).size(), 1u) << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
  // a seek copies it from the start
  auto seek = h.get(h.remux(remux_query("film.mkv", "&a=2&t=5&snd=aac,eac3")));
  ASSERT_EQ(seek.status, 200) << seek.body;
  EXPECT_TRUE(std::regex_match(seek.header("X-Codecs").value_or(""), std::regex(".*,ec-3")));
  EXPECT_EQ(probe(seek.body, "remux-eac3-seek", "stream=codec_name,channels").substr(0, 11), "h264\neac3,2");
  EXPECT_EQ(h.log_matching("ffmpeg starts again$").size(), 1u);
}

TEST_F(FilmTest, SoundThatCannotBeCopiedIsConvertedInstead) {
  Host h(Sidecar::None);
  // Debian's ffmpeg, made to fail as it does on a sound track its MP4 writer refuses: only when told to copy it.
  write_file(
      h.dir() / "ffmpeg",
      "#!/bin/sh\n"
      "prev=\n"
      "for a in \"$@\"; do\n"
      "  if [ \"$prev\" = -c:a ] && [ \"$a\" = copy ]; then\n"
      "    echo 'Could not write header for output file #0 (incorrect codec parameters ?): Invalid argument' >&2\n"
      "    exit 1\n"
      "  fi\n"
      "  prev=$a\n"
      "done\n"
      "exec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(h.dir() / "ffmpeg", fs::perms::owner_all);
  // AC-3 the page plays: the copying run fails, and the film comes with its sound converted (not a 415).
  auto r = h.get(h.remux(remux_query("film.mkv", "&a=1")));
  ASSERT_EQ(r.status, 200) << r.body << "\n" << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
  EXPECT_EQ(probe(r.body, "remux-nocopy", "stream=codec_name,channels"), "h264\naac,2\n");
  const std::string failed = "film\\.mkv: copying the audio failed; ffmpeg starts again converting it to AAC$";
  EXPECT_EQ(h.log_matching(failed).size(), 1u) << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
  EXPECT_EQ(h.log_matching("no video from .*film\\.mkv .*Could not write header").size(), 1u);
  // the film's next runs convert that track at once
  auto seek = h.get(h.remux(remux_query("film.mkv", "&a=1&t=5")));
  ASSERT_EQ(seek.status, 200) << seek.body;
  EXPECT_EQ(probe(seek.body, "remux-nocopy-seek", "stream=codec_name,channels"), "h264\naac,2\n");
  EXPECT_EQ(h.log_matching(failed).size(), 1u);
  EXPECT_EQ(h.log_matching("no video from").size(), 1u);
  // learning the film's tracks again (another track's run) keeps that track converted
  ASSERT_EQ(h.get(h.remux(remux_query("film.mkv", "&a=0"))).status, 200);
  auto again = h.get(h.remux(remux_query("film.mkv", "&a=1&t=2")));
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(h.log_matching(failed).size(), 1u);
}

TEST_F(FilmTest, AProviderFailureLeavesSoundThatCanBeCopiedCopied) {
  Host h(Sidecar::Debian);
  // The page plays AC-3: the film's AC-3 track is copied.
  auto first = h.get(h.remux(remux_query("film.mkv", "&a=1")));
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_TRUE(std::regex_match(first.header("X-Codecs").value_or(""), std::regex(".*,ac-3")));
  // While the provider fails, a seek's run (copying, as the film's sound is known) fails with it: answered as the
  // provider's failure, once, not taken for sound that cannot be copied.
  const std::string port = std::to_string(provider_->port());
  const std::string seek = remux_query("film.mkv", "&a=1&t=5");
  for (const std::string failure : {"status=403", "status=503", "down", "status=429"}) {
    const std::size_t runs = h.log_matching("^remux: no video from ").size();
    if (failure == "down")
      provider_.reset();
    else
      provider_->set_faults(failure);
    auto r = h.get(h.remux(seek));
    EXPECT_EQ(r.status, 415) << failure;
    EXPECT_EQ(r.body, "This video could not be converted") << failure;
    EXPECT_EQ(h.log_matching("^remux: no video from ").size(), runs + 1) << failure << ": one ffmpeg run";
    if (failure == "down")
      provider_ = std::make_unique<hvtest::FakeProvider>(std::vector<std::string>{films().string()},
                                                         std::vector<std::string>{"--port", port});
    else
      provider_->set_faults("");
  }
  EXPECT_TRUE(h.log_matching("copying the audio failed").empty())
      << read_file(h.dir() / "home/Library/Logs/Harborview/app.log");
  // The provider is back: the sound is copied as before.
  auto after = h.get(h.remux(remux_query("film.mkv", "&a=1&t=2")));
  ASSERT_EQ(after.status, 200) << after.body;
  EXPECT_TRUE(std::regex_match(after.header("X-Codecs").value_or(""), std::regex(".*,ac-3")))
      << after.header("X-Codecs").value_or("");
}

TEST_F(FilmTest, SubtitlesGrowAsWebVttAndGoAfterTheStream) {
  Host h(Sidecar::Debian, std::chrono::milliseconds(3000));
  auto r = h.get(h.remux(remux_query("film.mkv", "&s=0")));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string session = r.header("X-Session").value_or("");
  // The whole film has been sent, so the subtitle file is complete; read it in two polls.
  auto first = h.get(h.subs("id=" + session + "&from=0"));
  if (first.status == 404) GTEST_SKIP() << "the file went before the first poll";
  ASSERT_EQ(first.status, 200);
  const std::string text = first.body;
  EXPECT_EQ(text.substr(0, 6), "WEBVTT");
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(00:00\.5\d\d --> 00:01\.5\d\d\nFirst line\n)"))) << text;
  EXPECT_TRUE(std::regex_search(text, std::regex(R"(00:06\.0\d\d --> 00:07\.5\d\d\nFourth line\n)"))) << text;
  EXPECT_EQ(first.header("X-Next"), std::to_string(text.size()));
  auto second = h.get(h.subs("id=" + session + "&from=" + std::to_string(text.size())));
  if (second.status == 200) {
    EXPECT_EQ(second.body, "");
  }
  // 3 s (the shortened delay) after the stream ended, the file is gone
  EXPECT_TRUE(eventually([&] { return h.get(h.subs("id=" + session)).status == 404; }));

  // the forced ASS track
  auto ass = h.get(h.remux(remux_query("film.mkv", "&s=1")));
  ASSERT_EQ(ass.status, 200);
  auto polled = h.get(h.subs("id=" + ass.header("X-Session").value_or("")));
  if (polled.status == 200) {
    EXPECT_NE(polled.body.find("Panneau un"), std::string::npos) << polled.body;
  }
}

TEST_F(FilmTest, SubtitlesArriveWhileTheFilmStreams) {
  Host h(Sidecar::Debian);
  // The provider sends the film slowly (about 7 s for all of it), so the cues arrive while the body streams.
  StreamingGet get(h.port(), h.remux(remux_query("film.mkv", "&s=0&rate=120000")));
  const std::string head = get.head();
  ASSERT_NE(head.find("200"), std::string::npos) << head;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("X-Session: ([0-9a-f]{16})")));
  const std::string id = m[1];
  std::string got, next = "0";
  std::vector<std::size_t> sizes;
  EXPECT_TRUE(eventually(
      [&] {
        auto r = h.get(h.subs("id=" + id + "&from=" + next));
        if (r.status != 200) return false;
        got += r.body;
        next = r.header("X-Next").value_or(next);
        if (!r.body.empty()) sizes.push_back(got.size());
        return got.find("Fourth line") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(got.substr(0, 6), "WEBVTT");
  EXPECT_GE(sizes.size(), 2u) << "the file grew in steps";
  get.hang_up();
}

TEST_F(FilmTest, HangingUpEndsFfmpeg) {
  Host h(Sidecar::Debian, std::chrono::milliseconds(300));
  StreamingGet get(h.port(), h.remux(remux_query("film.mkv", "&s=0&rate=60000")));
  const std::string head = get.head();
  ASSERT_NE(head.find("200"), std::string::npos) << head;
  ASSERT_TRUE(get.read_at_least(head.size() + 2000));
  const int helper = helper_pid(h);
  ASSERT_GT(helper, 0);
  const auto running = children_of(helper);
  ASSERT_EQ(running.size(), 1u) << "one ffmpeg while the film streams";
  get.hang_up();
  EXPECT_TRUE(eventually([&] { return children_of(helper).empty(); }, std::chrono::seconds(60)))
      << "ffmpeg was not ended (or not reaped)";
  EXPECT_TRUE(eventually([&] { return fs::is_empty(h.tmp()); }));
}

TEST_F(FilmTest, HangingUpWhileTheProviderStallsEndsFfmpegAndTheUpstreamTransfer) {
  // The provider sends half the film, then nothing while its connection stays open: ffmpeg waits for input and
  // the answer for ffmpeg's next output. A page that goes meanwhile is noticed without any write failing.
  Host h(Sidecar::Debian);
  const auto size = fs::file_size(films() / "movie/u/p/film.mkv");
  const std::string stalled = film("film.mkv", "?stall_after=" + std::to_string(size / 2));
  StreamingGet get(h.port(), h.remux("url=" + net::form_urlencode(stalled)));
  const std::string head = get.head();
  ASSERT_NE(head.find("200"), std::string::npos) << head;
  // Read what ffmpeg makes of the first half, until its output stops.
  while (get.read_at_least(get.received.size() + 1, std::chrono::seconds(2))) {
  }
  const int helper = helper_pid(h);
  ASSERT_GT(helper, 0);
  ASSERT_EQ(children_of(helper).size(), 1u) << "ffmpeg waits for the stalled provider";
  // ffmpeg looks at the file's end and comes back, leaving transfers it no longer reads; one of them is live.
  const auto open_transfers = [&] {
    return h.log_matching("^helper: media http").size() - h.log_matching("^helper: media done").size();
  };
  ASSERT_GE(open_transfers(), 1u) << "the stalled provider transfer is open";
  get.hang_up();
  // Without noticing, both would stay until the upstream client's 30 s read time-out (or for ever).
  EXPECT_TRUE(eventually([&] { return children_of(helper).empty(); }, std::chrono::seconds(15)))
      << "ffmpeg was not ended (or not reaped)";
  EXPECT_TRUE(eventually([&] { return open_transfers() == 0; }, std::chrono::seconds(15)))
      << "the proxy kept the stalled provider transfer";
}

TEST_F(FilmTest, HevcAndMoovAtEndMp4) {
  Host h(Sidecar::Debian);
  auto hevc = h.get(h.remux(remux_query("film-hevc.mkv")));
  ASSERT_EQ(hevc.status, 200) << hevc.body;
  const Bytes body = bytes_of(hevc.body);
  EXPECT_EQ(hevc.header("X-Codecs").value_or("").substr(0, 5), "hvc1.");
  EXPECT_TRUE(mp4test::find_path(body, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"}));
  EXPECT_FALSE(mp4test::find_path(body, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hev1"}));
  EXPECT_EQ(decode_errors(hevc.body, "remux-hevc"), "");
  EXPECT_TRUE(std::regex_match(hevc.header("X-Duration").value_or(""), std::regex(R"(3\.0\d\d)")));

  // The MP4's index comes after the media data: ffmpeg reads its end through the proxy first.
  const std::string mp4file = read_file(films() / "movie/u/p/film.mp4");
  ASSERT_LT(mp4file.find("mdat"), mp4file.find("moov"));
  auto mp4 = h.get(h.remux(remux_query("film.mp4")));
  ASSERT_EQ(mp4.status, 200) << mp4.body;
  EXPECT_EQ(decode_errors(mp4.body, "remux-mp4"), "");
  EXPECT_EQ(probe(mp4.body, "remux-mp4", "stream=codec_name"), "h264\naac\n");
}

TEST_F(FilmTest, NoVideoIs415WithFfmpegsReason) {
  Host h(Sidecar::Debian);
  auto r = h.get(h.remux(remux_query("audio-only.mka")));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "This video could not be converted");
  auto lines = h.log_matching("^remux: no video from ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(std::regex_search(
      lines[0],
      std::regex(R"(^remux: no video from http://127\.0\.0\.1:\d+/movie/\*\*\*/\*\*\*/audio-only\.mka \xE2\x80\x94 )")))
      << lines[0];
  EXPECT_NE(lines[0].find("matches no streams"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(h.proxy_path().substr(7)), std::string::npos) << "route token in the log";
}
