// The in-process converter: the provider source it reads through (Net), the temporary WebVTT file of its subtitle
// track (Subtitles), the converter itself (opening and track choice, the frame pump, fragment building, the reader
// the response body is made of) and the response body (Stretch).
#pragma once

#include <atomic>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.h"
#include "fmp4/fmp4.h"
#include "media/records.h"
#include "media/source.h"
#include "net/client.h"
#include "net/http.h"
#include "net/url.h"

namespace convert {

// ---- provider source ----

// A provider file as the container readers see it: the file-ends cache first, then ranged provider requests
// through the request gate. Shared by the converter, its readers and the route.
class Net : public media::Source {
 public:
  explicit Net(net::Url url) : url_(std::move(url)) {}
  base::Result<std::unique_ptr<media::ByteReader>> open(std::uint64_t offset) override;
  std::optional<std::uint64_t> size() override;
  const net::Url& url() const { return url_; }

 private:
  net::Url url_;
  std::atomic<std::uint64_t> size_{0};  // learned from a provider answer; 0 until then
};

// "bytes ... /<total>": the total of a Content-Range value when it is a plain decimal number.
std::optional<std::uint64_t> content_range_total(std::string_view value);

// ---- subtitle file ----

// The temporary WebVTT file of one conversion. Dropping it schedules the file's removal (after the removal delay).
class Subtitles {
 public:
  // Creates the file exclusively (never through an existing file or link, mode 0600) and writes "WEBVTT\n\n";
  // none when that fails.
  static std::unique_ptr<Subtitles> create(std::string_view session, const media::Track& track);
  ~Subtitles();
  Subtitles(const Subtitles&) = delete;
  Subtitles& operator=(const Subtitles&) = delete;

  // Writes the cue of one subtitle frame (nothing for a negative time or a text without a visible line).
  void write_cue(const media::Frame& frame, std::uint64_t tick_ns);

  const std::filesystem::path& path() const { return path_; }
  std::uint64_t number() const { return number_; }
  bool is_ass() const { return is_ass_; }

 private:
  Subtitles(std::filesystem::path path, std::uint64_t number, bool is_ass, int fd)
      : path_(std::move(path)), number_(number), is_ass_(is_ass), fd_(fd) {}
  std::filesystem::path path_;
  std::uint64_t number_;
  bool is_ass_;
  int fd_;
};

// The cue text of one subtitle frame ("" when it writes nothing): "HH:MM:SS.mmm --> HH:MM:SS.mmm\n<lines>\n\n".
std::string cue_text(const media::Frame& frame, std::uint64_t tick_ns, bool is_ass);
// HH:MM:SS.mmm of a time in seconds (rounded half away from zero to milliseconds; negative gives 0).
std::string cue_time(double seconds);

// ---- track choice ----

enum class AudioKind : std::uint8_t { Aac = 0, Ac3 = 1, Eac3 = 2, Mp3 = 3 };

// The user's sentences of the refusals.
namespace message {
inline constexpr std::string_view kForbidden =
    "Your provider doesn't have this video available right now (error 403). Try another version of it, or try again "
    "later.";
inline constexpr std::string_view kRefused =
    "Your provider refused this video. It may allow one stream at a time, or be blocking requests for a few "
    "minutes: try again later.";
inline constexpr std::string_view kNotConverted = "This video could not be converted.";
inline constexpr std::string_view kNoPicture = "This video has no picture.";
inline constexpr std::string_view kPicture = "This film's picture format can't play on this device.";
inline constexpr std::string_view kDolby = "This film's sound (Dolby Digital) can't play on this device.";
inline constexpr std::string_view kMp3 = "This film's sound format (MP3) can't play on this device.";
inline constexpr std::string_view kDts = "This film's sound format (DTS or TrueHD) can't play on this device.";
inline constexpr std::string_view kNotLoaded = "The video could not be loaded.";
}  // namespace message

// Why a film is not converted: a detail for the app log and a sentence for the user.
struct Refusal {
  std::string detail;
  std::string message;
};

// The text before the first "?", lower-cased, ends with ".mp4", ".m4v" or ".mov".
bool is_mp4_url(std::string_view url);
std::optional<AudioKind> audio_kind(std::string_view codec_id);
Refusal load_error(const base::Error& error);
// The sentence for a failed open, chosen by the error's text.
std::string_view open_error_message(std::string_view error_text);
using TrackList = std::vector<const media::Track*>;
TrackList select_audio_tracks(const std::vector<media::Track>& tracks, std::uint8_t mask);
TrackList select_subtitle_tracks(const std::vector<media::Track>& tracks);
std::vector<std::string> audio_codec_ids(const std::vector<media::Track>& tracks);
// The AudioSpecificConfig and output rate of an AAC track.
struct AacSetup {
  fmp4::Bytes config;
  std::uint32_t rate = 0;
};
AacSetup aac_setup(const media::Track& track);

// ---- the page's departure ----

// While one lives, the conversion work of its thread ends soon after `gone` says that the page has left: provider
// transfers end as cancelled ("transfer cancelled"), and the converter's waits between attempts end at once. A
// converter runs on the thread of the request it answers, so the watch is that request's.
class PageWatch {
 public:
  explicit PageWatch(std::function<bool()> gone);
  ~PageWatch();
  PageWatch(const PageWatch&) = delete;
  PageWatch& operator=(const PageWatch&) = delete;

 private:
  net::AbandonWatch transfers_;
  std::function<bool()> previous_;
};

// Waits `d` on the program's clock, in short steps, ending early once this thread's page has gone.
void nap(std::chrono::milliseconds d);

// ---- the converter ----

struct AudioOut {
  std::optional<std::int64_t> next_dts;  // audio timescale units
  std::vector<media::Frame> queue;
  std::optional<fmp4::Track> track;  // unknown until the codec configuration is known
  std::uint64_t number = 0;
  std::uint32_t samples_per_frame = 1536;
  AudioKind kind = AudioKind::Aac;
};

// A fragment closes at a video key frame about 1 s after its first frame; failing one (a long group of pictures,
// no key flags), at the next video frame once the queue spans this long. Whatever the frames' times say, it closes
// once its queues hold this many bytes or frames.
inline constexpr std::int64_t kFragmentSpanNs = 5'000'000'000;
inline constexpr std::size_t kFragmentBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kFragmentFrames = 8192;
// The search for the first key frame gives up after this many frames or bytes.
inline constexpr std::size_t kFirstKeyFrames = 8192;
inline constexpr std::size_t kFirstKeyBytes = 32 * 1024 * 1024;
// The conversion gives up on a film whose picture makes no progress in time: this many of its frames, or bytes, in a
// row, none later than the latest frame before them. Half a fragment's bounds: it gives up before such frames fill
// a fragment, so that a film made of them is refused rather than sent.
inline constexpr std::size_t kStillFrames = kFragmentFrames / 2;
inline constexpr std::size_t kStillBytes = kFragmentBytes / 2;
// The detail (app log) of that end.
inline constexpr std::string_view kNoProgress = "the picture makes no progress in time";

// What the pump gives: the frames of one fragment are queued; the piece or the source has ended with no frames
// queued; or the picture made no progress in time (kStillFrames, kStillBytes).
enum class Pump { FragmentReady, NothingMore, NoProgress };

// One fragment as it goes out: its moof and mdat header, then the samples' bytes as the frames held them, in the
// order the mdat holds them. Nothing is copied to join them: each piece is sent from where it lies.
struct Fragment {
  fmp4::Bytes head;  // empty: no fragment
  std::vector<media::Bytes> samples;
  std::uint64_t size() const;
  fmp4::Bytes joined() const;
};

struct Converter;
struct ConverterDeleter {
  void operator()(Converter* c) const;
};
using ConverterPtr = std::unique_ptr<Converter, ConverterDeleter>;
using Started = std::variant<ConverterPtr, Refusal>;

struct Converter {
  // Opens the file, chooses the tracks and builds the first fragments (see serve_convert for the parameters).
  static Started start(const std::shared_ptr<media::Source>& source, const std::string& url, double t,
                       std::optional<double> d, std::uint64_t a, std::optional<std::uint64_t> s, std::uint8_t snd);

  base::Result<Pump> pump();
  Fragment build_fragment();
  // Copies ready bytes into buf, pumping as needed; 0 at the end. A demuxer error is logged and ends the output
  // with `failed` set.
  std::size_t read(std::span<std::uint8_t> buf);
  // Like read, but up to n bytes go to `sink` straight from the output's pieces (small pieces gathered into one
  // put); with `ready_only`, nothing is pumped: 0 when nothing is ready.
  std::size_t send(net::Sink& sink, std::size_t n, bool ready_only);
  // The output from the start again: the initialisation segment (for a continued piece).
  void restart_output();

  std::optional<double> duration;
  std::optional<std::int64_t> stop;
  std::optional<std::int64_t> last_video_dts;
  std::int64_t video_delay = 0;  // 90 kHz: the reorder delay of the pictures so far (see decode_times)
  std::optional<AudioOut> audio;
  std::optional<media::Frame> pending;
  std::string url;
  fmp4::Bytes init;
  std::string codecs;
  std::string tracks_json;
  std::string session;
  std::string summary;
  std::vector<media::Frame> video_queue;
  std::deque<fmp4::Bytes> out;  // the output's pieces not yet read
  std::size_t out_pos = 0;      // read so far of out.front()
  std::unique_ptr<Subtitles> subtitles;
  fmp4::Track video;
  std::unique_ptr<media::Demux> demux;
  std::shared_ptr<media::Source> source;
  std::uint64_t tick_ns = 1000000;
  std::uint64_t video_number = 0;
  std::uint64_t default_duration = 0;
  std::uint32_t sequence = 0;
  bool stopped = false;
  bool video_started = false;
  bool done = false;
  bool failed = false;  // the output ended on an error

 private:
  std::size_t queued_bytes_ = 0;            // bytes in video_queue and the audio queue
  std::int64_t queued_latest_ = INT64_MIN;  // the latest time in video_queue
  std::size_t skipped_frames_ = 0, skipped_bytes_ = 0;
  bool gave_up_ = false;                            // no key frame within the search bound
  std::optional<std::int64_t> latest_video_time_;   // the latest picture time taken so far
  std::size_t still_frames_ = 0, still_bytes_ = 0;  // pictures taken since the latest time last grew
  fmp4::Bytes gather_;                              // send: small pieces joined for one put
  void queue_video(media::Frame frame);
  void queue_audio(media::Frame frame);
  // Whatever the times say: the queues hold a fragment's worth of bytes or frames.
  bool queues_full() const;
  bool fragment_full(const media::Frame& next) const;
  // Takes note of a picture from the demuxer; true once kStillFrames or kStillBytes of pictures came in a row
  // without a time later than the latest before them.
  bool makes_no_progress(const media::Frame& picture);
  void queue_output(Fragment fragment);
  // Builds fragments until the output has bytes; false at its end (done).
  bool refill();
};

// Time conversions of the converter: value x mul / div with a 128-bit product, truncated toward zero, saturated.
std::int64_t scale(std::int64_t value, std::uint64_t mul, std::uint64_t div);

// The reorder delay is taken as at most this (90 kHz): beyond it, pictures keep negative composition offsets.
inline constexpr std::int64_t kMaxVideoDelay = 2 * 90000;

// Decode times of one fragment's pictures, given their presentation times `pts` in decode order (90 kHz), the
// reorder delay so far and the last decode time written (none at the start of the stream). Each picture is decoded
// no later than it is shown (composition offsets of 0 or more: a negative offset makes some players, GStreamer's
// and ffmpeg's, delay the whole video track by the largest one): the presentation times in ascending order, lowered
// by the reorder delay. Decode times rise strictly, from above `last` (from 0 at the start); where the lowered times
// fall below that, the first pictures' decode times are spread evenly up to the first that does not. `delay` grows
// to the fragment's own reorder delay (at most kMaxVideoDelay); the result is the decode times.
std::vector<std::int64_t> decode_times(const std::vector<std::int64_t>& pts, std::int64_t& delay,
                                       std::optional<std::int64_t> last);

// ---- the response body ----

// What the answer to one convert request reads: the converter's output. A converter that stopped at its bound is
// parked when its output has been read to the end (all of it handed to the connection); the route drops whatever
// is left in the slot after sending (a converter whose answer was cut, or that ran to the end of the file). A
// failure of the converter while streaming makes the read throw: the answer is cut, not ended.
class Stretch : public net::Reader {
 public:
  using Slot = std::shared_ptr<ConverterPtr>;
  explicit Stretch(Slot slot) : slot_(std::move(slot)) {}
  std::size_t read(char* buf, std::size_t n) override;
  std::optional<std::size_t> read_into(net::Sink& sink, std::size_t n) override;
  std::optional<std::size_t> read_ready_into(net::Sink& sink, std::size_t n) override;
  // The parking rule: a converter that stopped at its bound and whose answer was sent whole is parked under its
  // session id; any other is dropped.
  static void drop(ConverterPtr converter, bool sent_whole);

 private:
  Slot slot_;
  // After a read that handed over `got` bytes: the failure and parking rules.
  std::size_t after_read(std::size_t got);
};

}  // namespace convert
