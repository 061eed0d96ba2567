// The subtitle route and the pieces the conversion routes share: query reading, the temporary WebVTT file's
// name, its exclusive creation and its removal after use.
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/context.h"
#include "net/text.h"
#include "remux/remux.h"

namespace remux {
namespace {

std::atomic<long long> g_removal_delay_ms{120'000};
std::atomic<bool> g_random_fails{false};

// A bijection of 64-bit values (splitmix64's finaliser): distinct inputs give distinct ids.
std::uint64_t mix(std::uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

// Without the random source: a per-process seed (time and process id) plus a counter, mixed. Ids stay unique in
// the process, since each call takes a counter value of its own.
std::uint64_t fallback_id() {
  static const std::uint64_t seed =
      static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()) ^
      (static_cast<std::uint64_t>(::getpid()) << 40);
  static std::atomic<std::uint64_t> counter{0};
  return mix(seed + counter.fetch_add(1));
}

// The most one subtitle poll answers with (a whole film's WebVTT is far less; the page continues from X-Next).
constexpr std::size_t kSubtitlePoll = 1024 * 1024;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::filesystem::path subtitle_temp_path(std::string_view session_id) {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  return dir / ("velvetcast-subs-" + std::string(session_id) + ".vtt");
}

base::Result<void> create_subtitle_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::other_error(std::strerror(errno));
  ::close(fd);
  return {};
}

void set_removal_delay(std::chrono::milliseconds delay) { g_removal_delay_ms = delay.count(); }
std::chrono::milliseconds removal_delay() { return std::chrono::milliseconds(g_removal_delay_ms.load()); }

void remove_later(std::filesystem::path path) {
  std::this_thread::sleep_for(removal_delay());
  std::error_code ec;
  std::filesystem::remove(path, ec);
}

void schedule_removal(std::filesystem::path path) {
  try {
    std::thread(remove_later, std::move(path)).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the file stays; the next start of the system's temporary-file cleaning takes it.
  }
}

void set_random_failure_for_test(bool fails) { g_random_fails = fails; }

std::string new_session_id() {
  std::uint8_t bytes[8] = {};
  std::size_t got = 0;
  while (got < sizeof bytes && !g_random_fails) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < sizeof bytes) {
    // Zeros for every stream would give two streams one subtitle file, and a continuation another film's
    // converter: another source of uniqueness stands in.
    const std::uint64_t v = fallback_id();
    for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(v >> (56 - 8 * i));
  }
  return base::hex_string(bytes);
}

void serve_subtitles(const base::HelperContext&, net::RequestPtr request) {
  const auto parsed = net::parse_target(request->target());
  const auto id = net::query_value(parsed, "id");
  bool valid = id && id->size() == 16;
  if (valid)
    for (char c : *id) valid = valid && is_hex(c);
  if (!valid) return base::respond_text(std::move(request), 400, "Missing or invalid id");
  const auto from_text = net::query_value(parsed, "from");
  const std::uint64_t from = (from_text ? net::parse_u64(*from_text) : std::nullopt).value_or(0);

  // Never through a link, and only a regular file of this user: a link or device planted under a session's name
  // (another user's file, /dev/zero, a pipe) is no subtitle file. O_NONBLOCK keeps the open of a pipe from waiting.
  const int fd = ::open(subtitle_temp_path(*id).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return base::respond_text(std::move(request), 404, "No subtitles");
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid())
    return base::respond_text(std::move(request), 404, "No subtitles");
  if (from > static_cast<std::uint64_t>(INT64_MAX) || ::lseek(fd, static_cast<off_t>(from), SEEK_SET) < 0)
    return base::respond_text(std::move(request), 500, "Could not read the subtitles");
  // At most kSubtitlePoll bytes per answer; X-Next tells the page where the next poll goes on.
  std::string body;
  char buf[16384];
  while (body.size() < kSubtitlePoll) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kSubtitlePoll - body.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::respond_text(std::move(request), 500, "Could not read the subtitles");
    if (n == 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  const std::uint64_t length = body.size();
  net::Headers headers = {
      base::header("Content-Type", "text/vtt; charset=utf-8"),
      base::header("Cache-Control", "no-store"),
      base::header("X-Next", std::to_string(from + length)),
      base::header("Access-Control-Expose-Headers", "X-Next"),
  };
  request->respond(200, headers, std::make_unique<net::BytesReader>(std::move(body)), length);
}

}  // namespace remux
