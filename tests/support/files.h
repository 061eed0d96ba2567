// Test support: whole files in and out, and waiting for something that comes true in the background.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <source_location>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

namespace hvtest {

// The file's bytes; empty when it cannot be opened.
inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Replaces the file with the bytes.
inline void write_file(const std::filesystem::path& p, std::string_view bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Polls `done` every 20 ms until it holds or `limit` passes; the result of a last look.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// A folder of generated fixtures, made once per build folder: `make` fills a private temporary folder that is then
// renamed into place with a "ready" mark. When another test process got there first, its folder stays. A folder
// older than the source file that makes it (the caller's, by default) is made again, so that a changed recipe never
// meets the fixtures of the old one in a build folder that is kept.
inline std::filesystem::path made_once(const std::filesystem::path& dir,
                                       const std::function<void(const std::filesystem::path& tmp)>& make,
                                       const std::source_location recipe = std::source_location::current()) {
  namespace fs = std::filesystem;
  std::error_code ec;
  if (fs::exists(dir / "ready")) {
    const auto made = fs::last_write_time(dir / "ready", ec);
    const auto changed = fs::last_write_time(recipe.file_name(), ec);
    if (ec || changed <= made) return dir;
    const fs::path stale = dir.string() + ".stale" + std::to_string(::getpid());
    fs::rename(dir, stale, ec);
    if (!ec) fs::remove_all(stale, ec);
  }
  const fs::path tmp = dir.string() + ".tmp" + std::to_string(::getpid());
  fs::create_directories(tmp);
  make(tmp);
  std::ofstream(tmp / "ready") << "ok";
  fs::rename(tmp, dir, ec);
  if (ec) fs::remove_all(tmp);
  return dir;
}

}  // namespace hvtest
