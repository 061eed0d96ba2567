// Fragmented-MP4 writer, codec strings and audio configuration records.
//
// The writer is a set of pure functions from plain records to bytes: an initialisation segment
// ("ftyp" + "moov") describing the output tracks, then fragments ("moof" + "mdat") of runs of samples.
// The codec part makes the RFC 6381 codec strings of X-Codecs and the dac3/dec3 bodies that AC-3 and
// E-AC-3 tracks need, read from the first frame's own header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace fmp4 {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// The codec of an output track and the configuration bytes its sample entry carries.
struct Codec {
  enum Kind { Avc, Hevc, Aac, Ac3, Eac3, Mp3, Flac };
  Kind kind = Avc;
  // Avc: avcC body; Hevc: hvcC body; Aac: AudioSpecificConfig (may be empty); Ac3: 3-byte dac3 body;
  // Eac3: dec3 body; Mp3: nothing; Flac: STREAMINFO block body.
  Bytes config;

  bool is_video() const { return kind == Avc || kind == Hevc; }
};

struct Track {
  Codec codec;
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  std::uint32_t sample_rate = 0;
  std::uint16_t width = 0;
  std::uint16_t height = 0;
  std::uint16_t channels = 0;
};

struct Sample {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::int32_t composition_offset = 0;
  bool key = false;
};

struct Run {
  std::vector<Sample> samples;
  Bytes data;  // the samples' bytes, concatenated in decode order (write_fragment only; fragment_head ignores it)
  std::uint64_t base_decode_time = 0;
  std::uint32_t track_id = 0;
};

// ---- box builders ----
Bytes make_box(std::string_view type, std::initializer_list<ByteView> parts);
Bytes make_box(std::string_view type, const std::vector<Bytes>& parts);
Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    std::initializer_list<ByteView> parts);
Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const std::vector<Bytes>& parts);
// MPEG-4 descriptor: tag, 4-byte expandable length, payload.
Bytes descriptor(std::uint8_t tag, ByteView payload);
// "esds" full box; es_id's low 16 bits are written; dsi may be empty (no tag-5 descriptor then).
Bytes esds_box(std::uint32_t es_id, std::uint8_t object_type, ByteView dsi);
Bytes trex_boxes(const std::vector<Track>& tracks);

// ---- segments ----
Bytes init_segment(const std::vector<Track>& tracks);
// The bytes of a run's samples: the sum of their sizes.
std::uint64_t run_size(const Run& run);
// The "moof" of a fragment whose "mdat" starts data_offset_base bytes after the moof's first byte; each run's data
// offset follows from the sample sizes of the runs before it.
Bytes write_moof(const std::vector<Run>& runs, std::uint32_t sequence, std::uint32_t data_offset_base);
// The moof and the "mdat" header of a fragment: the samples' bytes follow it, run after run, sample after sample,
// so that a caller can send each sample straight from where it lies.
Bytes fragment_head(std::uint32_t sequence, const std::vector<Run>& runs);
// A whole fragment: fragment_head followed by the runs' data.
Bytes write_fragment(std::uint32_t sequence, const std::vector<Run>& runs);

// ---- codec strings and audio records ----
struct Ac3Config {
  std::uint32_t sample_rate = 0;
  std::array<std::uint8_t, 3> dac3{};
  std::uint16_t channels = 0;
};

struct Eac3Config {
  Bytes dec3;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  std::uint32_t samples_per_frame = 0;
};

class BitWriter {
 public:
  // Appends the low n bits of value, most significant first.
  void write(std::uint32_t value, unsigned n);
  const Bytes& bytes() const { return bytes_; }
  std::size_t bit_count() const { return bits_; }

 private:
  Bytes bytes_;
  std::size_t bits_ = 0;
};

class BitReader {
 public:
  explicit BitReader(ByteView data, std::size_t position = 0) : data_(data), pos_(position) {}
  // The next n bits (1..5) as an unsigned value; nothing when the slice ends first.
  std::optional<std::uint32_t> read(unsigned n);
  std::size_t position() const { return pos_; }

 private:
  ByteView data_;
  std::size_t pos_;
};

std::string codec_string(const Track& track);
std::string hevc_codec_string(ByteView hvcc);
std::optional<Ac3Config> ac3_config(ByteView frame);
std::optional<Eac3Config> eac3_config(ByteView frame);
std::uint32_t eac3_samples_per_frame(ByteView packet);

}  // namespace fmp4
