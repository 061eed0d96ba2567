// The pieces of the ffmpeg route that work without a running ffmpeg: argument list, query values, reading the
// initialisation segment's codecs and ffmpeg's error output.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <thread>
#include <tuple>

#include "fmp4/fmp4.h"
#include "mp4/mp4.h"
#include "remux/remux.h"
#include "support/comma_locale.h"

using Bytes = std::vector<std::uint8_t>;

namespace {

// Takes the tracks by value so that tests can pass a braced list. The codec tests thus read
// segments made by the fmp4 writer, not hand-made bytes.
Bytes init_for(std::vector<fmp4::Track> tracks) { return fmp4::init_segment(tracks); }

// The video helpers and aac() use different track numbers, 1 and 2, so that one of each can share
// a segment.
fmp4::Track avc(Bytes config) {
  return fmp4::Track{fmp4::Codec{fmp4::Codec::Avc, std::move(config)}, 1, 90000, 0, 64, 48, 0};
}
fmp4::Track hevc(Bytes config) {
  return fmp4::Track{fmp4::Codec{fmp4::Codec::Hevc, std::move(config)}, 1, 90000, 0, 64, 48, 0};
}
fmp4::Track aac() { return fmp4::Track{fmp4::Codec{fmp4::Codec::Aac, {0x11, 0x90}}, 2, 48000, 48000, 0, 0, 2}; }

// Replaces every match at any offset, not only in box headers. Both names must have at least four
// characters, since four bytes are compared and copied whatever their length; the box sizes stay
// right because nothing moves.
void rename_type(Bytes& b, std::string_view from, std::string_view to) {
  for (std::size_t i = 0; i + 4 <= b.size(); ++i)
    if (std::memcmp(b.data() + i, from.data(), 4) == 0) std::memcpy(b.data() + i, to.data(), 4);
}

// Takes a reference that isn't const because codecs_from_init may rewrite the sample entry type in
// the buffer. SIZE_MAX as the end means up to the end of the bytes.
std::vector<std::string> codecs(Bytes& b) {
  std::vector<std::string> out;
  remux::codecs_from_init(b, 0, SIZE_MAX, out);
  return out;
}

}  // namespace

// The whole list is compared because order carries meaning: ffmpeg applies options to the file
// that follows them, so those before -i act on the input and the later ones on the output.
TEST(FfmpegArguments, PinnedList) {
  const std::string input = "http://127.0.0.1:47130/proxy/abc?url=http%3A%2F%2Fp%2Fm.mkv";
  // Audio index 3 becomes "0:a:3?"; the question mark lets ffmpeg go on when the input has no such
  // track. 754.3219 is rounded to "754.322".
  const std::vector<std::string> base = {"-nostdin",
                                         "-hide_banner",
                                         "-loglevel",
                                         "info",
                                         "-ss",
                                         "754.322",
                                         "-copyts",
                                         "-start_at_zero",
                                         "-reconnect",
                                         "1",
                                         "-reconnect_on_network_error",
                                         "1",
                                         "-reconnect_delay_max",
                                         "4",
                                         "-protocol_whitelist",
                                         "http,tcp",
                                         "-format_whitelist",
                                         "matroska,mov,avi,flv,mpegts",
                                         "-i",
                                         input,
                                         "-map",
                                         "0:v:0",
                                         "-map",
                                         "0:a:3?",
                                         "-sn",
                                         "-dn",
                                         "-c:v",
                                         "copy",
                                         "-c:a",
                                         "aac",
                                         "-ac",
                                         "2",
                                         "-b:a",
                                         "192k",
                                         "-f",
                                         "mp4",
                                         "-movflags",
                                         "frag_keyframe+empty_moov+default_base_moof+frag_discont",
                                         "-use_editlist",
                                         "0",
                                         "-avoid_negative_ts",
                                         "make_non_negative",
                                         "-frag_duration",
                                         "1000000",
                                         "pipe:1"};
  EXPECT_EQ(remux::ffmpeg_arguments(754.3219, input, 3, std::nullopt, std::nullopt), base);
  // Subtitles are a second output, so their options come after "pipe:1" and carry their own -map
  // and -f. With -y ffmpeg writes to the path even if the file already exists.
  auto with_subs = base;
  for (const char* a : {"-map", "0:s:0", "-c:s", "webvtt", "-flush_packets", "1", "-f", "webvtt", "-y", "/tmp/s.vtt"})
    with_subs.push_back(a);
  EXPECT_EQ(remux::ffmpeg_arguments(754.3219, input, 3, 0u, std::filesystem::path("/tmp/s.vtt")), with_subs);
  // An AC-3 track the page plays is copied: no conversion settings, and the moov waits for its first frame.
  auto copied = base;
  const auto aac = std::find(copied.begin(), copied.end(), "aac");
  copied.erase(aac, aac + 5);  // aac -ac 2 -b:a 192k
  copied.insert(aac, "copy");
  *std::find(copied.begin(), copied.end(), "frag_keyframe+empty_moov+default_base_moof+frag_discont") =
      "frag_keyframe+empty_moov+default_base_moof+frag_discont+delay_moov";
  // The calls above leave out the last argument and get the AAC list, so conversion is the default
  // and copying has to be asked for.
  EXPECT_EQ(remux::ffmpeg_arguments(754.3219, input, 3, std::nullopt, std::nullopt, remux::AudioOut::Copy), copied);
  // three decimals, ties to even on the binary value
  struct Case {
    // 2.0625 is exact in binary, a true tie, and goes to the even 2.062. 0.0005 is stored slightly
    // above its decimal value, so it is no tie and rounds up to 0.001.
    double t;
    const char* want;
  } cases[] = {{0, "0.000"},
               {12.3456, "12.346"},
               {100, "100.000"},
               {0.0005, "0.001"},
               {2.0625, "2.062"},
               // a huge start keeps every digit rather than a cut-off number
               {1e70, "10000000000000000725314363815292351261583744096465219555182101554790400.000"}};
  // Index 5 is the value after "-ss", which stands at index 4; an option put in front of it would
  // shift both.
  for (const auto& c : cases) EXPECT_EQ(remux::ffmpeg_arguments(c.t, input, 0, std::nullopt, std::nullopt)[5], c.want);
}

// The seek time is ffmpeg's argument and the page's timeline: a decimal comma from the user's locale would break both.
TEST(FfmpegArguments, StartTimeKeepsTheDecimalPointUnderACommaLocale) {
  // The process number in the directory name keeps test runs at the same time from sharing one
  // locale directory.
  hvtest::CommaLocale comma(std::filesystem::temp_directory_path() / ("hv-comma-" + std::to_string(::getpid())));
  // Without a comma locale the check would pass whatever the code does, so the test is skipped
  // instead.
  if (!comma.active()) GTEST_SKIP() << "no comma locale could be made with localedef";
  const auto args = remux::ffmpeg_arguments(12.3456, "http://127.0.0.1:1/proxy/t?url=x", 0, std::nullopt, std::nullopt);
  // The arguments are built while the comma locale is active; it is put back before the check, so
  // a failure message is formatted under the usual locale.
  comma.restore();
  EXPECT_EQ(args[5], "12.346");
}

// The entire text must be one finite number that is not negative. Blanks and hexadecimal are
// refused although strtod would take them, and "1e400" is refused because it is beyond a double.
// "-0" passes, as it equals 0.
TEST(FfmpegQuery, ValuesAndRefusals) {
  using O = std::optional<std::string>;
  struct T {
    O text;
    std::optional<double> want;
  } times[] = {{O("12.3456"), 12.3456},
               {O("1e2"), 100.0},
               {O("+3"), 3.0},
               {O(".5"), 0.5},
               {O("-0"), 0.0},
               {O("-5"), std::nullopt},
               {O("abc"), std::nullopt},
               {O("inf"), std::nullopt},
               {O("NaN"), std::nullopt},
               {O("1e400"), std::nullopt},
               {O(" 5"), std::nullopt},
               {O("5 "), std::nullopt},
               {O("0x10"), std::nullopt},
               {O(""), std::nullopt},
               {O("++1"), std::nullopt},
               {std::nullopt, std::nullopt}};
  for (const auto& c : times) EXPECT_EQ(remux::parse_start_time(c.text), c.want) << c.text.value_or("(none)");
}

// Each known name adds one bit: aac 1, ac3 2, eac3 4, and mp3 with flac the remaining 24. So "aac
// , eac3" gives 1 + 4 = 5. Blanks around a name are dropped, unknown or upper-case names add
// nothing, and an absent list means all 31 while an empty one means 0.
TEST(FfmpegQuery, SoundMaskAndAudioOutput) {
  const std::vector<std::pair<std::optional<std::string>, int>> masks = {
      {std::nullopt, 31}, {"", 0},         {"aac,ac3", 3}, {"aac , eac3", 5}, {"AAC", 0},
      {"mp3,flac", 24},   {"opus,dts", 0}, {",,ac3,", 2},  {"\taac\t", 1},
  };
  for (const auto& [text, mask] : masks) EXPECT_EQ(remux::sound_mask(text), mask) << text.value_or("(absent)");
  // Only AC-3 and E-AC-3 that the page can play are copied; every other codec is converted to AAC.
  using remux::AudioOut;
  // The masks 29 and 27 are 31 without the ac3 bit and without the eac3 bit: one missing bit is
  // enough to force conversion, whatever else the page plays.
  const std::tuple<std::string_view, std::uint8_t, AudioOut> outputs[] = {
      {"ac3", 31, AudioOut::Copy}, {"ac3", 2, AudioOut::Copy},   {"ac3", 29, AudioOut::Aac},
      {"ac3", 4, AudioOut::Aac},   {"eac3", 31, AudioOut::Copy}, {"eac3", 4, AudioOut::Copy},
      {"eac3", 27, AudioOut::Aac}, {"eac3", 2, AudioOut::Aac},   {"aac", 31, AudioOut::Aac},
      {"dts", 31, AudioOut::Aac},  {"", 31, AudioOut::Aac},
  };
  for (const auto& [codec, mask, want] : outputs)
    EXPECT_EQ(remux::audio_out(codec, mask), want) << codec << " " << int(mask);
}

// The first line gives 1 * 3600 + 23 * 60 + 45.67 = 5025.67. "Duration:" is matched with its case
// and needs white space after it, which keeps out the DURATION tags of single streams. Reading
// stops after the seconds, so a fourth field is ignored.
TEST(FfmpegDuration, Lines) {
  struct Case {
    const char* line;
    std::optional<double> want;
  } cases[] = {
      {"  Duration: 01:23:45.67, start: 0.000000, bitrate: 4000 kb/s", 5025.67},
      {"Duration: 00:00:08.00", 8.0},
      {"\tDuration:  0 : 1 : 2.5 , start", 62.5},
      {"  Duration: N/A, start: 0.000000, bitrate: N/A", std::nullopt},
      {"  Duration: 00:10, start", std::nullopt},
      {"  Duration: 00:00:01:02, start", 1.0},
      {"  duration: 00:00:01.00", std::nullopt},
      {"  Duration:00:00:01.00", std::nullopt},
      {"  Duration: aa:00:01.00", std::nullopt},
      {"      DURATION        : 00:00:08.000000000", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = remux::ffmpeg_duration(c.line);
    // Stops the test on a mismatch, because the comparison below dereferences the wanted value
    // whenever a result exists.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.line;
    if (got) {
      EXPECT_NEAR(*got, *c.want, 1e-9) << c.line;
    }
  }
}

// The three bytes after the first one of the avcC record become the hex digits of the codec
// string: 64 00 1F gives "avc1.64001f".
TEST(CodecsFromInit, SampleEntries) {
  auto b = init_for({avc({0x01, 0x64, 0x00, 0x1F, 0xFF}), aac()});
  EXPECT_EQ(codecs(b), (std::vector<std::string>{"avc1.64001f", "mp4a.40.2"}));

  auto avc3 = init_for({avc({0x01, 0x4D, 0x40, 0x1E})});
  // An avc3 entry is reported under the avc1 name, with the digits still taken from its own
  // record.
  rename_type(avc3, "avc1", "avc3");
  EXPECT_EQ(codecs(avc3), (std::vector<std::string>{"avc1.4d401e"}));

  // The record spells out "hvc1.1.6.L93.90": profile 1, the compatibility flags 0x60000000 with
  // their 32 bits reversed giving 6, level 93, then constraint byte 0x90 with the zero bytes after
  // it dropped.
  Bytes hvcc = {0x01, 0x01, 0x60, 0, 0, 0, 0x90, 0, 0, 0, 0, 0, 93, 0xF0, 0, 0xFC};
  auto hev1 = init_for({hevc(hvcc), aac()});
  rename_type(hev1, "hvc1", "hev1");
  auto expected = init_for({hevc(hvcc), aac()});
  EXPECT_EQ(codecs(hev1), (std::vector<std::string>{"hvc1.1.6.L93.90", "mp4a.40.2"}));
  // The call to codecs above changed the buffer itself, so this comparison has to come after it.
  EXPECT_EQ(hev1, expected);  // the entry type is now hvc1

  // Copied Dolby audio keeps its sample entry's name.
  for (std::string_view entry : {"ac-3", "ec-3"}) {
    // Only the entry name differs from an AAC track here; the renamed entry must be reported by
    // that name and not as mp4a.
    auto dolby = init_for({avc({0x01, 0x64, 0x00, 0x1F}), aac()});
    rename_type(dolby, "mp4a", entry);
    EXPECT_EQ(codecs(dolby), (std::vector<std::string>{"avc1.64001f", std::string(entry)}));
  }

  // Only what lies inside [start, end) counts.
  auto clipped = init_for({avc({0x01, 0x64, 0x00, 0x1F}), aac()});
  std::vector<std::string> out;
  // The first 28 bytes end just where the moov box begins (its type is at offset 32 in such a
  // segment), so no sample entry is in range.
  remux::codecs_from_init(clipped, 0, 28, out);
  EXPECT_TRUE(out.empty());
}

TEST(CodecsFromInit, ShortAndHostileRecords) {
  // A sample entry whose avcC record has only two bytes before the end of the data: nothing is read past it.
  auto box = [](std::string_view type, Bytes payload) {
    // The first four bytes hold the place of the size, which is filled in once the payload length
    // is known.
    Bytes b = {0,
               0,
               0,
               0,
               Bytes::value_type(type[0]),
               Bytes::value_type(type[1]),
               Bytes::value_type(type[2]),
               Bytes::value_type(type[3])};
    // A box size counts its own 8-byte header and is stored with the highest byte first.
    const auto size = static_cast<std::uint32_t>(payload.size() + 8);
    b[0] = std::uint8_t(size >> 24), b[1] = std::uint8_t(size >> 16), b[2] = std::uint8_t(size >> 8);
    b[3] = std::uint8_t(size);
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
  };
  for (std::string_view entry : {"avc1", "hev1"}) {
    // 78 bytes is the length of the fixed fields of a video sample entry; child boxes such as avcC
    // start right after them.
    Bytes fields(78, 0);
    Bytes config = box(entry == "avc1" ? "avcC" : "hvcC", {0x01, 0x64});
    fields.insert(fields.end(), config.begin(), config.end());
    // Four bytes of version and flags, then an entry count of 1.
    Bytes stsd_payload = {0, 0, 0, 0, 0, 0, 0, 1};
    Bytes e = box(entry, fields);
    stsd_payload.insert(stsd_payload.end(), e.begin(), e.end());
    Bytes b = box("stsd", stsd_payload);
    std::vector<std::string> out;
    remux::codecs_from_init(b, 0, SIZE_MAX, out);
    // An AVC entry whose string can't be built is left out altogether, while an HEVC one falls
    // back to its bare name.
    if (entry == "avc1") {
      EXPECT_TRUE(out.empty());
    } else {
      EXPECT_EQ(out, (std::vector<std::string>{"hvc1"}));  // too short for the full string
    }
  }

  auto whole = init_for({avc({0x01, 0x64, 0x00, 0x1F})});
  const char avcc_type[] = "avcC";
  auto avcc = std::search(whole.begin(), whole.end(), avcc_type, avcc_type + 4);
  ASSERT_NE(avcc, whole.end());
  // Cuts after the type and two bytes of the record, while the sizes of the enclosing boxes still
  // promise more than is there.
  Bytes tail(whole.begin(), avcc + 4 + 2);  // ends right after two bytes of the avcC
  std::vector<std::string> out;
  EXPECT_EQ(std::string(tail.begin() + 32, tail.begin() + 36), "moov");  // its header is there, its body cut short
  EXPECT_EQ(mp4::find_box(tail, "moov"), std::nullopt);
  remux::codecs_from_init(tail, 0, SIZE_MAX, out);  // moov runs past the end: nothing
  EXPECT_TRUE(out.empty());

  // The MP4 reader's box walk: sizes 2 to 7 stop it, size 0 runs to the end of the bytes, a box larger than what
  // is left stops it.
  Bytes zero = {0, 0, 0, 0, 'm', 'o', 'o', 'v', 0, 0, 0, 0};
  // The list is still empty from the call before, so the next check shows that this call added
  // nothing either.
  remux::codecs_from_init(zero, 0, SIZE_MAX, out);
  EXPECT_TRUE(out.empty());
  ASSERT_TRUE(mp4::find_box(zero, "moov"));
  // The box has 12 bytes in all, of which 8 are the header, so 4 are left as its body.
  EXPECT_EQ(mp4::find_box(zero, "moov")->size(), 4u);
  Bytes seven = {0, 0, 0, 7, 'm', 'o', 'o', 'v', 0, 0, 0, 0};
  EXPECT_EQ(mp4::find_box(seven, "moov"), std::nullopt);
  // The first box claims far more than the 16 bytes present, so the walk can't step over it to the
  // box at offset 8.
  Bytes huge = {0xFF, 0xFF, 0xFF, 0xFF, 'f', 'r', 'e', 'e', 0, 0, 0, 8, 'a', 'v', 'c', 'C'};
  const mp4::Span all(huge);
  EXPECT_EQ(mp4::find_box(all, "avcC"), std::nullopt);
  ASSERT_TRUE(mp4::find_box(all.subspan(8), "avcC"));
  // That box is only a header: its body is empty and begins at offset 16, the end of the buffer.
  EXPECT_EQ(mp4::find_box(all.subspan(8), "avcC")->data(), huge.data() + 16);
  // Seven bytes are one too few for a box header.
  EXPECT_EQ(mp4::find_box(all.subspan(8, 7), "avcC"), std::nullopt);
}

// Feeds a whole log through a pipe and reads the results after the reader has ended. The header
// part, the duration and the most recent lines are kept separately in Info.
TEST(FfmpegLogReader, LinesDurationAndHeader) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto info = std::make_shared<remux::Info>();
  // The reader runs on its own thread while the test writes, so a full pipe can't block the test
  // for good.
  std::thread reader(remux::ffmpeg_log_reader, fds[0], info);
  // The literals are split after \xe7 because the "a" that follows is a hex digit and would be
  // taken into the escape.
  std::string text =
      "Input #0, matroska,webm, from 'http://x':\r\n"
      "  Metadata:\n"
      "    title           : Fran\xe7"
      "ais\n"  // Latin-1: not UTF-8
      "  Duration: 00:00:08.00, start: 0.000000, bitrate: 300 kb/s\n"
      "  Stream #0:0: Video: h264 (High), yuv420p, 160x120 (default)\n"
      "  Stream #0:1(fre): Audio: aac (LC), 48000 Hz, stereo, fltp\n"
      "    Metadata:\n"
      "      title           : Fran\xe7"
      "ais \xff\xfe end\n"
      "Stream mapping:\n"
      "  Stream #0:0 -> #0:0 (copy)\n";
  for (int i = 0; i < 40; ++i) text += "frame=" + std::to_string(i) + "\n";
  // Comes after the header has ended and must not replace the duration of 8 seconds found there.
  text += "  Duration: 00:00:09.00\n";
  text += "last line without a line feed";
  // written in small pieces so that lines cross the reader's buffer boundaries
  for (std::size_t at = 0; at < text.size(); at += 7)
    ASSERT_GT(::write(fds[1], text.data() + at, std::min<std::size_t>(7, text.size() - at)), 0);
  ::close(fds[1]);
  // The reader stops at the end of the input, which comes only once the write end is closed;
  // joining before that would wait forever.
  reader.join();
  std::lock_guard lock(info->lock);
  EXPECT_TRUE(info->header_done);
  // The eight lines run from "Input #0" to the second title. "Stream mapping:" ends the header and
  // is not stored.
  ASSERT_EQ(info->header_lines.size(), 8u);
  // The carriage return before the line feed is removed as well.
  EXPECT_EQ(info->header_lines[0], "Input #0, matroska,webm, from 'http://x':");
  // Each invalid byte becomes one U+FFFD, so the lone \xe7 gives one here and \xff\xfe give two in
  // the other title.
  EXPECT_EQ(info->header_lines[2],
            "    title           : Fran\xef\xbf\xbd"
            "ais");
  EXPECT_EQ(info->header_lines[7],
            "      title           : Fran\xef\xbf\xbd"
            "ais \xef\xbf\xbd\xef\xbf\xbd end");
  ASSERT_TRUE(info->duration);
  EXPECT_DOUBLE_EQ(*info->duration, 8.0);
  ASSERT_EQ(info->last_lines.size(), 30u);
  EXPECT_EQ(info->last_lines.back(), "last line without a line feed");
  // Thirty lines are kept: the unfinished last line, the late duration and 28 frame lines, which
  // are 12 to 39.
  EXPECT_EQ(info->last_lines.front(), "frame=12");
  // The title comes from the metadata indented under the audio stream, not from the title of the
  // file. The video stream is not listed, and default is false because only the video line carries
  // "(default)".
  EXPECT_EQ(remux::tracks_from_info(info->header_lines),
            "{\"audio\":[{\"lang\":\"fre\",\"codec\":\"aac\",\"layout\":\"stereo\",\"default\":false,"
            "\"title\":\"Fran\xef\xbf\xbd"
            "ais \xef\xbf\xbd\xef\xbf\xbd end\"}],\"subs\":[]}");
}

// The directory is worked out before TMPDIR is changed, then TMPDIR points to it, so the subtitle
// paths land in a place this test can delete whole.
TEST(SubtitleFile, NameAndExclusiveCreation) {
  const auto dir = std::filesystem::temp_directory_path() / ("hv-remux-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  ::setenv("TMPDIR", dir.c_str(), 1);
  const auto path = remux::subtitle_temp_path("3fa94c0d1b2e7788");
  EXPECT_EQ(path, dir / "velvetcast-subs-3fa94c0d1b2e7788.vtt");
  EXPECT_TRUE(remux::create_subtitle_file(path));
  // Only the owner may read and write the file. The mask limits the comparison to the permission
  // bits for owner, group and others.
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(remux::create_subtitle_file(path));  // exists: refused
  // A link planted under the name of another session is never followed.
  const auto target = dir / "victim";
  const auto planted = remux::subtitle_temp_path("0123456789abcdef");
  // The target doesn't exist, so the link dangles; creation that followed it would make "victim",
  // which the check below would notice.
  std::filesystem::create_symlink(target, planted);
  EXPECT_FALSE(remux::create_subtitle_file(planted));
  EXPECT_FALSE(std::filesystem::exists(target));

  // With no delay the file is gone by the time remove_later returns, so the result can be checked
  // at once without waiting.
  remux::set_removal_delay(std::chrono::milliseconds(0));
  remux::remove_later(path);
  EXPECT_FALSE(std::filesystem::exists(path));
  remux::remove_later(path);  // already gone: ignored
  std::filesystem::remove_all(dir);

  // An id has the form used in the file names above, 16 lower-case hex digits, and two in a row
  // must differ or sessions would share a subtitle file.
  const auto id = remux::new_session_id();
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(id, remux::new_session_id());
}
