// Test support for MP4 files: ffmpeg-made fixtures in the build folder and a small box walker of its own, apart
// from the readers and writers under test (the fragment writer's tests and the film tests use it).
#pragma once

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

namespace mp4test {

using Bytes = std::vector<std::uint8_t>;

inline std::filesystem::path fixture_dir() {
  const char* b = std::getenv("HV_BUILD_DIR");
  std::filesystem::path dir = std::filesystem::path(b ? b : ".") / "fixtures" / "mp4";
  std::filesystem::create_directories(dir);
  return dir;
}

// Runs ffmpeg with `args` (which must end with the output format option; the output path is
// appended) to make `name` once; the file is written under a temporary name and renamed, so parallel
// test processes never see a half-written fixture.
inline std::filesystem::path fixture(const std::string& name, const std::string& args) {
  auto path = fixture_dir() / name;
  if (std::filesystem::exists(path)) return path;
  auto tmp = path;
  tmp += ".tmp" + std::to_string(::getpid());
  std::string cmd = "ffmpeg -nostdin -v error -y " + args + " '" + tmp.string() + "'";
  if (std::system(cmd.c_str()) != 0) {
    ADD_FAILURE() << "fixture command failed: " << cmd;
    return path;
  }
  std::filesystem::rename(tmp, path);
  return path;
}

inline Bytes read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, const Bytes& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

inline std::uint32_t be32(const Bytes& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
inline std::uint16_t be16(const Bytes& b, std::size_t at) { return std::uint16_t((b[at] << 8) | b[at + 1]); }

struct Box {
  std::size_t offset = 0;  // of the header
  std::uint32_t size = 0;
  std::string type;
  std::size_t payload() const { return offset + 8; }
  std::size_t end() const { return offset + size; }
};

// The boxes directly inside [start, end).
inline std::vector<Box> children(const Bytes& b, std::size_t start, std::size_t end) {
  std::vector<Box> out;
  while (start + 8 <= end) {
    Box x{start, be32(b, start), std::string(b.begin() + long(start) + 4, b.begin() + long(start) + 8)};
    if (x.size < 8 || x.end() > end) break;
    out.push_back(x);
    start = x.end();
  }
  return out;
}

// Follows a path of box types such as "moov/trak/mdia"; at a sample-entry container ("stsd") the
// 8 bytes of version, flags and entry count are skipped; sample entries themselves are entered past
// their fixed fields (78 bytes visual, 28 bytes audio).
inline std::optional<Box> find_path(const Bytes& b, const std::vector<std::string>& path) {
  std::size_t start = 0, end = b.size();
  std::optional<Box> found;
  for (const auto& want : path) {
    found.reset();
    for (const auto& c : children(b, start, end)) {
      if (c.type == want) {
        found = c;
        break;
      }
    }
    if (!found) return std::nullopt;
    start = found->payload();
    end = found->end();
    if (want == "stsd") start += 8;
    if (want == "avc1" || want == "avc3" || want == "hvc1" || want == "hev1") start += 78;
    if (want == "mp4a" || want == "ac-3" || want == "ec-3" || want == "fLaC") start += 28;
  }
  return found;
}

inline Bytes payload(const Bytes& b, const Box& x) {
  return Bytes(b.begin() + long(x.payload()), b.begin() + long(x.end()));
}

inline std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

}  // namespace mp4test
