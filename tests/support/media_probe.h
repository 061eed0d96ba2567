// Helpers of the container reader tests that compare against ffprobe: the media fixtures (generated once per build
// folder by make_media_fixtures.sh), the two views of a file's frames (media-probe's and ffprobe's) and their
// comparison.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace probe {

inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

// The fixtures folder, generated on first use (concurrent test processes wait for one another).
inline std::string fixtures() {
  static std::string dir = [] {
    std::string d = hvtest::build_path("fixtures/media");
    std::string cmd = "bash '" + hvtest::source_path("tests/support/make_media_fixtures.sh") + "' '" + d + "'";
    int st = std::system(cmd.c_str());
    EXPECT_EQ(st, 0) << "fixture generation failed";
    return d;
  }();
  return dir;
}

inline std::string fixture(const std::string& name) { return fixtures() + "/" + name; }

inline std::string probe_tool() { return hvtest::build_path("media-probe"); }

// A start time in the middle of every fixture (seconds).
constexpr double kMiddle = 2.1;

struct Packet {
  std::uint64_t track = 0;  // track number (ours) or stream index (ffprobe)
  std::int64_t time = 0;    // ticks
  bool key = false;
  std::uint64_t size = 0;
  std::int64_t pos = -1;
  bool operator==(const Packet& o) const {
    return track == o.track && time == o.time && key == o.key && size == o.size;
  }
};
inline std::ostream& operator<<(std::ostream& os, const Packet& p) {
  return os << "{track " << p.track << " time " << p.time << " key " << p.key << " size " << p.size << "}";
}

struct Probe {
  int status = 0;
  std::vector<std::uint64_t> tracks;
  std::vector<std::string> codecs;
  std::uint64_t tick_ns = 0;
  std::vector<Packet> frames;
  std::string text;
};

inline Probe media_probe(const std::string& file, const std::string& start = "") {
  Probe p;
  p.text = run("'" + probe_tool() + "' '" + file + "' " + start + " 2>/dev/null", &p.status);
  std::istringstream in(p.text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream l(line);
    std::string word;
    l >> word;
    if (word == "track") {
      std::uint64_t n;
      std::string t, type, c, codec;
      l >> n >> t >> type >> c >> codec;
      p.tracks.push_back(n);
      p.codecs.push_back(codec);
    } else if (word == "tick_ns") {
      l >> p.tick_ns;
    } else if (word == "frame") {
      Packet f;
      int key;
      l >> f.track >> f.time >> key >> f.size;
      f.key = key != 0;
      p.frames.push_back(f);
    }
  }
  return p;
}

// ffprobe's packets, times converted to ticks of tick_ns (truncated toward zero); frames of one Matroska lace
// (same file position) take the time of the lace's first frame, as the Matroska reader gives them.
inline std::vector<Packet> ffprobe_packets(const std::string& file, std::uint64_t tick_ns,
                                           const std::string& extra = "") {
  std::string out = run("ffprobe -v error " + extra +
                        " -show_entries stream=index,time_base:packet=stream_index,pts,size,flags,pos"
                        " -of compact=p=0 '" +
                        file + "'");
  std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> tb;
  std::map<std::uint64_t, std::pair<std::int64_t, std::int64_t>> lace;  // stream -> (pos, time)
  std::vector<Packet> packets;
  // ffprobe prints the packets before the streams: read every line first.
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
    if (kv.count("time_base")) {
      auto tbs = kv["time_base"];
      auto slash = tbs.find('/');
      tb[std::stoull(kv["index"])] = {std::stoll(tbs.substr(0, slash)), std::stoll(tbs.substr(slash + 1))};
    } else {
      lines.push_back(std::move(kv));
    }
  }
  for (auto& kv : lines) {
    if (!kv.count("stream_index") || kv["pts"] == "N/A") continue;
    if (!tb.count(std::stoull(kv["stream_index"]))) continue;
    Packet p;
    p.track = std::stoull(kv["stream_index"]);
    auto [num, den] = tb[p.track];
    __int128 pts = std::stoll(kv["pts"]);
    p.time = static_cast<std::int64_t>(pts * num * 1000000000 / (static_cast<__int128>(den) * tick_ns));
    p.key = !kv["flags"].empty() && kv["flags"][0] == 'K';
    p.size = std::stoull(kv["size"]);
    p.pos = kv["pos"] == "N/A" ? -1 : std::stoll(kv["pos"]);
    auto it = lace.find(p.track);
    if (it != lace.end() && p.pos >= 0 && it->second.first == p.pos)
      p.time = it->second.second;
    else
      lace[p.track] = {p.pos, p.time};
    packets.push_back(p);
  }
  return packets;
}

// The first video track's index in the probe's track list.
inline std::optional<std::size_t> video_index(const Probe& p) {
  for (std::size_t i = 0; i < p.codecs.size(); ++i)
    if (p.codecs[i].rfind("V_", 0) == 0) return i;
  return std::nullopt;
}

// ffprobe's packets with stream indexes turned into our track numbers.
inline std::vector<Packet> expected_packets(const Probe& ours, const std::string& file, const std::string& extra = "") {
  auto packets = ffprobe_packets(file, ours.tick_ns, extra);
  for (Packet& p : packets) {
    EXPECT_LT(p.track, ours.tracks.size()) << file;
    if (p.track < ours.tracks.size()) p.track = ours.tracks[p.track];
  }
  return packets;
}

// Frame lists equal one by one, the first difference named.
inline void expect_same(const std::vector<Packet>& ours, const std::vector<Packet>& theirs, const std::string& what) {
  ASSERT_EQ(ours.size(), theirs.size()) << what;
  for (std::size_t i = 0; i < ours.size(); ++i) ASSERT_EQ(ours[i], theirs[i]) << what << " frame " << i;
}

}  // namespace probe
