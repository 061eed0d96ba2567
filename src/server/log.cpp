/*
 * Appends time-stamped lines to a log file under the user's home directory, with credentials in
 * web addresses masked first. log_line hands its text to mask_addresses, which cuts out each http
 * or https address and replaces it with the result of redact_url; that in turn masks path segments
 * and, through redact_query_pair, query values. Logging is best effort: without HOME, or when the
 * file cannot be opened, the line is dropped and the caller is not told. One mutex covers the size
 * check, the opening and the write.
 */
#include "server/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "net/url.h"

namespace server {

namespace {

// LOG_LOCK: the whole of log_line runs under it. A std::mutex has no "failed holder" state: a throwing holder
// releases it through its guard, so later lines are written as usual.
std::mutex LOG_LOCK;

// In bytes. The size is checked before a line is written, so the file can pass the limit by that
// one line; the next call then empties it.
constexpr std::uintmax_t kMaxLogSize = 1048576;

// Length in bytes of the white space character at the start of s (UTF-8), or 0.
std::size_t white_space_at(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty; the longer forms check the size before they look
  // at further bytes.
  auto c = static_cast<unsigned char>(s[0]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  if (c == 0xc2 && s.size() >= 2) {
    auto d = static_cast<unsigned char>(s[1]);
    if (d == 0x85 || d == 0xa0) return 2;
  }
  if (c == 0xe1 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x9a && static_cast<unsigned char>(s[2]) == 0x80)
    return 3;  // U+1680
  if (c == 0xe2 && s.size() >= 3) {
    auto d = static_cast<unsigned char>(s[1]);
    auto e = static_cast<unsigned char>(s[2]);
    if (d == 0x80 && ((e >= 0x80 && e <= 0x8a) || e == 0xa8 || e == 0xa9 || e == 0xaf)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (d == 0x81 && e == 0x9f) return 3;                                                         // U+205F
  }
  if (c == 0xe3 && s.size() >= 3 && static_cast<unsigned char>(s[1]) == 0x80 && static_cast<unsigned char>(s[2]) == 0x80)
    return 3;  // U+3000
  return 0;
}

// The rest must not be empty. Commas, full stops and colons are not listed, since they also occur
// inside addresses; mask_addresses drops them only at the end.
bool ends_address(std::string_view rest) {
  char c = rest[0];
  return c == '"' || c == '\'' || c == ')' || c == '<' || c == '>' || white_space_at(rest) > 0;
}

}  // namespace

// The key stays, so the log still shows which parameter was sent.
std::pair<std::string, std::string> redact_query_pair(std::string key, std::string value) {
  if (key == "token" || key == "username" || key == "password") value = "***";
  return {std::move(key), std::move(value)};
}

// Text that does not parse is replaced as a whole, so nothing of it reaches the log.
std::string redact_url(std::string_view text) {
  auto url = net::Url::parse(text);
  if (!url) return "(bad address)";
  if (!url->has_opaque_path()) {
    auto segments = url->path_segments();
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& s = segments[i];
      if (s == "live" || s == "movie" || s == "series" || s == "timeshift") {
        if (i + 2 < segments.size()) segments[i + 1] = "***";
        if (i + 3 < segments.size()) segments[i + 2] = "***";
        std::string path;
        for (const auto& seg : segments) path += "/" + seg;
        url->set_path(path);
        break;
      }
    }
  }
  auto pairs = url->query_pairs();
  if (!pairs.empty()) {
    for (auto& p : pairs) p = redact_query_pair(std::move(p.first), std::move(p.second));
    url->set_query_pairs(pairs);
  }
  return url->href();
}

std::string mask_addresses(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t a = text.find("http://", pos);
    std::size_t b = text.find("https://", pos);
    // npos is the largest value, so min picks the earlier match and also works when only one
    // scheme occurs.
    std::size_t start = std::min(a, b);
    if (start == std::string_view::npos) break;
    out.append(text.substr(pos, start - pos));
    std::size_t end = start;
    while (end < text.size() && !ends_address(text.substr(end))) ++end;
    while (end > start && (text[end - 1] == ',' || text[end - 1] == '.' || text[end - 1] == ':')) --end;
    out += redact_url(text.substr(start, end - start));
    pos = end;
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// Empty without HOME. log_line builds the same path on its own, so a change of place must be made
// in both.
std::string log_path() {
  const char* home = std::getenv("HOME");
  if (!home) return {};
  return (std::filesystem::path(home) / "Library/Logs/Harborview" / "app.log").string();
}

void log_line(std::string_view text) {
  std::lock_guard lock(LOG_LOCK);
  const char* home = std::getenv("HOME");
  if (!home) return;
  std::filesystem::path dir = std::filesystem::path(home) / "Library/Logs/Harborview";
  // An error here is not looked at; if the directory is missing, the open below fails and the line
  // is dropped.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);  // 0777 reduced by the umask
  std::filesystem::path file = dir / "app.log";
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  struct stat st {};
  // A failed stat, as on the first run, leads to append mode, where O_CREAT makes the file.
  if (::stat(file.c_str(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kMaxLogSize)
    flags |= O_TRUNC;
  else
    flags |= O_APPEND;
  int fd = ::open(file.c_str(), flags, 0666);
  if (fd < 0) return;
  auto now = std::chrono::system_clock::now().time_since_epoch();
  long long secs = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  if (secs < 0) secs = 0;
  std::string masked = mask_addresses(text);
  std::string line = std::to_string(secs) + " ";
  line.reserve(line.size() + masked.size() + 1);
  // Line breaks become " | ", so one call gives one line in the file.
  for (char c : masked) {
    if (c == '\n')
      line += " | ";
    else
      line += c;
  }
  line += '\n';
  // Time, text and line end go out in a single write, so that in append mode they are placed at
  // the end of the file together.
  [[maybe_unused]] auto written = ::write(fd, line.data(), line.size());
  ::close(fd);
}

}  // namespace server
