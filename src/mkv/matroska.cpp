/*
 * Reads Matroska in three stages built on read_vint and ChildWalk. open_matroska steps through the
 * elements in front of the first Cluster, loads SeekHead, Info and Tracks into memory, fills a
 * Header from them and hands back the reader standing just inside that Cluster. start_position
 * turns a start time into a file offset with the help of parse_cues, which opens a reader of its
 * own. Frames takes the first reader, the header and that offset; its next() reads on element by
 * element, turns blocks into queued frames and gives them out singly. Cue and frame times stay in
 * ticks of header.timecode_scale.
 */
#include "mkv/matroska.h"

#include <algorithm>
#include <bit>
#include <climits>

namespace mkv {

namespace {

// Skips a known-size body: the next byte consumed is the one after it.
base::Result<void> skip_body(media::Reader& reader, std::uint64_t size) {
  std::uint64_t pos = reader.position();
  // Tested before the addition: a size near 2^64 would wrap the sum and send the reader backwards.
  if (size > UINT64_MAX - pos) return base::invalid_data("bad element size");
  return media::seek_to(reader, pos + size);
}

// An EBML variable-length integer with its marker removed, from the front of bytes.
struct Vint {
  std::uint64_t value;
  std::size_t length;
};
// The count of leading zero bits in the first byte, plus one, is the length. For 0x40 0x02 there
// is one zero, so n is 2, the mask 0xFF >> 2 drops the marker and the value is 2. A first byte of
// zero would mean more than eight bytes and is refused, as is a number cut off by the end of b.
std::optional<Vint> take_vint(std::span<const std::uint8_t> b) {
  if (b.empty() || b[0] == 0) return std::nullopt;
  std::size_t n = static_cast<std::size_t>(std::countl_zero(b[0])) + 1;
  if (n > b.size()) return std::nullopt;
  std::uint64_t v = b[0] & (0xFFu >> n);
  for (std::size_t i = 1; i < n; ++i) v = (v << 8) | b[i];
  return Vint{v, n};
}

// Both results are left as the caller set them when their element is absent, so the defaults in
// open_matroska stand. The duration is passed on in ticks, because TimecodeScale may follow it in
// the same body.
void parse_info(std::span<const std::uint8_t> body, std::uint64_t& scale, std::optional<double>& duration) {
  ChildWalk w(body);
  while (auto c = w.next()) {
    if (c->id == id::kDuration) {
      duration = read_float(c->body);
    } else if (c->id == id::kTimecodeScale) {
      scale = read_uint(c->body);
      // start_position divides by the scale, so zero must not get through.
      if (scale == 0) scale = 1;
    }
  }
}

// Looks for the Seek entry that names the Cues. Positions in the file count from segment_start,
// the first byte after the Segment's header, so they are made absolute here. Setting cues_known
// keeps open_matroska from replacing the offset when it later meets a Cues element itself.
void parse_seek_head(std::span<const std::uint8_t> body, std::uint64_t segment_start, media::Header& header,
                     bool& cues_known) {
  ChildWalk w(body);
  while (auto c = w.next()) {
    if (c->id != id::kSeek || c->body.empty()) continue;
    // Id and position may come in either order, so the pair is judged only after the whole entry
    // is walked. An absent id compares unequal to kCues, and an entry without a position is
    // ignored.
    std::optional<std::uint64_t> seek_id, seek_pos;
    ChildWalk s(c->body);
    while (auto e = s.next()) {
      if (e->id == id::kSeekId)
        seek_id = read_uint(e->body);
      else if (e->id == id::kSeekPosition)
        seek_pos = read_uint(e->body);
    }
    if (seek_id == id::kCues && seek_pos) {
      header.cues = segment_start + *seek_pos;
      cues_known = true;
    }
  }
}

}  // namespace

std::string element_string(std::span<const std::uint8_t> body) {
  std::string s = media::utf8_lossy(body);
  while (!s.empty() && s.back() == '\0') s.pop_back();
  return s;
}

// Starts from the values that hold when an element is absent, then lets the elements found
// overwrite them; of a repeated element the last one counts. Unknown elements are passed over, and
// nothing here reports an error: a malformed child merely ends its walk.
media::Track parse_track_entry(std::span<const std::uint8_t> body) {
  media::Track t;
  t.language = "eng";
  t.flag_default = true;
  ChildWalk w(body);
  while (auto c = w.next()) {
    switch (c->id) {
      case id::kTrackNumber:
        t.number = read_uint(c->body);
        break;
      case id::kTrackType:
        t.track_type = read_uint(c->body);
        break;
      case id::kCodecId:
        t.codec_id = element_string(c->body);
        break;
      case id::kCodecPrivate:
        t.codec_private.assign(c->body.begin(), c->body.end());
        break;
      case id::kLanguage:
        t.language = element_string(c->body);
        break;
      case id::kName:
        t.name = element_string(c->body);
        break;
      case id::kFlagDefault:
        t.flag_default = read_uint(c->body) != 0;
        break;
      case id::kFlagForced:
        t.flag_forced = read_uint(c->body) != 0;
        break;
      case id::kDefaultDuration:
        t.default_duration = read_uint(c->body);
        break;
      case id::kVideo: {
        ChildWalk v(c->body);
        while (auto e = v.next()) {
          if (e->id == id::kPixelWidth)
            t.width = static_cast<std::uint32_t>(read_uint(e->body));
          else if (e->id == id::kPixelHeight)
            t.height = static_cast<std::uint32_t>(read_uint(e->body));
        }
        break;
      }
      case id::kAudio: {
        // These defaults belong to an Audio element that omits its fields. They are set only
        // inside this case, so a track without Audio keeps the initial values of media::Track.
        t.sample_rate = 8000.0;
        t.channels = 1;
        ChildWalk a(c->body);
        while (auto e = a.next()) {
          if (e->id == id::kSamplingFrequency)
            t.sample_rate = read_float(e->body);
          else if (e->id == id::kChannels)
            t.channels = static_cast<std::uint32_t>(read_uint(e->body));
        }
        break;
      }
      case id::kContentEncodings: {
        ChildWalk encs(c->body);
        while (auto enc = encs.next()) {
          if (enc->id != id::kContentEncoding) continue;
          ChildWalk parts(enc->body);
          while (auto comp = parts.next()) {
            if (comp->id != id::kContentCompression) continue;
            if (comp->body.empty()) {
              // With no algorithm given, 0 applies, which is a real compression and not header
              // stripping. An empty element therefore ends the same way as one whose walk finds no
              // algorithm.
              t.compressed = true;
              continue;
            }
            std::uint64_t algo = 0;
            media::Bytes settings;
            ChildWalk f(comp->body);
            while (auto e = f.next()) {
              if (e->id == id::kContentCompAlgo)
                algo = read_uint(e->body);
              else if (e->id == id::kContentCompSettings)
                settings.assign(e->body.begin(), e->body.end());
            }
            // Algorithm 3 is header stripping: the settings are the bytes removed from the front
            // of the track's frames, and Frames puts them back. The test waits for the end of the
            // walk because the settings may come before the algorithm.
            if (algo == 3)
              t.stripped_header = std::move(settings);
            else
              t.compressed = true;
          }
        }
        break;
      }
      default:
        break;
    }
  }
  return t;
}

std::vector<media::Track> parse_tracks(std::span<const std::uint8_t> body) {
  std::vector<media::Track> tracks;
  ChildWalk w(body);
  while (auto c = w.next())
    if (c->id == id::kTrackEntry) tracks.push_back(parse_track_entry(c->body));
  return tracks;
}

// Checks the EBML header, then walks the Segment's children until the first Cluster. Reaching a
// Cluster is the sole successful way out of the loop; a file that ends earlier returns the read
// error. Tracks or Info placed behind the first Cluster are not seen.
base::Result<Opened> open_matroska(const media::SourcePtr& source, media::Sleep sleep) {
  auto opened = media::open_at(source, 0, sleep);
  if (!opened) return opened.error();
  media::Reader reader = std::move(*opened);

  auto ebml = read_vint(reader);
  if (!ebml) return ebml.error();
  if (ebml->id != id::kEbml) return base::invalid_data("not an MKV file");
  // The header's body is skipped unread, which needs a known size. The Segment below is entered,
  // not skipped, so its size may be unknown.
  if (!ebml->size) return base::invalid_data("bad header");
  if (auto r = skip_body(reader, *ebml->size); !r) return r.error();

  auto segment = read_vint(reader);
  if (!segment) return segment.error();
  if (segment->id != id::kSegment) return base::invalid_data("no segment");

  media::Header header;
  // The base for the relative positions in SeekHead and Cues; it must be taken right after the
  // Segment's header is read.
  header.segment_start = reader.position();
  // In nanoseconds per tick, so one tick is a millisecond unless Info says otherwise.
  header.timecode_scale = 1000000;
  std::optional<double> duration;
  bool cues_known = false;

  for (;;) {
    // Taken before the header is read, so p is where the element itself starts. Cues and the first
    // Cluster are recorded by this offset, and parse_cues reads the header again from there.
    std::uint64_t p = reader.position();
    auto h = read_vint(reader);
    if (!h) return h.error();
    switch (h->id) {
      case id::kSeekHead:
      case id::kInfo:
      case id::kTracks: {
        if (!h->size) return base::invalid_data("unknown size");
        auto body = media::read_element(reader, *h->size);
        if (!body) return body.error();
        if (h->id == id::kInfo)
          parse_info(*body, header.timecode_scale, duration);
        else if (h->id == id::kSeekHead)
          parse_seek_head(*body, header.segment_start, header, cues_known);
        else
          header.tracks = parse_tracks(*body);
        break;
      }
      case id::kCues:
        // An offset already known, from a SeekHead or an earlier Cues, is kept. The body is
        // skipped here and read by parse_cues only when a start time calls for it.
        if (!cues_known) header.cues = p;
        cues_known = true;
        if (!h->size) return base::invalid_data("unknown size");
        if (auto r = skip_body(reader, *h->size); !r) return r.error();
        break;
      case id::kCluster: {
        header.first_cluster = p;
        if (duration) {
          // Converted only now, when the scale is settled: 5400000 ticks at scale 1000000 give
          // 5400 seconds. A zero, negative or NaN duration fails the test below and leaves
          // header.duration unset.
          double seconds = *duration * static_cast<double>(header.timecode_scale) / 1e9;
          if (seconds > 0.0) header.duration = seconds;
        }
        return Opened{std::move(header), std::move(reader)};
      }
      default:
        if (!h->size) return base::invalid_data("unknown size");
        if (auto r = skip_body(reader, *h->size); !r) return r.error();
        break;
    }
  }
}

// Missing Cues, or another element at the recorded offset, give an empty list and not an error;
// failures to open or read are returned.
base::Result<std::vector<Cue>> parse_cues(const media::SourcePtr& source, const media::Header& header,
                                          std::uint64_t track, media::Sleep sleep) {
  std::vector<Cue> cues;
  if (!header.cues) return cues;
  auto opened = media::open_at(source, *header.cues, std::move(sleep));
  if (!opened) return opened.error();
  auto h = read_vint(*opened);
  if (!h) return h.error();
  if (h->id != id::kCues) return cues;
  // An unknown size is read as zero bytes, which leaves no cue points to walk.
  auto body = media::read_element(*opened, h->size.value_or(0));
  if (!body) return body.error();
  ChildWalk w(*body);
  while (auto c = w.next()) {
    if (c->id != id::kCuePoint || c->body.empty()) continue;
    std::optional<std::uint64_t> time, chosen;
    ChildWalk p(c->body);
    while (auto e = p.next()) {
      if (e->id == id::kCueTime) {
        time = read_uint(e->body);
      } else if (e->id == id::kCueTrackPositions) {
        std::uint64_t cue_track = 0;
        std::optional<std::uint64_t> pos;
        ChildWalk tp(e->body);
        while (auto f = tp.next()) {
          if (f->id == id::kCueTrack)
            cue_track = read_uint(f->body);
          else if (f->id == id::kCueClusterPosition)
            pos = read_uint(f->body);
        }
        // An entry of the wanted track replaces the choice, while another track's entry only fills
        // a gap. With track 1 wanted, an entry for track 2 at 500 followed by one for track 1 at
        // 900 ends with 900.
        if (cue_track == track || !chosen) chosen = pos;
      }
    }
    if (time && chosen) cues.push_back(Cue{static_cast<std::int64_t>(*time), header.segment_start + *chosen});
  }
  // start_position searches from the back and relies on this order, since nothing requires the
  // file to list its cue points by time.
  std::stable_sort(cues.begin(), cues.end(), [](const Cue& a, const Cue& b) {
    if (a.time != b.time) return a.time < b.time;
    return a.position < b.position;
  });
  return cues;
}

std::uint64_t start_position(const media::SourcePtr& source, const media::Header& header, double t,
                             std::uint64_t video_track, media::Sleep sleep) {
  // Written as a negation so that NaN also starts at the first Cluster, along with zero and
  // negative times.
  if (!(t > 0.0)) return header.first_cluster;
  // Seconds become ticks: 90 s at scale 1000000 is 90000. Cue times use the same unit.
  std::int64_t target = media::saturate_i64(t * 1e9 / static_cast<double>(header.timecode_scale));
  auto cues = parse_cues(source, header, video_track, std::move(sleep));
  // Cues only save reading, so a failure to load them falls back to the first Cluster and is not
  // reported.
  if (!cues) return header.first_cluster;
  for (auto it = cues->rbegin(); it != cues->rend(); ++it)
    if (it->time <= target) return it->position;
  return header.first_cluster;
}

// ---- Frames ----

base::Result<std::unique_ptr<Frames>> Frames::create(media::Reader reader, const media::Header& header,
                                                     std::uint64_t position, std::vector<std::uint64_t> wanted) {
  // For the first Cluster the reader already stands behind its header, so no seek is made. At
  // another offset next() meets the Cluster's header and simply steps into it.
  if (position != header.first_cluster)
    if (auto r = media::seek_to(reader, position); !r) return r.error();
  std::unique_ptr<Frames> f(new Frames(std::move(reader)));
  for (const media::Track& t : header.tracks)
    if (!t.stripped_header.empty()) f->strips_.emplace_back(t.number, t.stripped_header);
  f->wanted_ = std::move(wanted);
  return f;
}

// The pointer refers to an entry of strips_, which is filled in create and not changed afterwards.
// Null means the track's frames go out as stored.
const media::Bytes* Frames::strip_for(std::uint64_t track) const {
  for (const auto& [n, b] : strips_)
    if (n == track) return &b;
  return nullptr;
}

bool Frames::is_wanted(std::uint64_t track) const {
  return std::find(wanted_.begin(), wanted_.end(), track) != wanted_.end();
}

// Copies the bytes, because data is a view into a block body that next() releases before the frame
// is handed out.
void Frames::push(std::uint64_t track, std::int64_t time, bool key, std::optional<std::uint64_t> duration,
                  std::span<const std::uint8_t> data) {
  media::Frame f;
  f.duration = duration;
  f.track = track;
  f.time = time;
  f.key = key;
  // The stripped header goes in front when the frame is handed out: a laced block of 256 frames then holds
  // one copy of it at a time, not 256.
  f.data.assign(data.begin(), data.end());
  queue_.push_back(std::move(f));
}

// A block holds the track number, a signed 16-bit time, a flags byte and the payload. A malformed
// block, or one of an unwanted track, adds no frames and raises no error. For laced blocks the
// sizes are worked out and checked before the first push, so a bad block never leaves half its
// frames in the queue.
void Frames::parse_block(std::span<const std::uint8_t> block, bool simple, std::optional<std::uint64_t> duration,
                         bool group_key) {
  auto tn = take_vint(block);
  if (!tn || !is_wanted(tn->value)) return;
  auto rest = block.subspan(tn->length);
  if (rest.size() < 3) return;
  // The cast to a signed type matters: bytes 0xFF 0xF6 mean -10, so in a Cluster at 5000 the
  // block's time is 4990. The sum below is done unsigned, where wrapping is defined.
  auto rel = static_cast<std::int16_t>(static_cast<std::uint16_t>((rest[0] << 8) | rest[1]));
  std::uint8_t flags = rest[2];
  auto payload = rest.subspan(3);
  auto time = static_cast<std::int64_t>(cluster_time_ + static_cast<std::uint64_t>(static_cast<std::int64_t>(rel)));
  bool key = simple ? (flags & 0x80) != 0 : group_key;
  // Bits 1 and 2 of the flags: 0 is no lacing, 1 Xiph, 2 fixed size, 3 EBML. Flags of 0x06 give 3.
  int lacing = (flags >> 1) & 3;
  if (lacing == 0) {
    push(tn->value, time, key, duration, payload);
    return;
  }
  if (payload.empty()) return;
  // The byte stores the count less one, so there are 1 to 256 frames. sizes receives all but the
  // last, whose size is whatever remains.
  std::size_t count = std::size_t{payload[0]} + 1;
  std::vector<std::uint64_t> sizes;
  sizes.reserve(count);
  std::size_t at = 1;  // next unread byte of payload
  if (lacing == 1) {
    for (std::size_t i = 0; i + 1 < count; ++i) {
      std::uint64_t size = 0;
      for (;;) {
        if (at >= payload.size()) return;
        std::uint8_t b = payload[at++];
        // Xiph sizes add up bytes until one is below 255: 255, 255, 10 is 520, and 255, 0 is
        // exactly 255.
        size += b;
        if (b < 255) break;
      }
      sizes.push_back(size);
    }
  } else if (lacing == 2) {
    // With 31 payload bytes and 3 frames, 30 / 3 gives 10 each. A remainder of the division ends
    // up in the last frame.
    std::uint64_t each = (payload.size() - 1) / count;
    for (std::size_t i = 0; i + 1 < count; ++i) sizes.push_back(each);
  } else {
    if (count > 1) {
      auto first = take_vint(payload.subspan(at));
      if (!first) return;
      at += first->length;
      sizes.push_back(first->value);
      std::int64_t prev = static_cast<std::int64_t>(first->value);
      if (first->value > static_cast<std::uint64_t>(INT64_MAX)) return;
      for (std::size_t i = 1; i + 1 < count; ++i) {
        auto d = take_vint(payload.subspan(at));
        if (!d) return;
        at += d->length;
        // Sizes after the first are differences from the one before, stored with a bias to allow
        // negatives. In one byte the bias is 2^6 - 1 = 63, so 0xBF, value 63, means no change and
        // 0x80 means 63 less; in two bytes it is 8191.
        std::int64_t bias = (std::int64_t{1} << (7 * d->length - 1)) - 1;
        std::int64_t diff = static_cast<std::int64_t>(d->value) - bias;
        std::int64_t size = prev + diff;
        if (size < 0) return;
        sizes.push_back(static_cast<std::uint64_t>(size));
        prev = size;
      }
    }
  }
  std::uint64_t avail = payload.size() - at;
  std::uint64_t total = 0;
  for (std::uint64_t s : sizes) {
    // total never exceeds avail, so the subtraction cannot wrap, whereas adding s to total first
    // could.
    if (s > avail - total) return;  // more than the payload after the sizes
    total += s;
  }
  std::size_t pos = at;
  for (std::uint64_t s : sizes) {
    // Frames of one lace share the block's time, key flag and duration; no times are worked out
    // for the later ones.
    push(tn->value, time, key, duration, payload.subspan(pos, s));
    pos += s;
  }
  push(tn->value, time, key, duration, payload.subspan(pos));
}

// The block is parsed only after the whole group is walked, because its duration and references
// may follow it. A group without a ReferenceBlock depends on no other frame and so counts as key.
void Frames::parse_group(std::span<const std::uint8_t> group) {
  std::optional<std::span<const std::uint8_t>> block;
  std::optional<std::uint64_t> duration;
  bool referenced = false;
  ChildWalk w(group);
  while (auto c = w.next()) {
    if (c->id == id::kBlock)
      block = c->body;
    else if (c->id == id::kBlockDuration)
      duration = read_uint(c->body);
    else if (c->id == id::kReferenceBlock)
      referenced = true;
  }
  if (block) parse_block(*block, false, duration, !referenced);
}

// Queued frames go out before more is read, so the queue never holds more than one block's frames.
// An empty optional means the end of the stream.
base::Result<std::optional<media::Frame>> Frames::next() {
  for (;;) {
    if (!queue_.empty()) {
      media::Frame f = std::move(queue_.front());
      queue_.pop_front();
      if (const media::Bytes* strip = strip_for(f.track)) f.data.insert(f.data.begin(), strip->begin(), strip->end());
      return std::optional<media::Frame>(std::move(f));
    }
    auto h = read_vint(reader_);
    if (!h) {
      // Running out of data at a header is the normal end. Running out inside a body comes back
      // from read_element or skip_body as an error.
      if (h.error().kind == base::ErrorKind::UnexpectedEof) return std::optional<media::Frame>();
      return h.error();
    }
    switch (h->id) {
      case id::kTimecode: {
        auto body = media::read_element(reader_, h->size.value_or(0));
        if (!body) return body.error();
        // Stays in force for the blocks that follow until the next Timecode, since block times are
        // relative to it.
        cluster_time_ = read_uint(*body);
        break;
      }
      case id::kSegment:
      case id::kCluster:
        // Only the header is consumed, so the children come up in this same loop. That is why
        // Segments and Clusters of unknown size work.
        break;
      case id::kSimpleBlock:
      case id::kBlockGroup: {
        if (!h->size) return base::invalid_data("unknown block size");
        auto body = media::read_element(reader_, *h->size);
        if (!body) return body.error();
        if (h->id == id::kSimpleBlock)
          parse_block(*body, true, std::nullopt, false);
        else
          parse_group(*body);
        break;
      }
      default:
        // Without a size there is nothing to skip by, and reading goes on directly behind the
        // header.
        if (h->size)
          if (auto r = skip_body(reader_, *h->size); !r) return r.error();
        break;
    }
  }
}

}  // namespace mkv
