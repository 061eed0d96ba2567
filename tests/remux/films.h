// Films made by Debian's ffmpeg once per build folder, laid out for the fake provider under movie/u/p/:
//   film.mkv        8 s H.264 160x120 (a key frame every 2 s); audio: AAC stereo (eng, default), AC-3 5.1 (ger,
//                   title "Surround"), E-AC-3 stereo (spa, a Latin-1 title), MP3 mono; subtitles: SRT (eng),
//                   ASS (fre, forced)
//   film-hevc.mkv   3 s HEVC + AAC
//   film.mp4        3 s H.264 + AAC, its index (moov) after the media data
//   audio-only.mka  2 s AAC, no video
#pragma once

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/files.h"
#include "support/process.h"

namespace remuxtest {

// Builds a small set of synthetic films for the remux tests. The two subtitle texts are constants.
// The function writes them to disk, then runs ffmpeg four times on generated test pictures and a
// generated tone. Only the first run reads the subtitle files, so they must be written before it.
// The work happens in the callback given to made_once, and the caller gets back the path that
// made_once returns.
inline const char* kSrt =
    "1\n00:00:00,500 --> 00:00:01,500\nFirst line\n\n"
    "2\n00:00:02,000 --> 00:00:03,000\nSecond line\n\n"
    "3\n00:00:04,000 --> 00:00:05,000\nThird line\n\n"
    "4\n00:00:06,000 --> 00:00:07,500\nFourth line\n";

// The two events run from 1 to 2 s and from 5 to 6 s, while the SRT cues start at 0.5, 2, 4 and 6
// s. The differing times and words let a test tell which subtitle track it got. PlayResX and
// PlayResY match the 160x120 picture.
inline const char* kAss =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 160\nPlayResY: 120\n\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,Arial,16,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n"
    "[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Panneau un\n"
    "Dialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,Panneau deux\n";

// The folder to serve; films are in its movie/u/p/.
inline std::filesystem::path films() {
  namespace fs = std::filesystem;
  // Everything in the callback is written below tmp, the folder it is handed, so no path in it may
  // be built from the remux-films name.
  return hvtest::made_once(fs::path(hvtest::build_path("fixtures")) / "remux-films", [](const fs::path& tmp) {
    const fs::path out = tmp / "movie" / "u" / "p";
    // ffmpeg does not create missing folders for its output, so movie/u/p has to exist before the
    // first run.
    fs::create_directories(out);
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file; ffmpeg therefore finds the whole text later.
    std::ofstream(tmp / "subs.srt") << kSrt;
    std::ofstream(tmp / "subs.ass") << kAss;
    const std::vector<std::string> video = {"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25"};
    // The tone has no end of its own. Each run appends a duration, as in "...:duration=8", because
    // ffmpeg would otherwise encode without stopping.
    const std::string sine = "sine=frequency=440:sample_rate=48000";
    // Inputs count from 0: picture, tone, SRT, ASS. The tone is mapped four times, and the
    // numbered options (-c:a:1, -ac:a:1) then shape each copy by its place among the output's
    // audio streams. At 25 frames a second, -g 50 puts key frames at 0, 2, 4 and 6 s, and
    // -sc_threshold 0 keeps scene changes from adding others. The byte f1 in the Spanish title is
    // not valid UTF-8 there, so a reader has to cope with it.
    hvtest::ffmpeg({"-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=160x120:rate=25:duration=8",
                    "-f",
                    "lavfi",
                    "-i",
                    sine + ":duration=8",
                    "-i",
                    (tmp / "subs.srt").string(),
                    "-i",
                    (tmp / "subs.ass").string(),
                    "-map",
                    "0:v",
                    "-map",
                    "1:a",
                    "-map",
                    "1:a",
                    "-map",
                    "1:a",
                    "-map",
                    "1:a",
                    "-map",
                    "2:s",
                    "-map",
                    "3:s",
                    "-c:v",
                    "libx264",
                    "-pix_fmt",
                    "yuv420p",
                    "-g",
                    "50",
                    "-sc_threshold",
                    "0",
                    "-c:a:0",
                    "aac",
                    "-ac:a:0",
                    "2",
                    "-c:a:1",
                    "ac3",
                    "-ac:a:1",
                    "6",
                    "-b:a:1",
                    "384k",
                    "-c:a:2",
                    "eac3",
                    "-ac:a:2",
                    "2",
                    "-c:a:3",
                    "libmp3lame",
                    "-ac:a:3",
                    "1",
                    "-c:s:0",
                    "srt",
                    "-c:s:1",
                    "ass",
                    "-metadata:s:a:0",
                    "language=eng",
                    "-metadata:s:a:1",
                    "language=ger",
                    "-metadata:s:a:1",
                    "title=Surround",
                    "-metadata:s:a:2",
                    "language=spa",
                    "-metadata:s:a:2",
                    "title=Espa\xf1ol",
                    "-metadata:s:s:0",
                    "language=eng",
                    "-metadata:s:s:1",
                    "language=fre",
                    "-disposition:a:0",
                    "default",
                    "-disposition:a:1",
                    "0",
                    "-disposition:a:2",
                    "0",
                    "-disposition:a:3",
                    "0",
                    "-disposition:s:0",
                    "0",
                    "-disposition:s:1",
                    "forced",
                    "-f",
                    "matroska",
                    (out / "film.mkv").string()});
    // Without -map, ffmpeg takes one video and one audio stream by itself. The encoder prints its
    // own messages, so it is quietened through -x265-params. With -g 25, key frames are at most
    // one second apart.
    hvtest::ffmpeg({"-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=160x120:rate=25:duration=3",
                    "-f",
                    "lavfi",
                    "-i",
                    sine + ":duration=3",
                    "-c:v",
                    "libx265",
                    "-x265-params",
                    "log-level=error",
                    "-pix_fmt",
                    "yuv420p",
                    "-g",
                    "25",
                    "-c:a",
                    "aac",
                    "-f",
                    "matroska",
                    (out / "film-hevc.mkv").string()});
    // The mp4 muxer writes moov last unless told otherwise, and no -movflags is given here. A
    // reader has to reach the end of the file before it can use the media data.
    hvtest::ffmpeg({"-f",
                    "lavfi",
                    "-i",
                    "testsrc=size=160x120:rate=25:duration=3",
                    "-f",
                    "lavfi",
                    "-i",
                    sine + ":duration=3",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "ultrafast",
                    "-pix_fmt",
                    "yuv420p",
                    "-g",
                    "25",
                    "-c:a",
                    "aac",
                    "-f",
                    "mp4",
                    (out / "film.mp4").string()});
    // The tone is the only input, so a required map such as 0:v:0 finds no stream in this file.
    hvtest::ffmpeg({"-f", "lavfi", "-i", sine + ":duration=2", "-c:a", "aac", "-f", "matroska",
                    (out / "audio-only.mka").string()});
  });
}

}  // namespace remuxtest
