// The Matroska (and WebM) demuxer: the file's head up to the first Cluster, the Cues, and the frames.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/reader.h"
#include "media/records.h"
#include "mkv/ebml.h"

namespace mkv {

namespace id {
constexpr std::uint32_t kEbml = 0x1A45DFA3;
constexpr std::uint32_t kSegment = 0x18538067;
constexpr std::uint32_t kSeekHead = 0x114D9B74;
constexpr std::uint32_t kSeek = 0x4DBB;
constexpr std::uint32_t kSeekId = 0x53AB;
constexpr std::uint32_t kSeekPosition = 0x53AC;
constexpr std::uint32_t kInfo = 0x1549A966;
constexpr std::uint32_t kTimecodeScale = 0x2AD7B1;
constexpr std::uint32_t kDuration = 0x4489;
constexpr std::uint32_t kTracks = 0x1654AE6B;
constexpr std::uint32_t kTrackEntry = 0xAE;
constexpr std::uint32_t kCues = 0x1C53BB6B;
constexpr std::uint32_t kCuePoint = 0xBB;
constexpr std::uint32_t kCueTime = 0xB3;
constexpr std::uint32_t kCueTrackPositions = 0xB7;
constexpr std::uint32_t kCueTrack = 0xF7;
constexpr std::uint32_t kCueClusterPosition = 0xF1;
constexpr std::uint32_t kCluster = 0x1F43B675;
constexpr std::uint32_t kTimecode = 0xE7;
constexpr std::uint32_t kSimpleBlock = 0xA3;
constexpr std::uint32_t kBlockGroup = 0xA0;
constexpr std::uint32_t kBlock = 0xA1;
constexpr std::uint32_t kBlockDuration = 0x9B;
constexpr std::uint32_t kReferenceBlock = 0xFB;
constexpr std::uint32_t kTrackNumber = 0xD7;
constexpr std::uint32_t kTrackType = 0x83;
constexpr std::uint32_t kCodecId = 0x86;
constexpr std::uint32_t kCodecPrivate = 0x63A2;
constexpr std::uint32_t kLanguage = 0x22B59C;
constexpr std::uint32_t kName = 0x536E;
constexpr std::uint32_t kFlagDefault = 0x88;
constexpr std::uint32_t kFlagForced = 0x55AA;
constexpr std::uint32_t kDefaultDuration = 0x23E383;
constexpr std::uint32_t kVideo = 0xE0;
constexpr std::uint32_t kPixelWidth = 0xB0;
constexpr std::uint32_t kPixelHeight = 0xBA;
constexpr std::uint32_t kAudio = 0xE1;
constexpr std::uint32_t kSamplingFrequency = 0xB5;
constexpr std::uint32_t kChannels = 0x9F;
constexpr std::uint32_t kContentEncodings = 0x6D80;
constexpr std::uint32_t kContentEncoding = 0x6240;
constexpr std::uint32_t kContentCompression = 0x5034;
constexpr std::uint32_t kContentCompAlgo = 0x4254;
constexpr std::uint32_t kContentCompSettings = 0x4255;
}  // namespace id

struct Opened {
  media::Header header;
  media::Reader reader;  // right after the first Cluster's header
};

// Reads the head of the file up to the first Cluster.
base::Result<Opened> open_matroska(const media::SourcePtr& source, media::Sleep sleep = {});

std::vector<media::Track> parse_tracks(std::span<const std::uint8_t> tracks_body);
media::Track parse_track_entry(std::span<const std::uint8_t> entry_body);
// UTF-8 with invalid sequences replaced, trailing NULs removed.
std::string element_string(std::span<const std::uint8_t> body);

struct Cue {
  std::int64_t time;       // ticks
  std::uint64_t position;  // absolute file offset of a Cluster
};
// The cue list for a track, sorted by time then position; empty when the file has no readable Cues element.
base::Result<std::vector<Cue>> parse_cues(const media::SourcePtr& source, const media::Header& header,
                                          std::uint64_t track, media::Sleep sleep = {});

// Where to start reading for a start time in seconds: the latest cue of video_track at or before it, else the
// first Cluster.
std::uint64_t start_position(const media::SourcePtr& source, const media::Header& header, double start_seconds,
                             std::uint64_t video_track, media::Sleep sleep = {});

// The Matroska demuxer.
class Frames : public media::Demux {
 public:
  // Positions the reader at position (unless it is the first Cluster, where open_matroska left it).
  static base::Result<std::unique_ptr<Frames>> create(media::Reader reader, const media::Header& header,
                                                      std::uint64_t position, std::vector<std::uint64_t> wanted);
  base::Result<std::optional<media::Frame>> next() override;

 private:
  Frames(media::Reader reader) : reader_(std::move(reader)) {}
  void parse_block(std::span<const std::uint8_t> block, bool simple, std::optional<std::uint64_t> duration,
                   bool group_key);
  void parse_group(std::span<const std::uint8_t> group);
  const media::Bytes* strip_for(std::uint64_t track) const;
  bool is_wanted(std::uint64_t track) const;
  void push(std::uint64_t track, std::int64_t time, bool key, std::optional<std::uint64_t> duration,
            std::span<const std::uint8_t> data);

  std::deque<media::Frame> queue_;  // frames of the last laced block, still without the stripped header
  std::vector<std::pair<std::uint64_t, media::Bytes>> strips_;
  std::vector<std::uint64_t> wanted_;
  media::Reader reader_;
  std::uint64_t cluster_time_ = 0;
};

}  // namespace mkv
