// The converter's own rules: track choice and refusal sentences, AAC configuration, the `snd` mask, the cue
// writer, the pump and fragment timing (with frame lists played through the demuxer interface), session ids and
// the subtitle file; and bad input through the whole converter.
#include "convert/converter.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "base/clock.h"
#include "convert/convert.h"
#include "convert_host.h"
#include "media/sources.h"
#include "remux/remux.h"

using namespace converttest;
using convert::AudioKind;
using media::Frame;
using namespace std::chrono_literals;

namespace {

TEST(TrackChoice, UrlKindsAndAudioKinds) {
  // The extension is compared without regard to case and only in the path: `a.M4V?x=1` counts
  // although a query follows it, `x?f=a.mp4` does not because its `.mp4` stands in the query.
  // `a.mp4x` shows that the whole extension has to match.
  for (auto [url, mp4] : std::vector<std::pair<std::string, bool>>{{"http://h/a.mp4", true},
                                                                   {"http://h/a.M4V?x=1", true},
                                                                   {"http://h/a.MOV", true},
                                                                   {"http://h/a.mkv", false},
                                                                   {"http://h/x?f=a.mp4", false},
                                                                   {"http://h/a.mp4x", false}})
    EXPECT_EQ(convert::is_mp4_url(url), mp4) << url;
  // Suffixes matter for some ids: `BSID9` and `BSID10` still map to AC-3, `BSID11` to nothing. An
  // empty optional means the converter has no output form for that sound.
  const std::vector<std::pair<std::string, std::optional<AudioKind>>> kinds = {
      {"A_AAC", AudioKind::Aac},        {"A_AAC/MPEG4/LC/SBR", AudioKind::Aac},
      {"A_AC3", AudioKind::Ac3},        {"A_AC3/BSID9", AudioKind::Ac3},
      {"A_AC3/BSID10", AudioKind::Ac3}, {"A_EAC3", AudioKind::Eac3},
      {"A_MPEG/L3", AudioKind::Mp3},    {"A_MPEG/L2", std::nullopt},
      {"A_DTS", std::nullopt},          {"A_FLAC", std::nullopt},
      {"A_TRUEHD", std::nullopt},       {"A_AC3/BSID11", std::nullopt},
  };
  for (const auto& [id, kind] : kinds) EXPECT_EQ(convert::audio_kind(id), kind) << id;
}

TEST(TrackChoice, SelectionsFollowTheMask) {
  // Track types follow Matroska: 1 is video, 2 audio, 17 subtitles.
  auto track = [](std::uint64_t n, std::uint64_t type, std::string id, bool compressed = false) {
    media::Track t;
    t.number = n;
    t.track_type = type;
    t.codec_id = std::move(id);
    t.compressed = compressed;
    return t;
  };
  // Tracks 4 and 5 differ only in the `compressed` flag, so the selections below show its effect
  // alone.
  const std::vector<media::Track> tracks = {track(1, 1, "V_MPEG4/ISO/AVC"), track(2, 2, "A_DTS"),
                                            track(3, 2, "A_AC3"),           track(4, 2, "A_AAC", true),
                                            track(5, 2, "A_AAC"),           track(6, 17, "S_HDMV/PGS"),
                                            track(7, 2, "A_MPEG/L3"),       track(8, 17, "S_TEXT/UTF8")};
  auto numbers = [](const convert::TrackList& l) {
    std::vector<std::uint64_t> out;
    for (auto* t : l) out.push_back(t->number);
    return out;
  };
  // With mask 31, track 2 drops out for its codec and track 4 because it is compressed; the rest
  // keep file order. Mask 1 lets only AAC through, and bit 16 alone matches none of these tracks.
  EXPECT_EQ(numbers(convert::select_audio_tracks(tracks, 31)), (std::vector<std::uint64_t>{3, 5, 7}));
  EXPECT_EQ(numbers(convert::select_audio_tracks(tracks, 1)), (std::vector<std::uint64_t>{5}));
  EXPECT_EQ(numbers(convert::select_audio_tracks(tracks, 16)), (std::vector<std::uint64_t>{}));
  // Subtitles are picked by track type without a look at the codec, so the picture-based PGS track
  // 6 is listed as well.
  EXPECT_EQ(numbers(convert::select_subtitle_tracks(tracks)), (std::vector<std::uint64_t>{6, 8}));
  // The id list is unfiltered: it names unsupported and compressed tracks too and keeps
  // duplicates, hence two `A_AAC` entries.
  EXPECT_EQ(convert::audio_codec_ids(tracks),
            (std::vector<std::string>{"A_DTS", "A_AC3", "A_AAC", "A_AAC", "A_MPEG/L3"}));
}

TEST(TrackChoice, OpenFailureSentences) {
  const std::string forbidden(convert::message::kForbidden), refused(convert::message::kRefused),
      other(convert::message::kNotConverted);
  // The sentence is chosen from the status code inside the error text, so text after the code, as
  // in the redirected 509 row, must not disturb the match. Codes outside the two groups, and
  // errors with no code at all, fall back to the general sentence.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"http://h/a.mkv: status code 403", forbidden},
      {"http://h/a.mkv: status code 401", refused},
      {"http://h/a.mkv: status code 406", refused},
      {"http://h/a.mkv: status code 429", refused},
      {"http://h/a.mkv: status code 458", refused},
      {"http://h/a.mkv: status code 509 (redirected from http://x/)", refused},
      {"http://h/a.mkv: status code 404", other},
      {"http://h/a.mkv: status code 500", other},
      {"Couldn't connect to server", other},
      {"bad element id", other},
  };
  for (const auto& [text, want] : rows) EXPECT_EQ(convert::open_error_message(text), want) << text;
  // The cause goes to `detail`, while `message` stays the same fixed sentence for the viewer.
  EXPECT_EQ(convert::load_error(base::invalid_data("no segment")).detail, "no segment");
  EXPECT_EQ(convert::load_error(base::invalid_data("no segment")).message, "The video could not be loaded.");
}

TEST(TrackChoice, AacConfigurations) {
  struct Row {
    std::string id;
    double rate;
    std::uint32_t channels;
    media::Bytes codec_private;
    media::Bytes config;
    std::uint32_t out_rate;
  };
  // Without a usable record the two bytes are built from the id, rate and channels: 5 bits of
  // object type, 4 of rate index, 4 of channels. The first row gives 00001 0100 0010 and padding,
  // which is 0A 10. 50000 Hz has no index and becomes 48000, nine channels become 7, and the
  // one-byte record is too short to be used. Longer records pass through unchanged, and a negative
  // track rate ends as 0.
  const std::vector<Row> rows = {
      {"A_AAC/MAIN", 44100, 2, {}, {0x0A, 0x10}, 44100},
      {"A_AAC/MPEG4/LC", 50000, 6, {}, {0x11, 0xB0}, 48000},
      {"A_AAC/MPEG2/SSR", 8000, 9, {0x12}, {0x1D, 0xB8}, 8000},
      {"A_AAC", 48000, 2, {0x11, 0x90}, {0x11, 0x90}, 48000},
      // An escape index (15) in the record: the track's own rate, cut to whole hertz.
      {"A_AAC", 12345.9, 2, {0x17, 0x80, 0x00}, {0x17, 0x80, 0x00}, 12345},
      {"A_AAC", -5, 1, {0x17, 0x80}, {0x17, 0x80}, 0},
  };
  for (const auto& r : rows) {
    media::Track t;
    t.codec_id = r.id;
    t.sample_rate = r.rate;
    t.channels = r.channels;
    t.codec_private = r.codec_private;
    auto s = convert::aac_setup(t);
    // Rows share the id `A_AAC`, so the rate is printed too, to tell which one failed.
    EXPECT_EQ(s.config, r.config) << r.id << " " << r.rate;
    EXPECT_EQ(s.rate, r.out_rate) << r.id << " " << r.rate;
  }
}

// `time` and `duration` are in ticks of the converter under test, not in milliseconds; the length
// of one tick is chosen by `tick_ns`.
Frame frame(std::uint64_t track, std::int64_t time, bool key, std::string data = "x",
            std::optional<std::uint64_t> duration = std::nullopt) {
  Frame f;
  f.track = track;
  f.time = time;
  f.key = key;
  f.duration = duration;
  f.data.assign(data.begin(), data.end());
  return f;
}

TEST(Cues, TextOfSubtitleFrames) {
  struct Row {
    Frame f;
    std::uint64_t tick_ns;
    bool ass;
    std::string cue;
  };
  const std::uint64_t ms = 1'000'000;
  // Row one: 834567 ticks of 100 µs are 83.4567 s, rounded to 83.457, and 20000 ticks add 2 s. A
  // frame without a duration is shown for 4 s. ASS text starts after the eighth comma, so the row
  // with seven commas gives no cue. Closed `{...}` blocks and an unclosed one at the end vanish,
  // but a stray `}` stays. Negative times and text of nothing but white space, including no-break
  // and ideographic spaces, give no cue; bad UTF-8 becomes U+FFFD.
  const std::vector<Row> rows = {
      {frame(3, 834567, false, "Hello", 20000), 100'000, false, "00:01:23.457 --> 00:01:25.457\nHello\n\n"},
      {frame(3, 0, false, "Line one\r\nLine two\r\n\r\n   \r\n"), ms, false,
       "00:00:00.000 --> 00:00:04.000\nLine one\nLine two\n\n"},
      {frame(3, 500, false, "0,0,Default,,0,0,0,,{\\i1}Hello\\Nworld"), ms, true,
       "00:00:00.500 --> 00:00:04.500\nHello\nworld\n\n"},
      {frame(3, 0, false, "0,0,Default,,0,0,0,,a < b & c}d\\hx\\ny{\\b1"), ms, true,
       "00:00:00.000 --> 00:00:04.000\na &lt; b &amp; c}d x\ny\n\n"},
      {frame(3, 0, false, "0,0,Default,,0,0,0,a"), ms, true, ""},
      {frame(3, -1, false, "Before"), ms, false, ""},
      {frame(3, 0, false, "\n \n\xC2\xA0\n\xE3\x80\x80"), ms, false, ""},
      {frame(3, 36061001, false, "x\xFFy", 1), ms, false, "10:01:01.001 --> 10:01:01.002\nx\xEF\xBF\xBDy\n\n"},
  };
  for (const auto& r : rows) EXPECT_EQ(convert::cue_text(r.f, r.tick_ns, r.ass), r.cue);
  // `cue_time` takes seconds. Negative values are clamped to zero, half a millisecond rounds up,
  // and the hours grow past two digits: 360000 / 3600 = 100.
  EXPECT_EQ(convert::cue_time(-1), "00:00:00.000");
  EXPECT_EQ(convert::cue_time(0.0005), "00:00:00.001");
  EXPECT_EQ(convert::cue_time(360000), "100:00:00.000");
}

// Frames played through the demuxer interface, as a container reader would hand them out.
class Frames : public media::Demux {
 public:
  explicit Frames(std::vector<Frame> frames) : frames_(frames.begin(), frames.end()) {}
  base::Result<std::optional<Frame>> next() override {
    // An empty optional inside a successful result means the end of the input, as opposed to a
    // read error. Asking again after the end gives the same answer.
    if (frames_.empty()) return std::optional<Frame>();
    Frame f = std::move(frames_.front());
    frames_.pop_front();
    return std::optional<Frame>(std::move(f));
  }

 private:
  std::deque<Frame> frames_;
};

// A converter over the frames: video track 1, AAC audio track 2 at 48 kHz when `audio`.
convert::Converter converter(std::vector<Frame> frames, std::uint64_t tick_ns, bool audio = false) {
  // The fields are filled in directly, bypassing `Converter::start`, so no container is opened and
  // a test controls the exact frames and tick length.
  convert::Converter c;
  c.demux = std::make_unique<Frames>(std::move(frames));
  c.tick_ns = tick_ns;
  c.video_number = 1;
  if (audio) {
    convert::AudioOut a;
    a.number = 2;
    // 1024 samples at 48 kHz last 21.33 ms, which is why the tests space their sound frames 21 ms
    // apart.
    a.samples_per_frame = 1024;
    fmp4::Track t;
    t.codec.kind = fmp4::Codec::Aac;
    t.track_id = 2;
    // With the timescale equal to the sample rate, audio decode times count samples: 21 ms is
    // 1008.
    t.timescale = t.sample_rate = 48000;
    a.track = t;
    c.audio = std::move(a);
  }
  return c;
}

// Call this only after `pump()` returned `FragmentReady`. Building takes the queued frames out and
// raises `sequence`, so a second call is not a second look at the same fragment. Stream 0 of the
// result is the video, stream 1 the audio if there is one.
std::vector<Stream> fragment_of(convert::Converter& c) {
  auto bytes = c.build_fragment().joined();
  return fragment_streams(std::string(bytes.begin(), bytes.end()));
}

// Pumps and builds every fragment; the packets of each fragment.
std::vector<std::vector<Stream>> fragments(convert::Converter& c) {
  std::vector<std::vector<Stream>> out;
  for (;;) {
    auto r = c.pump();
    // `EXPECT` and a break are used because gtest's `ASSERT` macros need a function returning
    // void. The check of `r` before `*r` keeps a failed pump from being dereferenced.
    EXPECT_TRUE(r);
    // `NoProgress` ends the loop just as `NothingMore` does, so callers compare the number of
    // packets with the number of frames put in.
    if (!r || *r != convert::Pump::FragmentReady) break;
    auto bytes = c.build_fragment().joined();
    out.push_back(fragment_streams(std::string(bytes.begin(), bytes.end())));
  }
  return out;
}

TEST(Pump, DecodeTimesOfReorderedFrames) {
  // B-frames: times 0, 120, 40, 80 ms in decode order. Each picture is decoded before it is shown (no negative
  // composition offset), and the first key frame stays at 0: the decode times below it are spread out.
  auto c = converter({frame(1, 0, true), frame(1, 120, false), frame(1, 40, false), frame(1, 80, false)}, 1'000'000);
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  auto v = fragment_of(c)[0].packets;
  ASSERT_EQ(v.size(), 4u);
  // Sorted, the shown times are 0, 3600, 7200, 10800. The third picture is shown at 3600 but
  // stands where 7200 would be, so decoding has to run 3600 ahead. That gives -3600, 0, 3600,
  // 7200; the first is held at 0 and the second is placed halfway to 3600, at 1800.
  const std::int64_t pts[] = {0, 10800, 3600, 7200}, dts[] = {0, 1800, 3600, 7200};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(v[i].pts, pts[i]) << i;
    EXPECT_EQ(v[i].dts, dts[i]) << i;
  }
  EXPECT_EQ(v[3].duration, 3754u) << "the last sample without a default duration";
  // The delay stays in the converter, so the next fragment's decode times carry on with the same
  // lead.
  EXPECT_EQ(c.video_delay, 3600);
  // Frames left at the end of the input go out as one last fragment first; only the pump after
  // that reports the end.
  EXPECT_EQ(*c.pump(), convert::Pump::NothingMore);

  // Equal times: decode times still rise by one.
  auto same = converter({frame(1, 0, true), frame(1, 0, false), frame(1, 40, false)}, 1'000'000);
  ASSERT_EQ(*same.pump(), convert::Pump::FragmentReady);
  auto s = fragment_of(same)[0].packets;
  EXPECT_EQ(s[0].dts, 0);
  EXPECT_EQ(s[1].dts, 1);
  EXPECT_EQ(s[2].dts, 3600);
}

TEST(Pump, DecodeTimeRules) {
  // `delay` goes in and comes out changed. `last` is the final decode time of the fragment before
  // and is empty for the first one; new decode times must be above it.
  struct Row {
    std::string what;
    std::vector<std::int64_t> pts;  // decode order, 90 kHz
    std::int64_t delay;             // before
    std::optional<std::int64_t> last;
    std::vector<std::int64_t> dts;
    std::int64_t delay_after;
  };
  const std::int64_t F = 3600;  // one picture at 25 per second
  // Example, "the delay grows": sorted times less the new delay of 2F give 6F, 7F, 8F, 9F, 10F.
  // The first two are not above `last` = 7F, so the first becomes 7F + 1 and the second lies
  // midway to 8F, at 7F + 1800. In the time jump the delay stops at its cap; the third picture
  // cannot be decoded after it is shown at F, so the second has to stay below that, at F - 1.
  const std::vector<Row> rows = {
      {"no reordering", {0, F, 2 * F}, 0, std::nullopt, {0, F, 2 * F}, 0},
      // ffmpeg's H.264 in Matroska: pyramid B-frames, the first picture at 21 ms.
      {"pyramid from the start",
       {1890, 1890 + 4 * F, 1890 + 2 * F, 1890 + F, 1890 + 3 * F},
       0,
       std::nullopt,
       {0, 945, 1890, 1890 + F, 1890 + 2 * F},
       2 * F},
      {"pyramid from a seek",
       {180000, 180000 + 4 * F, 180000 + 2 * F, 180000 + F, 180000 + 3 * F},
       0,
       std::nullopt,
       {180000 - 2 * F, 180000 - F, 180000, 180000 + F, 180000 + 2 * F},
       2 * F},
      {"the next fragment", {8 * F, 10 * F, 9 * F}, F, 6 * F, {7 * F, 8 * F, 9 * F}, F},
      {"the delay grows",
       {8 * F, 12 * F, 10 * F, 9 * F, 11 * F},
       0,
       7 * F,
       {7 * F + 1, 7 * F + 1800, 8 * F, 9 * F, 10 * F},
       2 * F},
      // Leading pictures of an open group shown before the last decode time: offsets below 0 where nothing else fits.
      {"leading pictures", {4 * F, 2 * F, 3 * F}, 0, 3 * F, {3 * F + 1, 3 * F + 2, 3 * F + 3}, F},
      {"a wild time jump", {0, 90000000, F}, 0, std::nullopt, {0, F - 1, F}, convert::kMaxVideoDelay},
  };
  for (const auto& r : rows) {
    // A copy, because `decode_times` writes the new delay back through this argument and the rows
    // are const.
    std::int64_t delay = r.delay;
    const auto dts = convert::decode_times(r.pts, delay, r.last);
    EXPECT_EQ(dts, r.dts) << r.what;
    EXPECT_EQ(delay, r.delay_after) << r.what;
  }
}

TEST(Pump, FragmentsCloseAtKeyFramesOneSecondOn) {
  // Nanosecond ticks: a key frame 0.999999999 s on does not close; one exactly 1 s on does.
  auto c = converter(
      {frame(1, 0, true), frame(1, 999'999'999, true), frame(1, 1'000'000'000, true), frame(1, 1'500'000'000, false)},
      1);
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  auto first = fragment_of(c)[0].packets;
  EXPECT_EQ(first.size(), 2u);
  // 0.999999999 s is 89999.99991 at 90 kHz and truncates to 89999, so one tick is left until the
  // key frame at 90000.
  EXPECT_EQ(first.back().duration, 90000u - 89999u) << "ends at the pending key frame";
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  auto second = fragment_of(c)[0].packets;
  // The key frame that closed the first fragment was kept back as `pending` and opens this one,
  // followed by the picture at 1.5 s.
  ASSERT_EQ(second.size(), 2u);
  EXPECT_TRUE(second[0].key);
  EXPECT_EQ(second[0].dts, 90000);
  EXPECT_EQ(c.sequence, 2u);
}

TEST(Pump, NothingBeforeTheFirstKeyFrame) {
  auto c = converter(
      {frame(1, 0, false), frame(2, 0, true), frame(1, 40, true), frame(2, 21, true, "aa"), frame(1, 80, false)},
      1'000'000, true);
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  // The order of reading decides, not the time: the sound at 0 is read before the key frame and
  // dropped, while the sound at 21 ms is read after it and kept, although the key frame is shown
  // at 40 ms. The two-byte data tells which sound frame survived.
  auto f = fragment_of(c);
  EXPECT_EQ(f[0].packets.size(), 2u);
  EXPECT_EQ(f[0].packets[0].pts, 3600);
  ASSERT_EQ(f[1].packets.size(), 1u);
  EXPECT_EQ(f[1].packets[0].size, 2u);
  EXPECT_EQ(f[1].packets[0].dts, 1008) << "48 kHz x 21 ms";
}

TEST(Pump, AudioTimelineContinuesOrRestarts) {
  // Second fragment's audio 30 ms off the expected time: absorbed; third's 60 ms off: restarted at its own time.
  auto c = converter({frame(1, 0, true), frame(2, 0, true), frame(2, 21, true), frame(1, 1000, true),
                      frame(2, 73, true), frame(1, 2000, true), frame(2, 2000, true), frame(1, 3000, true)},
                     1'000'000, true);
  // Two frames of 1024 samples put the next expected time at 2048. The frame at 73 ms is 3504,
  // which is 1456 samples or about 30 ms off, so it is written at 2048. After it 3072 is expected;
  // the frame at 2000 ms is 96000, too far away, and keeps its own time.
  std::vector<std::int64_t> bases;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
    auto f = fragment_of(c);
    // -1 stands for a fragment without sound, so that it fails the comparison below instead of
    // reading an empty list.
    bases.push_back(f[1].packets.empty() ? -1 : f[1].packets[0].dts);
  }
  EXPECT_EQ(bases, (std::vector<std::int64_t>{0, 2048, 96000}));
}

TEST(Pump, StopBoundAtKeyFrames) {
  std::vector<Frame> frames;
  // 25 pictures per second with a key frame at every full second, at ticks 0, 1000, 2000 and 3000.
  for (int i = 0; i < 100; ++i) frames.push_back(frame(1, i * 40, i % 25 == 0));
  auto c = converter(frames, 1'000'000);
  // `stop` is in ticks like the frame times, so 1500 is 1.5 s here. It takes effect only at a key
  // frame.
  c.stop = 1500;
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  EXPECT_FALSE(c.stopped);
  // The packets are not needed here, but the fragment has to be built before the pump can go on to
  // the next.
  fragment_of(c);
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  EXPECT_TRUE(c.stopped) << "the key frame at 2 s is the first at or past 1.5 s";
  ASSERT_TRUE(c.pending);
  EXPECT_EQ(c.pending->time, 2000);
  fragment_of(c);
  // Once `stopped` is set the pump reads no further, although frames remain, and it leaves
  // `pending` in place for a later continuation.
  EXPECT_EQ(*c.pump(), convert::Pump::NothingMore);
  // Continued with the bound already passed: the pending key frame opens the piece instead of ending it.
  c.stopped = false;
  c.stop = 1500;
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  EXPECT_TRUE(c.stopped);
  auto v = fragment_of(c)[0].packets;
  // The pending picture at 2 s and the 24 after it; the key frame at 3 s then ends the piece. If
  // the bound were tested against the pending frame as well, nothing could be sent.
  EXPECT_EQ(v.size(), 25u);
  EXPECT_EQ(v[0].pts, 180000);
}

TEST(Pump, LongGroupsOfPicturesAreCutBySpanAndSize) {
  // One key frame, then 20 s of pictures with reordering (times 0, 120, 40, 80, 280, 200, 240, ...).
  std::vector<Frame> frames = {frame(1, 0, true)};
  // Groups of four are shown in the order 2, 3, 1, 4 of their decoding. The times are still
  // distinct multiples of 40 ms, so nothing but the order is unusual.
  for (int i = 1; i < 500; ++i) frames.push_back(frame(1, i * 40 + (i % 4 == 1 ? 80 : i % 4 == 0 ? 0 : -40), false));
  auto c = converter(std::vector<Frame>(frames), 1'000'000);
  auto all = fragments(c);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(c.sequence, all.size());
  std::int64_t latest = -1;
  std::size_t count = 0;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& v = all[i][0].packets;
    // The lowest and highest shown times are searched for, as reordering means they need not be
    // the first and last packets.
    std::int64_t low = INT64_MAX, high = INT64_MIN;
    for (const auto& p : v) low = std::min(low, p.pts), high = std::max(high, p.pts);
    // Every picture of a fragment comes after every picture of the one before, and a fragment spans about 5 s.
    EXPECT_GT(low, latest) << "fragment " << i;
    // The last fragment is left out: it ends with the input and may be short.
    if (i + 1 < all.size()) {
      EXPECT_GE(v.back().dts + v.back().duration - v.front().dts, 5 * 90000) << "fragment " << i;
      EXPECT_LT(high - low, 6 * 90000) << "fragment " << i;
    }
    latest = high;
    count += v.size();
  }
  // No picture may be lost or sent twice where a group is cut.
  EXPECT_EQ(count, frames.size());

  // Big frames: 16 MiB closes a fragment.
  std::vector<Frame> big = {frame(1, 0, true, std::string(1 << 20, 'k'))};
  // 40 pictures span only 1.6 s and none after the first is a key frame, so neither of the other
  // closing rules can apply: 16 frames of 1 MiB reach the bound.
  for (int i = 1; i < 40; ++i) big.push_back(frame(1, i * 40, false, std::string(1 << 20, 'p')));
  auto b = converter(big, 1'000'000);
  ASSERT_EQ(*b.pump(), convert::Pump::FragmentReady);
  EXPECT_EQ(fragment_of(b)[0].packets.size(), 16u);
}

TEST(Pump, FragmentsHoldAtMostTheirBoundsWhateverTheTimesSay) {
  // Pictures a nanosecond apart never span 5 s, and sound after a picture has no picture to close its fragment:
  // fragments close at a fragment's worth of frames all the same, and every frame goes out.
  std::vector<Frame> crawl = {frame(1, 0, true)};
  // Each picture is one tick later than the last, which counts as progress, so this does not end
  // as a standing picture would.
  for (int i = 1; i < 20000; ++i) crawl.push_back(frame(1, i, false, "four"));
  std::vector<Frame> sound = {frame(1, 0, true)};
  for (int i = 0; i < 20000; ++i) sound.push_back(frame(2, i * 21'000'000LL, true, "four"));
  // The closing key frame comes 420 s after the first picture, with 20000 sound frames in between.
  sound.push_back(frame(1, 20000 * 21'000'000LL, true));
  for (const auto& [what, frames] :
       {std::pair{"pictures a nanosecond apart", crawl}, {"sound after a picture", sound}}) {
    auto c = converter(frames, 1, true);
    std::size_t sent = 0, fragments = 0;
    for (;;) {
      auto r = c.pump();
      ASSERT_TRUE(r) << what;
      if (*r != convert::Pump::FragmentReady) break;
      const auto f = fragment_of(c);
      // Both streams count towards the one bound.
      const std::size_t n = f[0].packets.size() + f[1].packets.size();
      EXPECT_LE(n, convert::kFragmentFrames) << what;
      sent += n;
      ++fragments;
    }
    EXPECT_EQ(sent, frames.size()) << what;
    EXPECT_GE(fragments, 3u) << what;
  }
}

TEST(Pump, PicturesWithoutProgressInTimeEndTheConversion) {
  // Pictures whose time stands still, or stays below a time already reached, end the conversion before they fill a
  // fragment: large ones by their bytes, small ones by their count.
  auto film = [](std::size_t size, std::vector<std::int64_t> times) {
    std::vector<Frame> frames = {frame(1, 0, true, std::string(size, 'k'))};
    for (std::int64_t t : times) frames.push_back(frame(1, t, false, std::string(size, 'p')));
    return frames;
  };
  struct Row {
    std::string what;
    std::vector<Frame> frames;
    // An exact number pins where the pump gives up, not only that it does.
    std::size_t queued;  // pictures queued when the pump gives up
  };
  std::vector<std::int64_t> cycling = {40, 80};
  // The times run 0, 40, 80 over and over. 80 was reached before, and reaching it again is not
  // progress.
  for (int i = 0; i < 10000; ++i) cycling.push_back(i % 3 * 40);
  // In the last row 0, 40 and 80 each set a new latest time. The picture at 80 is the first of the
  // standing ones, so `kStillFrames` - 1 more follow it: 3 + `kStillFrames` - 1 in the queue.
  const std::vector<Row> rows = {
      {"64 KB pictures all at 0", film(65536, std::vector<std::int64_t>(400, 0)), convert::kStillBytes / 65536},
      {"4-byte pictures all at 0", film(4, std::vector<std::int64_t>(10000, 0)), convert::kStillFrames},
      {"4-byte pictures below the latest", film(4, cycling), 3 + convert::kStillFrames - 1},
  };
  for (const auto& r : rows) {
    auto c = converter(r.frames, 1'000'000);
    auto got = c.pump();
    ASSERT_TRUE(got) << r.what;
    EXPECT_EQ(*got, convert::Pump::NoProgress) << r.what;
    EXPECT_EQ(c.video_queue.size(), r.queued) << r.what;
  }
  // Reordered pictures (B-frames) make progress: each group reaches a later time.
  std::vector<Frame> reordered = {frame(1, 0, true)};
  // Three times the limit: only if the count starts afresh whenever a later time is reached do
  // these pictures get through.
  for (std::int64_t i = 1; i < std::int64_t{3 * convert::kStillFrames}; ++i)
    reordered.push_back(frame(1, i * 40 + (i % 4 == 1 ? 80 : i % 4 == 0 ? 0 : -40), false));
  auto c = converter(reordered, 1'000'000);
  std::size_t sent = 0;
  for (const auto& f : fragments(c)) sent += f[0].packets.size();
  EXPECT_EQ(sent, reordered.size());
}

TEST(Pump, NoKeyFrameGivesNothing) {
  std::vector<Frame> frames;
  for (int i = 0; i < 9000; ++i) frames.push_back(frame(1, i * 40, false));
  frames.push_back(frame(1, 9000 * 40, true));
  auto c = converter(frames, 1'000'000);
  // The key frame after 9000 other pictures would start the video if it were reached; the pump
  // gives up looking before that.
  EXPECT_EQ(*c.pump(), convert::Pump::NothingMore);
  EXPECT_FALSE(c.video_started);
}

TEST(Pump, TimesOfLongFilesWithFineScalesDoNotOverflow) {
  // Nanosecond ticks, about 146 years in: time x 90000 needs more than 64 bits.
  const std::int64_t t = std::int64_t{1} << 62;
  auto c = converter({frame(1, t, true), frame(1, t + 40'000'000, false), frame(2, t, true)}, 1, true);
  ASSERT_EQ(*c.pump(), convert::Pump::FragmentReady);
  auto f = fragment_of(c);
  // The expected value is worked out in 128 bits, multiplying before dividing, as dividing first
  // would lose the fraction.
  const std::int64_t want = static_cast<std::int64_t>(static_cast<__int128>(t) * 90000 / 1'000'000'000);
  EXPECT_EQ(f[0].packets[0].pts, want);
  // 40 ms is exactly 3600 ticks at 90 kHz, so the truncation of `t` carries over without an error
  // of one.
  EXPECT_EQ(f[0].packets[1].pts, want + 3600);
  EXPECT_EQ(f[1].packets[0].dts, static_cast<std::int64_t>(static_cast<__int128>(t) * 48000 / 1'000'000'000));
  // Beyond 64 bits even after dividing: saturated, not wrapped.
  EXPECT_EQ(convert::scale(INT64_MAX, UINT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(convert::scale(INT64_MIN, UINT64_MAX, 1), INT64_MIN);
  // -7 x 90000 / 10^9 is -0.00063; rounding down would give -1.
  EXPECT_EQ(convert::scale(-7, 90000, 1'000'000'000), 0) << "truncated toward zero";
}

TEST(SessionIds, UniqueEvenWithoutTheRandomSource) {
  for (bool fails : {false, true}) {
    // The switch is global to the process, so it is set back after the loop for the tests that
    // follow.
    remux::set_random_failure_for_test(fails);
    std::set<std::string> ids;
    for (int i = 0; i < 2000; ++i) {
      auto id = remux::new_session_id();
      // The whole id has to match: exactly 16 lower-case hex digits, leading zeros included.
      EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
      ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 2000u) << (fails ? "without" : "with") << " the random source";
    EXPECT_EQ(ids.count("0000000000000000"), 0u);
  }
  remux::set_random_failure_for_test(false);
}

class SubtitleFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id in the name keeps test processes running at the same time out of each other's
    // directory.
    dir_ = fs::path(hvtest::build_path("fixtures")) / ("convert-subs-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    // Copied into a string before `setenv`, which may invalidate the pointer from `getenv`. An
    // empty string stands for a variable that was not set; `TearDown` then unsets it.
    old_ = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
    ::setenv("TMPDIR", dir_.c_str(), 1);
    // The files are removed some time after use; a short delay lets the test see it happen.
    remux::set_removal_delay(std::chrono::milliseconds(100));
    track_.codec_id = "S_TEXT/ASS";
    track_.number = 4;
  }
  void TearDown() override {
    if (old_.empty())
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", old_.c_str(), 1);
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string old_;
  media::Track track_;
};

TEST_F(SubtitleFileTest, MadeExclusivelyAndRemovedAfterUse) {
  {
    // The block around `s` matters: its end destroys the object, which is what sets off the
    // delayed removal checked below.
    auto s = convert::Subtitles::create("00000000000000aa", track_);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->is_ass());
    EXPECT_EQ(s->number(), 4u);
    EXPECT_EQ(hvtest::read_file(s->path()), "WEBVTT\n\n");
    struct stat st {};
    ASSERT_EQ(::stat(s->path().c_str(), &st), 0);
    // Readable and writable by the owner only, whatever the usual mode of new files.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    s->write_cue(frame(4, 1000, false, "0,0,Default,,0,0,0,,Hi", 500), 1'000'000);
    // Read while `s` is still open: a cue has to reach the file at once, not when it is closed.
    EXPECT_EQ(hvtest::read_file(s->path()), "WEBVTT\n\n00:00:01.000 --> 00:00:01.500\nHi\n\n");
  }
  EXPECT_TRUE(hvtest::eventually([&] { return !fs::exists(dir_ / "velvetcast-subs-00000000000000aa.vtt"); }, 5s));

  // A link or a file already under the name: no subtitles, and nothing written through it.
  hvtest::write_file(dir_ / "target", "keep");
  fs::create_symlink(dir_ / "target", dir_ / "velvetcast-subs-00000000000000bb.vtt");
  EXPECT_FALSE(convert::Subtitles::create("00000000000000bb", track_));
  hvtest::write_file(dir_ / "velvetcast-subs-00000000000000cc.vtt", "other");
  EXPECT_FALSE(convert::Subtitles::create("00000000000000cc", track_));
  // Had creation followed the link, the header would have replaced "keep".
  EXPECT_EQ(hvtest::read_file(dir_ / "target"), "keep");
  EXPECT_EQ(hvtest::read_file(dir_ / "velvetcast-subs-00000000000000cc.vtt"), "other");
  track_.codec_id = "S_TEXT/UTF8";
  auto plain = convert::Subtitles::create("00000000000000dd", track_);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->is_ass());
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// An MP4 box size counts its own 8 bytes of size and type.
std::string box(const std::string& type, const std::string& body) { return be32(8 + body.size()) + type + body; }
// A full box starts with a version byte and three bytes of flags, here zero.
std::string full(const std::string& type, const std::string& body) { return box(type, be32(0) + body); }

// An MP4 file of a few hundred bytes whose one video track claims four billion one-byte samples.
std::string hostile_mp4() {
  // The length is passed because the literal contains a zero byte, where a plain conversion to a
  // string would stop.
  const std::string avcc = box("avcC", std::string("\x01\x42\xc0\x0b\xff\xe0\x00", 7));
  const std::string avc1 =
      box("avc1", std::string(24, '\0') + std::string("\x00\xa0\x00\x78", 4) + std::string(50, '\0') + avcc);
  // The tables agree with each other: one common size of 1, one chunk at offset 40 holding
  // 0xFFFFFFFF samples, one run of durations. The count therefore costs only a few bytes to claim,
  // while a table with an entry per sample would take gigabytes. Offset 40 lies inside `mdat`,
  // whose body starts at 16 + 8 = 24.
  const std::string stbl =
      box("stbl", full("stsd", be32(1) + avc1) + full("stsz", be32(1) + be32(0xFFFFFFFF)) +
                      full("stco", be32(1) + be32(40)) + full("stsc", be32(1) + be32(1) + be32(0xFFFFFFFF) + be32(1)) +
                      full("stts", be32(1) + be32(0xFFFFFFFF) + be32(1)) + full("stss", be32(1) + be32(1)));
  const std::string mdia = box("mdia", full("mdhd", std::string(8, '\0') + be32(1000) + be32(0) + be32(0)) +
                                           full("hdlr", be32(0) + "vide" + std::string(13, '\0')) + box("minf", stbl));
  const std::string trak = box("trak", full("tkhd", std::string(8, '\0') + be32(1) + std::string(72, '\0')) + mdia);
  const std::string moov =
      box("moov", full("mvhd", std::string(8, '\0') + be32(1000) + be32(0) + std::string(80, '\0')) + trak);
  return box("ftyp", "isom" + be32(0)) + box("mdat", std::string(200, '\0')) + moov;
}

TEST(BadInput, CorporaAndHostileFilesEndInARefusalOrAShortStream) {
  // The second member replaces sleeping with a function that returns immediately.
  base::set_clock_for_test({{}, [](std::chrono::nanoseconds) {}});  // the 1.5 s retry does not wait
  std::vector<fs::path> files;
  for (const std::string corpus : {"tests/fuzz/corpus/mkv", "tests/fuzz/corpus/mp4"})
    for (const auto& e : fs::directory_iterator(hvtest::source_path(corpus))) files.push_back(e.path());
  for (const auto& e : fs::directory_iterator(probe::fixtures()))
    if (e.path().extension() != ".srt" && e.path().filename().string()[0] != '.') files.push_back(e.path());
  // Hostile: a few hundred bytes claiming four billion one-byte samples; and every fixture cut short.
  const fs::path cut_dir = fs::path(hvtest::build_path("fixtures")) / ("convert-cut-" + std::to_string(::getpid()));
  fs::create_directories(cut_dir);
  hvtest::write_file(cut_dir / "hostile.mp4", hostile_mp4());
  files.push_back(cut_dir / "hostile.mp4");
  // `n` is fixed before the loop because the body appends to `files`; testing the growing size
  // would cut the cuts without end. Indexing stays valid when the vector reallocates, unlike an
  // iterator.
  for (std::size_t n = files.size(), i = 0; i < n; ++i) {
    const std::string bytes = hvtest::read_file(files[i]);
    const fs::path cut = cut_dir / files[i].filename();
    hvtest::write_file(cut, bytes.substr(0, bytes.size() * 2 / 3));
    files.push_back(cut);
  }
  for (const auto& file : files) {
    auto source = media::FileSource::open_file(file.string());
    ASSERT_TRUE(source);
    // The name is independent of the content, so Matroska bytes are also offered as `.mp4` and the
    // other way round.
    for (const std::string name : {"x.mkv", "x.mp4"}) {
      auto started = convert::Converter::start(*source, "http://h/" + name, 0, std::nullopt, 0, std::nullopt, 31);
      if (auto* c = std::get_if<convert::ConverterPtr>(&started)) {
        std::vector<std::uint8_t> buf(65536);
        std::uint64_t total = 0;
        // `read` returns 0 at the end of the stream. The loop has no limit of its own, so a stream
        // that did not end would hang here.
        for (std::size_t n; (n = (*c)->read(buf)) > 0;) total += n;
        EXPECT_LT(total, 64u << 20) << file;
      } else {
        EXPECT_FALSE(std::get<convert::Refusal>(started).message.empty()) << file;
      }
    }
  }
  fs::remove_all(cut_dir);
  // Puts the real clock back for later tests in the same process.
  base::set_clock_for_test({});
}

}  // namespace
