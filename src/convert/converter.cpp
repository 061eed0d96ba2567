// The converter: opening and track choice, the frame pump, fragment building and the reader of its output.
#include "convert/converter.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>

#include "base/clock.h"
#include "base/log.h"
#include "convert/sessions.h"
#include "media/reader.h"
#include "mkv/matroska.h"
#include "mp4/mp4.h"
#include "remux/remux.h"
#include "remux/tracks.h"

namespace convert {
namespace {

constexpr std::uint64_t kSecondNs = 1'000'000'000;
// The order matters: an entry's position is its AAC sampling frequency index, which aac_setup both
// searches for and looks up.
constexpr std::uint32_t kAacRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                       22050, 16000, 12000, 11025, 8000,  7350};

std::int64_t saturate(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

// value x a x b / div, 128-bit, truncated toward zero, saturated to 64 bits.
std::int64_t scale3(std::int64_t value, std::uint64_t a, std::uint64_t b, std::uint64_t div) {
  // A zero divisor gives 0, since dividing by it would be undefined.
  if (div == 0) return 0;
  // Multiplying before dividing keeps the precision: 40 ticks of 1,000,000 ns at 90000 per second
  // are 40 x 1,000,000 x 90000 / 1,000,000,000 = 3600.
  __int128 p = 0;
  if (__builtin_mul_overflow(static_cast<__int128>(value), static_cast<__int128>(a), &p) ||
      __builtin_mul_overflow(p, static_cast<__int128>(b), &p)) {
    // Beyond 128 bits: divide first (the result saturates anyway, or nearly).
    const __int128 q = static_cast<__int128>(value) / static_cast<__int128>(div);
    __int128 r = 0;
    if (__builtin_mul_overflow(q, static_cast<__int128>(a), &r) ||
        __builtin_mul_overflow(r, static_cast<__int128>(b), &r))
      return (value < 0) ? INT64_MIN : INT64_MAX;
    return saturate(r);
  }
  return saturate(p / static_cast<__int128>(div));
}

// The range is checked first because converting an out-of-range double to an integer is undefined;
// NaN fails the first test and gives 0. Fractions are cut: 44100.9 gives 44100.
std::uint32_t rate_u32(double v) {
  if (!(v > 0)) return 0;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

std::int64_t add_sat(std::int64_t a, std::int64_t b) { return saturate(static_cast<__int128>(a) + b); }

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

std::int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

Refusal refuse(std::string detail, std::string_view message) {
  return Refusal{std::move(detail), std::string(message)};
}

// Subtitle tracks with other ids stay in the track list, but start creates no writer for them.
bool accepted_subtitle(std::string_view id) {
  return id == "S_TEXT/UTF8" || id == "S_TEXT/ASS" || id == "S_TEXT/SSA" || id == "S_TEXT/WEBVTT" ||
         id == "S_TEXT/TX3G" || id == "S_TEXT/ASCII";
}

// The MP3 frame header's rate, channels and samples per frame.
struct Mp3Header {
  std::uint32_t rate;
  std::uint16_t channels;
  std::uint32_t samples_per_frame;
};
// Reads the first four bytes. FF FB 90 64 has version bits 3 and rate index 0, so 44100 Hz, 1152
// samples, and 0x64 is below 0xC0, so two channels. Reserved version or rate values give nothing,
// and pump then tries the next frame.
std::optional<Mp3Header> mp3_header(const media::Bytes& d) {
  if (d.size() < 4 || d[0] != 0xFF || d[1] < 0xE0) return std::nullopt;
  const unsigned version = (d[1] >> 3) & 3;
  const unsigned index = (d[2] >> 2) & 3;
  if (index == 3 || version == 1) return std::nullopt;
  static constexpr std::uint32_t kRates[] = {44100, 48000, 32000};
  std::uint32_t rate = kRates[index];
  // The table holds the MPEG-1 rates; MPEG-2 halves them and MPEG-2.5 quarters them, so 44100
  // becomes 22050 or 11025.
  if (version == 2) rate /= 2;
  if (version == 0) rate /= 4;
  return Mp3Header{rate, static_cast<std::uint16_t>(d[3] >= 0xC0 ? 1 : 2), version == 3 ? 1152u : 576u};
}

// The page watch of this thread (PageWatch); empty when there is none.
thread_local std::function<bool()> t_page_gone;

bool page_gone() { return t_page_gone && t_page_gone(); }

// What either reader opened.
struct Opened {
  media::Header header;
  std::optional<mkv::Opened> matroska;
  std::optional<mp4::Index> mp4;
};

// The readers wait between attempts with nap: a page that leaves ends the wait.
void reader_sleep(std::chrono::milliseconds d) { nap(d); }

// Brings both readers to one shape. Exactly one of matroska and mp4 is set on success, and start
// picks the demuxer by that.
base::Result<Opened> open_file(const std::shared_ptr<media::Source>& source, bool mp4_file) {
  Opened o;
  if (mp4_file) {
    auto r = mp4::open_mp4(source, reader_sleep);
    if (!r) return r.error();
    o.header = r->header;
    o.mp4.emplace(std::move(*r));
  } else {
    auto r = mkv::open_matroska(source, reader_sleep);
    if (!r) return r.error();
    o.header = r->header;
    o.matroska.emplace(std::move(*r));
  }
  return o;
}

}  // namespace

std::int64_t scale(std::int64_t value, std::uint64_t mul, std::uint64_t div) { return scale3(value, mul, 1, div); }

// Keeps the thread's earlier watch and puts it back on destruction, so watches may nest. They must
// end in reverse order and on the thread that made them, because t_page_gone is thread-local.
PageWatch::PageWatch(std::function<bool()> gone) : transfers_(gone), previous_(std::move(t_page_gone)) {
  t_page_gone = std::move(gone);
}
PageWatch::~PageWatch() { t_page_gone = std::move(previous_); }

// Sleeps in steps of at most 50 ms and asks for the page before each, so 120 ms is slept as 50, 50
// and 20, and a departure is noticed after one step at the latest.
void nap(std::chrono::milliseconds d) {
  constexpr std::chrono::milliseconds kStep{50};
  while (d.count() > 0 && !page_gone()) {
    const auto step = std::min(d, kStep);
    base::sleep_for(step);
    d -= step;
  }
}

void ConverterDeleter::operator()(Converter* c) const { delete c; }

// ---- track choice ----

bool is_mp4_url(std::string_view url) {
  std::string s(url.substr(0, url.find('?')));
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s.ends_with(".mp4") || s.ends_with(".m4v") || s.ends_with(".mov");
}

// AAC is matched by prefix because its ids carry profile suffixes, such as "A_AAC/MPEG4/LC". The
// other kinds need the exact id.
std::optional<AudioKind> audio_kind(std::string_view id) {
  if (id.starts_with("A_AAC")) return AudioKind::Aac;
  if (id == "A_AC3" || id == "A_AC3/BSID9" || id == "A_AC3/BSID10") return AudioKind::Ac3;
  if (id == "A_EAC3") return AudioKind::Eac3;
  if (id == "A_MPEG/L3") return AudioKind::Mp3;
  return std::nullopt;
}

Refusal load_error(const base::Error& error) { return refuse(error.message, message::kNotLoaded); }

// Works on the error text, so it depends on the readers writing "status code <n>" there. 403 is
// tested first because it has its own message.
std::string_view open_error_message(std::string_view text) {
  if (contains(text, "status code 403")) return message::kForbidden;
  for (std::string_view code : {"401", "403", "406", "429", "458", "509"})
    if (contains(text, std::string("status code ") + std::string(code))) return message::kRefused;
  return message::kNotConverted;
}

// The pointers lead into the given vector, which must outlive the list. The page's audio number
// counts in this filtered list, not among all tracks of the file.
TrackList select_audio_tracks(const std::vector<media::Track>& tracks, std::uint8_t mask) {
  TrackList out;
  for (const auto& t : tracks) {
    if (t.track_type != 2 || t.compressed) continue;
    const auto kind = audio_kind(t.codec_id);
    // The kind's enum value is its bit position in the mask, so reordering AudioKind would change
    // what a mask accepts.
    if (kind && (mask & (1u << static_cast<unsigned>(*kind)))) out.push_back(&t);
  }
  return out;
}

// Not filtered by codec, so the page's subtitle number counts every subtitle track; start tests
// afterwards whether the chosen one can be used.
TrackList select_subtitle_tracks(const std::vector<media::Track>& tracks) {
  TrackList out;
  for (const auto& t : tracks)
    if (t.track_type == 17) out.push_back(&t);
  return out;
}

// Takes compressed and unsupported tracks too, as the list serves to explain why no sound track
// was accepted.
std::vector<std::string> audio_codec_ids(const std::vector<media::Track>& tracks) {
  std::vector<std::string> out;
  for (const auto& t : tracks)
    if (t.track_type == 2) out.push_back(t.codec_id);
  return out;
}

// Without a usable codec private it builds the two-byte AudioSpecificConfig itself: AAC-LC (2),
// 48000 Hz (index 3) and two channels give 4096 + 384 + 16 = 4496, the bytes 11 90.
AacSetup aac_setup(const media::Track& track) {
  AacSetup s;
  if (track.codec_private.size() < 2) {
    const unsigned object = contains(track.codec_id, "MAIN") ? 1 : contains(track.codec_id, "SSR") ? 3 : 2;
    unsigned index = 3;
    const std::uint32_t rate = rate_u32(track.sample_rate);
    for (unsigned i = 0; i < 13; ++i)
      if (kAacRates[i] == rate) {
        index = i;
        break;
      }
    const unsigned channels = std::min<std::uint32_t>(track.channels, 7);
    const unsigned v = (object << 11) | (index << 7) | (channels << 3);
    s.config = {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v & 0xFF)};
  } else {
    s.config = track.codec_private;
  }
  // Reads the rate index back from the config, so the timescale agrees with what the decoder is
  // told: 11 90 gives (1 << 1) | 1 = 3, 48000 Hz. Indexes without a table entry fall back to the
  // track's own rate.
  const unsigned index = ((s.config[0] & 7u) << 1) | (s.config[1] >> 7);
  s.rate = index <= 12 ? kAacRates[index] : rate_u32(track.sample_rate);
  return s;
}

// ---- opening ----

Started Converter::start(const std::shared_ptr<media::Source>& source, const std::string& url, double t,
                         std::optional<double> d, std::uint64_t a, std::optional<std::uint64_t> s, std::uint8_t snd) {
  const auto t0 = std::chrono::steady_clock::now();
  // The address ending alone picks the reader; the content is not probed here.
  const bool mp4_file = is_mp4_url(url);

  // 1. Open, once more after 1.5 s unless the provider said 403 or 404.
  auto opened = open_file(source, mp4_file);
  if (!opened && !contains(opened.error().message, "status code 403") &&
      !contains(opened.error().message, "status code 404")) {
    nap(std::chrono::milliseconds(1500));
    opened = open_file(source, mp4_file);
  }
  if (!opened) return refuse(opened.error().message, open_error_message(opened.error().message));
  const std::int64_t tracks_ms = ms_since(t0);
  const media::Header& header = opened->header;

  // 2. Video.
  const media::Track* video = nullptr;
  for (const auto& tr : header.tracks)
    if (tr.track_type == 1) {
      video = &tr;
      break;
    }
  if (!video) return refuse("no video track", message::kNoPicture);
  const bool hevc = video->codec_id == "V_MPEGH/ISO/HEVC";
  // The codec private becomes the decoder configuration in the init segment, so a track without it
  // is refused.
  if ((!hevc && video->codec_id != "V_MPEG4/ISO/AVC") || video->codec_private.empty())
    return refuse("video " + video->codec_id, message::kPicture);
  if (video->compressed) return refuse("compressed video track", message::kNotConverted);

  auto c = ConverterPtr(new Converter);
  c->video.codec.kind = hevc ? fmp4::Codec::Hevc : fmp4::Codec::Avc;
  c->video.codec.config = video->codec_private;
  c->video.track_id = 1;
  // build_fragment scales picture times by the same 90000; the two must change together.
  c->video.timescale = 90000;
  c->video.width = static_cast<std::uint16_t>(video->width);
  c->video.height = static_cast<std::uint16_t>(video->height);

  // 3. Audio.
  const TrackList audio_candidates = select_audio_tracks(header.tracks, snd);
  // A film with no sound track at all is converted silent; one whose sound tracks all fall out is
  // refused. The first codec that audio_kind knows picks the message: "A_DTS, A_AC3" gives kDolby,
  // "A_DTS" alone keeps kDts.
  if (audio_candidates.empty()) {
    const auto ids = audio_codec_ids(header.tracks);
    if (!ids.empty()) {
      std::string detail = "sound ";
      for (std::size_t i = 0; i < ids.size(); ++i) detail += (i ? ", " : "") + ids[i];
      std::string_view msg = message::kDts;
      for (const auto& id : ids)
        if (auto kind = audio_kind(id)) {
          if (*kind == AudioKind::Ac3 || *kind == AudioKind::Eac3) msg = message::kDolby;
          if (*kind == AudioKind::Mp3) msg = message::kMp3;
          break;
        }
      return refuse(detail, msg);
    }
  } else {
    // A number past the end falls back to the first candidate instead of failing.
    const media::Track& chosen = *audio_candidates[a < audio_candidates.size() ? a : 0];
    AudioOut out;
    out.number = chosen.number;
    // Holds a value, because select_audio_tracks kept only tracks of a known kind.
    out.kind = *audio_kind(chosen.codec_id);
    // AAC can be described from the container alone. For the other kinds the track stays empty
    // until pump has read a frame header.
    if (out.kind == AudioKind::Aac) {
      auto setup = aac_setup(chosen);
      fmp4::Track tr;
      tr.codec.kind = fmp4::Codec::Aac;
      tr.codec.config = std::move(setup.config);
      tr.track_id = 2;
      tr.timescale = tr.sample_rate = setup.rate;
      tr.channels = static_cast<std::uint16_t>(chosen.channels);
      out.track = std::move(tr);
      out.samples_per_frame = 1024;
    }
    c->audio = std::move(out);
  }

  // 4. Session id and subtitles.
  c->session = remux::new_session_id();
  const TrackList subtitle_candidates = select_subtitle_tracks(header.tracks);
  // A number out of range, an unaccepted codec or a compressed track leaves the conversion without
  // subtitles; it does not refuse the film.
  if (s && *s < subtitle_candidates.size()) {
    const media::Track& tr = *subtitle_candidates[*s];
    if (accepted_subtitle(tr.codec_id) && !tr.compressed) c->subtitles = Subtitles::create(c->session, tr);
  }

  // 5. Place the demuxer.
  std::vector<std::uint64_t> wanted = {video->number};
  if (c->audio) wanted.push_back(c->audio->number);
  if (c->subtitles) wanted.push_back(c->subtitles->number());
  std::string note;
  if (opened->matroska) {
    // The position is looked up before the reader is moved into the frame source on the next line.
    const std::uint64_t position = mkv::start_position(source, header, t, video->number, reader_sleep);
    auto frames = mkv::Frames::create(std::move(opened->matroska->reader), header, position, wanted);
    if (!frames) return load_error(frames.error());
    c->demux = std::move(*frames);
  } else {
    // Copied out now, because the index that holds it is moved into the demuxer next.
    note = opened->mp4->note;
    c->demux = std::make_unique<mp4::Mp4Frames>(std::move(*opened->mp4), wanted, t);
  }
  const std::int64_t index_ms = ms_since(t0) - tracks_ms;

  // 6. Fill the converter.
  if (d) c->stop = media::saturate_i64((t + *d) * 1e9 / static_cast<double>(header.timecode_scale));
  c->duration = header.duration;
  c->url = url;
  remux::TrackRefs audio_refs, subtitle_refs;
  // The page gets the same filtered lists that its numbers a and s index, in the same order.
  for (auto* tr : audio_candidates) audio_refs.emplace_back(*tr);
  for (auto* tr : subtitle_candidates) subtitle_refs.emplace_back(*tr);
  c->tracks_json = remux::tracks_json(audio_refs, subtitle_refs);
  c->source = source;
  c->tick_ns = header.timecode_scale;
  c->video_number = video->number;
  c->default_duration = video->default_duration;

  // 7. The first fragments.
  std::uint64_t first_bytes = 0;
  // The init segment needs the sound track's description, which for AC-3, E-AC-3 and MP3 comes
  // from a frame. So fragments are made and queued until the sound is described, at most ten;
  // without sound, or with AAC, one is enough.
  for (int pumps = 0; pumps < 10; ++pumps) {
    auto r = c->pump();
    if (!r) return refuse(r.error().message, message::kNotLoaded);
    if (*r == Pump::NoProgress) return refuse(std::string(kNoProgress), message::kNotConverted);
    if (*r != Pump::FragmentReady) break;
    auto fragment = c->build_fragment();
    first_bytes += fragment.size();
    c->queue_output(std::move(fragment));
    if (!c->audio || c->audio->track) break;
  }
  if (first_bytes == 0) return refuse("no frames", message::kNotConverted);
  // Sound that was never described cannot stand in the init segment. Without the reset, pump would
  // go on queueing or probing its frames.
  if (c->audio && !c->audio->track) c->audio.reset();

  std::vector<fmp4::Track> tracks = {c->video};
  if (c->audio) tracks.push_back(*c->audio->track);
  for (const auto& tr : tracks) c->codecs += (c->codecs.empty() ? "" : ",") + fmp4::codec_string(tr);
  c->init = fmp4::init_segment(tracks);
  // Fragments are already queued, so the init segment goes in front of them. The copy kept in init
  // serves restart_output.
  c->out.push_front(c->init);
  c->out_pos = 0;
  c->summary = "tracks " + std::to_string(tracks_ms) + " ms, index " + std::to_string(index_ms) + " ms, first " +
               std::to_string(first_bytes / 1000) + " kB in " + std::to_string(ms_since(t0) - tracks_ms - index_ms) +
               " ms" + (note.empty() ? "" : ", " + note);
  return c;
}

// ---- the pump ----

bool Converter::queues_full() const {
  // Counts both queues, and pump asks after each sound frame too, so sound cannot pile up while no
  // picture arrives.
  const std::size_t frames = video_queue.size() + (audio ? audio->queue.size() : 0);
  return queued_bytes_ >= kFragmentBytes || frames >= kFragmentFrames;
}

bool Converter::fragment_full(const media::Frame& next) const {
  // An empty queue takes any picture, even one above the byte limit. Otherwise pump would set the
  // same picture aside again and again.
  if (video_queue.empty()) return false;
  if (queues_full()) return true;
  // A picture shown before one already queued belongs with it (reordered pictures): the span does not cut there.
  if (next.time <= queued_latest_) return false;
  // In nanoseconds and 128 bits, as ticks times tick_ns may exceed 64 bits.
  const __int128 span = (static_cast<__int128>(next.time) - video_queue.front().time) * tick_ns;
  return span >= kFragmentSpanNs;
}

// Counts pictures, and their bytes, that are not later than the latest one seen; a later picture
// clears both counts, so ordinary reordering stays far from an endless count. It changes state, so
// pump calls it once per picture and skips it for one coming back from pending.
bool Converter::makes_no_progress(const media::Frame& picture) {
  if (!latest_video_time_ || picture.time > *latest_video_time_) {
    latest_video_time_ = picture.time;
    still_frames_ = still_bytes_ = 0;
    return false;
  }
  ++still_frames_;
  still_bytes_ += picture.data.size();
  return still_frames_ >= kStillFrames || still_bytes_ >= kStillBytes;
}

void Converter::queue_video(media::Frame frame) {
  // Size and time are noted before the move, and build_fragment resets both when it empties the
  // queues.
  queued_bytes_ += frame.data.size();
  queued_latest_ = std::max(queued_latest_, frame.time);
  video_queue.push_back(std::move(frame));
}

void Converter::queue_audio(media::Frame frame) {
  queued_bytes_ += frame.data.size();
  audio->queue.push_back(std::move(frame));
}

// Reads frames until a fragment is due. The picture that causes a cut is not queued but kept in
// pending, and the next call begins with it. Calls therefore have to alternate with
// build_fragment, which empties the queues.
base::Result<Pump> Converter::pump() {
  if (stopped || gave_up_) return Pump::NothingMore;
  for (;;) {
    media::Frame f;
    bool from_demuxer = false;  // the pending frame was taken note of when it came
    if (pending) {
      f = std::move(*pending);
      // A moved-from optional still holds a frame; without the reset the next turn would take it
      // again.
      pending.reset();
    } else {
      auto r = demux->next();
      if (!r) return r.error();
      // At the end of the source the queued pictures still come out as a last fragment; the call
      // after that finds the queue empty and ends.
      if (!*r) return video_queue.empty() ? Pump::NothingMore : Pump::FragmentReady;
      f = std::move(**r);
      from_demuxer = true;
    }

    if (f.track == video_number) {
      if (!video_started) {
        // Decoding can only begin at a key frame, so earlier pictures are dropped. The number and
        // bytes dropped are limited, so a film without key frames is not read to its end.
        if (!f.key) {
          ++skipped_frames_;
          skipped_bytes_ += f.data.size();
          if (skipped_frames_ > kFirstKeyFrames || skipped_bytes_ > kFirstKeyBytes) {
            // Makes later calls return NothingMore at once, without reading on.
            gave_up_ = true;
            return Pump::NothingMore;
          }
          continue;
        }
        video_started = true;
      }
      if (from_demuxer && makes_no_progress(f)) return Pump::NoProgress;
      // The cuts below need a queued picture. After a continuation, the pending key frame is
      // therefore queued even if it already lies past the new stop, so each piece moves on.
      if (!video_queue.empty()) {
        if (f.key) {
          // A piece ends only before a key frame, so that the next one can start with it. With a
          // stop of 70000 and key frames at 68000 and 72000, it runs up to 72000.
          if (stop && f.time >= *stop) {
            stopped = true;
            pending = std::move(f);
            return Pump::FragmentReady;
          }
          const __int128 span = (static_cast<__int128>(f.time) - video_queue.front().time) * tick_ns;
          // A key frame opens a new fragment once the queue spans a second: with 1 ms ticks and a
          // first picture at 5000, a key frame at 6000 cuts here and one at 5960 does not.
          if (span >= static_cast<__int128>(kSecondNs)) {
            pending = std::move(f);
            return Pump::FragmentReady;
          }
        }
        // The size and span limits may also cut before a picture that is no key frame.
        if (fragment_full(f)) {
          pending = std::move(f);
          return Pump::FragmentReady;
        }
      }
      queue_video(std::move(f));
      continue;
    }

    if (audio && f.track == audio->number) {
      if (!video_started) {
        // Sound before the first key frame is dropped as well and counts toward the same two
        // limits as the dropped pictures.
        if (++skipped_frames_ > kFirstKeyFrames || (skipped_bytes_ += f.data.size()) > kFirstKeyBytes) {
          gave_up_ = true;
          return Pump::NothingMore;
        }
        continue;
      }
      // Frames that still carry an ADTS header lose it, because MP4 samples hold raw AAC. The
      // header has 7 bytes when the low bit of the second byte is set (FF F1), and 9 with a
      // checksum (FF F0).
      if (audio->kind == AudioKind::Aac && f.data.size() >= 8 && f.data[0] == 0xFF && f.data[1] >= 0xF0) {
        const std::size_t n = std::min<std::size_t>((f.data[1] & 1) ? 7 : 9, f.data.size());
        f.data.erase(f.data.begin(), f.data.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (audio->track) {
        queue_audio(std::move(f));
        if (queues_full()) return Pump::FragmentReady;
        continue;
      }
      // The first sound frame with a readable header describes the track. Frames that cannot be
      // read are dropped and the next one is tried.
      fmp4::Track tr;
      if (audio->kind == AudioKind::Ac3) {
        auto conf = fmp4::ac3_config(f.data);
        if (!conf) continue;
        tr.codec.kind = fmp4::Codec::Ac3;
        tr.codec.config.assign(conf->dac3.begin(), conf->dac3.end());
        tr.timescale = tr.sample_rate = conf->sample_rate;
        tr.channels = conf->channels;
        audio->samples_per_frame = 1536;
      } else if (audio->kind == AudioKind::Eac3) {
        auto conf = fmp4::eac3_config(f.data);
        if (!conf) continue;
        tr.codec.kind = fmp4::Codec::Eac3;
        tr.codec.config = conf->dec3;
        tr.timescale = tr.sample_rate = conf->sample_rate;
        tr.channels = conf->channels;
        audio->samples_per_frame = conf->samples_per_frame;
      } else if (audio->kind == AudioKind::Mp3) {
        auto h = mp3_header(f.data);
        if (!h) continue;
        tr.codec.kind = fmp4::Codec::Mp3;
        tr.timescale = tr.sample_rate = h->rate;
        tr.channels = h->channels;
        audio->samples_per_frame = h->samples_per_frame;
      } else {
        continue;
      }
      // A zero timescale could not express any sample time, so the next frame gets its turn.
      if (tr.timescale == 0) continue;
      tr.track_id = 2;
      audio->track = std::move(tr);
      queue_audio(std::move(f));
      if (queues_full()) return Pump::FragmentReady;
      continue;
    }

    // Cues go straight to the subtitle writer and never into a fragment, so they cause no cut.
    if (subtitles && f.track == subtitles->number()) subtitles->write_cue(f, tick_ns);
  }
}

// ---- fragments ----

std::vector<std::int64_t> decode_times(const std::vector<std::int64_t>& pts, std::int64_t& delay,
                                       std::optional<std::int64_t> last) {
  // Frames carry only presentation times, so decode times are derived: the sorted times, lowered
  // by the reorder delay. Presentation times 0, 10800, 3600, 7200 need a delay of 3600 (if
  // kMaxVideoDelay allows it), which gives -3600, 0, 3600, 7200 before the floor is applied.
  const std::size_t n = pts.size();
  std::vector<std::int64_t> sorted = pts;
  std::sort(sorted.begin(), sorted.end());
  // The current delay is the lower bound of the clamp, so over the fragments it only grows, up to
  // kMaxVideoDelay.
  for (std::size_t i = 0; i < n; ++i)
    delay = std::clamp<std::int64_t>(saturate(static_cast<__int128>(sorted[i]) - pts[i]), delay, kMaxVideoDelay);
  // Decode times must keep rising across fragments, so this one starts at least one tick after the
  // last; the first fragment starts at 0 or later.
  const std::int64_t floor = last ? add_sat(*last, 1) : 0;
  // Lowered times; the first that stands clear of the floor (room for one tick per picture before it).
  std::vector<std::int64_t> dts(n);
  std::size_t k = n;
  for (std::size_t i = 0; i < n; ++i) {
    dts[i] = add_sat(sorted[i], -delay);
    if (k == n && static_cast<__int128>(dts[i]) >= static_cast<__int128>(floor) + static_cast<__int128>(i)) k = i;
  }
  // Times below the floor are spread evenly up to the first that clears it. In the example that is
  // 3600 at index 2, so the first two become 0 and 1800. If none clears it, they follow one tick
  // apart.
  for (std::size_t i = 0; i < k; ++i)
    dts[i] = k < n ? saturate(floor + (static_cast<__int128>(dts[k]) - floor) * static_cast<__int128>(i) /
                                          static_cast<__int128>(k))
                   : add_sat(floor, static_cast<std::int64_t>(i));
  // No picture decoded after it is shown, nor after a later picture is shown (while the floor allows).
  std::vector<std::int64_t> latest(n);
  for (std::size_t i = n; i-- > 0;) latest[i] = i + 1 < n ? std::min(pts[i], add_sat(latest[i + 1], -1)) : pts[i];
  // The floor wins over the upper limit: times rise by at least one tick even where a picture is
  // then shown late.
  for (std::size_t i = 0; i < n; ++i)
    dts[i] = std::max(std::min(dts[i], latest[i]), i ? add_sat(dts[i - 1], 1) : floor);
  return dts;
}

std::uint64_t Fragment::size() const {
  std::uint64_t n = head.size();
  for (const auto& s : samples) n += s.size();
  return n;
}

fmp4::Bytes Fragment::joined() const {
  fmp4::Bytes b;
  b.reserve(size());
  b.insert(b.end(), head.begin(), head.end());
  for (const auto& s : samples) b.insert(b.end(), s.begin(), s.end());
  return b;
}

// Takes everything queued and turns it into one run per track. Payloads are collected in the order
// of the runs, pictures before sound, as they follow the head.
Fragment Converter::build_fragment() {
  Fragment fragment;
  std::vector<fmp4::Run> runs;
  std::vector<media::Frame> frames = std::move(video_queue);
  // A moved-from vector has no guaranteed content, so it is cleared. The byte count may drop to 0
  // here because the sound queue is emptied in this call too.
  video_queue.clear();
  queued_bytes_ = 0;
  queued_latest_ = INT64_MIN;
  if (!frames.empty()) {
    const std::size_t n = frames.size();
    std::vector<std::int64_t> pts(n);
    for (std::size_t i = 0; i < n; ++i) pts[i] = scale3(frames[i].time, tick_ns, 90000, kSecondNs);
    const std::vector<std::int64_t> dts = decode_times(pts, video_delay, last_video_dts);
    // The last picture has no successor to measure against. A default duration of 40,000,000 ns
    // gives 3600 ticks; without one, 3754 ticks (about 41.7 ms) are used.
    const std::int64_t last_duration =
        default_duration != 0 ? scale3(static_cast<std::int64_t>(std::min<std::uint64_t>(default_duration, INT64_MAX)),
                                       90000, 1, kSecondNs)
                              : 3754;
    fmp4::Run run;
    run.track_id = 1;
    for (std::size_t i = 0; i < n; ++i) {
      std::int64_t end = 0;
      if (i + 1 < n) {
        end = dts[i + 1];
      } else {
        // The next fragment's decode times start near the pending key frame's time lowered by the reorder delay.
        const std::int64_t next = pending ? add_sat(scale3(pending->time, tick_ns, 90000, kSecondNs), -video_delay) : 0;
        // pump puts nothing but pictures into pending, so its time can be scaled like the others.
        // If it does not lie after this picture, the default length is used.
        end = pending && next > dts[i] ? next : add_sat(dts[i], last_duration);
      }
      fmp4::Sample sample;
      const __int128 duration = static_cast<__int128>(end) - dts[i];
      // At least one tick, and no more than the 32-bit field holds.
      sample.duration = static_cast<std::uint32_t>(std::clamp<__int128>(duration, 1, 0xFFFFFFFF));
      sample.size = static_cast<std::uint32_t>(frames[i].data.size());
      // The player adds this to the decode time to get the presentation time: 10800 decoded at
      // 1800 has an offset of 9000.
      sample.composition_offset =
          static_cast<std::int32_t>(std::clamp<__int128>(static_cast<__int128>(pts[i]) - dts[i], INT32_MIN, INT32_MAX));
      sample.key = frames[i].key;
      run.samples.push_back(sample);
      fragment.samples.push_back(std::move(frames[i].data));
    }
    run.base_decode_time = dts[0] < 0 ? 0 : static_cast<std::uint64_t>(dts[0]);
    // Becomes the floor of the next fragment's decode_times.
    last_video_dts = dts[n - 1];
    runs.push_back(std::move(run));
  }
  if (audio) {
    std::vector<media::Frame> queue = std::move(audio->queue);
    audio->queue.clear();
    if (!queue.empty() && audio->track) {
      const std::uint32_t timescale = audio->track->timescale;
      // Sound times count in samples: 2000 ticks of 1,000,000 ns at 48000 Hz are 96000.
      const std::int64_t t0 = scale3(queue.front().time, timescale, tick_ns, kSecondNs);
      std::int64_t base = t0 < 0 ? 0 : t0;
      if (audio->next_dts) {
        // Film times are coarser than samples. While the expected time lies within a twentieth of
        // a second (2400 at 48000 Hz), the running sum goes on without a gap: 95980 expected and
        // 96000 found continues at 95980. A larger difference takes the frame's time.
        const __int128 diff = static_cast<__int128>(*audio->next_dts) - t0;
        if ((diff < 0 ? -diff : diff) <= timescale / 20) base = *audio->next_dts;
      }
      fmp4::Run run;
      run.track_id = 2;
      run.base_decode_time = static_cast<std::uint64_t>(base < 0 ? 0 : base);
      std::int64_t sum = 0;
      for (auto& f : queue) {
        fmp4::Sample sample;
        // E-AC-3 frames may differ in length, so each is asked; the other kinds use the track's
        // fixed count.
        sample.duration =
            audio->kind == AudioKind::Eac3 ? fmp4::eac3_samples_per_frame(f.data) : audio->samples_per_frame;
        sample.size = static_cast<std::uint32_t>(f.data.size());
        sample.key = true;
        sum += sample.duration;
        run.samples.push_back(sample);
        fragment.samples.push_back(std::move(f.data));
      }
      audio->next_dts = add_sat(base, sum);
      runs.push_back(std::move(run));
    }
  }
  // An empty head tells queue_output to skip the fragment, and no sequence number is used up.
  if (runs.empty()) return {};
  ++sequence;
  fragment.head = fmp4::fragment_head(sequence, runs);
  return fragment;
}

void Converter::queue_output(Fragment fragment) {
  if (fragment.head.empty()) return;
  out.push_back(std::move(fragment.head));
  for (auto& s : fragment.samples)
    if (!s.empty()) out.push_back(std::move(s));
}

// Sequence number, decode times and delay stay as they are, so the next piece continues the time
// line of the last one.
void Converter::restart_output() {
  out.clear();
  out.push_back(init);
  out_pos = 0;
}

// Runs the pump only when nothing is queued. done holds the end until a continuation clears it,
// and failed tells a broken conversion from a regular end, which Stretch::after_read needs.
bool Converter::refill() {
  while (out.empty()) {
    if (done) return false;
    auto r = pump();
    if (!r || *r == Pump::NoProgress) {
      base::log_line("convert: stopped: " + (r ? std::string(kNoProgress) : r.error().message));
      done = true;
      failed = true;
      return false;
    }
    if (*r == Pump::NothingMore) {
      done = true;
      return false;
    }
    queue_output(build_fragment());
  }
  return true;
}

// May return less than asked, because it pumps no further once something is queued. For a buffer
// that is not empty, 0 means the end or a failure.
std::size_t Converter::read(std::span<std::uint8_t> buf) {
  if (buf.empty() || !refill()) return 0;
  std::size_t got = 0;
  while (got < buf.size() && !out.empty()) {
    const fmp4::Bytes& piece = out.front();
    const std::size_t n = std::min(buf.size() - got, piece.size() - out_pos);
    std::memcpy(buf.data() + got, piece.data() + out_pos, n);
    got += n;
    out_pos += n;
    if (out_pos == piece.size()) {
      out.pop_front();
      out_pos = 0;
    }
  }
  return got;
}

std::size_t Converter::send(net::Sink& sink, std::size_t n, bool ready_only) {
  // Pieces below this are gathered (a copy) up to kGatherMax bytes per put; larger ones go out as they lie.
  constexpr std::size_t kGather = 16 * 1024, kGatherMax = 64 * 1024;
  // With ready_only it hands out just what is queued and never runs the pump, so it does not wait
  // for the provider.
  if (n == 0 || (ready_only ? out.empty() : !refill())) return 0;
  const auto flush = [&] {
    if (!gather_.empty()) sink.put(reinterpret_cast<const char*>(gather_.data()), gather_.size());
    gather_.clear();
  };
  std::size_t handed = 0;
  while (handed < n && !out.empty()) {
    const fmp4::Bytes& piece = out.front();
    const std::size_t k = std::min(n - handed, piece.size() - out_pos);
    const std::uint8_t* at = piece.data() + out_pos;
    // With n large enough, pieces of 10, 10 and 100 KiB go out as one put of 20 and one of 100.
    if (k < kGather) {
      if (gather_.size() + k > kGatherMax) flush();
      gather_.insert(gather_.end(), at, at + k);
    } else {
      // Gathered bytes come earlier in the stream, so they have to leave before this piece.
      flush();
      sink.put(reinterpret_cast<const char*>(at), k);
    }
    handed += k;
    out_pos += k;
    if (out_pos == piece.size()) {
      // Popped last, as piece and at point into the front element.
      out.pop_front();
      out_pos = 0;
    }
  }
  flush();
  return handed;
}

// ---- the response body ----

std::size_t Stretch::read(char* buf, std::size_t n) {
  // The slot is empty once after_read has parked the converter, so further reads report the end.
  if (!slot_ || !*slot_) return 0;
  return after_read((*slot_)->read(std::span(reinterpret_cast<std::uint8_t*>(buf), n)));
}

std::optional<std::size_t> Stretch::read_into(net::Sink& sink, std::size_t n) {
  if (!slot_ || !*slot_) return 0;
  return after_read((*slot_)->send(sink, n, false));
}

std::optional<std::size_t> Stretch::read_ready_into(net::Sink& sink, std::size_t n) {
  if (!slot_ || !*slot_) return 0;
  // Nothing queued is not the end, so the answer is nullopt and not 0; read_into does the
  // converting.
  if ((*slot_)->out.empty()) return std::nullopt;
  return after_read((*slot_)->send(sink, n, true));
}

// Zero bytes with neither failed nor stopped set is the regular end; the converter then stays in
// the slot until respond_stream drops it.
std::size_t Stretch::after_read(std::size_t got) {
  const Converter& c = **slot_;
  // A provider failure in the middle: the answer is cut, so the page does not take it for the film's end.
  if (got == 0 && c.failed) throw net::ReadError("conversion failed");
  // The end of a piece: every byte before it has been handed to the connection (the server reads on only after a
  // piece went out), so the converter is parked now, before the answer's last chunk: a page that asks for the next
  // piece as soon as this one ends finds it.
  if (got == 0 && c.stopped) drop(std::move(*slot_), true);
  return got;
}

void Stretch::drop(ConverterPtr converter, bool sent_whole) {
  if (!converter) return;
  // Parks only a converter that stopped at a piece's end and whose answer went out whole. After a
  // cut answer the page lacks bytes that this converter can no longer deliver.
  if (!converter->stopped || !sent_whole) return;  // dropped here: source, demuxer and subtitle writer go
  // Copied first, because the converter is released in the same call that uses the id.
  const std::string id = converter->session;
  park_session(id, ConverterBox(converter.release(), [](Converter* c) { delete c; }));
}

}  // namespace convert
