// A numeric locale with a decimal comma, as the window's toolkit sets from the environment in much of Europe.
// Made with localedef in a folder of the test's own; while a CommaLocale is active, printf("%.1f", 4.5) gives "4,5".
#pragma once

#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace hvtest {

class CommaLocale {
 public:
  explicit CommaLocale(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "comma.src")
        << "LC_NUMERIC\ndecimal_point \",\"\nthousands_sep \".\"\ngrouping 3;3\nEND LC_NUMERIC\n";
    const std::string make =
        "localedef -c -i '" + (dir / "comma.src").string() + "' '" + (dir / "comma").string() + "' >/dev/null 2>&1";
    [[maybe_unused]] int rc = std::system(make.c_str());
    ::setenv("LOCPATH", dir.c_str(), 1);
    before_ = std::setlocale(LC_NUMERIC, nullptr);
    active_ = std::setlocale(LC_NUMERIC, "comma") != nullptr;
    if (active_) {
      char probe[16];
      std::snprintf(probe, sizeof probe, "%.1f", 4.5);
      active_ = std::string(probe) == "4,5";
    }
    if (!active_) restore();
  }
  ~CommaLocale() { restore(); }
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  // False when no such locale could be made here (the test should skip).
  bool active() const { return active_; }

  void restore() {
    if (restored_) return;
    restored_ = true;
    std::setlocale(LC_NUMERIC, before_.c_str());
    ::unsetenv("LOCPATH");
  }

 private:
  std::string before_;
  bool active_ = false;
  bool restored_ = false;
};

}  // namespace hvtest
