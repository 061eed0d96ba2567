// The MP4 / QuickTime reader: the movie box, the sample tables, and the samples in file order.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "media/reader.h"
#include "media/records.h"

namespace mp4 {

struct Sample {
  std::uint64_t offset = 0;  // file offset of the first byte
  std::int64_t time = 0;     // presentation time in microseconds, edit list applied
  std::uint32_t size = 0;
  bool key = false;
};

struct Table {
  std::vector<Sample> samples;  // decode order
  std::uint64_t track = 0;      // tkhd track_ID
  bool text = false;            // 3GPP timed text with a 16-bit length prefix
  // Text tracks only: each sample's duration in microseconds (a cue lasts as long as its sample).
  std::vector<std::uint64_t> durations;
};

struct Index {
  media::Header header;
  std::string note;  // "index {n} kB {where}, first reply {a} ms, found at {b} ms, read in {c} ms"
  std::vector<Table> tables;
  media::Reader reader;  // after moov
  // When the index lay after a large box (the frames): the first reader, left open at that box's body, so that a
  // start at the first frames reads on from it instead of asking for the range again.
  std::optional<media::Reader> before;
};

base::Result<Index> open_mp4(const media::SourcePtr& source, media::Sleep sleep = {});

// In-memory box walking.
using Span = std::span<const std::uint8_t>;
struct Box {
  std::string_view type;  // four bytes
  Span body;
};
// The first box of a run of boxes and the rest, or none when the run is empty or malformed.
std::optional<std::pair<Box, Span>> next_box(Span run);
std::optional<Span> find_box(Span run, std::string_view type);
std::optional<Span> find_stbl(Span mdia);

// The samples of one track, or none when a required table is missing or too short, or when the track has more
// samples than a real film of the file's size can hold. limit bounds the offsets and the count: samples that would
// not lie before it are not produced (the file's size when known).
std::optional<std::vector<Sample>> read_sample_tables(Span stbl, std::uint32_t media_timescale,
                                                      std::int64_t edit_offset,
                                                      std::optional<std::uint64_t> limit = std::nullopt);
std::int64_t edit_offset(Span trak, std::uint32_t media_timescale, double movie_timescale);

struct Esds {
  std::uint8_t object_type = 0;
  media::Bytes info;  // decoder-specific info
};
std::optional<Esds> parse_esds(Span body);
struct Descriptor {
  std::uint8_t tag;
  Span body;
  Span rest;
};
std::optional<Descriptor> descriptor_length(Span bytes);

std::string decode_language(std::uint16_t packed);
std::optional<std::string> ascii_lowercase_only(std::optional<std::string> text);
std::string default_language();

// One value per sample from (count, value) runs; none once they are used up.
template <class V>
class ExpandRuns {
 public:
  explicit ExpandRuns(std::vector<std::pair<std::uint32_t, V>> runs) : runs_(std::move(runs)) {}
  std::optional<V> next() {
    while (run_ < runs_.size()) {
      if (used_ < runs_[run_].first) {
        ++used_;
        return runs_[run_].second;
      }
      ++run_;
      used_ = 0;
    }
    return std::nullopt;
  }

 private:
  std::vector<std::pair<std::uint32_t, V>> runs_;
  std::size_t run_ = 0;
  std::uint32_t used_ = 0;
};
template <class V>
ExpandRuns<V> expand_runs(std::vector<std::pair<std::uint32_t, V>> runs) {
  return ExpandRuns<V>(std::move(runs));
}

// The MP4 demuxer: samples of the wanted tracks in file-offset order.
class Mp4Frames : public media::Demux {
 public:
  Mp4Frames(Index index, const std::vector<std::uint64_t>& wanted, double start_seconds);
  base::Result<std::optional<media::Frame>> next() override;

 private:
  struct Cursor {
    std::uint64_t offset;
    std::size_t table;
    std::size_t sample;
    bool operator>(const Cursor& o) const {
      if (offset != o.offset) return offset > o.offset;
      if (table != o.table) return table > o.table;
      return sample > o.sample;
    }
  };
  std::vector<Table> tables_;
  std::vector<Cursor> heap_;  // min-heap by (offset, table, sample)
  media::Reader reader_;
};

}  // namespace mp4
