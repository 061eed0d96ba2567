// The tracks JSON: the audio and subtitle tracks of the playing file, sent form-urlencoded in X-Tracks.
// Entry positions are the indexes the page sends back as `a` and `s`.
//
//   {"audio":[{"lang":..,"codec":..,"layout":..,"default":..,"title":..}],
//    "subs":[{"lang":..,"codec":..,"text":..,"forced":..,"default":..,"title":..}]}
//
// One line, no white space between tokens, keys always in that order; "title" is "" for a track without a name.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "media/records.h"

namespace remux {

using TrackRefs = std::vector<std::reference_wrapper<const media::Track>>;

// The converter path: from the demuxer's track records, each list in the order the converter offers it.
std::string tracks_json(const TrackRefs& audio, const TrackRefs& subtitles);
std::vector<std::string> audio_track_json(const TrackRefs& tracks);
std::vector<std::string> subtitle_track_json(const TrackRefs& tracks);

// The ffmpeg path: from the lines in which ffmpeg describes its input (Stream #0:..., Metadata, title).
std::string tracks_from_info(const std::vector<std::string>& header_lines);
// The codec names of the input's audio streams in ffmpeg's description ("aac", "ac3", ...), in stream order:
// the "codec" values of tracks_from_info's audio entries.
std::vector<std::string> audio_codecs_from_info(const std::vector<std::string>& header_lines);

// Appends text as the inside of a JSON string: '"' and '\' escaped with a backslash, every character below
// U+0020 as one space, everything else (U+007F and non-ASCII included) copied unchanged.
void escape_json_text(std::string_view text, std::string& out);

}  // namespace remux
