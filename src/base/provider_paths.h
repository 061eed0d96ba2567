// The path words of a provider's stream addresses: "/live/<user>/<password>/<id>.ts", "/movie/...", "/series/...",
// "/timeshift/...". The request gate treats such addresses as stream files, the range proxy drops parked
// converters when one is asked for, and the app log masks the credentials that follow the word. A live stream's
// short address "/<user>/<password>/<id>.ts" has no word; the app log masks its credentials too.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace base {

inline constexpr std::array<std::string_view, 4> PROVIDER_PATH_WORDS = {"live", "movie", "series", "timeshift"};

// Whether the word is one of PROVIDER_PATH_WORDS (exactly, case-sensitive).
inline bool is_provider_path_word(std::string_view word) {
  for (auto w : PROVIDER_PATH_WORDS)
    if (w == word) return true;
  return false;
}

// Whether the path segments are a live stream's short address "/<user>/<password>/<id>" (no path word): three
// segments, the first two not empty, the last a stream number alone or with ".ts" or ".m3u8".
inline bool is_short_live_path(const std::vector<std::string>& segments) {
  if (segments.size() != 3 || segments[0].empty() || segments[1].empty()) return false;
  std::string_view id = segments[2];
  for (std::string_view ext : {".ts", ".m3u8"})
    if (id.ends_with(ext)) {
      id.remove_suffix(ext.size());
      break;
    }
  if (id.empty()) return false;
  for (char c : id)
    if (c < '0' || c > '9') return false;
  return true;
}

// Whether "/<word>/" occurs in the text for one of PROVIDER_PATH_WORDS (case-sensitive; the caller lower-cases
// first where case must not matter).
inline bool has_provider_path_word(std::string_view text) {
  for (auto w : PROVIDER_PATH_WORDS) {
    for (std::size_t at = text.find(w); at != std::string_view::npos; at = text.find(w, at + 1)) {
      if (at > 0 && text[at - 1] == '/' && at + w.size() < text.size() && text[at + w.size()] == '/') return true;
    }
  }
  return false;
}

}  // namespace base
