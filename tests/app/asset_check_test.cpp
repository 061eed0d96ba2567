// The build's check of the asset set against its roles (hv_embed_assets --check) on asset sets made here.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>

#include "support/process.h"

namespace fs = std::filesystem;

namespace {

// Builds a complete asset set as a map from file name to bytes, writes it to a temporary directory
// and runs the embedding tool's check on it as a child process. The complete set must pass, a set
// lacking two files must pass with both listed, and each set with one harmful change must end with
// status 1 and a message that names the trouble. The page text lives in one static string that the
// next call overwrites, so callers copy it before they ask for another.
const char* page(const char* script = "/assets/index-CfLmOD74.js", const char* sheet = "/assets/index-QqLrmzqu.css") {
  static std::string text;
  text = std::string(
             "<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"UTF-8\" />\n"
             "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0, viewport-fit=cover\" />\n"
             "<meta name=\"theme-color\" content=\"#0B1620\" />\n"
             "<link rel=\"icon\" type=\"image/svg+xml\" href=\"/favicon.svg\" />\n<title>Harborview</title>\n"
             "<script type=\"module\" crossorigin src=\"") +
         script + "\"></script>\n<link rel=\"stylesheet\" crossorigin href=\"" + sheet +
         "\">\n</head>\n<body>\n<div id=\"root\"></div>\n</body>\n</html>\n";
  return text.c_str();
}

std::string png180() {
  // The length is given because the text holds zero bytes: 8 of signature, 4 of chunk length, 4 of
  // "IHDR", then width and height of 4 each make 24. 0xb4 is 180.
  std::string b("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\xb4\0\0\0\xb4", 24);
  return b;
}

// These four paths must match the font names in whole_set(), or the complete set itself would
// fail.
const std::string sheet =
    "@font-face{src:url(/assets/Outfit_300Light-S_bmysjB.ttf)}@font-face{src:url(/assets/"
    "Outfit_400Regular-CZeFCLjM.ttf)}"
    "@font-face{src:url(/assets/Outfit_500Medium-x_F55Dd7.ttf)}@font-face{src:url(/assets/"
    "Outfit_600SemiBold-BG6JAc2c.ttf)}";

std::map<std::string, std::string> whole_set() {
  return {{"index.html", page()},
          {"assets/index-CfLmOD74.js", "js"},
          {"assets/index-QqLrmzqu.css", sheet},
          {"assets/libraryWorker-BgFvWT9H.js", "w"},
          {"assets/epgWorker-CcJaYcBm.js", "w"},
          {"assets/Outfit_300Light-S_bmysjB.ttf", "f"},
          {"assets/Outfit_400Regular-CZeFCLjM.ttf", "f"},
          {"assets/Outfit_500Medium-x_F55Dd7.ttf", "f"},
          {"assets/Outfit_600SemiBold-BG6JAc2c.ttf", "f"},
          {"favicon.svg", "<svg/>"},
          {"apple-touch-icon.png", png180()},
          {"assets/IO-DJlXpxBF.svg", "<svg/>"}};
}

struct Outcome {
  int status;
  std::string report;
};

Outcome check(const std::map<std::string, std::string>& files) {
  // The process id keeps test processes running at the same time apart; calls within one process
  // reuse the directory, so it is emptied first.
  fs::path dir = fs::temp_directory_path() / ("hv-asset-check-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (const auto& [name, bytes] : files) {
    fs::create_directories((dir / name).parent_path());
    std::ofstream(dir / name, std::ios::binary) << bytes;
  }
  // popen reads standard output only, so standard error is joined to it for the report.
  std::string cmd = hvtest::build_path("src/app/hv_embed_assets") + " --check " + dir.string() + " 2>&1";
  Outcome out{};
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.report.append(buf, n);
  // The output is read to its end first; pclose then waits for the tool and gives a wait status,
  // from which the exit code is taken.
  out.status = WEXITSTATUS(::pclose(p));
  fs::remove_all(dir);
  return out;
}

TEST(AssetCheck, Roles) {
  auto whole = check(whole_set());
  EXPECT_EQ(whole.status, 0) << whole.report;
  EXPECT_EQ(whole.report.find("missing"), std::string::npos) << whole.report;

  // What is not built yet is listed, and the build goes on.
  auto partial = whole_set();
  partial.erase("assets/IO-DJlXpxBF.svg");
  partial.erase("assets/epgWorker-CcJaYcBm.js");
  auto r = check(partial);
  EXPECT_EQ(r.status, 0) << r.report;
  EXPECT_NE(r.report.find("not built yet: guide worker; flag IO;"), std::string::npos) << r.report;

  struct Bad {
    const char* what;
    std::map<std::string, std::string> files;
    const char* says;
  };
  std::vector<Bad> bad;
  // Each case changes a fresh copy of the complete set, so its one change is all that can make the
  // check fail.
  auto add = [&](const char* what, auto change, const char* says) {
    auto files = whole_set();
    change(files);
    bad.push_back({what, files, says});
  };
  add(
      "a second script chunk", [](auto& f) { f["assets/vendor-AAAAAAAA.js"] = "x"; }, "fills no role");
  add(
      "a second main script", [](auto& f) { f["assets/index-BBBBBBBB.js"] = "x"; }, "main script twice");
  add(
      "a test page in the set", [](auto& f) { f["test.html"] = "x"; }, "fills no role");
  add(
      "a page without crossorigin",
      [](auto& f) {
        std::string p = page();
        // 12 is the length of " crossorigin" with its space. The first match is in the script tag;
        // the style sheet's link keeps its own.
        p.replace(p.find(" crossorigin"), 12, "");
        f["index.html"] = p;
      },
      "does not load its main script");
  add(
      "a page loading another script", [](auto& f) { f["index.html"] = page("/assets/index-ZZZZZZZZ.js"); },
      "does not load its main script");
  add(
      "a page without its mount element",
      [](auto& f) {
        std::string p = page();
        p.replace(p.find("<div id=\"root\"></div>"), 21, "");
        f["index.html"] = p;
      },
      "lacks <div id=\"root\"></div>");
  // The first font rule is 57 characters long, so cutting 60 removes it and the "@fo" of the next;
  // the other three paths stay whole.
  add(
      "a style sheet without a font", [](auto& f) { f["assets/index-QqLrmzqu.css"] = sheet.substr(60); },
      "does not name /assets/Outfit_300Light-S_bmysjB.ttf");
  // Byte 19 is the low byte of the width, so the header now says 64 x 180.
  add(
      "a touch icon of another size", [](auto& f) { f["apple-touch-icon.png"][19] = '\x40'; }, "not a 180 x 180 PNG");
  for (const Bad& b : bad) {
    SCOPED_TRACE(b.what);
    auto o = check(b.files);
    EXPECT_EQ(o.status, 1) << o.report;
    EXPECT_NE(o.report.find(b.says), std::string::npos) << o.report;
  }
}

}  // namespace
