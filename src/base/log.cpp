#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "base/provider_paths.h"
#include "net/text.h"
#include "net/url.h"

namespace base {

namespace {

// LOG_LOCK: held while a line goes into the file (the size check, the opening, the write); the masking and the
// making of the line are done before, so that a thread with a long line holds up no other thread's line. A
// std::mutex has no "failed holder" state: a throwing holder releases it through its guard, so later lines are
// written as usual.
std::mutex LOG_LOCK;

constexpr std::uintmax_t kMaxLogSize = 1048576;

// Length in bytes of the white space character at the start of s (UTF-8), or 0.
std::size_t white_space_at(std::string_view s) {
  char32_t cp = 0;
  std::size_t n = net::utf8_next(s, 0, &cp);
  return n > 0 && net::is_unicode_white_space(cp) ? n : 0;
}

bool ends_address(std::string_view rest) {
  char c = rest[0];
  return c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || white_space_at(rest) > 0;
}

}  // namespace

std::pair<std::string, std::string> redact_query_pair(std::string key, std::string value) {
  for (std::string_view secret : {"token", "username", "password", "pass"})
    if (net::iequals_ascii(key, secret)) value = "***";
  return {std::move(key), std::move(value)};
}

namespace {

// Nested addresses (an address in a query value of an address ...) are masked this deep.
constexpr int kNestedDepth = 4;

bool is_http_address(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

std::string redact_url_at(net::Url url, int depth);

std::string redact_text_at(std::string_view text, int depth) {
  auto url = net::Url::parse(text);
  if (!url) return "(bad address)";
  return redact_url_at(std::move(*url), depth);
}

// The segments of a path with the account's name and password replaced by "***"; nullopt when the path names no
// account.
std::optional<std::vector<std::string>> masked_path_segments(std::vector<std::string> segments) {
  for (std::size_t i = 0; i < segments.size(); ++i) {
    if (is_provider_path_word(segments[i])) {
      // "/live/<user>/<password>/<id>": the user when something follows it, the password always.
      if (i + 2 < segments.size()) segments[i + 1] = "***";
      if (i + 2 < segments.size()) segments[i + 2] = "***";
      return segments;
    }
  }
  if (is_short_live_path(segments)) {
    segments[0] = segments[1] = "***";
    return segments;
  }
  return std::nullopt;
}

std::string redact_url_at(net::Url url, int depth) {
  if (!url.username().empty()) url.set_credentials("***", url.password().empty() ? "" : "***");
  if (!url.has_opaque_path()) {
    if (auto segments = masked_path_segments(url.path_segments())) {
      std::string path;
      for (const auto& seg : *segments) path += "/" + seg;
      url.set_path(path);
    }
  }
  auto pairs = url.query_pairs();
  if (!pairs.empty()) {
    for (auto& p : pairs) {
      p = redact_query_pair(std::move(p.first), std::move(p.second));
      // An address inside a query value (the helper's own "/proxy/<token>?url=<provider address>") is masked too.
      if (depth < kNestedDepth && is_http_address(p.second)) p.second = redact_text_at(p.second, depth + 1);
    }
    url.set_query_pairs(pairs);
  }
  return url.href();
}

// Where a form-encoded address begins in the text ("=http%3A%2F%2F" or "=https%3A%2F%2F", hex digits in either
// case): the position of its "h"; npos when there is none from `from` on.
std::size_t find_encoded_address(std::string_view text, std::size_t from) {
  for (std::size_t at = text.find("=http", from); at != std::string_view::npos; at = text.find("=http", at + 1)) {
    std::string_view rest = text.substr(at + 5);
    if (rest.starts_with("s")) rest.remove_prefix(1);
    if (rest.size() >= 9 && net::iequals_ascii(rest.substr(0, 9), "%3A%2F%2F")) return at + 1;
  }
  return std::string_view::npos;
}

}  // namespace

std::string redact_url(std::string_view text) { return redact_text_at(text, 0); }

std::string redact_url(net::Url url) { return redact_url_at(std::move(url), 0); }

std::string mask_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t a = text.find("http://", pos);
    std::size_t b = text.find("https://", pos);
    std::size_t c = find_encoded_address(text, pos);
    std::size_t start = std::min({a, b, c});
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    if (start == c) {
      // A form-encoded address as a query value (a relative helper address "/proxy/<token>?url=..."): it ends
      // where the value does; it is written back form-encoded, masked.
      while (end < text.size() && text[end] != '&' && text[end] != '#' && !ends_address(text.substr(end))) ++end;
      while (end > start && (text[end - 1] == ',' || text[end - 1] == '.' || text[end - 1] == ':')) --end;
      std::string value(text.substr(start, end - start));
      for (auto& ch : value)
        if (ch == '+') ch = ' ';
      out += net::form_urlencode(redact_url(net::percent_decode(value)));
      pos = end;
      continue;
    }
    while (end < text.size() && !ends_address(text.substr(end))) ++end;
    while (end > start && (text[end - 1] == ',' || text[end - 1] == '.' || text[end - 1] == ':')) --end;
    out += redact_url(text.substr(start, end - start));
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

std::string log_path() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  return (std::filesystem::path(home) / "Library/Logs/Harborview" / "app.log").string();
}

void log_line(std::string_view text) {
  const char* home = std::getenv("HOME");
  if (!home) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) secs = 0;
  std::string masked = mask_addresses(text);
  std::string line = std::to_string(secs) + " ";
  line.reserve(line.size() + masked.size() + 1);
  for (char c : masked) {
    if (c == '\n')
      line += " | ";
    else
      line += c;
  }
  line += '\n';
  std::filesystem::path dir = std::filesystem::path(home) / "Library/Logs/Harborview";
  std::filesystem::path file = dir / "app.log";
  std::lock_guard lock(LOG_LOCK);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 reduced by the umask
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxLogSize)
    flags |= O_TRUNC;
  else
    flags |= O_APPEND;
  // Only this user may read it: the lines name the provider's server and what was played.
  int fd = ::open(file.c_str(), flags, 0600);
  if (fd < 0) return;
  ::fchmod(fd, 0600);  // a file made by an earlier version with 0644
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace base
