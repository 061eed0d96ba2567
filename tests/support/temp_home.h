// Points HOME at a fresh temporary folder for the life of the object, so the app log lands there.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/files.h"

namespace hvtest {

class TempHome {
 public:
  TempHome() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "hv-home-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    ::setenv("HOME", dir_.c_str(), 1);
  }
  ~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const std::string& dir() const { return dir_; }
  std::filesystem::path log_file() const { return std::filesystem::path(dir_) / "Library/Logs/Harborview/app.log"; }
  std::string log() const { return hvtest::read_file(log_file()); }

 private:
  std::string dir_;
};

}  // namespace hvtest
