// The "/remux/" route through helper-host with the stand-in sidecar, which records its arguments and replays
// canned output: the argument list, the answer's headers and body, and every way of not getting a video.
#include <gtest/gtest.h>

#include <csignal>

#include "fmp4/fmp4.h"
#include "host.h"
#include "net/url.h"

using namespace remuxtest;

namespace {

// Drives the remux route over HTTP and checks the answer, the arguments the sidecar was started
// with, the log and the clean-up. A test starts its own Host, plants the sidecar's output and
// error text, sends a request and then reads the results back. Planting has to come before the
// request that uses it. Small builders make valid init segments and fragments, so expected bodies
// can be compared byte for byte. The last two tests read a running answer through StreamingGet,
// because they end it midway.
const std::string kFilm = "http://prov.example/movie/user/pass/1.mkv";
// Both path parts that hold credentials become ***, while host and file name stay, so a log line
// still tells which film it was about.
const std::string kMasked = "http://prov.example/movie/***/***/1.mkv";

// Copies by range, so zero bytes inside the boxes survive, as they would not through a C string.
std::string as_text(const fmp4::Bytes& b) { return std::string(b.begin(), b.end()); }

// The bytes 64 00 1F in the codec record come back as the avc1.64001f that the tests expect in
// X-Codecs. The 1 after the codec is the same number as run.track_id in fragment().
fmp4::Track avc_track() {
  return fmp4::Track{fmp4::Codec{fmp4::Codec::Avc, {0x01, 0x64, 0x00, 0x1F, 0xFF, 0xE1, 0x00, 0x00, 0x01, 0x00, 0x00}},
                     1,
                     90000,
                     0,
                     160,
                     120,
                     0};
}
// Expected in X-Codecs as mp4a.40.2, after the video codec when both tracks are in the init
// segment.
fmp4::Track aac_track() { return fmp4::Track{fmp4::Codec{fmp4::Codec::Aac, {0x11, 0x90}}, 2, 48000, 48000, 0, 0, 2}; }

// Holds one sample, whose stated size of 5 has to equal the number of bytes in run.data. Nothing
// in it varies, so two calls give identical bytes.
std::string fragment() {
  fmp4::Run run;
  run.track_id = 1;
  run.samples = {{3600, 5, 0, true}};
  run.data = {1, 2, 3, 4, 5};
  return as_text(fmp4::write_fragment(1, {run}));
}

// Has traps for a careless parser. The title "Container" stands before the first stream and
// belongs to no track, and the line under "Stream mapping:" begins like a stream but describes
// none. "Surround" follows stream 0:2 and is that track's title.
const std::string kDescription =
    "Input #0, matroska,webm, from 'INPUT':\n"
    "  Metadata:\n"
    "    title           : Container\n"
    "  Duration: 00:00:08.00, start: 0.000000, bitrate: 300 kb/s\n"
    "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 160x120, 25 fps (default)\n"
    "  Stream #0:1(eng): Audio: aac (LC), 48000 Hz, stereo, fltp (default)\n"
    "  Stream #0:2(ger): Audio: ac3, 48000 Hz, 5.1(side), fltp, 448 kb/s\n"
    "    Metadata:\n"
    "      title           : Surround\n"
    "  Stream #0:3(fre): Subtitle: subrip (forced)\n"
    "Stream mapping:\n"
    "  Stream #0:0 -> #0:0 (copy)\n";

// Tracks keep the order of kDescription, and the video stream is left out. The English track's
// title is empty, as "Container" is not its own. The raw strings need the J delimiter because the
// layout 5.1(side) puts a bracket right before a quote, which would end a plain raw string.
const std::string kTracks =
    R"J({"audio":[{"lang":"eng","codec":"aac","layout":"stereo","default":true,"title":""},)J"
    R"J({"lang":"ger","codec":"ac3","layout":"5.1(side)","default":false,"title":"Surround"}],)J"
    R"J("subs":[{"lang":"fre","codec":"subrip","text":true,"forced":true,"default":false,"title":""}]})J";

// Proxy address with the film spelled out in url=, so it contains both the route token and the
// credentials. The failure test plants it in ffmpeg's messages to see it masked.
std::string input_of(const Host& h, const std::string& film = kFilm) {
  return "http://127.0.0.1:" + std::to_string(h.port()) + h.proxy_path() + "?url=" + net::form_urlencode(film);
}

// ffmpeg's input as the route gives it: the helper's proxy with an alias of the film, never the film's address
// (whose user name and password every local user could read on ffmpeg's command line). The argument when it has
// that form, else an empty text.
std::string alias_input(const Host& h, const std::string& arg) {
  const std::string prefix = "http://127.0.0.1:" + std::to_string(h.port()) + h.proxy_path() + "?alias=";
  // rfind from position 0 is a starts-with test. regex_match must cover the whole rest, so
  // anything after the 32 hex digits, such as a further parameter, is refused.
  const bool ok = arg.rfind(prefix, 0) == 0 &&
                  std::regex_match(arg.substr(std::min(prefix.size(), arg.size())), std::regex("[0-9a-f]{32}"));
  // Callers compare the result with the argument itself, so the empty text makes that comparison
  // fail for a wrong form.
  return ok ? arg : "";
}

}  // namespace

TEST(RemuxRoute, AnswersWithHeadersInOrderAndPinnedArguments) {
  // The default delay before a subtitle file is removed is two minutes; 300 ms lets the last check
  // see it happen.
  Host h(Sidecar::StandIn, std::chrono::milliseconds(300));
  const std::string init = as_text(fmp4::init_segment({avc_track(), aac_track()}));
  const std::string body = init + fragment() + fragment();
  h.stand_in_stdout(body);
  h.stand_in_stderr(kDescription);

  // Each value has a point: 12.3456 becomes -ss 12.346, %2B2 decodes to +2 and selects 0:a:2, s=0
  // adds the subtitle output, and the second url is ignored in favour of the first.
  auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm) + "&t=12.3456&a=%2B2&s=0&url=http%3A%2F%2Fother"));
  ASSERT_EQ(r.status, 200) << r.error << r.body;
  auto lines = header_lines(r);
  // Has to stop the test when it fails, since begin() + 7 below would otherwise run past the end.
  ASSERT_GE(lines.size(), 7u);
  const std::string session = r.header("X-Session").value_or("");
  ASSERT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{16}"))) << session;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 7),
            (std::vector<std::string>{
                "Content-Type: video/mp4",
                "Cache-Control: no-store",
                "X-Codecs: avc1.64001f,mp4a.40.2",
                "Access-Control-Expose-Headers: X-Codecs, X-Duration, X-Tracks, X-Session",
                "X-Tracks: " + net::form_urlencode(kTracks),
                "X-Session: " + session,
                "X-Duration: 8.000",
            }));
  // The answer is streamed while ffmpeg still produces it, so its length is not known when the
  // headers go out.
  EXPECT_FALSE(r.header("Content-Length"));
  EXPECT_EQ(r.body, body);  // one read took init and fragments: all of it is sent

  const std::string subtitle_file = (h.tmp() / ("velvetcast-subs-" + session + ".vtt")).string();
  const auto args = h.stand_in_args();
  ASSERT_GT(args.size(), 15u);
  EXPECT_EQ(args[19].find("pass"), std::string::npos);
  // Order matters to ffmpeg: -ss before -i seeks in the input, and what follows pipe:1 belongs to
  // the second output. The info level is needed because the track description is printed at that
  // level. The question mark in 0:a:2? lets a film without that audio track still convert. The
  // alias cannot be known beforehand, so only its form is checked.
  EXPECT_EQ(args, (std::vector<std::string>{"-nostdin",
                                            "-hide_banner",
                                            "-loglevel",
                                            "info",
                                            "-ss",
                                            "12.346",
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
                                            alias_input(h, args[19]),
                                            "-map",
                                            "0:v:0",
                                            "-map",
                                            "0:a:2?",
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
                                            "pipe:1",
                                            "-map",
                                            "0:s:0",
                                            "-c:s",
                                            "webvtt",
                                            "-flush_packets",
                                            "1",
                                            "-f",
                                            "webvtt",
                                            "-y",
                                            subtitle_file}));
  auto ready = h.log_matching("^remux: ");
  ASSERT_EQ(ready.size(), 1u);
  // The start is logged in whole seconds, so 12.3456 shows as 12. The time to readiness varies and
  // is matched as any number.
  EXPECT_TRUE(std::regex_match(ready[0], std::regex(R"(remux: http://prov\.example/movie/\*\*\*/\*\*\*/1\.mkv )"
                                                    R"(from 12 s, avc1\.64001f,mp4a\.40\.2, ready in \d+ ms )"
                                                    R"(\(ends not in memory\))")))
      << ready[0];
  // The answer is complete, so the stream was dropped: its subtitle file goes after the (shortened) delay.
  EXPECT_TRUE(eventually([&] { return !fs::exists(subtitle_file); }));
}

TEST(RemuxRoute, QueryValues) {
  Host h(Sidecar::StandIn);
  // An init segment without a fragment is enough for a 200, and these cases look only at the
  // arguments.
  h.stand_in_stdout(as_text(fmp4::init_segment({avc_track()})));
  const std::string url = "url=" + net::form_urlencode(kFilm);
  // Unusable numbers fall back to 0 instead of failing the request. A bare + in a query means a
  // space, so a=+2 gives track 0 while a=%2B2 gives track 2. The value 1e2 is accepted as 100,
  // whereas inf and NaN are not. An unusable s means no subtitles at all.
  struct Case {
    std::string query;
    std::string ss, audio_map;
    bool subtitles;
  } cases[] = {
      {"&t=-5", "0.000", "0:a:0?", false},       {"&t=abc", "0.000", "0:a:0?", false},
      {"&t=inf", "0.000", "0:a:0?", false},      {"&t=NaN", "0.000", "0:a:0?", false},
      {"&t=1e2", "100.000", "0:a:0?", false},    {"&a=-1", "0.000", "0:a:0?", false},
      {"&a=+", "0.000", "0:a:0?", false},        {"&a=4294967296", "0.000", "0:a:0?", false},
      {"&a=", "0.000", "0:a:0?", false},         {"&a=+2", "0.000", "0:a:0?", false},
      {"&a=%2B2", "0.000", "0:a:2?", false},     {"&s=x", "0.000", "0:a:0?", false},
      {"&s=1&a=3&t=7", "7.000", "0:a:3?", true}, {"&p=2", "0.000", "0:a:0?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // Removes the recorded arguments of the previous case, which could otherwise be read as this
    // one's.
    h.forget_stand_in_run();
    auto r = h.get(h.remux(url + c.query));
    ASSERT_EQ(r.status, 200) << r.body;
    auto args = h.stand_in_args();
    ASSERT_GE(args.size(), 45u);
    EXPECT_EQ(args[5], c.ss);
    EXPECT_EQ(args[23], c.audio_map);
    EXPECT_EQ(args[19], alias_input(h, args[19]));
    // The film output ends with pipe:1 as argument 45. Subtitles add ten more, the second of
    // which, at index 46, is the stream map.
    EXPECT_EQ(args.size(), c.subtitles ? 55u : 45u);
    if (c.subtitles) {
      EXPECT_EQ(args[46], "0:s:1");
    }
  }
  // a request URL with no usable url (none, not http(s), or not an address at all) gets 400 and starts nothing
  h.forget_stand_in_run();
  // Among the refused values are a scheme in capitals, https with a single slash, http without a
  // host, and a host with a space in it.
  for (std::string q : {"", "t=5", "url=", "url=https%3A%2F", "url=HTTP%3A%2F%2Fx%2Fy", "url=ftp%3A%2F%2Fx", "url",
                        "url=http%3A%2F%2F", "url=http%3A%2F%2Fa%20b%2Fx"}) {
    auto r = h.get(h.remux(q));
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "Missing or invalid url") << q;
  }
  // Holds for all nine requests together, because the record was cleared just before the loop.
  EXPECT_FALSE(h.stand_in_ran());
}

TEST(RemuxRoute, InitSegmentBoundaries) {
  Host h(Sidecar::StandIn);
  const std::string init = as_text(fmp4::init_segment({avc_track()}));
  // An MP4 box starts with its size, high byte first, and a four-letter type. The size includes
  // those 8 bytes, so callers must pass at least 8.
  auto free_box = [](std::uint32_t size) {
    std::string b(size, '\0');
    b[0] = char(size >> 24), b[1] = char(size >> 16), b[2] = char(size >> 8), b[3] = char(size);
    b.replace(4, 4, "free");
    return b;
  };
  std::string huge_size = init;
  // A size field of 1 announces a 64-bit size after the type. The length 4 is given because the
  // text would otherwise end at its first zero byte.
  huge_size.replace(0, 4, std::string("\0\0\0\x01", 4));  // 64-bit size form
  // The box claims 4 bytes, less than its own 8-byte header, so a reader that trusted it would
  // step into the middle of that header.
  std::string small_box = std::string("\0\0\0\x04mdat", 8) + init;
  // The limit of 1 MiB is tested from both sides. A free box of 1048548 bytes plus the 28 bytes of
  // init before moov puts moov at exactly 1048576, which is accepted. A free box of 1048600 bytes
  // already pushes it past the limit.
  struct Case {
    std::string name, stdout_bytes;
    int status;
  } cases[] = {
      {"nothing", "", 415},
      {"moov starts exactly at 1 MiB", free_box(1048576 - 28) + init, 200},
      {"free box of 1,048,600 bytes", free_box(1048600) + init, 415},
      {"box smaller than 8", small_box, 415},
      {"64-bit size", huge_size, 415},
      {"moov cut short", init.substr(0, init.size() - 1), 415},
      {"header cut short", init.substr(0, 5), 415},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    h.stand_in_stdout(c.stdout_bytes);
    auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm)));
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      // The leading free box is passed on too, not just the init segment behind it.
      EXPECT_EQ(r.body, c.stdout_bytes);
      EXPECT_EQ(r.header("X-Codecs"), "avc1.64001f");
    } else {
      EXPECT_EQ(r.body, "This video could not be converted");
    }
  }
  // Six of the seven cases fail, and each failure logs one line.
  EXPECT_EQ(h.log_matching("^remux: no video from ").size(), 6u);
}

TEST(RemuxRoute, Hev1BecomesHvc1AndUnknownDuration) {
  Host h(Sidecar::StandIn);
  const fmp4::Bytes hvcc = {0x01, 0x01, 0x60, 0,    0,    0,    0x90, 0, 0, 0,    0, 0,
                            93,   0xF0, 0,    0xFC, 0xFD, 0xF8, 0xF8, 0, 0, 0x0F, 0};
  fmp4::Track video{fmp4::Codec{fmp4::Codec::Hevc, hvcc}, 1, 90000, 0, 160, 120, 0};
  std::string hvc1 = as_text(fmp4::init_segment({video, aac_track()}));
  std::string hev1 = hvc1;
  // Both names have four letters, so every box size stays right and the two texts differ in this
  // one place.
  hev1.replace(hev1.find("hvc1"), 4, "hev1");
  h.stand_in_stdout(hev1 + fragment());
  // The title literals are split after \xe7 because the a of "ais" is a hex digit and would be
  // taken into the escape. The first title stands before any stream, the second belongs to the
  // audio track.
  h.stand_in_stderr(
      "  Duration: N/A, start: 0.000000, bitrate: N/A\n"
      "    title           : Fran\xe7"
      "ais\n"
      "  Stream #0:0: Video: hevc (Main), yuv420p, 160x120\n"
      "  Stream #0:1: Audio: aac (LC), 48000 Hz, stereo, fltp\n"
      "    Metadata:\n"
      "      title           : Fran\xe7"
      "ais\n"
      "Output #0, mp4, to 'pipe:1':\n");
  auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm)));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Codecs"), "hvc1.1.6.L93.90,mp4a.40.2");
  // The page gets hvc1 although ffmpeg wrote hev1, and every other byte is unchanged.
  EXPECT_EQ(r.body, hvc1 + fragment());
  // With a duration of N/A the header is left out, not sent as zero.
  EXPECT_FALSE(r.header("X-Duration"));
  // The lone byte e7 is not valid UTF-8 and arrives as the replacement character, ef bf bd, which
  // keeps the JSON valid.
  EXPECT_EQ(net::percent_decode(r.header("X-Tracks").value_or("")),
            "{\"audio\":[{\"lang\":\"\",\"codec\":\"aac\",\"layout\":\"stereo\",\"default\":false,"
            "\"title\":\"Fran\xef\xbf\xbd"
            "ais\"}],\"subs\":[]}");
}

TEST(RemuxRoute, NoVideoLogsTheMaskedAddressAndRemovesTheSubtitleFile) {
  Host h(Sidecar::StandIn, std::chrono::milliseconds(200));
  // What ffmpeg prints when its input fails: the input address, with the route token and the film's
  // credentials inside url=.
  const std::string input = input_of(h);
  std::string err = "[http @ 0x55] HTTP error 404 Not Found\n" + input + ": Server returned 404 Not Found\n";
  for (int i = 0; i < 40; ++i)
    err += "line " + std::to_string(i) + " \xc3\xa9\xe2\x82\xac" + std::string(20, 'x') + "\n";
  err += "Opening '" + input + "' failed: " + input + "\n";
  h.stand_in_stderr(err);
  h.stand_in_stdout("");
  auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm) + "&s=0"));
  EXPECT_EQ(r.status, 415);
  EXPECT_EQ(r.body, "This video could not be converted");
  auto lines = h.log_matching("^remux: no video from ");
  ASSERT_EQ(lines.size(), 1u);
  const std::string prefix = "remux: no video from " + kMasked + " \xE2\x80\x94 ";
  ASSERT_EQ(lines[0].substr(0, prefix.size()), prefix);
  const std::string tail = lines[0].substr(prefix.size());
  // Cutting 7 characters removes "/proxy/" and leaves the bare token.
  EXPECT_EQ(tail.find(h.proxy_path().substr(7)), std::string::npos) << "route token in the log";
  EXPECT_EQ(tail.find("pass"), std::string::npos) << "credentials in the log";
  EXPECT_EQ(tail.substr(0, 13), "line 11 \xc3\xa9\xe2\x82\xac");  // the last 30 lines
  // 600 characters, not bytes: 600 code points, some of them two or three bytes long
  std::size_t chars = 0;
  // Continuation bytes in UTF-8 have the top bits 10. Leaving them out counts each character once,
  // whatever its length.
  for (unsigned char c : tail) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 600u);
  // the subtitle file that was made for the run goes too
  EXPECT_TRUE(eventually([&] { return fs::is_empty(h.tmp()); }));

  // the masked address stands where ffmpeg named its input
  h.stand_in_stderr(input + ": Invalid data found when processing input\n");
  // The 600 characters of the first run end before its "Opening" line, so this short message is
  // what shows the mask in place of the input address.
  auto again = h.get(h.remux("url=" + net::form_urlencode(kFilm)));
  EXPECT_EQ(again.status, 415);
  EXPECT_EQ(
      h.log_matching("^remux: no video from ").back(),
      "remux: no video from " + kMasked + " \xE2\x80\x94 " + kMasked + ": Invalid data found when processing input");
}

TEST(RemuxRoute, SidecarMissingOrNotStartable) {
  {
    Host h(Sidecar::None);
    auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm)));
    EXPECT_EQ(r.status, 501);
    EXPECT_EQ(r.body, "This build cannot convert this video");
    EXPECT_EQ(h.log_matching("^remux: "), (std::vector<std::string>{"remux: ffmpeg is missing from the app"}));
    // The same host without a sidecar answers 400 here and not 501, which proves the order of the
    // checks.
    EXPECT_EQ(h.get(h.remux("")).status, 400);  // the url is checked first
  }
  {
    // The planted file has no execute permission for anyone, so starting it fails even for root.
    Host h(Sidecar::NotExecutable, std::chrono::milliseconds(200));
    auto r = h.get(h.remux("url=" + net::form_urlencode(kFilm) + "&s=0"));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "Could not start the converter");
    EXPECT_EQ(h.log_matching("^remux: "),
              (std::vector<std::string>{"remux: could not start ffmpeg: Permission denied"}));
    EXPECT_TRUE(eventually([&] { return fs::is_empty(h.tmp()); }));
  }
}

TEST(RemuxRoute, FfmpegEndsWithAKilledHelper) {
  // ffmpeg waits for its input (it writes nothing) while the page streams the film; the helper is killed outright.
  // ffmpeg goes with it rather than retrying its input on a port nobody serves.
  Host h(Sidecar::StandIn);
  const std::string init = as_text(fmp4::init_segment({avc_track(), aac_track()}));
  h.stand_in_stdout(init + fragment());
  h.stand_in_waits();
  StreamingGet get(h.port(), h.remux("url=" + net::form_urlencode(kFilm)));
  // The count takes in the response head as well as the body. Once it is reached the answer is
  // under way, so the sidecar has started and its process id can be read.
  ASSERT_TRUE(get.read_at_least(init.size() + 200));
  const int ffmpeg = h.stand_in_pid();
  ASSERT_TRUE(process_runs(ffmpeg));
  // SIGKILL cannot be caught, so the helper gets no chance to stop ffmpeg itself.
  ASSERT_EQ(::kill(h.pid(), SIGKILL), 0);
  // Asks whether it runs, not whether it exists: with its parent gone, the ended process may stay
  // a zombie for a while.
  EXPECT_TRUE(eventually([&] { return !process_runs(ffmpeg); }, std::chrono::seconds(30)));
  // Keeps a failed test from leaving the process behind.
  if (process_runs(ffmpeg)) ::kill(ffmpeg, SIGKILL);
}

TEST(RemuxRoute, HangingUpKillsAndReapsFfmpeg) {
  Host h(Sidecar::StandIn, std::chrono::milliseconds(300));
  const std::string init = as_text(fmp4::init_segment({avc_track(), aac_track()}));
  h.stand_in_stdout(init + fragment());
  h.stand_in_hangs();
  StreamingGet get(h.port(), h.remux("url=" + net::form_urlencode(kFilm) + "&s=0"));
  ASSERT_TRUE(get.read_at_least(init.size() + 200));
  std::smatch m;
  // The session id is taken from the raw bytes, as the answer is still open and there is no parsed
  // response.
  ASSERT_TRUE(std::regex_search(get.received, m, std::regex("X-Session: ([0-9a-f]{16})")));
  const auto subtitle_file = h.tmp() / ("velvetcast-subs-" + m[1].str() + ".vtt");
  EXPECT_TRUE(fs::exists(subtitle_file));
  const int pid = h.stand_in_pid();
  // A zombie still counts as existing, so the wait after hanging up ends only when ffmpeg has been
  // reaped as well as killed.
  ASSERT_TRUE(process_exists(pid));
  get.hang_up();
  // The server notices at its next write (ffmpeg writes nothing more here); the stream is dropped then.
  EXPECT_TRUE(eventually([&] { return !process_exists(pid); }, std::chrono::seconds(60)));
  // Removal comes after the delay given to Host, here 300 ms, so the file may outlive the process
  // briefly.
  EXPECT_TRUE(eventually([&] { return !fs::exists(subtitle_file); }));
}
