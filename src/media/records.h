// What a container reader learns about a file and the frames it hands out, and the demuxer interface, shared by
// the Matroska demuxer and the MP4 reader. Track descriptions use Matroska's vocabulary (codec ids, track types
// 1, 2, 17).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace media {

using Bytes = std::vector<std::uint8_t>;

// One track.
struct Track {
  std::string codec_id;                // "V_MPEG4/ISO/AVC", "V_MPEGH/ISO/HEVC", "A_AAC", "A_AC3", "S_TEXT/UTF8", ...
  Bytes codec_private;                 // avcC or hvcC body, AudioSpecificConfig, ...; may be empty
  std::string language;                // language code
  std::string name;                    // empty when the track has none
  Bytes stripped_header;               // put back in front of every frame (header stripping); usually empty
  std::uint64_t number = 0;            // the track number frames carry
  std::uint64_t track_type = 0;        // 1 video, 2 audio, 17 subtitle; other values stay as found
  std::uint64_t default_duration = 0;  // nanoseconds; 0 when unknown
  double sample_rate = 0.0;            // Hz, audio only
  std::uint32_t width = 0;             // pixels, video only
  std::uint32_t height = 0;            // pixels, video only
  std::uint32_t channels = 0;          // audio only
  bool flag_default = false;
  bool flag_forced = false;
  bool compressed = false;  // frames use a content compression the converter does not undo
};

// What a container reader learns before the media data.
struct Header {
  std::optional<double> duration;          // seconds, when stated and above 0
  std::optional<std::uint64_t> cues;       // absolute file offset of the Matroska cue index; none for MP4
  std::vector<Track> tracks;               // usable tracks in the container's order
  std::uint64_t timecode_scale = 1000000;  // nanoseconds per tick (Matroska: TimecodeScale; MP4: 1,000)
  std::uint64_t segment_start = 0;         // Matroska: offset of the Segment's data; 0 for MP4
  std::uint64_t first_cluster = 0;         // Matroska: offset of the first Cluster's header; 0 for MP4
};

// One demuxed frame. Times and durations are ticks of the reader's timecode_scale nanoseconds.
struct Frame {
  std::optional<std::uint64_t> duration;  // when the container states one
  Bytes data;                             // with the track's stripped_header in front, when there is one
  std::uint64_t track = 0;                // track number
  std::int64_t time = 0;                  // presentation time
  bool key = false;                       // key frame (sync sample)
};

// A demuxer: next gives the next frame, std::nullopt at the end of the file (and again on every later call), or
// an error after which the caller stops.
class Demux {
 public:
  virtual ~Demux() = default;
  virtual base::Result<std::optional<Frame>> next() = 0;
};

}  // namespace media
