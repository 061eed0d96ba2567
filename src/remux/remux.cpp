// The ffmpeg remux route: starts the ffmpeg sidecar on the helper's own proxy address of a provider film, waits
// for the complete initialisation segment, and streams fragmented MP4 with the tracks and codecs in headers.
#include "remux/remux.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "ends/ends.h"
#include "fmp4/fmp4.h"
#include "mp4/mp4.h"
#include "net/text.h"

extern char** environ;

namespace remux {
namespace {

constexpr std::size_t kReadSize = 16384;
constexpr std::size_t kMaxBeforeMoov = 1048576;
constexpr std::size_t kLastLines = 30;

std::uint32_t be32(const std::vector<std::uint8_t>& b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}

bool type_is(const std::vector<std::uint8_t>& b, std::size_t at, std::string_view type) {
  return std::memcmp(b.data() + at, type.data(), 4) == 0;
}

// v with exactly `decimals` decimal places, every digit of the integer part written (1e70 has 71), and always a
// decimal point: the window's toolkit sets the numeric locale from the environment, which printf would follow.
std::string format_fixed(double v, int decimals) {
  char buf[512];  // the largest double has 309 integer digits
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  if (ec != std::errc()) return {};
  return std::string(buf, end);
}

std::optional<double> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (end != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // A decimal text beyond the range of a double reads as infinity (or zero when it is tiny).
    const bool negative = s.front() == '-';
    const auto e = s.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && s.substr(e + 1).find('-') != std::string_view::npos;
    if (tiny) return negative ? -0.0 : 0.0;
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (ec != std::errc()) return std::nullopt;
  return v;
}

using net::utf8_lossy;
constexpr auto trim = net::trim_ascii;

// The first `limit` characters (code points) of valid UTF-8 text.
std::string first_chars(const std::string& s, std::size_t limit) {
  std::size_t count = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == limit) break;
      ++count;
    }
  }
  return s.substr(0, i);
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

std::atomic<std::uint64_t> g_first_output_bytes{64ull * 1024 * 1024};
std::atomic<long long> g_first_output_ms{90'000};

// The live input aliases by id.
std::mutex ALIASES_LOCK;
std::map<std::string, std::shared_ptr<InputAlias>, std::less<>> ALIASES;

// An alias for the run's lifetime: registered when made, gone when dropped.
class AliasEntry {
 public:
  explicit AliasEntry(const net::Url& url) : alias_(std::make_shared<InputAlias>()) {
    alias_->url = url;
    std::uint8_t bytes[16] = {};
    std::size_t got = 0;
    while (got < sizeof bytes) {
      ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    // Without the random source, a counter still tells the runs apart (the route token guards the route).
    static std::atomic<std::uint64_t> counter{0};
    if (got < sizeof bytes) {
      const std::uint64_t n = ++counter;
      std::memcpy(bytes, &n, sizeof n);
    }
    id_ = base::hex_string(bytes);
    std::lock_guard lock(ALIASES_LOCK);
    ALIASES[id_] = alias_;
  }
  ~AliasEntry() {
    std::lock_guard lock(ALIASES_LOCK);
    ALIASES.erase(id_);
  }
  AliasEntry(const AliasEntry&) = delete;
  AliasEntry& operator=(const AliasEntry&) = delete;
  const std::string& id() const { return id_; }
  InputAlias& alias() { return *alias_; }

 private:
  std::shared_ptr<InputAlias> alias_;
  std::string id_;
};

// One read of up to 16 KiB from the pipe, appended; false at the end of the output or on an error.
bool read_more(int fd, std::vector<std::uint8_t>& buffer) {
  std::uint8_t chunk[kReadSize];
  for (;;) {
    std::memset(chunk, 0, sizeof chunk);
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buffer.insert(buffer.end(), chunk, chunk + n);
    return true;
  }
}

enum class InitRead { Complete, NoVideo, PageGone, TooSlow, TooMuchRead };

// What ends the wait for ffmpeg's first output besides the output itself: the page leaving, the time bound (on the
// program's clock, base::now, which tests step ahead) and the bytes ffmpeg has read through the proxy.
struct InitWatch {
  const net::Request& request;
  InputAlias& alias;
  base::TimePoint deadline;
};

// Waits until the pipe has bytes (true) or something in `watch` ends the wait (false, with the reason).
bool wait_for_output(int fd, const InitWatch& watch, InitRead& reason) {
  for (;;) {
    if (watch.request.client_gone()) {
      reason = InitRead::PageGone;
      return false;
    }
    if (watch.alias.over_budget()) {
      reason = InitRead::TooMuchRead;
      return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(watch.deadline - base::now());
    if (left.count() <= 0) {
      reason = InitRead::TooSlow;
      return false;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return true;  // the read then reports the failure
  }
}

// Reads until the buffer holds the whole "moov" box (and whatever came with the last read).
InitRead read_init_segment(int fd, std::vector<std::uint8_t>& buffer, const InitWatch& watch) {
  InitRead reason = InitRead::NoVideo;
  auto more = [&] {
    if (!wait_for_output(fd, watch, reason)) return false;
    // ffmpeg may end first when the proxy ended its input at the byte bound.
    reason = InitRead::NoVideo;
    if (read_more(fd, buffer)) return true;
    if (watch.alias.over_budget()) reason = InitRead::TooMuchRead;
    return false;
  };
  std::size_t box = 0;
  for (;;) {
    while (buffer.size() < box + 8)
      if (!more()) return reason;
    const std::uint32_t size = be32(buffer, box);
    if (size < 8) return InitRead::NoVideo;
    if (type_is(buffer, box + 4, "moov")) {
      while (buffer.size() < box + size)
        if (!more()) return reason;
      return InitRead::Complete;
    }
    box += size;
    if (box > kMaxBeforeMoov) return InitRead::NoVideo;
  }
}

// Every helper proxy address in an ffmpeg line ("http://<host>/proxy/<token>?url=..." or "...?alias=<id>", and
// the same without "http://<host>") becomes the masked provider address behind it: ffmpeg's errors quote the
// segment and redirect addresses it was given, with the route token and the provider's credentials inside.
std::string mask_helper_addresses(std::string_view text, const std::string& host, const std::string& proxy_path,
                                  const net::Url& film) {
  const std::string absolute = "http://" + host + proxy_path;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    std::size_t at = text.find(proxy_path, pos);
    if (at == std::string_view::npos) break;
    std::size_t start = at;
    if (at >= absolute.size() - proxy_path.size() &&
        text.substr(at - (absolute.size() - proxy_path.size()), absolute.size()) == absolute)
      start = at - (absolute.size() - proxy_path.size());
    std::size_t end = at + proxy_path.size();
    while (end < text.size() && !std::isspace(static_cast<unsigned char>(text[end])) && text[end] != '\'' &&
           text[end] != '"' && text[end] != ')' && text[end] != '<' && text[end] != '>')
      ++end;
    while (end > at && (text[end - 1] == ',' || text[end - 1] == '.' || text[end - 1] == ':')) --end;
    const auto target = net::parse_target(text.substr(at, end - at));
    std::string masked = "(helper address)";
    if (auto provider = net::http_url(net::query_value(target, "url")))
      masked = base::redact_url(*provider);
    else if (net::query_value(target, kAliasKey))
      masked = base::redact_url(film);
    out.append(text.substr(pos, start - pos));
    out += masked;
    pos = end;
  }
  out.append(text.substr(pos));
  return out;
}

struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
};

// fd becomes the child's descriptor `to` (open across exec). Between fork and exec: system calls only.
bool place_descriptor(int fd, int to) {
  if (fd == to) return ::fcntl(to, F_SETFD, 0) == 0;
  return ::dup2(fd, to) == to;
}

// Starts the program with stdin on /dev/null and stdout, stderr on new pipes; the error text on failure. The child
// gets the kill signal when the helper goes (a parent-death signal): ffmpeg never outlives a helper that was killed,
// retrying its input on a port nobody serves.
std::optional<Child> spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                           std::string& error) {
  // Everything the child uses is made before the fork: the helper has other threads, so between fork and exec the
  // child makes system calls only.
  std::vector<std::string> argv_store;
  argv_store.push_back(program.string());
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  // out, err: the child's output and error output; report: the child's errno when it could not start the program
  // (a successful exec closes it, so the parent reads its end).
  int null_fd = -1, out[2] = {-1, -1}, err[2] = {-1, -1}, report[2] = {-1, -1};
  const auto close_all = [&] {
    for (int fd : {null_fd, out[0], out[1], err[0], err[1], report[0], report[1]})
      if (fd >= 0) ::close(fd);
  };
  null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    error = std::strerror(errno);
    close_all();
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The kill signal comes when the thread that forked ends, as it does when the helper ends (that thread kills and
    // reaps ffmpeg before it ends otherwise); a helper that ended before the signal was set left another parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
    // The helper ignores SIGPIPE; ffmpeg gets the default dispositions back, and no blocked signals.
    struct sigaction defaults = {};
    defaults.sa_handler = SIG_DFL;
    sigset_t none;
    sigemptyset(&none);
    if (::sigaction(SIGPIPE, &defaults, nullptr) == 0 && ::sigprocmask(SIG_SETMASK, &none, nullptr) == 0 &&
        place_descriptor(null_fd, 0) && place_descriptor(out[1], 1) && place_descriptor(err[1], 2))
      ::execve(argv[0], argv.data(), environ);
    const int failure = errno;
    (void)!::write(report[1], &failure, sizeof failure);
    ::_exit(127);
  }
  const int fork_failure = errno;
  ::close(null_fd);
  ::close(out[1]);
  ::close(err[1]);
  ::close(report[1]);
  null_fd = out[1] = err[1] = report[1] = -1;
  if (pid < 0) {
    error = std::strerror(fork_failure);
    close_all();
    return std::nullopt;
  }
  int failure = 0;
  ssize_t got = 0;
  while ((got = ::read(report[0], &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof failure)) {
    kill_and_reap(pid);
    error = std::strerror(failure);
    close_all();
    return std::nullopt;
  }
  ::close(report[0]);
  return Child{pid, out[0], err[0]};
}

// The audio codecs of the films played lately, by address, so that the next run of a film (a seek, another
// audio track) starts with the right audio output at once.
constexpr std::size_t kKnownFilms = 32;
std::mutex KNOWN_AUDIO_LOCK;
std::deque<std::pair<std::string, std::vector<std::string>>> KNOWN_AUDIO;  // newest last

std::optional<std::vector<std::string>> known_audio_codecs(const std::string& film) {
  std::lock_guard lock(KNOWN_AUDIO_LOCK);
  for (const auto& [address, codecs] : KNOWN_AUDIO)
    if (address == film) return codecs;
  return std::nullopt;
}

// A track whose copy failed stays without its codec (so it is converted) when the film's codecs are learnt again.
// Gives the codecs as remembered.
std::vector<std::string> remember_audio_codecs(const std::string& film, std::vector<std::string> codecs) {
  std::lock_guard lock(KNOWN_AUDIO_LOCK);
  for (const auto& [address, known] : KNOWN_AUDIO)
    if (address == film && known.size() == codecs.size())
      for (std::size_t i = 0; i < known.size(); ++i)
        if (known[i].empty()) codecs[i].clear();
  std::erase_if(KNOWN_AUDIO, [&](const auto& entry) { return entry.first == film; });
  KNOWN_AUDIO.emplace_back(film, codecs);
  if (KNOWN_AUDIO.size() > kKnownFilms) KNOWN_AUDIO.pop_front();
  return codecs;
}

// Whether ffmpeg's last lines name a fault of the sound it copied or of its MP4 writer, and no failure of its input:
// the provider's failures reach ffmpeg through the helper's proxy as HTTP errors ("HTTP error 403 Forbidden",
// "Server returned 5XX Server Error reply") or a body cut short.
bool names_copy_fault(const std::deque<std::string>& lines) {
  const auto any_names = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return std::any_of(words.begin(), words.end(),
                         [&](std::string_view word) { return line.find(word) != std::string::npos; });
    });
  };
  if (any_names({"HTTP error", "Server returned", "Stream ends prematurely", "Will reconnect", "Connection refused",
                 "Input/output error"}))
    return false;
  return any_names({"[mp4 @ ", "[ac3 @ ", "[eac3 @ ", "Could not write header", "Error initializing output stream",
                    "Could not find tag for codec", "Error muxing a packet", "Error writing trailer"});
}

// How a run chooses its audio output: from what is known of the film (nothing chosen), as a first run of the film
// found it (Copy or Aac), or converted because copying it made ffmpeg fail (CopyFailed).
enum class AudioChoice { Known, Copy, Aac, CopyFailed };
// Forgets the codec of a track of the film that ffmpeg could not copy: the film's next runs convert it.
void mark_not_copyable(const std::string& film, std::uint32_t audio) {
  std::lock_guard lock(KNOWN_AUDIO_LOCK);
  for (auto& [address, codecs] : KNOWN_AUDIO)
    if (address == film && audio < codecs.size()) codecs[audio].clear();
}

void serve_film(const base::HelperContext& context, net::RequestPtr request, AudioChoice choice);

}  // namespace

bool InputAlias::over_budget() const {
  return !output_started && bytes_before_output.load() > g_first_output_bytes.load();
}

std::shared_ptr<InputAlias> find_input_alias(std::string_view id) {
  std::lock_guard lock(ALIASES_LOCK);
  auto it = ALIASES.find(id);
  return it == ALIASES.end() ? nullptr : it->second;
}

void set_first_output_limits(std::uint64_t bytes, std::chrono::milliseconds wait) {
  g_first_output_bytes = bytes;
  g_first_output_ms = wait.count();
}

std::optional<double> parse_start_time(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  auto v = parse_float(*text);
  if (!v || !std::isfinite(*v) || !(*v >= 0)) return std::nullopt;
  return v;
}

std::optional<std::filesystem::path> find_ffmpeg() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || !exe.has_parent_path()) return std::nullopt;
  const auto dir = exe.parent_path();
  for (const char* name : {"ffmpeg", "ffmpeg.exe", "ffmpeg-aarch64-apple-darwin", "ffmpeg-x86_64-apple-darwin"}) {
    auto candidate = dir / name;
    if (std::filesystem::exists(candidate, ec)) return candidate;
  }
  return std::nullopt;
}

std::uint8_t sound_mask(const std::optional<std::string>& text) {
  if (!text) return 31;
  std::uint8_t mask = 0;
  std::string_view rest = *text;
  for (;;) {
    const auto comma = rest.find(',');
    const std::string_view word = net::trim_ascii(rest.substr(0, comma));
    if (word == "aac") mask |= 1;
    if (word == "ac3") mask |= 2;
    if (word == "eac3") mask |= 4;
    if (word == "mp3") mask |= 8;
    if (word == "flac") mask |= 16;
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return mask;
}

AudioOut audio_out(std::string_view codec, std::uint8_t sound) {
  const bool plays = (codec == "ac3" && (sound & 2)) || (codec == "eac3" && (sound & 4));
  return plays ? AudioOut::Copy : AudioOut::Aac;
}

std::vector<std::string> ffmpeg_arguments(double t, const std::string& input, std::uint32_t audio,
                                          std::optional<std::uint32_t> subtitle,
                                          const std::optional<std::filesystem::path>& subtitle_file,
                                          AudioOut audio_out) {
  std::vector<std::string> args = {
      "-nostdin",
      "-hide_banner",
      "-loglevel",
      "info",
      "-ss",
      format_fixed(t, 3),
      "-copyts",
      "-start_at_zero",
      "-reconnect",
      "1",
      "-reconnect_on_network_error",
      "1",
      "-reconnect_delay_max",
      "4",
      // The one input the helper hands ffmpeg, over http, read by the demuxer of a film container (Matroska and
      // WebM, MP4 and QuickTime, AVI, FLV, MPEG-TS): a playlist, or any other format that opens addresses of its
      // own, would have ffmpeg read around the helper's proxy.
      "-protocol_whitelist",
      "http,tcp",
      "-format_whitelist",
      "matroska,mov,avi,flv,mpegts",
      "-i",
      input,
      "-map",
      "0:v:0",
      "-map",
      "0:a:" + std::to_string(audio) + "?",
      "-sn",
      "-dn",
      "-c:v",
      "copy",
  };
  if (audio_out == AudioOut::Copy)
    args.insert(args.end(), {"-c:a", "copy"});
  else
    args.insert(args.end(), {"-c:a", "aac", "-ac", "2", "-b:a", "192k"});
  // +frag_discont keeps the file's own timeline: Debian's ffmpeg 5.1 otherwise restarts the output at 0 for a start
  // time above 0, and the page seeks and resumes on it. Without edit lists (which an empty moov cannot hold) each
  // run's first decode time is its first frame's decode time; with them ffmpeg takes the first frame's presentation
  // time, and video with B-frames then comes out one reordering delay late (80 ms at 25 frames a second), out of
  // step with its sound and past what WebKit accepts at the start (its element then never leaves "metadata").
  // make_non_negative moves a run whose first decode time is below 0 (B-frames, or the AAC encoder's delay at the
  // film's start) just enough forward, both tracks alike: WebKit reads a negative decode time as 0, so the next
  // fragment's video would overlap the first and be dropped up to the next key frame. Runs that start later keep
  // the file's times. A copied AC-3 track's sample entry needs its first frame: the initialisation segment then
  // waits for the first fragment (delay_moov).
  std::string movflags = "frag_keyframe+empty_moov+default_base_moof+frag_discont";
  if (audio_out == AudioOut::Copy) movflags += "+delay_moov";
  args.insert(args.end(), {"-f", "mp4", "-movflags", movflags, "-use_editlist", "0", "-avoid_negative_ts",
                           "make_non_negative", "-frag_duration", "1000000", "pipe:1"});
  if (subtitle && subtitle_file) {
    const std::string more[] = {"-map",
                                "0:s:" + std::to_string(*subtitle),
                                "-c:s",
                                "webvtt",
                                "-flush_packets",
                                "1",
                                "-f",
                                "webvtt",
                                "-y",
                                subtitle_file->string()};
    args.insert(args.end(), std::begin(more), std::end(more));
  }
  return args;
}

std::optional<double> ffmpeg_duration(std::string_view line) {
  std::string_view s = net::trim_ascii_start(line);
  constexpr std::string_view kKey = "Duration: ";
  if (s.substr(0, kKey.size()) != kKey) return std::nullopt;
  s.remove_prefix(kKey.size());
  const std::string_view value = s.substr(0, s.find(','));
  const auto c1 = value.find(':');
  if (c1 == std::string_view::npos) return std::nullopt;
  const auto c2 = value.find(':', c1 + 1);
  if (c2 == std::string_view::npos) return std::nullopt;
  const auto c3 = value.find(':', c2 + 1);
  const auto h = parse_float(trim(value.substr(0, c1)));
  const auto m = parse_float(trim(value.substr(c1 + 1, c2 - c1 - 1)));
  const auto sec =
      parse_float(trim(value.substr(c2 + 1, c3 == std::string_view::npos ? std::string_view::npos : c3 - c2 - 1)));
  if (!h || !m || !sec) return std::nullopt;
  return *h * 3600 + *m * 60 + *sec;
}

namespace {

// The codec strings of the sample entries among the boxes of run (a part of bytes), entering the boxes on the way to
// them; "hev1" entries are renamed "hvc1" in bytes.
void codecs_in_boxes(std::vector<std::uint8_t>& bytes, mp4::Span run, std::vector<std::string>& out) {
  constexpr std::size_t kVisualEntryFields = 78;  // the fixed fields of a video sample entry, before its boxes
  while (auto next = mp4::next_box(run)) {
    const mp4::Box box = next->first;
    run = next->second;
    if (box.type == "avc1" || box.type == "avc3") {
      if (box.body.size() < kVisualEntryFields) continue;
      if (auto avcc = mp4::find_box(box.body.subspan(kVisualEntryFields), "avcC"); avcc && avcc->size() > 3) {
        char buf[16];
        std::snprintf(buf, sizeof buf, "avc1.%02x%02x%02x", (*avcc)[1], (*avcc)[2], (*avcc)[3]);
        out.push_back(buf);
      }
    } else if (box.type == "hev1" || box.type == "hvc1") {
      const auto at = static_cast<std::size_t>(box.type.data() - reinterpret_cast<const char*>(bytes.data()));
      std::memcpy(bytes.data() + at, "hvc1", 4);
      if (box.body.size() < kVisualEntryFields) continue;
      if (auto hvcc = mp4::find_box(box.body.subspan(kVisualEntryFields), "hvcC"))
        out.push_back(fmp4::hevc_codec_string(*hvcc));
    } else if (box.type == "mp4a") {
      out.push_back("mp4a.40.2");
    } else if (box.type == "ac-3" || box.type == "ec-3") {
      out.emplace_back(box.type);
    } else if (box.type == "moov" || box.type == "trak" || box.type == "mdia" || box.type == "minf" ||
               box.type == "stbl") {
      codecs_in_boxes(bytes, box.body, out);
    } else if (box.type == "stsd" && box.body.size() >= 8) {
      codecs_in_boxes(bytes, box.body.subspan(8), out);  // after version, flags and the entry count
    }
  }
}

}  // namespace

void codecs_from_init(std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t end,
                      std::vector<std::string>& out) {
  end = std::min(end, bytes.size());
  if (start >= end) return;
  codecs_in_boxes(bytes, mp4::Span(bytes).subspan(start, end - start), out);
}

void ffmpeg_log_reader(int fd, std::shared_ptr<Info> info) {
  std::string pending;
  char buf[8192];
  auto take = [&](std::string line) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    line = utf8_lossy(line);
    std::lock_guard lock(info->lock);
    if (!info->duration) info->duration = ffmpeg_duration(line);
    if (!info->header_done) {
      if (line.rfind("Output #0", 0) == 0 || line.rfind("Stream mapping", 0) == 0)
        info->header_done = true;
      else
        info->header_lines.push_back(line);
    }
    info->last_lines.push_back(std::move(line));
    if (info->last_lines.size() > kLastLines) info->last_lines.pop_front();
  };
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
      take(pending.substr(start, nl - start));
    pending.erase(0, start);
  }
  if (!pending.empty()) take(std::move(pending));
  ::close(fd);
  {
    std::lock_guard lock(info->lock);
    info->reader_done = true;
  }
  info->reader_ended.notify_all();
}

Stream::Stream(std::vector<std::uint8_t> front, std::optional<std::filesystem::path> subtitle_path, pid_t child,
               int stdout_fd)
    : front_(std::move(front)), subtitle_path_(std::move(subtitle_path)), child_(child), stdout_(stdout_fd) {}

Stream::~Stream() {
  kill_and_reap(child_);
  if (subtitle_path_) schedule_removal(*subtitle_path_);
  if (stdout_ >= 0) ::close(stdout_);
}

void Stream::cancel() {
  // The child stays unreaped until the destructor, so its id cannot be taken by another process meanwhile.
  if (!cancelled_.exchange(true) && child_ > 0) ::kill(child_, SIGKILL);
}

std::size_t Stream::read(char* buf, std::size_t n) {
  if (n == 0 || cancelled_) return 0;
  if (pos_ < front_.size()) {
    const std::size_t k = std::min(n, front_.size() - pos_);
    std::memcpy(buf, front_.data() + pos_, k);
    pos_ += k;
    if (pos_ == front_.size()) {
      std::vector<std::uint8_t>().swap(front_);
      pos_ = 0;
    }
    return k;
  }
  for (;;) {
    ssize_t got = ::read(stdout_, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw net::ReadError(std::string("ffmpeg output: ") + std::strerror(errno));
    return static_cast<std::size_t>(got);
  }
}

void serve(const base::HelperContext& context, net::RequestPtr request) {
  serve_film(context, std::move(request), AudioChoice::Known);
}

namespace {

// The route; `choice` says whether an earlier run of this request chose the audio output.
void serve_film(const base::HelperContext& context, net::RequestPtr request, AudioChoice choice) {
  // 1-2. the query
  const auto parsed = net::parse_target(request->target());
  const auto film = net::http_url(net::query_value(parsed, "url"));
  if (!film) return base::respond_text(std::move(request), 400, "Missing or invalid url");
  const auto u32_of = [&](std::string_view key) -> std::optional<std::uint32_t> {
    auto text = net::query_value(parsed, key);
    return text ? net::parse_u32(*text) : std::nullopt;
  };
  const double t = parse_start_time(net::query_value(parsed, "t")).value_or(0.0);
  const std::uint32_t audio = u32_of("a").value_or(0);
  const std::optional<std::uint32_t> subtitle = u32_of("s");
  // The audio track is copied when the page can play it as it stands; from the last run of this film when there
  // was one, else the first run converts and tells (step 14).
  const std::uint8_t sound = sound_mask(net::query_value(parsed, "snd"));
  const std::string film_address = film->href();
  AudioOut audio_output = choice == AudioChoice::Copy ? AudioOut::Copy : AudioOut::Aac;
  if (choice == AudioChoice::Known) {
    if (auto known = known_audio_codecs(film_address); known && audio < known->size())
      audio_output = audio_out((*known)[audio], sound);
  }

  // 3-4. session id and subtitle file
  const std::string session = new_session_id();
  std::optional<std::filesystem::path> subtitle_file;
  if (subtitle) subtitle_file = subtitle_temp_path(session);

  // 5. the sidecar
  const auto ffmpeg = find_ffmpeg();
  if (!ffmpeg) {
    base::log_line("remux: ffmpeg is missing from the app");
    return base::respond_text(std::move(request), 501, "This build cannot convert this video");
  }

  // 6. the file's ends
  bool in_memory = false;
  const auto limit = u32_of("p");
  if (limit && *limit >= 3) {
    ends::warm(*film);
    in_memory = ends::wait_ready(*film, std::chrono::seconds(3));
  } else {
    in_memory = ends::lookup(*film) != nullptr;
  }

  // 7-9. start ffmpeg on the helper's own proxy address, through an alias of the film's address
  AliasEntry alias(*film);
  const std::string proxy_path = context.route_path("proxy");
  const std::string input = "http://" + context.host + proxy_path + "?" + std::string(kAliasKey) + "=" + alias.id();
  const auto started = std::chrono::steady_clock::now();
  const base::TimePoint first_output_deadline = base::now() + std::chrono::milliseconds(g_first_output_ms.load());
  if (subtitle_file) {
    // Created here, exclusively: a file or link planted under this name cannot redirect ffmpeg's writes.
    if (auto made = create_subtitle_file(*subtitle_file); !made) {
      base::log_line("remux: could not create the subtitle file: " + made.error().message);
      return base::respond_text(std::move(request), 500, "Could not start the converter");
    }
  }
  std::string error;
  auto child = spawn(*ffmpeg, ffmpeg_arguments(t, input, audio, subtitle, subtitle_file, audio_output), error);
  if (!child) {
    if (subtitle_file) schedule_removal(*subtitle_file);
    base::log_line("remux: could not start ffmpeg: " + error);
    return base::respond_text(std::move(request), 500, "Could not start the converter");
  }

  // 10. the error-output reader
  auto info = std::make_shared<Info>();
  try {
    std::thread(ffmpeg_log_reader, child->err, info).detach();
  } catch (const std::system_error&) {
    ::close(child->err);  // no reader: ffmpeg's error output then ends at its first write
    info->reader_done = true;
  }

  // 11. the initialisation segment, while the page waits for it, within the time and byte bounds
  std::vector<std::uint8_t> front;
  const InitWatch watch{*request, alias.alias(), first_output_deadline};
  const InitRead init = read_init_segment(child->out, front, watch);
  if (init == InitRead::PageGone) {
    // Nobody waits for this film any more: ffmpeg and its provider transfer end now.
    kill_and_reap(child->pid);
    ::close(child->out);
    base::log_line("remux: the page left before " + base::redact_url(*film) + " was ready; ffmpeg stopped");
    if (subtitle_file) schedule_removal(*subtitle_file);
    return;
  }
  if (init == InitRead::TooSlow)
    base::log_line("remux: no output from ffmpeg for " + base::redact_url(*film) + " after " +
                   std::to_string(g_first_output_ms.load() / 1000) + " s; ffmpeg stopped");
  if (init == InitRead::TooMuchRead)
    base::log_line("remux: ffmpeg read more than " + std::to_string(g_first_output_bytes.load() / 1000000) + " MB of " +
                   base::redact_url(*film) + " without output; ffmpeg stopped");
  if (init != InitRead::Complete) {
    // 16. no video
    std::vector<std::uint8_t>().swap(front);
    kill_and_reap(child->pid);
    ::close(child->out);
    std::string tail;
    bool copy_fault = false;
    {
      // ffmpeg is gone, so its error pipe is at its end: let the reader take the last lines first.
      std::unique_lock lock(info->lock);
      info->reader_ended.wait_for(lock, std::chrono::seconds(2), [&] { return info->reader_done; });
      for (const auto& line : info->last_lines) {
        if (!tail.empty()) tail += " | ";
        tail += line;
      }
      copy_fault = names_copy_fault(info->last_lines);
    }
    // ffmpeg's errors name its input and the segment and redirect addresses it was given, which hold the route
    // token and the provider's credentials: the log gets the masked provider addresses in their place.
    const std::string address = base::redact_url(*film);
    tail = mask_helper_addresses(tail, context.host, proxy_path, *film);
    base::log_line("remux: no video from " + address + " \xE2\x80\x94 " + first_chars(tail, 600));
    if (subtitle_file) schedule_removal(*subtitle_file);
    if (init == InitRead::NoVideo && audio_output == AudioOut::Copy && copy_fault) {
      // ffmpeg could not write the sound as it stands: the film still plays with it converted, as it would on a page
      // that cannot play that format. A failure of the provider is answered as one: it says nothing of the sound.
      base::log_line("remux: " + address + ": copying the audio failed; ffmpeg starts again converting it to AAC");
      mark_not_copyable(film_address, audio);
      return serve_film(context, std::move(request), AudioChoice::CopyFailed);
    }
    return base::respond_text(std::move(request), 415, "This video could not be converted");
  }

  alias.alias().output_started = true;

  // 12. codec strings (hev1 sample entries become hvc1 in the bytes sent)
  std::vector<std::string> codec_list;
  codecs_from_init(front, 0, SIZE_MAX, codec_list);
  std::string codecs;
  for (const auto& c : codec_list) codecs += (codecs.empty() ? "" : ",") + c;

  // 13-14. the input description
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lock(info->lock);
      if (info->header_done) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::optional<double> duration;
  std::string tracks;
  std::vector<std::string> input_audio;
  {
    std::lock_guard lock(info->lock);
    duration = info->duration;
    tracks = tracks_from_info(info->header_lines);
    input_audio = audio_codecs_from_info(info->header_lines);
  }
  if (!input_audio.empty()) input_audio = remember_audio_codecs(film_address, std::move(input_audio));
  if (choice == AudioChoice::Known && audio < input_audio.size() &&
      audio_output != audio_out(input_audio[audio], sound)) {
    // This run converts audio that the page can play as it stands (or the other way round): start again.
    const AudioOut better = audio_out(input_audio[audio], sound);
    base::log_line("remux: " + base::redact_url(*film) + ": audio " + input_audio[audio] +
                   (better == AudioOut::Copy ? " plays in the page, copying it" : " converted to AAC") +
                   "; ffmpeg starts again");
    kill_and_reap(child->pid);
    ::close(child->out);
    if (subtitle_file) schedule_removal(*subtitle_file);
    return serve_film(context, std::move(request), better == AudioOut::Copy ? AudioChoice::Copy : AudioChoice::Aac);
  }

  // 15. answer
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  base::log_line("remux: " + base::redact_url(*film) + " from " + format_fixed(t, 0) + " s, " + codecs + ", ready in " +
                 std::to_string(ms.count()) + " ms" + (in_memory ? "" : " (ends not in memory)"));
  net::Headers headers = {
      base::header("Content-Type", "video/mp4"),
      base::header("Cache-Control", "no-store"),
      base::header("X-Codecs", codecs),
      base::header("Access-Control-Expose-Headers", "X-Codecs, X-Duration, X-Tracks, X-Session"),
      base::header("X-Tracks", net::form_urlencode(tracks)),
      base::header("X-Session", session),
  };
  if (duration) headers.push_back(base::header("X-Duration", format_fixed(*duration, 3)));
  auto body = std::make_unique<Stream>(std::move(front), subtitle_file, child->pid, child->out);
  request->respond(200, headers, std::move(body), std::nullopt);
  // The body has been dropped (ffmpeg killed and reaped) before the alias goes with this scope.
}

}  // namespace

}  // namespace remux
