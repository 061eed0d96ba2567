// Films through the ffmpeg sidecar: the "/remux/<token>" route (fragmented MP4 from ffmpeg's output, with
// X-Codecs, X-Tracks, X-Session, X-Duration), the "/subs/<token>" route (the growing WebVTT file of a stream)
// and the pieces both conversion paths share (query reader, subtitle file name and its delayed removal).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"
#include "net/url.h"
#include "remux/tracks.h"

namespace remux {

// ---- routes (dispatched by the helper server) ----

// "/remux/<token>?url=<film>&t=<start>&a=<audio>&s=<subtitle>&p=<ends wait>&snd=<formats>": ffmpeg reads the
// film through the helper's own range proxy.
void serve(const base::HelperContext& context, net::RequestPtr request);
// "/subs/<token>?id=<session id>&from=<offset>".
void serve_subtitles(const base::HelperContext& context, net::RequestPtr request);

// ---- shared pieces ----

// <temporary directory>/velvetcast-subs-<id>.vtt
std::filesystem::path subtitle_temp_path(std::string_view session_id);
// Creates the (empty) subtitle file exclusively, mode 0600: never through an existing file or link.
base::Result<void> create_subtitle_file(const std::filesystem::path& path);
// Body of a detached thread: waits the removal delay (120 s), then deletes the file, ignoring any error.
void remove_later(std::filesystem::path path);
// Starts remove_later on a detached thread.
void schedule_removal(std::filesystem::path path);
// Test hook: the delay remove_later waits (120 s unless changed).
void set_removal_delay(std::chrono::milliseconds delay);
std::chrono::milliseconds removal_delay();

// 8 random bytes as 16 lower-case hexadecimal characters. When the random source fails, ids made from the time,
// the process id and a counter: unique in the process all the same.
std::string new_session_id();
// Test hook: makes the random source fail (true) or work again (false).
void set_random_failure_for_test(bool fails);

// ---- ffmpeg's input alias ----

// ffmpeg reads the film through "/proxy/<token>?alias=<id>": a per-run alias of the provider address that the
// proxy route resolves while the run lives, so the provider's user name and password stay out of ffmpeg's
// command line (which every local user can read). The proxy also counts what it sends on an alias before the
// run's first output, so that a provider sending endless junk cannot keep ffmpeg reading for ever.
struct InputAlias {
  net::Url url;
  std::atomic<std::uint64_t> bytes_before_output{0};
  std::atomic<bool> output_started{false};
  // Whether the bytes sent so far exceed what ffmpeg may read before its first output.
  bool over_budget() const;
};
// The live alias of that id; nullptr when there is none (never was, or its run has ended).
std::shared_ptr<InputAlias> find_input_alias(std::string_view id);
// The query value that names an alias in ffmpeg's input address.
inline constexpr std::string_view kAliasKey = "alias";

// Test hooks: the most ffmpeg may read, and the longest it may take, before its first complete output (the
// initialisation segment); 64 MiB and 90 s unless changed.
void set_first_output_limits(std::uint64_t bytes, std::chrono::milliseconds wait);

// ---- the ffmpeg run ----

// Shared by the request thread and the error-output reader of one ffmpeg run.
struct Info {
  std::mutex lock;
  std::optional<double> duration;
  std::vector<std::string> header_lines;  // error-output lines before "Output #0" / "Stream mapping"
  std::deque<std::string> last_lines;     // the last 30 lines
  bool header_done = false;
  // Set by the reader when ffmpeg's error output has ended; the failure path waits for it (briefly) so that
  // the lines ffmpeg wrote just before exiting reach the log.
  bool reader_done = false;
  std::condition_variable reader_ended;
};

// The response body: the bytes read before answering, then ffmpeg's standard output. Owns the child:
// destroying it kills and reaps ffmpeg and schedules the removal of the subtitle file.
class Stream : public net::Reader {
 public:
  Stream(std::vector<std::uint8_t> front, std::optional<std::filesystem::path> subtitle_path, pid_t child,
         int stdout_fd);
  ~Stream() override;
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  std::size_t read(char* buf, std::size_t n) override;
  // The client has gone: kills ffmpeg at once (a read waiting on its output then ends); reaped when destroyed.
  void cancel() override;

 private:
  std::atomic<bool> cancelled_{false};
  std::vector<std::uint8_t> front_;
  std::size_t pos_ = 0;
  std::optional<std::filesystem::path> subtitle_path_;
  pid_t child_;
  int stdout_;
};

// Reads ffmpeg's error output line by line into the Info until the pipe ends; closes the pipe.
// Lines that are not valid UTF-8 are decoded with U+FFFD in place of the bad bytes.
void ffmpeg_log_reader(int fd, std::shared_ptr<Info> info);
// "  Duration: 01:23:45.67, start: ..." gives 5025.67 seconds; anything else nothing.
std::optional<double> ffmpeg_duration(std::string_view line);
// Appends the codec strings of the sample entries found in bytes [start, end) (end clamped to the size);
// rewrites "hev1" sample entries to "hvc1" in place.
void codecs_from_init(std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t end,
                      std::vector<std::string>& out);

// The ffmpeg program beside the running executable, if any.
std::optional<std::filesystem::path> find_ffmpeg();

// The `snd` value of the conversion routes, the audio formats the page can play, as a mask: bit 1 "aac", 2 "ac3",
// 4 "eac3", 8 "mp3", 16 "flac" (pieces of a comma list, blanks around them ignored); absent gives 31 (all five).
std::uint8_t sound_mask(const std::optional<std::string>& text);

// How ffmpeg writes the chosen audio track: converted to stereo AAC, or copied unchanged.
enum class AudioOut { Aac, Copy };
// Copy for an AC-3 or E-AC-3 track (ffmpeg's codec names "ac3", "eac3") when the page can play that format;
// otherwise AAC.
AudioOut audio_out(std::string_view codec, std::uint8_t sound);

// ffmpeg's arguments (without the program name).
std::vector<std::string> ffmpeg_arguments(double t, const std::string& input, std::uint32_t audio,
                                          std::optional<std::uint32_t> subtitle,
                                          const std::optional<std::filesystem::path>& subtitle_file,
                                          AudioOut audio_out = AudioOut::Aac);

// The start time query value of the conversion routes: finite and >= 0.
std::optional<double> parse_start_time(const std::optional<std::string>& text);

}  // namespace remux
