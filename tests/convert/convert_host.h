// Test support for the convert route: helper-host with VELVETCAST_CONVERT set (its own HOME, TMPDIR, subtitle
// removal delay and a clock that tests can move ahead), the films it converts (made once per build folder by
// Debian's ffmpeg and mkvmerge, plus copies patched where no encoder makes the case), and the packets of a file as
// ffprobe sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "net/url.h"
#include "support/fake_provider.h"
#include "support/files.h"
#include "support/media_probe.h"
#include "support/mp4_boxes.h"
#include "support/process.h"

namespace converttest {

namespace fs = std::filesystem;

class Host {
 public:
  explicit Host(std::chrono::milliseconds removal_delay = std::chrono::minutes(2)) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    for (auto& c : name)
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.') c = '_';
    dir_ = fs::path(hvtest::build_path("fixtures")) / "convert-hosts" / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "tmp");
    hvtest::write_file(dir_ / "clock", "0");
    proc_ = std::make_unique<hvtest::Process>(
        std::vector<std::string>{hvtest::build_path("helper-host")},
        std::vector<std::string>{"VELVETCAST_CONVERT=", "HOME=" + (dir_ / "home").string(),
                                 "TMPDIR=" + (dir_ / "tmp").string(),
                                 "HV_TEST_SUBTITLE_REMOVAL_MS=" + std::to_string(removal_delay.count()),
                                 "HV_TEST_CLOCK_FILE=" + (dir_ / "clock").string()});
    std::smatch m;
    const std::string out = proc_->output();
    if (std::regex_search(out, m, std::regex(R"(listening on \d+ /proxy/(\S+))"))) token_ = m[1];
  }
  ~Host() {
    proc_.reset();
    std::error_code ec;
    if (!::testing::Test::HasFailure()) fs::remove_all(dir_, ec);
  }

  int port() const { return proc_->port(); }
  pid_t pid() const { return proc_->pid(); }
  fs::path tmp() const { return dir_ / "tmp"; }
  std::string proxy(const std::string& query) const { return "/proxy/" + token_ + "?" + query; }
  std::string convert(const std::string& query) const { return "/remux/" + token_ + "?" + query; }
  std::string subs(const std::string& query) const { return "/subs/" + token_ + "?" + query; }
  std::string warm(const std::string& query) const { return "/warm/" + token_ + "?" + query; }
  hvtest::HttpResponse get(const std::string& target) const { return hvtest::http_get(port(), target); }
  // Moves the helper's clock ahead of the real one.
  void clock_ahead(std::chrono::milliseconds ahead) const {
    hvtest::write_file(dir_ / "clock", std::to_string(ahead.count()));
  }

  // The app log's lines (without their time stamps).
  std::vector<std::string> log() const {
    std::vector<std::string> out;
    std::istringstream in(hvtest::read_file(dir_ / "home/Library/Logs/Harborview/app.log"));
    std::string line;
    while (std::getline(in, line)) out.push_back(line.substr(line.find(' ') + 1));
    return out;
  }
  std::vector<std::string> log_matching(const std::string& pattern) const {
    std::vector<std::string> out;
    for (auto& l : log())
      if (std::regex_search(l, std::regex(pattern))) out.push_back(l);
    return out;
  }

 private:
  fs::path dir_;
  std::string token_;
  std::unique_ptr<hvtest::Process> proc_;
};

// The first occurrence of `what` at or after `from`; npos when none.
inline std::size_t find_bytes(const std::string& s, const std::string& what, std::size_t from = 0) {
  return s.find(what, from);
}

// A copy of a Matroska file whose CodecPrivate element in the track with this codec id is renamed to an element
// the reader does not know (so the track has none).
inline void without_codec_private(const fs::path& from, const fs::path& to, const std::string& codec_id) {
  std::string bytes = hvtest::read_file(from);
  const auto at = bytes.find(codec_id);
  ASSERT_NE(at, std::string::npos) << codec_id;
  const auto cp = bytes.find("\x63\xA2", at);
  ASSERT_NE(cp, std::string::npos);
  ASSERT_LT(cp - at, 64u);
  bytes[cp + 1] = '\xA3';
  hvtest::write_file(to, bytes);
}

// The films, under movie/u/p/ of the returned folder: the reader fixtures (make_media_fixtures.sh) and these:
//   ac3-only.mkv       H.264 + AC-3 5.1             dts-only.mkv      H.264 + DTS
//   no-video.mkv       AAC alone                    avc-bare.mkv      H.264 whose CodecPrivate is gone
//   aac-bare.mkv       H.264 + AAC without CodecPrivate
//   long-gop.mkv       60 s H.264 with one key frame, + AAC
//   pieces.mkv         12 s H.264 (a key frame a second) + AAC + SubRip
//   bframes.mkv/.mp4   H.264 with ffmpeg's default B-frames (a pyramid: two pictures of reorder delay) + AAC
inline fs::path films() {
  return hvtest::made_once(fs::path(hvtest::build_path("fixtures")) / "convert-films", [](const fs::path& tmp) {
    const fs::path out = tmp / "movie" / "u" / "p";
    fs::create_directories(out);
    const std::string media = probe::fixtures();
    for (const auto& e : fs::directory_iterator(media)) {
      const auto ext = e.path().extension();
      if (ext == ".mkv" || ext == ".mp4" || ext == ".mov") fs::copy_file(e.path(), out / e.path().filename());
      if (ext == ".webm") fs::copy_file(e.path(), out / e.path().filename().replace_extension(".mkv"));
    }
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=4"};
    const std::vector<std::string> sine = {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=4"};
    const std::vector<std::string> x264 = {"-c:v",     "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-g",      "25"};
    auto make = [&](std::vector<std::string> args, const std::string& name) {
      args.push_back((out / name).string());
      hvtest::ffmpeg(args);
    };
    auto cat = [](std::initializer_list<std::vector<std::string>> parts) {
      std::vector<std::string> all;
      for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
      return all;
    };
    make(cat({video, sine, x264, {"-c:a", "ac3", "-ac", "6", "-f", "matroska"}}), "ac3-only.mkv");
    make(cat({video, sine, x264, {"-c:a", "dca", "-strict", "-2", "-ac", "2", "-f", "matroska"}}), "dts-only.mkv");
    make(cat({sine, {"-c:a", "aac", "-f", "matroska"}}), "no-video.mkv");
    make(cat({{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=60"},
              {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=60"},
              {"-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-x264-params",
               "keyint=infinite:scenecut=0", "-c:a", "aac", "-f", "matroska"}}),
         "long-gop.mkv");
    hvtest::write_file(tmp / "pieces.srt",
                       "1\n00:00:00,500 --> 00:00:01,500\nFirst\n\n2\n00:00:05,000 --> 00:00:06,000\nSecond\n\n"
                       "3\n00:00:10,000 --> 00:00:11,000\nThird\n");
    make(cat({{"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=12"},
              {"-f", "lavfi", "-i", "sine=frequency=440:sample_rate=48000:duration=12"},
              {"-i", (tmp / "pieces.srt").string(), "-map", "0", "-map", "1", "-map", "2"},
              x264,
              {"-c:a", "aac", "-c:s", "srt", "-f", "matroska"}}),
         "pieces.mkv");
    make(cat({video, sine, x264, {"-c:a", "aac", "-f", "matroska"}}), "plain.mkv");
    const std::vector<std::string> pyramid = {"-c:v",    "libx264", "-preset", "veryfast", "-pix_fmt",
                                              "yuv420p", "-g",      "25",      "-c:a",     "aac"};
    make(cat({video, sine, pyramid, {"-f", "matroska"}}), "bframes.mkv");
    make(cat({video, sine, pyramid, {"-f", "mp4"}}), "bframes.mp4");
    without_codec_private(out / "plain.mkv", out / "avc-bare.mkv", "V_MPEG4/ISO/AVC");
    without_codec_private(out / "plain.mkv", out / "aac-bare.mkv", "A_AAC");
    // The same films under a path the request gate does not pace (no "/movie/" in it).
    fs::create_directory_symlink("movie/u/p", tmp / "vod");
  });
}

// ---- packets ----

struct Packet {
  std::int64_t pts = 0;  // in the unit asked for
  std::uint64_t size = 0;
  bool key = false;
  std::int64_t dts = 0;        // fragmented MP4 only
  std::uint32_t duration = 0;  // fragmented MP4 only
};

struct Stream {
  std::string type;  // "video", "audio", "subtitle"
  std::int64_t num = 1, den = 1;
  std::vector<Packet> packets;  // decode order
};

// ffprobe's view of a file: each stream with its packets, times in the stream's own time base.
inline std::vector<Stream> probe_streams(const fs::path& file) {
  const std::string out = probe::run(
      "ffprobe -v error -show_entries stream=index,codec_type,time_base"
      ":packet=stream_index,pts,size,flags -of compact=p=0 '" +
      file.string() + "'");
  std::vector<std::map<std::string, std::string>> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    std::map<std::string, std::string> kv;
    std::istringstream l(line);
    std::string item;
    while (std::getline(l, item, '|')) {
      auto eq = item.find('=');
      if (eq != std::string::npos) kv[item.substr(0, eq)] = item.substr(eq + 1);
    }
    lines.push_back(std::move(kv));
  }
  std::vector<Stream> streams;
  for (auto& kv : lines) {
    if (!kv.count("codec_type")) continue;
    const std::size_t index = std::stoul(kv["index"]);
    if (streams.size() <= index) streams.resize(index + 1);
    streams[index].type = kv["codec_type"];
    const auto tb = kv["time_base"];
    streams[index].num = std::stoll(tb.substr(0, tb.find('/')));
    streams[index].den = std::stoll(tb.substr(tb.find('/') + 1));
  }
  for (auto& kv : lines) {
    if (!kv.count("stream_index") || kv["pts"] == "N/A") continue;
    const std::size_t index = std::stoul(kv["stream_index"]);
    if (index >= streams.size()) continue;
    streams[index].packets.push_back(
        Packet{std::stoll(kv["pts"]), std::stoull(kv["size"]), !kv["flags"].empty() && kv["flags"][0] == 'K'});
  }
  return streams;
}

// The tracks of a fragmented MP4 answer read from its own boxes (ffprobe shifts presentation times of tracks
// with negative composition offsets): track 1 then track 2, times pts = decode time + composition offset, in the
// track's timescale (den).
inline std::vector<Stream> fragment_streams(const std::string& body) {
  using mp4test::be32;
  const mp4test::Bytes b(body.begin(), body.end());
  std::vector<Stream> streams(2);
  streams[0].type = "video";
  streams[1].type = "audio";
  if (auto moov = mp4test::find_path(b, {"moov"}))
    for (auto& trak : mp4test::children(b, moov->payload(), moov->end())) {
      if (trak.type != "trak") continue;
      const mp4test::Bytes t(b.begin() + long(trak.offset), b.begin() + long(trak.end()));
      auto tkhd = mp4test::find_path(t, {"trak", "tkhd"});
      auto mdhd = mp4test::find_path(t, {"trak", "mdia", "mdhd"});
      const std::uint32_t id = be32(t, tkhd->payload() + 12);
      if (id >= 1 && id <= 2) streams[id - 1].den = be32(t, mdhd->payload() + 12);
    }
  for (auto& top : mp4test::children(b, 0, b.size())) {
    if (top.type != "moof") continue;
    for (auto& traf : mp4test::children(b, top.payload(), top.end())) {
      if (traf.type != "traf") continue;
      std::uint32_t track = 0;
      std::uint64_t dts = 0;
      for (auto& x : mp4test::children(b, traf.payload(), traf.end())) {
        const std::size_t p = x.payload();
        if (x.type == "tfhd") track = be32(b, p + 4);
        if (x.type == "tfdt") dts = b[p] == 1 ? (std::uint64_t(be32(b, p + 4)) << 32) | be32(b, p + 8) : be32(b, p + 4);
        if (x.type != "trun" || track < 1 || track > 2) continue;
        const std::uint32_t flags = be32(b, p) & 0xFFFFFF;
        const std::uint32_t count = be32(b, p + 4);
        std::size_t at = p + 8 + ((flags & 1) ? 4 : 0) + ((flags & 4) ? 4 : 0);
        for (std::uint32_t i = 0; i < count; ++i) {
          std::uint32_t duration = 0, size = 0, sflags = 0;
          std::int32_t cto = 0;
          if (flags & 0x100) duration = be32(b, at), at += 4;
          if (flags & 0x200) size = be32(b, at), at += 4;
          if (flags & 0x400) sflags = be32(b, at), at += 4;
          if (flags & 0x800) cto = static_cast<std::int32_t>(be32(b, at)), at += 4;
          streams[track - 1].packets.push_back(Packet{static_cast<std::int64_t>(dts) + cto, size,
                                                      (sflags & 0x00010000) == 0, static_cast<std::int64_t>(dts),
                                                      duration});
          dts += duration;
        }
      }
    }
  }
  return streams;
}

inline fs::path write_temp(const std::string& bytes, const std::string& name) {
  const auto path = fs::path(hvtest::build_path("fixtures")) / (name + "-" + std::to_string(::getpid()) + ".mp4");
  hvtest::write_file(path, bytes);
  return path;
}

}  // namespace converttest
