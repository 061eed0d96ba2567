// The fragmented-MP4 writer: boxes byte for byte where their layout is fixed, and whole streams
// built from ffmpeg's own H.264 and AC-3 frames decoded back by ffmpeg.
#include <gtest/gtest.h>

#include <sstream>

#include "fmp4/fmp4.h"
#include "support/mp4_boxes.h"

using namespace mp4test;
using fmp4::Codec;

using fmp4::Sample;
using fmp4::Track;

namespace {

// Reads bytes as hex numbers separated by white space, so the spacing and line breaks in the
// expected values below are free. Text that is not hex makes stoul throw.
Bytes hexbytes(const std::string& text) {
  Bytes out;
  std::istringstream in(text);
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

// The avcC record names one SPS and one PPS, both of length zero. That is enough for layout tests,
// where the record is only copied, but no decoder could use it.
Track video(std::uint32_t id = 1) {
  return Track{Codec{Codec::Avc, hexbytes("01 64 00 1f ff e1 00 00 01 00 00")}, id, 90000, 0, 1920, 1080, 0};
}
// The timescale equals the sample rate, so audio durations are counted in samples.
Track audio(Codec codec, std::uint32_t id = 2, std::uint32_t rate = 48000, std::uint16_t channels = 2) {
  return Track{std::move(codec), id, rate, rate, 0, 0, channels};
}

// Records a failure and returns an empty Box instead of stopping, because a fatal gtest assertion
// cannot be used in a function that returns a value. The calling test goes on, so checks after a
// missing box may fail as well.
Box must_find(const Bytes& b, const std::vector<std::string>& path) {
  auto x = find_path(b, path);
  if (!x) {
    std::string p;
    for (auto& s : path) p += "/" + s;
    ADD_FAILURE() << "no box " << p;
    return Box{};
  }
  return *x;
}

// Lists only direct children, in file order. To look inside a box, start must be its payload, past
// the 8-byte header; end is exclusive.
std::vector<std::string> types(const Bytes& b, std::size_t start, std::size_t end) {
  std::vector<std::string> out;
  for (auto& c : children(b, start, end)) out.push_back(c.type);
  return out;
}

using V = std::vector<std::string>;

}  // namespace

TEST(Mp4Boxes, BuildersAndDescriptors) {
  EXPECT_EQ(fmp4::make_box("free", {}), hexbytes("00 00 00 08 66 72 65 65"));
  Bytes a = {1, 2}, b = {3};
  // The size counts the header too: 8 + 2 + 1 = 11.
  EXPECT_EQ(fmp4::make_box("abcd", {Bytes(a), Bytes(b)}), hexbytes("00 00 00 0b 61 62 63 64 01 02 03"));
  // The flags field has 24 bits, so the top byte 0xFF is dropped and must not disturb the version
  // next to it.
  EXPECT_EQ(fmp4::make_full_box("abcd", 1, 0xFF000102, {fmp4::ByteView(a)}),
            hexbytes("00 00 00 0e 61 62 63 64 01 00 01 02 01 02"));
  // The length takes four bytes even for small values. 300, below, is 2 * 128 + 44, which gives 82
  // 2c at the end.
  EXPECT_EQ(fmp4::descriptor(5, a), hexbytes("05 80 80 80 02 01 02"));
  Bytes big(300, 0);
  auto d = fmp4::descriptor(4, big);
  EXPECT_EQ(Bytes(d.begin(), d.begin() + 5), hexbytes("04 80 80 82 2c"));
  // One tag byte, four length bytes and the 300 bytes of content.
  EXPECT_EQ(d.size(), 305u);
}

TEST(Mp4Boxes, EsdsLayout) {
  Bytes asc = {0x12, 0x10};
  // The id field has 16 bits, so 0x10002 is written as 00 02. The lengths are nested: the config
  // descriptor holds 13 + 7 = 20 bytes, the outer one 3 + 25 + 6 = 34, and the box 12 + 5 + 34 =
  // 51.
  EXPECT_EQ(fmp4::esds_box(0x10002, 0x40, asc), hexbytes("00 00 00 33 65 73 64 73 00 00 00 00"
                                                         " 03 80 80 80 22 00 02 00"
                                                         " 04 80 80 80 14 40 15 00 00 00 00 00 00 00 00 00 00 00"
                                                         " 05 80 80 80 02 12 10"
                                                         " 06 80 80 80 01 02"));
  // No decoder specific info: the DecoderConfigDescriptor payload is 13 bytes and has no tag 5.
  auto e = fmp4::esds_box(2, 0x6B, {});
  // The missing part is the tag, its four length bytes and the two bytes of config.
  EXPECT_EQ(e.size(), 51u - 7u);
  // Offset 20 is past the box header with version and flags (12), the outer tag and length (5) and
  // the three bytes before the inner descriptor.
  EXPECT_EQ(Bytes(e.begin() + 20, e.begin() + 26), hexbytes("04 80 80 80 0d 6b"));
  EXPECT_EQ(Bytes(e.end() - 6, e.end()), hexbytes("06 80 80 80 01 02"));
}

TEST(Mp4Init, EmptyTrackList) {
  auto seg = fmp4::init_segment({});
  EXPECT_EQ(Bytes(seg.begin(), seg.begin() + 28),
            hexbytes("00 00 00 1c 66 74 79 70 69 73 6f 35 00 00 02 00 69 73 6f 35 69 73 6f 36 6d 70 34 31"));
  EXPECT_EQ(types(seg, 0, seg.size()), (V{"ftyp", "moov"}));
  auto moov = must_find(seg, {"moov"});
  EXPECT_EQ(moov.end(), seg.size());
  EXPECT_EQ(types(seg, moov.payload(), moov.end()), (V{"mvhd", "mvex"}));
  auto mvhd = must_find(seg, {"moov", "mvhd"});
  // The last four bytes are the next track id. Without tracks it is 1, as if the largest id were
  // 0.
  Bytes expect = hexbytes(
      "00 00 00 6c 6d 76 68 64 00 00 00 00  00 00 00 00 00 00 00 00 00 00 03 e8 00 00 00 00"
      " 00 01 00 00 01 00 00 00 00 00 00 00 00 00 00 00"
      " 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 40 00 00 00"
      " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
      " 00 00 00 01");
  EXPECT_EQ(Bytes(seg.begin() + long(mvhd.offset), seg.begin() + long(mvhd.end())), expect);
  // A bare header: there is one trex per track, and here are no tracks.
  EXPECT_EQ(must_find(seg, {"moov", "mvex"}).size, 8u);
}

TEST(Mp4Init, NextTrackIdIsLargestPlusOne) {
  struct Case {
    std::vector<std::uint32_t> ids;
    // {5, 2} tells the largest id apart from the last one and from the number of tracks.
    std::uint32_t next;
  } cases[] = {{{1, 2}, 3}, {{5, 2}, 6}, {{7}, 8}};
  for (const auto& c : cases) {
    std::vector<Track> tracks;
    for (auto id : c.ids) tracks.push_back(audio(Codec{Codec::Mp3, {}}, id));
    auto seg = fmp4::init_segment(tracks);
    auto mvhd = must_find(seg, {"moov", "mvhd"});
    EXPECT_EQ(be32(seg, mvhd.end() - 4), c.next);
    // one trex per track, in order
    auto mvex = must_find(seg, {"moov", "mvex"});
    auto trex = children(seg, mvex.payload(), mvex.end());
    ASSERT_EQ(trex.size(), c.ids.size());
    for (std::size_t i = 0; i < trex.size(); ++i) {
      EXPECT_EQ(trex[i].size, 32u);
      // Past version and flags come the track id and then the default sample description index,
      // which is 1 because each track has a single sample entry.
      EXPECT_EQ(be32(seg, trex[i].payload() + 4), c.ids[i]);
      EXPECT_EQ(be32(seg, trex[i].payload() + 8), 1u);
    }
  }
}

TEST(Mp4Init, VideoAndAudioTrackLayout) {
  auto seg = fmp4::init_segment({video(1), audio(Codec{Codec::Aac, {0x11, 0x90}}, 2)});
  auto moov = must_find(seg, {"moov"});
  EXPECT_EQ(types(seg, moov.payload(), moov.end()), (V{"mvhd", "trak", "trak", "mvex"}));
  auto traks = children(seg, moov.payload(), moov.end());
  // Index 0 is mvhd; the traks follow in the order given to init_segment.
  const Box vtrak = traks[1], atrak = traks[2];

  // Checks what video and audio tracks share and where they differ. It works on a copy of one
  // trak, so a path cannot match the other track, and returns that copy for the checks on the
  // sample entry.
  auto check_trak = [&](const Box& trak, bool is_video) {
    Bytes t(seg.begin() + long(trak.offset), seg.begin() + long(trak.end()));
    EXPECT_EQ(types(t, 8, t.size()), (V{"tkhd", "mdia"}));
    auto tkhd = must_find(t, {"trak", "tkhd"});
    EXPECT_EQ(tkhd.size, 92u);
    EXPECT_EQ(be32(t, tkhd.payload()), 3u);  // version 0, flags 3
    EXPECT_EQ(be32(t, tkhd.payload() + 12), is_video ? 1u : 2u);
    // The volume is an 8.8 number: 1.0 for sound and 0 for video.
    EXPECT_EQ(be16(t, tkhd.payload() + 36), is_video ? 0 : 0x0100);
    // Width and height are 16.16 numbers, hence the shift. An audio track has neither.
    EXPECT_EQ(be32(t, tkhd.payload() + 76), is_video ? 1920u << 16 : 0u);
    EXPECT_EQ(be32(t, tkhd.payload() + 80), is_video ? 1080u << 16 : 0u);
    // The first and last entries of the identity matrix. The first is 1.0 in 16.16 and the last is
    // 1.0 in 2.30, which is why the two values differ.
    EXPECT_EQ(be32(t, tkhd.payload() + 40), 0x00010000u);
    EXPECT_EQ(be32(t, tkhd.payload() + 72), 0x40000000u);
    EXPECT_EQ(types(t, must_find(t, {"trak", "mdia"}).payload(), must_find(t, {"trak", "mdia"}).end()),
              (V{"mdhd", "hdlr", "minf"}));
    auto mdhd = must_find(t, {"trak", "mdia", "mdhd"});
    EXPECT_EQ(mdhd.size, 32u);
    EXPECT_EQ(be32(t, mdhd.payload() + 12), is_video ? 90000u : 48000u);
    // The language und, packed as three five-bit letters counted from a = 1: 21, 14 and 4.
    EXPECT_EQ(be16(t, mdhd.payload() + 20), 0x55C4);
    auto hdlr = must_find(t, {"trak", "mdia", "hdlr"});
    EXPECT_EQ(hdlr.size, 38u);
    EXPECT_EQ(payload(t, hdlr),
              is_video ? hexbytes("00 00 00 00 00 00 00 00 76 69 64 65 00 00 00 00 00 00 00 00 00 00 00 00 "
                                  "56 69 64 65 6f 00")
                       : hexbytes("00 00 00 00 00 00 00 00 73 6f 75 6e 00 00 00 00 00 00 00 00 00 00 00 00 "
                                  "53 6f 75 6e 64 00"));
    auto minf = must_find(t, {"trak", "mdia", "minf"});
    EXPECT_EQ(types(t, minf.payload(), minf.end()), (V{is_video ? "vmhd" : "smhd", "dinf", "stbl"}));
    if (is_video) {
      EXPECT_EQ(payload(t, must_find(t, {"trak", "mdia", "minf", "vmhd"})),
                hexbytes("00 00 00 01 00 00 00 00 00 00 00 00"));
    } else {
      EXPECT_EQ(payload(t, must_find(t, {"trak", "mdia", "minf", "smhd"})), hexbytes("00 00 00 00 00 00 00 00"));
    }
    auto dinf = must_find(t, {"trak", "mdia", "minf", "dinf"});
    // One data reference whose flag 1 says that the media is in the same file, so it carries no
    // address.
    EXPECT_EQ(payload(t, dinf), hexbytes("00 00 00 1c 64 72 65 66 00 00 00 00 00 00 00 01 "
                                         "00 00 00 0c 75 72 6c 20 00 00 00 01"));
    auto stbl = must_find(t, {"trak", "mdia", "minf", "stbl"});
    EXPECT_EQ(types(t, stbl.payload(), stbl.end()), (V{"stsd", "stts", "stsc", "stsz", "stco"}));
    // The tables are there but empty, because the samples are described in the fragments. stsz is
    // four bytes longer for its common sample size, which is zero as well.
    for (auto [name, size] :
         std::vector<std::pair<std::string, std::uint32_t>>{{"stts", 16}, {"stsc", 16}, {"stsz", 20}, {"stco", 16}}) {
      auto x = must_find(t, {"trak", "mdia", "minf", "stbl", name});
      EXPECT_EQ(x.size, size) << name;
      EXPECT_EQ(payload(t, x), Bytes(size - 8, 0)) << name;
    }
    return t;
  };

  Bytes v = check_trak(vtrak, true);
  auto avc1 = must_find(v, {"trak", "mdia", "minf", "stbl", "stsd", "avc1"});
  // The fixed part of a video sample entry is 78 bytes, and the avcC box follows it. 07 80 04 38
  // is 1920 by 1080.
  EXPECT_EQ(Bytes(v.begin() + long(avc1.payload()), v.begin() + long(avc1.payload()) + 78),
            hexbytes("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                     " 07 80 04 38 00 48 00 00 00 48 00 00 00 00 00 00 00 01"
                     " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"
                     " 00 18 ff ff"));
  auto avcc = must_find(v, {"trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"});
  EXPECT_EQ(payload(v, avcc), video().codec.config);
  // Nothing may follow avcC inside the entry.
  EXPECT_EQ(avcc.end(), avc1.end());

  Bytes a = check_trak(atrak, false);
  auto mp4a = must_find(a, {"trak", "mdia", "minf", "stbl", "stsd", "mp4a"});
  // The fixed part of an audio sample entry is 28 bytes: 00 02 is the channel count, 00 10 the
  // sample size in bits and bb 80 the rate of 48000.
  EXPECT_EQ(Bytes(a.begin() + long(mp4a.payload()), a.begin() + long(mp4a.payload()) + 28),
            hexbytes("00 00 00 00 00 00 00 01 00 00 00 00 00 00 00 00 00 02 00 10 00 00 00 00 bb 80 00 00"));
  auto esds = must_find(a, {"trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"});
  EXPECT_EQ(esds.size, 51u);
  // The stream id inside esds is the track id, here 2.
  EXPECT_EQ(Bytes(a.begin() + long(esds.offset), a.begin() + long(esds.end())),
            fmp4::esds_box(2, 0x40, Bytes{0x11, 0x90}));
}

TEST(Mp4Init, AudioSampleEntriesByCodec) {
  // The entry's rate field has 16 bits for whole Hz. 65535 is the largest rate that fits; 65536
  // and 96000 are written as 0 rather than cut to a wrong number.
  struct Case {
    Codec codec;
    std::uint32_t rate;
    std::string entry;
    std::string codec_box;
    Bytes codec_payload;
    std::uint32_t rate_field;
  } cases[] = {
      {{Codec::Ac3, {0x10, 0x3d, 0xc0}}, 48000, "ac-3", "dac3", {0x10, 0x3d, 0xc0}, 0xBB800000},
      {{Codec::Eac3, {1, 2, 3, 4, 5}}, 44100, "ec-3", "dec3", {1, 2, 3, 4, 5}, 44100u << 16},
      {{Codec::Mp3, {}}, 65535, "mp4a", "esds", fmp4::esds_box(2, 0x6B, {}), 65535u << 16},
      {{Codec::Flac, Bytes(34, 7)}, 96000, "fLaC", "dfLa", {}, 0},
      {{Codec::Aac, {}}, 65536, "mp4a", "esds", {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry + " " + std::to_string(c.rate));
    auto seg = fmp4::init_segment({audio(c.codec, 2, c.rate, 6)});
    auto entry = must_find(seg, {"moov", "trak", "mdia", "minf", "stbl", "stsd", c.entry});
    EXPECT_EQ(be16(seg, entry.payload() + 16), 6);
    EXPECT_EQ(be16(seg, entry.payload() + 18), 16);
    EXPECT_EQ(be32(seg, entry.payload() + 24), c.rate_field);
    auto box = must_find(seg, {"moov", "trak", "mdia", "minf", "stbl", "stsd", c.entry, c.codec_box});
    EXPECT_EQ(box.end(), entry.end());
    if (c.codec.kind == Codec::Flac) {
      // After version and flags comes a metadata block header: 80 marks the last block, with type
      // 0, and 00 00 22 is its length of 34.
      Bytes expect = hexbytes("00 00 00 00 80 00 00 22");
      expect.insert(expect.end(), 34, 7);
      EXPECT_EQ(payload(seg, box), expect);
    } else if (c.codec.kind == Codec::Mp3) {
      // The expected bytes come from esds_box and include the header, so the whole box is compared
      // here and not just its payload.
      EXPECT_EQ(Bytes(seg.begin() + long(box.offset), seg.begin() + long(box.end())), c.codec_payload);
    } else if (c.codec.kind == Codec::Aac) {
      EXPECT_EQ(box.size, 44u);  // no tag-5 descriptor
    } else {
      EXPECT_EQ(payload(seg, box), c.codec_payload);
    }
  }
}

TEST(Mp4Fragment, DataOffsetsAndSampleFlags) {
  fmp4::Run v;
  v.track_id = 1;
  // Larger than 32 bits, so a decode time cut to its low half would show.
  v.base_decode_time = 0x123456789ULL;
  // The sizes add up to the 1000 bytes of data below. The composition offsets have both signs,
  // because the negative one needs a signed field.
  v.samples = {{3000, 600, 0, true}, {3000, 300, 6000, false}, {3000, 100, -3000, false}};
  v.data.assign(1000, 0xAA);
  // A run without samples, placed between the others: it must still get its traf and must not move
  // the data of the run after it.
  fmp4::Run empty;
  empty.track_id = 3;
  fmp4::Run a;
  a.track_id = 2;
  a.base_decode_time = 7;
  a.samples = {{1024, 10, 0, true}, {1024, 20, 0, true}};
  a.data.assign(30, 0xBB);

  auto frag = fmp4::write_fragment(9, {v, empty, a});
  auto top = children(frag, 0, frag.size());
  ASSERT_EQ(top.size(), 2u);
  ASSERT_EQ(top[0].type, "moof");
  ASSERT_EQ(top[1].type, "mdat");
  const std::uint32_t L = top[0].size;
  // The data offsets count from the start of moof, so they depend on its own size, which is passed
  // in. With the final size L, write_moof must give the same bytes that write_fragment put in
  // front.
  EXPECT_EQ(fmp4::write_moof({v, empty, a}, 9, L), Bytes(frag.begin(), frag.begin() + L));
  EXPECT_EQ(top[1].size, 8u + 1030u);
  EXPECT_EQ(Bytes(frag.begin() + L + 8, frag.begin() + L + 1008), v.data);
  EXPECT_EQ(Bytes(frag.begin() + L + 1008, frag.end()), a.data);
  // The head alone, from the sample sizes: the same moof and mdat header without the runs' bytes at hand.
  fmp4::Run v_sizes = v, a_sizes = a;
  v_sizes.data.clear();
  a_sizes.data.clear();
  EXPECT_EQ(fmp4::fragment_head(9, {v_sizes, empty, a_sizes}), Bytes(frag.begin(), frag.begin() + L + 8));

  EXPECT_EQ(types(frag, top[0].payload(), top[0].end()), (V{"mfhd", "traf", "traf", "traf"}));
  EXPECT_EQ(payload(frag, must_find(frag, {"moof", "mfhd"})), hexbytes("00 00 00 00 00 00 00 09"));
  auto trafs = children(frag, top[0].payload(), top[0].end());
  struct Expect {
    std::uint32_t track;
    std::uint64_t bdt;
    std::uint32_t offset;
    const fmp4::Run* run;
  } expect[] = {{1, v.base_decode_time, L + 8, &v}, {3, 0, L + 8 + 1000, &empty}, {2, 7, L + 8 + 1000, &a}};
  // Offsets skip moof (L), the 8-byte mdat header and the data of earlier runs. The empty run adds
  // no bytes, so it and the run after it share L + 1008. The traf index is i + 1 because mfhd is
  // the first child.
  for (int i = 0; i < 3; ++i) {
    const auto& e = expect[i];
    Bytes t(frag.begin() + long(trafs[i + 1].offset), frag.begin() + long(trafs[i + 1].end()));
    EXPECT_EQ(types(t, 8, t.size()), (V{"tfhd", "tfdt", "trun"}));
    auto tfhd = must_find(t, {"traf", "tfhd"});
    EXPECT_EQ(tfhd.size, 16u);
    // This flag makes moof the base of the data offsets, which the L in the expected values relies
    // on.
    EXPECT_EQ(be32(t, tfhd.payload()), 0x00020000u);
    EXPECT_EQ(be32(t, tfhd.payload() + 4), e.track);
    auto tfdt = must_find(t, {"traf", "tfdt"});
    EXPECT_EQ(tfdt.size, 20u);
    // Version 1 has a 64-bit decode time, read below as two halves.
    EXPECT_EQ(be32(t, tfdt.payload()), 0x01000000u);
    EXPECT_EQ((std::uint64_t(be32(t, tfdt.payload() + 4)) << 32) | be32(t, tfdt.payload() + 8), e.bdt);
    auto trun = must_find(t, {"traf", "trun"});
    // 8 bytes of header, 12 for flags, sample count and data offset, then four 32-bit fields per
    // sample.
    EXPECT_EQ(trun.size, 20u + 16u * e.run->samples.size());
    // Version 1 makes the composition offsets signed. The flags announce a data offset and, for
    // each sample, its duration, size, flags and composition offset.
    EXPECT_EQ(be32(t, trun.payload()), 0x01000F01u);
    EXPECT_EQ(be32(t, trun.payload() + 4), e.run->samples.size());
    EXPECT_EQ(be32(t, trun.payload() + 8), e.offset);
    for (std::size_t s = 0; s < e.run->samples.size(); ++s) {
      const auto& smp = e.run->samples[s];
      std::size_t at = trun.payload() + 12 + 16 * s;
      EXPECT_EQ(be32(t, at), smp.duration);
      EXPECT_EQ(be32(t, at + 4), smp.size);
      // A key sample depends on no other. The other value says that the sample depends on others
      // and is not a sync sample.
      EXPECT_EQ(be32(t, at + 8), smp.key ? 0x02000000u : 0x01010000u);
      EXPECT_EQ(static_cast<std::int32_t>(be32(t, at + 12)), smp.composition_offset);
    }
  }
}

// ---- whole streams decoded by ffmpeg ----

namespace {

// Splits an Annex B H.264 stream into access units (at each access unit delimiter), as
// length-prefixed NAL units, and builds the avcC from the first SPS and PPS.
struct AvcStream {
  Bytes avcc;
  std::vector<Bytes> frames;
  // Parallel to frames: keys[i] tells whether frames[i] holds an IDR picture.
  std::vector<bool> keys;
};

AvcStream split_annexb(const Bytes& b) {
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // [start, end)
  std::size_t i = 0, start = std::string::npos;
  // Ends the NAL unit that began at start; before the first start code there is none, so nothing
  // is stored. Trailing zeros are removed because a four-byte start code, 00 00 00 01, is found at
  // its second zero and would leave the first one on the unit before it.
  auto close = [&](std::size_t end) {
    if (start == std::string::npos) return;
    while (end > start && b[end - 1] == 0) --end;
    nals.push_back({start, end});
  };
  while (i + 3 <= b.size()) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      close(i);
      start = i + 3;
      i += 3;
    } else {
      ++i;
    }
  }
  // The last unit has no start code after it, so the end of the data closes it.
  close(b.size());
  AvcStream out;
  Bytes sps, pps;
  for (auto [s, e] : nals) {
    const int type = b[s] & 0x1F;
    // A delimiter (type 9) opens a new frame and is not copied. The stream must therefore be
    // encoded with delimiters, or no frames come out.
    if (type == 9) {
      out.frames.emplace_back();
      out.keys.push_back(false);
      continue;
    }
    // The first SPS and PPS go into the avcC record. They are not skipped afterwards: once a frame
    // is open they are also copied into it.
    if (type == 7 && sps.empty()) sps.assign(b.begin() + long(s), b.begin() + long(e));
    if (type == 8 && pps.empty()) pps.assign(b.begin() + long(s), b.begin() + long(e));
    if (out.frames.empty()) continue;
    if (type == 5) out.keys.back() = true;
    auto n = static_cast<std::uint32_t>(e - s);
    Bytes& f = out.frames.back();
    // A four-byte length, highest byte first, takes the place of the start code. It must match the
    // length size that the fifth byte of avcC announces.
    for (int sh = 24; sh >= 0; sh -= 8) f.push_back(static_cast<std::uint8_t>(n >> sh));
    f.insert(f.end(), b.begin() + long(s), b.begin() + long(e));
  }
  // sps[0] is the NAL header, so bytes 1 to 3 are profile, constraints and level. 0xFF announces
  // four-byte lengths and 0xE1 a single SPS. The stream must contain an SPS, since these bytes are
  // read without a check.
  out.avcc = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, std::uint8_t(sps.size() >> 8), std::uint8_t(sps.size())};
  out.avcc.insert(out.avcc.end(), sps.begin(), sps.end());
  out.avcc.push_back(1);
  out.avcc.push_back(std::uint8_t(pps.size() >> 8));
  out.avcc.push_back(std::uint8_t(pps.size()));
  out.avcc.insert(out.avcc.end(), pps.begin(), pps.end());
  return out;
}

// Makes a run of the frames from from up to but not including to, with sizes and data in the same
// order. Without keys each sample counts as a key, as for audio. Composition offsets are 0, so the
// frames must be stored in display order.
fmp4::Run make_run(std::uint32_t track, std::uint64_t bdt, std::uint32_t duration, const std::vector<Bytes>& frames,
                   std::size_t from, std::size_t to, const std::vector<bool>* keys) {
  fmp4::Run r;
  r.track_id = track;
  r.base_decode_time = bdt;
  for (std::size_t i = from; i < to; ++i) {
    r.samples.push_back({duration, static_cast<std::uint32_t>(frames[i].size()), 0, keys ? bool((*keys)[i]) : true});
    r.data.insert(r.data.end(), frames[i].begin(), frames[i].end());
  }
  return r;
}

}  // namespace

TEST(Mp4Stream, FfmpegDecodesWrittenH264AndAc3) {
  // The encoder options serve the code below: no B-frames, so that decoding and display order
  // agree, a key frame at least every 25 frames, and access unit delimiters for split_annexb.
  auto h264 = read_file(fixture("writer-video.h264",
                                "-f lavfi -i testsrc=size=160x120:rate=25 -t 2 -pix_fmt yuv420p -c:v libx264 "
                                "-bf 0 -g 25 -x264-params aud=1 -f h264"));
  auto ac3 = read_file(fixture(
      "writer-audio.ac3", "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -ac 6 -c:a ac3 -b:a 192k -f ac3"));
  auto avc = split_annexb(h264);
  ASSERT_EQ(avc.frames.size(), 50u);
  ASSERT_TRUE(avc.keys[0]);
  // The second fragment starts at frame 25, so it begins with a key frame.
  ASSERT_TRUE(avc.keys[25]);

  std::vector<Bytes> audio_frames;
  // A frame holds 1536 samples, or 32 ms at 48 kHz, and 192 kbit/s for 32 ms is 768 bytes. The
  // sync word check in each step would show a wrong frame size.
  for (std::size_t at = 0; at + 768 <= ac3.size(); at += 768) {
    ASSERT_EQ(ac3[at], 0x0B);
    ASSERT_EQ(ac3[at + 1], 0x77);
    audio_frames.emplace_back(ac3.begin() + long(at), ac3.begin() + long(at) + 768);
  }
  auto cfg = fmp4::ac3_config(audio_frames.at(0));
  ASSERT_TRUE(cfg);
  ASSERT_EQ(cfg->channels, 6);

  std::vector<Track> tracks = {
      Track{Codec{Codec::Avc, avc.avcc}, 1, 90000, 0, 160, 120, 0},
      Track{Codec{Codec::Ac3, Bytes(cfg->dac3.begin(), cfg->dac3.end())}, 2, cfg->sample_rate, cfg->sample_rate, 0, 0,
            cfg->channels},
  };
  Bytes out = fmp4::init_segment(tracks);
  const std::size_t na = audio_frames.size(), half = na / 2;
  // At 90000 ticks per second and 25 frames per second a frame lasts 3600 ticks. AC-3 frames last
  // 1536 samples, and their track counts in samples.
  auto f1 = fmp4::write_fragment(
      1, {make_run(1, 0, 3600, avc.frames, 0, 25, &avc.keys), make_run(2, 0, 1536, audio_frames, 0, half, nullptr)});
  // The base times continue where the first fragment ended: 25 * 3600 = 90000 ticks, or 1 s, for
  // video, and half * 1536 samples for audio.
  auto f2 = fmp4::write_fragment(2, {make_run(1, 25 * 3600, 3600, avc.frames, 25, 50, &avc.keys),
                                     make_run(2, half * 1536, 1536, audio_frames, half, na, nullptr)});
  out.insert(out.end(), f1.begin(), f1.end());
  out.insert(out.end(), f2.begin(), f2.end());
  auto path = fixture_dir() / ("writer-out-" + std::to_string(::getpid()) + ".mp4");
  write_file(path, out);

  // At this log level ffmpeg prints only errors, and 2>&1 puts them into the captured text, so an
  // empty result means that it decoded the file without complaint.
  EXPECT_EQ(run("ffmpeg -nostdin -v error -i '" + path.string() + "' -f null - 2>&1"), "");
  const std::string probe = "ffprobe -v error -count_frames -of csv=p=0 '" + path.string() + "' -select_streams ";
  EXPECT_EQ(run(probe + "v -show_entries stream=codec_name,width,height,nb_read_frames 2>&1"), "h264,160,120,50\n");
  // (ffprobe adds an empty side-data section after AC-3 streams: only the first line counts)
  auto a = run(probe + "a -show_entries stream=codec_name,sample_rate,channels,nb_read_frames 2>&1");
  // Counting all na frames shows that the audio of both fragments was found and decoded.
  EXPECT_EQ(a.substr(0, a.find('\n')), "ac3,48000,6," + std::to_string(na) + ",");
  std::filesystem::remove(path);
}
