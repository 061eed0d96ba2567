// Fragmented-MP4 writer: initialisation segment and moof/mdat fragments. All integers big-endian,
// all box sizes 32-bit.
#include <algorithm>

#include "fmp4/fmp4.h"

namespace fmp4 {
namespace {

void put8(Bytes& b, std::uint8_t v) { b.push_back(v); }
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void put64(Bytes& b, std::uint64_t v) {
  for (int s = 56; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}
void zeros(Bytes& b, std::size_t n) { b.insert(b.end(), n, 0); }
// Writes exactly four bytes, padding a shorter type with spaces and cutting a longer one.
void put_type(Bytes& b, std::string_view type) {
  for (std::size_t i = 0; i < 4; ++i) b.push_back(i < type.size() ? static_cast<std::uint8_t>(type[i]) : ' ');
}
// Borrows the bytes: b must outlive the view and must not be resized while the view is in use.
ByteView view(const Bytes& b) { return ByteView(b.data(), b.size()); }

// The size field counts its own 8 header bytes as well. payload + 8 must fit in 32 bits, since the
// cast keeps only the low half.
Bytes box_header(std::string_view type, std::uint64_t payload) {
  Bytes b;
  put32(b, static_cast<std::uint32_t>(8 + payload));
  put_type(b, type);
  return b;
}

// The identity transform: the 1.0 entries are 16.16 fixed point, except the last, which is 2.30.
const std::uint32_t kMatrix[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
void put_matrix(Bytes& b) {
  for (auto v : kMatrix) put32(b, v);
}

// The iso5 brand matters here: write_moof uses offsets relative to the moof, which that brand
// introduced.
Bytes ftyp() {
  Bytes p;
  put_type(p, "iso5");
  put32(p, 0x200);
  put_type(p, "iso5");
  put_type(p, "iso6");
  put_type(p, "mp41");
  return make_box("ftyp", {view(p)});
}

Bytes mvhd(const std::vector<Track>& tracks) {
  std::uint32_t next = 1;
  // The next track id must be above each one in use: tracks 1 and 2 give 3.
  for (const auto& t : tracks) next = std::max(next, t.track_id + 1);
  Bytes p;
  put32(p, 0);  // creation
  put32(p, 0);  // modification
  // Movie timescale; the samples are timed by each track's own timescale in mdhd.
  put32(p, 1000);
  put32(p, 0);  // duration
  // Playback rate 1.0 in 16.16, followed by volume 1.0 in 8.8.
  put32(p, 0x00010000);
  put16(p, 0x0100);
  zeros(p, 10);
  put_matrix(p);
  zeros(p, 24);
  put32(p, next);
  return make_full_box("mvhd", 0, 0, {view(p)});
}

Bytes tkhd(const Track& t) {
  Bytes p;
  put32(p, 0);
  put32(p, 0);
  put32(p, t.track_id);
  put32(p, 0);
  put32(p, 0);  // duration
  zeros(p, 8);
  put16(p, 0);  // layer
  put16(p, 0);  // alternate group
  // Volume is 1.0 for sound and 0 for video.
  put16(p, t.codec.is_video() ? 0 : 0x0100);
  put16(p, 0);
  put_matrix(p);
  // Width and height are 16.16 fixed point, so 1920 is written as 0x07800000.
  put32(p, static_cast<std::uint32_t>(t.width) << 16);
  put32(p, static_cast<std::uint32_t>(t.height) << 16);
  // Flags 3 mark the track as enabled and used in the movie.
  return make_full_box("tkhd", 0, 3, {view(p)});
}

Bytes mdhd(const Track& t) {
  Bytes p;
  put32(p, 0);
  put32(p, 0);
  // Sample durations, composition offsets and base decode times in the fragments are counted in
  // this unit.
  put32(p, t.timescale);
  put32(p, 0);
  // The language "und", three letters of five bits each: 21, 14 and 4 pack to 0x55C4.
  put16(p, 0x55C4);
  put16(p, 0);
  return make_full_box("mdhd", 0, 0, {view(p)});
}

Bytes hdlr(const Track& t) {
  Bytes p;
  put32(p, 0);
  put_type(p, t.codec.is_video() ? "vide" : "soun");
  zeros(p, 12);
  std::string_view name = t.codec.is_video() ? "Video" : "Sound";
  p.insert(p.end(), name.begin(), name.end());
  // The handler name is a zero-terminated string.
  put8(p, 0);
  return make_full_box("hdlr", 0, 0, {view(p)});
}

Bytes visual_entry(const Track& t) {
  const bool avc = t.codec.kind == Codec::Avc;
  Bytes p;
  zeros(p, 6);
  // Refers to the single dref entry that minf writes.
  put16(p, 1);  // data reference index
  zeros(p, 4);
  zeros(p, 12);
  put16(p, t.width);
  put16(p, t.height);
  // 72 dpi in 16.16 fixed point, horizontal and then vertical.
  put32(p, 0x00480000);
  put32(p, 0x00480000);
  put32(p, 0);
  put16(p, 1);
  zeros(p, 32);
  put16(p, 0x0018);
  put16(p, 0xFFFF);
  Bytes config = make_box(avc ? "avcC" : "hvcC", {view(t.codec.config)});
  return make_box(avc ? "avc1" : "hvc1", {view(p), view(config)});
}

// Fixed sound fields followed by one codec-specific box. stbl sends video tracks to visual_entry,
// so the default case below is not reached for the codecs of the enum.
Bytes audio_entry(const Track& t) {
  Bytes p;
  zeros(p, 6);
  put16(p, 1);
  zeros(p, 8);
  put16(p, t.channels);
  put16(p, 16);
  zeros(p, 4);
  // The rate is 16.16, so its whole part has 16 bits: 48000 fits, while 96000 does not and is
  // written as 0 instead of a wrapped value.
  put32(p, t.sample_rate < 65536 ? t.sample_rate << 16 : 0);
  std::string_view type;
  Bytes codec_box;
  switch (t.codec.kind) {
    case Codec::Aac:
      type = "mp4a";
      codec_box = esds_box(t.track_id, 0x40, view(t.codec.config));
      break;
    case Codec::Mp3:
      type = "mp4a";
      // MP3 needs no decoder configuration, so the empty view makes esds_box leave out the tag-5
      // descriptor.
      codec_box = esds_box(t.track_id, 0x6B, {});
      break;
    case Codec::Ac3:
      type = "ac-3";
      codec_box = make_box("dac3", {view(t.codec.config)});
      break;
    case Codec::Eac3:
      type = "ec-3";
      codec_box = make_box("dec3", {view(t.codec.config)});
      break;
    case Codec::Flac: {
      type = "fLaC";
      Bytes d;
      zeros(d, 4);    // version, flags
      put8(d, 0x80);  // last metadata block, STREAMINFO
      put8(d, 0);
      put8(d, 0);
      // Low byte of the 24-bit block length, whose upper two bytes are the zeros above; config
      // must therefore stay under 256 bytes. STREAMINFO has 34.
      put8(d, static_cast<std::uint8_t>(t.codec.config.size()));
      codec_box = make_box("dfLa", {view(d), view(t.codec.config)});
      break;
    }
    default:
      break;
  }
  return make_box(type, {view(p), view(codec_box)});
}

// Only stsd has content. The other tables are required but empty, because the samples are
// described in the fragments; stsz needs eight zero bytes since it holds a common size as well as
// a count.
Bytes stbl(const Track& t) {
  Bytes count;
  put32(count, 1);
  Bytes entry = t.codec.is_video() ? visual_entry(t) : audio_entry(t);
  Bytes zero4(4, 0), zero8(8, 0);
  return make_box("stbl", std::vector<Bytes>{
                              make_full_box("stsd", 0, 0, {view(count), view(entry)}),
                              make_full_box("stts", 0, 0, {view(zero4)}),
                              make_full_box("stsc", 0, 0, {view(zero4)}),
                              make_full_box("stsz", 0, 0, {view(zero8)}),
                              make_full_box("stco", 0, 0, {view(zero4)}),
                          });
}

Bytes minf(const Track& t) {
  Bytes header;
  if (t.codec.is_video()) {
    Bytes p(8, 0);
    header = make_full_box("vmhd", 0, 1, {view(p)});
  } else {
    Bytes p(4, 0);
    header = make_full_box("smhd", 0, 0, {view(p)});
  }
  Bytes count;
  put32(count, 1);
  // Flag 1 says that the media data is in the same file, so no address follows.
  Bytes url = make_full_box("url ", 0, 1, {});
  Bytes dref = make_full_box("dref", 0, 0, {view(count), view(url)});
  Bytes dinf = make_box("dinf", {view(dref)});
  return make_box("minf", std::vector<Bytes>{header, dinf, stbl(t)});
}

Bytes trak(const Track& t) {
  Bytes mdia = make_box("mdia", std::vector<Bytes>{mdhd(t), hdlr(t), minf(t)});
  return make_box("trak", std::vector<Bytes>{tkhd(t), mdia});
}

}  // namespace

// The parts are measured first because the size field precedes them. They are copied, so the views
// need to live only until the call returns.
Bytes make_box(std::string_view type, std::initializer_list<ByteView> parts) {
  std::size_t total = 0;
  for (auto p : parts) total += p.size();
  Bytes b = box_header(type, total);
  b.reserve(8 + total);
  for (auto p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes make_box(std::string_view type, const std::vector<Bytes>& parts) {
  std::size_t total = 0;
  for (const auto& p : parts) total += p.size();
  Bytes b = box_header(type, total);
  b.reserve(8 + total);
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                    std::initializer_list<ByteView> parts) {
  Bytes vf;
  // Version in the top byte, flags in the lower 24 bits: version 1 with flags 0xF01 gives 01 00 0F
  // 01.
  put32(vf, (static_cast<std::uint32_t>(version) << 24) | (flags & 0xFFFFFF));
  std::size_t total = vf.size();
  for (auto p : parts) total += p.size();
  Bytes b = box_header(type, total);
  b.reserve(8 + total);
  b.insert(b.end(), vf.begin(), vf.end());
  for (auto p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

Bytes make_full_box(std::string_view type, std::uint8_t version, std::uint32_t flags, const std::vector<Bytes>& parts) {
  Bytes vf;
  put32(vf, (static_cast<std::uint32_t>(version) << 24) | (flags & 0xFFFFFF));
  std::size_t total = vf.size();
  for (const auto& p : parts) total += p.size();
  Bytes b = box_header(type, total);
  b.reserve(8 + total);
  b.insert(b.end(), vf.begin(), vf.end());
  for (const auto& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}

// The length is split into groups of seven bits, the top bit meaning that another byte follows.
// Four bytes are written even for small values, so 300 becomes 80 80 82 2C. The payload must be
// shorter than 2^28 bytes.
Bytes descriptor(std::uint8_t tag, ByteView payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  Bytes b;
  b.reserve(5 + payload.size());
  put8(b, tag);
  put8(b, static_cast<std::uint8_t>(((n >> 21) & 0x7F) | 0x80));
  put8(b, static_cast<std::uint8_t>(((n >> 14) & 0x7F) | 0x80));
  put8(b, static_cast<std::uint8_t>(((n >> 7) & 0x7F) | 0x80));
  put8(b, static_cast<std::uint8_t>(n & 0x7F));
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// Built from the inside out, since each descriptor's length precedes its content: tag 5 goes into
// tag 4, and tags 4 and 6 go into tag 3.
Bytes esds_box(std::uint32_t es_id, std::uint8_t object_type, ByteView dsi) {
  Bytes dcd;
  put8(dcd, object_type);
  // Stream type 5 (audio) shifted left by two, with the reserved low bit set.
  put8(dcd, 0x15);
  zeros(dcd, 3);  // buffer size
  put32(dcd, 0);  // max bitrate
  put32(dcd, 0);  // average bitrate
  if (!dsi.empty()) {
    Bytes d = descriptor(5, dsi);
    dcd.insert(dcd.end(), d.begin(), d.end());
  }
  Bytes es;
  put16(es, static_cast<std::uint16_t>(es_id));
  put8(es, 0);
  Bytes d4 = descriptor(4, view(dcd));
  es.insert(es.end(), d4.begin(), d4.end());
  const std::uint8_t sl[1] = {0x02};
  Bytes d6 = descriptor(6, ByteView(sl, 1));
  es.insert(es.end(), d6.begin(), d6.end());
  Bytes d3 = descriptor(3, view(es));
  return make_full_box("esds", 0, 0, {view(d3)});
}

// Gives one box per track, joined without a parent; init_segment wraps them in mvex. The sample
// defaults are zero because each trun states duration, size and flags for every sample.
Bytes trex_boxes(const std::vector<Track>& tracks) {
  Bytes out;
  for (const auto& t : tracks) {
    Bytes p;
    put32(p, t.track_id);
    // Default sample description: the first and only entry in stsd.
    put32(p, 1);
    put32(p, 0);
    put32(p, 0);
    put32(p, 0);
    Bytes box = make_full_box("trex", 0, 0, {view(p)});
    out.insert(out.end(), box.begin(), box.end());
  }
  return out;
}

Bytes init_segment(const std::vector<Track>& tracks) {
  std::vector<Bytes> children;
  children.push_back(mvhd(tracks));
  for (const auto& t : tracks) children.push_back(trak(t));
  Bytes trex = trex_boxes(tracks);
  // mvex announces that fragments follow; without it a player would take the empty sample tables
  // as the whole movie.
  children.push_back(make_box("mvex", {view(trex)}));
  Bytes out = ftyp();
  Bytes moov = make_box("moov", children);
  out.insert(out.end(), moov.begin(), moov.end());
  return out;
}

// Writes one traf per run. The runs must be in the same order as their data in the mdat, because
// the offsets are accumulated in that order.
Bytes write_moof(const std::vector<Run>& runs, std::uint32_t sequence, std::uint32_t data_offset_base) {
  std::vector<Bytes> children;
  {
    Bytes p;
    put32(p, sequence);
    children.push_back(make_full_box("mfhd", 0, 0, {view(p)}));
  }
  std::uint64_t before = 0;  // data bytes of the earlier runs
  for (const auto& run : runs) {
    Bytes tf;
    put32(tf, run.track_id);
    // Flag 0x020000 makes data offsets count from the first byte of this moof, so a fragment does
    // not depend on its place in the stream.
    Bytes tfhd = make_full_box("tfhd", 0, 0x020000, {view(tf)});
    Bytes dt;
    put64(dt, run.base_decode_time);
    // Version 1 selects the 64-bit decode time.
    Bytes tfdt = make_full_box("tfdt", 1, 0, {view(dt)});
    Bytes tr;
    tr.reserve(8 + run.samples.size() * 16);
    put32(tr, static_cast<std::uint32_t>(run.samples.size()));
    // The 8 skips the mdat header. With a base of 200 and a first run of 1000 bytes, the offsets
    // are 208 and 1208.
    put32(tr, static_cast<std::uint32_t>(data_offset_base + 8 + before));
    for (const auto& s : run.samples) {
      put32(tr, s.duration);
      put32(tr, s.size);
      // A key sample depends on no other; the other value says that the sample depends on others
      // and is not a sync sample.
      put32(tr, s.key ? 0x02000000u : 0x01010000u);
      put32(tr, static_cast<std::uint32_t>(s.composition_offset));
    }
    // The flags announce a data offset and four fields per sample, in the order written above.
    // Version 1 makes the composition offset signed, so negative values survive the cast.
    Bytes trun = make_full_box("trun", 1, 0x000F01, {view(tr)});
    children.push_back(make_box("traf", std::vector<Bytes>{tfhd, tfdt, trun}));
    before += run_size(run);
  }
  return make_box("moof", children);
}

// Uses the declared sizes and not run.data, so it also works for a caller that keeps the samples
// elsewhere.
std::uint64_t run_size(const Run& run) {
  std::uint64_t n = 0;
  for (const auto& s : run.samples) n += s.size;
  return n;
}

Bytes fragment_head(std::uint32_t sequence, const std::vector<Run>& runs) {
  // The first pass only measures. The offset field has a fixed width, so the second moof has the
  // same length and the offsets built on it are right.
  const auto length = static_cast<std::uint32_t>(write_moof(runs, sequence, 0).size());
  Bytes out = write_moof(runs, sequence, length);
  std::uint64_t total = 0;
  for (const auto& r : runs) total += run_size(r);
  Bytes header = box_header("mdat", total);
  out.insert(out.end(), header.begin(), header.end());
  return out;
}

// The mdat size comes from the sample sizes while the bytes come from data, so for each run
// data.size() must equal run_size; otherwise the next box would be looked for in the wrong place.
Bytes write_fragment(std::uint32_t sequence, const std::vector<Run>& runs) {
  Bytes out = fragment_head(sequence, runs);
  std::size_t total = 0;
  for (const auto& r : runs) total += r.data.size();
  out.reserve(out.size() + total);
  for (const auto& r : runs) out.insert(out.end(), r.data.begin(), r.data.end());
  return out;
}

}  // namespace fmp4
