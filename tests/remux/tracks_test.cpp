// The tracks JSON from demuxer records and from ffmpeg's input description.
#include "remux/tracks.h"

#include <gtest/gtest.h>

using remux::TrackRefs;

namespace {

media::Track track(std::string codec_id, std::string lang, std::string name, std::uint32_t channels, bool def = false,
                   bool forced = false, bool compressed = false) {
  media::Track t;
  t.codec_id = std::move(codec_id);
  t.language = std::move(lang);
  t.name = std::move(name);
  t.channels = channels;
  t.flag_default = def;
  t.flag_forced = forced;
  t.compressed = compressed;
  return t;
}

}  // namespace

TEST(TracksJson, Empty) {
  EXPECT_EQ(remux::tracks_json({}, {}), R"J({"audio":[],"subs":[]})J");
  EXPECT_EQ(remux::tracks_from_info({}), R"J({"audio":[],"subs":[]})J");
}

TEST(TracksJson, AudioEntries) {
  struct Case {
    media::Track t;
    std::string want;
  } cases[] = {
      {track("A_AAC/MPEG4/LC", "eng", "", 2, true),
       R"J({"lang":"eng","codec":"aac","layout":"stereo","default":true,"title":""})J"},
      {track("A_AC3/BSID9", "ger", "Surround", 6),
       R"J({"lang":"ger","codec":"ac3","layout":"5.1","default":false,"title":"Surround"})J"},
      {track("A_EAC3", "", "", 8), R"J({"lang":"","codec":"eac3","layout":"7.1","default":false,"title":""})J"},
      {track("A_EAC3X", "", "", 1), R"J({"lang":"","codec":"mp3","layout":"mono","default":false,"title":""})J"},
      {track("A_DTS/LOSSLESS", "", "", 5),
       R"J({"lang":"","codec":"dts","layout":"5 channels","default":false,"title":""})J"},
      {track("A_TRUEHD", "", "", 0),
       R"J({"lang":"","codec":"truehd","layout":"0 channels","default":false,"title":""})J"},
      {track("A_MPEG/L2", "", "", 3),
       R"J({"lang":"","codec":"mp2","layout":"3 channels","default":false,"title":""})J"},
      {track("A_MPEG/L3", "", "", 2), R"J({"lang":"","codec":"mp3","layout":"stereo","default":false,"title":""})J"},
      {track("A_FLAC", "", "Say \"hi\"\\ \tnow\n", 2),
       R"J({"lang":"","codec":"mp3","layout":"stereo","default":false,"title":"Say \"hi\"\\  now "})J"},
      {track("A_AAC", "fr\"a",
             "Fran\xc3\xa7"
             "ais\x7f",
             2),
       "{\"lang\":\"fr\\\"a\",\"codec\":\"aac\",\"layout\":\"stereo\",\"default\":false,\"title\":\"Fran\xc3\xa7"
       "ais\x7f\"}"},
  };
  for (const auto& c : cases) {
    auto got = remux::audio_track_json({std::cref(c.t)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
}

TEST(TracksJson, SubtitleEntriesAndWholeObject) {
  struct Case {
    media::Track t;
    std::string want;
  } cases[] = {
      {track("S_TEXT/UTF8", "eng", "", 0, true),
       R"J({"lang":"eng","codec":"subrip","text":true,"forced":false,"default":true,"title":""})J"},
      {track("S_TEXT/UTF8", "eng", "", 0, false, false, true),
       R"J({"lang":"eng","codec":"subrip","text":false,"forced":false,"default":false,"title":""})J"},
      {track("S_TEXT/ASCII", "", "", 0),
       R"J({"lang":"","codec":"subrip","text":true,"forced":false,"default":false,"title":""})J"},
      {track("S_TEXT/ASS", "fre", "Signs", 0, false, true),
       R"J({"lang":"fre","codec":"ass","text":true,"forced":true,"default":false,"title":"Signs"})J"},
      {track("S_TEXT/SSA", "", "", 0),
       R"J({"lang":"","codec":"ssa","text":true,"forced":false,"default":false,"title":""})J"},
      {track("S_TEXT/WEBVTT", "", "", 0),
       R"J({"lang":"","codec":"webvtt","text":true,"forced":false,"default":false,"title":""})J"},
      {track("S_TEXT/TX3G", "", "", 0),
       R"J({"lang":"","codec":"mov_text","text":true,"forced":false,"default":false,"title":""})J"},
      {track("S_VOBSUB", "", "", 0),
       R"J({"lang":"","codec":"dvd_subtitle","text":false,"forced":false,"default":false,"title":""})J"},
      {track("S_HDMV/PGS", "", "", 0),
       R"J({"lang":"","codec":"hdmv_pgs_subtitle","text":false,"forced":false,"default":false,"title":""})J"},
      {track("S_DVBSUB", "", "", 0),
       R"J({"lang":"","codec":"S_DVBSUB","text":false,"forced":false,"default":false,"title":""})J"},
  };
  for (const auto& c : cases) {
    auto got = remux::subtitle_track_json({std::cref(c.t)});
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], c.want);
  }
  TrackRefs audio = {std::cref(cases[0].t), std::cref(cases[3].t)};  // any records: the kind comes from the list
  TrackRefs subs = {std::cref(cases[6].t)};
  EXPECT_EQ(remux::tracks_json(audio, subs),
            R"J({"audio":[{"lang":"eng","codec":"mp3","layout":"0 channels","default":true,"title":""},)J"
            R"J({"lang":"fre","codec":"mp3","layout":"0 channels","default":false,"title":"Signs"}],)J"
            R"J("subs":[{"lang":"","codec":"mov_text","text":true,"forced":false,"default":false,"title":""}]})J");
}

TEST(TracksFromInfo, FfmpegDescriptionLines) {
  const std::vector<std::string> lines = {
      "Input #0, matroska,webm, from 'http://127.0.0.1:1/proxy/x?url=...':",
      "  Metadata:",
      "    title           : The container's title",
      "    ENCODER         : Lavf59.27.100",
      "  Duration: 00:00:08.00, start: 0.000000, bitrate: 300 kb/s",
      "  Stream #0:0: Video: h264 (High), yuv420p(progressive), 160x120, 25 fps (default)J",
      "    Metadata:",
      "      title           : Video title names nothing",
      "  Stream #0:1(eng): Audio: ac3, 48000 Hz, 5.1(side), fltp, 640 kb/s (default)J",
      "    Metadata:",
      "      title           : Surround",
      "      title           : Second title",
      "      DURATION        : 00:00:08.000000000",
      "  Stream #0:2: Audio: mp3",
      "  Stream #0:3[0x2](ger): Audio: aac (LC) (mp4a / 0x6134), 44100 Hz, stereo, fltp",
      "    Metadata:",
      "      title           :   \"Quoted\" \\ name  ",
      "  Stream #0:4(fre): Subtitle: subrip (forced)J",
      "  Stream #0:5(eng): Subtitle: hdmv_pgs_subtitle, 1920x1080 (default)J",
      "  Stream #0:6(spa: Subtitle: ass",
      "      title           : Spanish signs",
      "  Stream #0:7 without a colon and space",
      "    title: orphan",
      "  Stream #0:8(ita): Subtitle: mov_text (tx3g / 0x67337874)J",
      "    Metadata:",
      "      handler_name    : SubtitleHandler",
      "Stream mapping:",
  };
  EXPECT_EQ(remux::tracks_from_info(lines),
            R"J({"audio":[)J"
            R"J({"lang":"eng","codec":"ac3","layout":"5.1(side)","default":true,"title":"Surround"},)J"
            R"J({"lang":"","codec":"mp3","layout":"","default":false,"title":""},)J"
            R"J({"lang":"ger","codec":"aac","layout":"stereo","default":false,"title":"\"Quoted\" \\ name"}],)J"
            R"J("subs":[)J"
            R"J({"lang":"fre","codec":"subrip","text":true,"forced":true,"default":false,"title":""},)J"
            R"J({"lang":"eng","codec":"hdmv_pgs_subtitle","text":false,"forced":false,"default":true,"title":""},)J"
            R"J({"lang":"spa","codec":"ass","text":true,"forced":false,"default":false,"title":"Spanish signs"},)J"
            R"J({"lang":"ita","codec":"mov_text","text":true,"forced":false,"default":false,"title":""}]})J");
  // the audio codecs alone, in the order of the route's `a`: the codec values of the audio entries
  EXPECT_EQ(remux::audio_codecs_from_info(lines), (std::vector<std::string>{"ac3", "mp3", "aac"}));
  EXPECT_TRUE(remux::audio_codecs_from_info({"  Stream #0:0: Video: h264", "Stream mapping:"}).empty());
}

TEST(TracksFromInfo, ClosingLines) {
  // A line indented by fewer than six spaces that is neither Metadata nor title closes the entry, so a later
  // title names nothing; a title line with nothing after "title" is an ordinary line.
  const std::vector<std::string> lines = {
      "  Stream #0:1: Audio: aac, 48000 Hz, mono",   "    Side data:",  "      title           : too late",
      "  Stream #0:2: Audio: aac, 48000 Hz, stereo", "    title",       "      title : too late as well",
      "  Stream #0:3: Audio: aac, 48000 Hz, stereo", "      titles: x", "      title:",
      "      title: set by the second line",
  };
  EXPECT_EQ(
      remux::tracks_from_info(lines),
      R"J({"audio":[)J"
      R"J({"lang":"","codec":"aac","layout":"mono","default":false,"title":""},)J"
      R"J({"lang":"","codec":"aac","layout":"stereo","default":false,"title":""},)J"
      R"J({"lang":"","codec":"aac","layout":"stereo","default":false,"title":"set by the second line"}],"subs":[]})J");
}
