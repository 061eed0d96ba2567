// Codec strings and the AC-3 / E-AC-3 records, checked against what ffmpeg itself writes for the
// same frames (its dac3/dec3 boxes and the CODECS of its HLS and DASH manifests).
#include <gtest/gtest.h>

#include <regex>

#include "fmp4/fmp4.h"
#include "support/mp4_boxes.h"

using namespace mp4test;
using fmp4::Codec;
using fmp4::Track;

namespace {

// Only the codec matters to codec_string. The other fields are fillers: id 1, timescale 90000 and
// zeros.
Track with(Codec::Kind kind, Bytes config) { return Track{Codec{kind, std::move(config)}, 1, 90000, 0, 0, 0, 0}; }

// Finds the decoder specific info (tag 5) inside an esds payload.
Bytes esds_dsi(const Bytes& esds) {
  // Starts at 4 to skip the version and flags of the box. The bound leaves room for the tag and
  // four length bytes.
  for (std::size_t i = 4; i + 5 <= esds.size(); ++i) {
    // The next byte must have its top bit set, which is how a length written in several bytes
    // begins. This keeps many chance 0x05 bytes from being taken for the tag, but it also means
    // that a one-byte length would not be found.
    if (esds[i] == 0x05 && (esds[i + 1] & 0x80)) {
      std::size_t at = i + 1, len = 0;
      for (int k = 0; k < 4 && at < esds.size(); ++k) {
        // Each length byte gives seven bits, and a clear top bit marks the last one: 80 80 80 02
        // is 2, and 80 80 82 2c is 2 * 128 + 44 = 300. Afterwards at points to the first byte of
        // the content.
        len = (len << 7) | (esds[at] & 0x7F);
        if (!(esds[at++] & 0x80)) break;
      }
      return Bytes(esds.begin() + long(at), esds.begin() + long(at + len));
    }
  }
  return {};
}

// Returns the value of the first CODECS attribute without its quotes, or an empty string if there
// is none. Each playlist made here describes one variant, so the first is enough.
std::string codecs_attribute(const std::filesystem::path& manifest) {
  auto text = read_file(manifest);
  std::string s(text.begin(), text.end());
  std::smatch m;
  if (std::regex_search(s, m, std::regex("CODECS=\"([^\"]*)\""))) return m[1];
  return {};
}

}  // namespace

// AVC takes bytes 1 to 3 of the record, and a record of three bytes falls back to 640028. AAC
// takes the top five bits of the first byte: 0x12 gives 2, 0x2B gives 5 and 0xF8 gives 31, while
// an empty config or a value of 0 gives 2. An HEVC record of 12 bytes is too short for its level
// and yields the bare name.
TEST(CodecString, ByCodec) {
  struct Case {
    Codec::Kind kind;
    Bytes config;
    std::string want;
  } cases[] = {
      {Codec::Avc, {0x01, 0x64, 0x00}, "avc1.640028"},
      {Codec::Avc, {0x01, 0x4D, 0x40, 0x1E, 0xFF}, "avc1.4d401e"},
      {Codec::Avc, {0x01, 0x64, 0x00, 0x1F}, "avc1.64001f"},
      {Codec::Aac, {}, "mp4a.40.2"},
      {Codec::Aac, {0x12, 0x10}, "mp4a.40.2"},
      {Codec::Aac, {0x2B, 0x92}, "mp4a.40.5"},
      {Codec::Aac, {0x07, 0x00}, "mp4a.40.2"},
      {Codec::Aac, {0xF8}, "mp4a.40.31"},
      {Codec::Ac3, {1, 2, 3}, "ac-3"},
      {Codec::Eac3, {}, "ec-3"},
      {Codec::Mp3, {}, "mp4a.6B"},
      {Codec::Flac, {}, "flac"},
      {Codec::Hevc, Bytes(12, 1), "hvc1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmp4::codec_string(with(c.kind, c.config)), c.want);
}

TEST(CodecString, Hevc) {
  // Lays out the start of an hvcC record: version, then one byte with profile space (2 bits), tier
  // (1) and profile (5), four compatibility bytes, six constraint bytes and the level at index 12.
  auto rec = [](std::uint8_t b1, Bytes compat, Bytes constraints, std::uint8_t level) {
    Bytes r = {0x01, b1};
    r.insert(r.end(), compat.begin(), compat.end());
    r.insert(r.end(), constraints.begin(), constraints.end());
    r.push_back(level);
    r.insert(r.end(), 10, 0xAB);  // rest of the record
    return r;
  };
  // The compatibility flags are printed with their 32 bits reversed: 0x60000000 becomes 6, and
  // 0x00000001 becomes 80000000. In the second byte, 0x22 sets the tier bit (H) with profile 2,
  // and 0x82 is profile space 2, written B, with profile 2. Zero constraint bytes are dropped at
  // the end but kept in the middle, hence .0.12.0.3.
  struct Case {
    Bytes r;
    std::string want;
  } cases[] = {
      {rec(0x01, {0x60, 0, 0, 0}, {0x90, 0, 0, 0, 0, 0}, 93), "hvc1.1.6.L93.90"},
      {rec(0x01, {0x40, 0, 0, 0}, {0, 0, 0, 0, 0, 0}, 120), "hvc1.1.2.L120"},
      {rec(0x22, {0x20, 0, 0, 0}, {0xB0, 0, 0, 0, 0, 0}, 150), "hvc1.2.4.H150.b0"},
      {rec(0x82, {0, 0, 0, 0}, {0, 0x12, 0, 0x03, 0, 0}, 60), "hvc1.B2.0.L60.0.12.0.3"},
      {rec(0xC1, {0, 0, 0, 1}, {1, 0, 0, 0, 0, 0}, 0), "hvc1.C1.80000000.L0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmp4::hevc_codec_string(c.r), c.want);
  // One byte short of the level, so no detail is given even though the profile bytes are there.
  EXPECT_EQ(fmp4::hevc_codec_string(Bytes(12, 0)), "hvc1");
}

TEST(CodecString, HevcFromX265Record) {
  // Main profile, level 2 stream from x265: the record ffmpeg writes into hvcC.
  auto path = fixture("codec-hevc.mp4",
                      "-f lavfi -i testsrc=size=160x120:rate=25 -t 1 -pix_fmt yuv420p -c:v libx265 "
                      "-x265-params log-level=error -tag:v hvc1 -f mp4");
  auto b = read_file(path);
  auto hvcc = find_path(b, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "hvc1", "hvcC"});
  ASSERT_TRUE(hvcc);
  auto s = fmp4::codec_string(with(Codec::Hevc, payload(b, *hvcc)));
  // The level is left open because the encoder chooses it. Profile, compatibility flags and
  // constraint byte are fixed.
  EXPECT_TRUE(std::regex_match(s, std::regex(R"(hvc1\.1\.6\.L\d+\.90)"))) << s;
}

TEST(CodecString, MatchesFfmpegManifests) {
  // ffmpeg's HLS master playlist names the codecs of the streams it wrote; our strings made from the
  // records in its init segment must agree.
  struct Case {
    std::string name, video_args;
  } cases[] = {
      {"baseline", "-profile:v baseline -level 3.0"},
      {"main", "-profile:v main -level 3.1"},
      {"high", "-profile:v high -level 4.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto dir = fixture_dir() / ("hls-" + c.name);
    std::filesystem::create_directories(dir);
    auto master = dir / "master.m3u8";
    // The playlist gets its final name only after ffmpeg has succeeded, so its presence means that
    // the whole directory is complete. An interrupted run leaves no master.m3u8 and is repeated
    // next time.
    if (!std::filesystem::exists(master)) {
      std::string cmd = "cd '" + dir.string() +
                        "' && ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=160x120:rate=25 "
                        "-f lavfi -i sine=sample_rate=44100 -t 1 -pix_fmt yuv420p -c:v libx264 " +
                        c.video_args +
                        " -c:a aac -f hls -hls_segment_type fmp4 -hls_fmp4_init_filename init.mp4 "
                        "-master_pl_name master.tmp.m3u8 media.m3u8 && mv master.tmp.m3u8 master.m3u8";
      ASSERT_EQ(std::system(cmd.c_str()), 0);
    }
    auto init = read_file(dir / "init.mp4");
    auto moov = find_path(init, {"moov"});
    ASSERT_TRUE(moov);
    std::vector<std::string> ours;
    for (auto& trak : children(init, moov->payload(), moov->end())) {
      if (trak.type != "trak") continue;
      // Each track is cut out on its own because find_path returns a single box for a path, and
      // both tracks have the same path from moov. The copy starts with the trak header, so the
      // paths below begin with trak.
      Bytes t(init.begin() + long(trak.offset), init.begin() + long(trak.end()));
      if (auto avcc = find_path(t, {"trak", "mdia", "minf", "stbl", "stsd", "avc1", "avcC"}))
        ours.push_back(fmp4::codec_string(with(Codec::Avc, payload(t, *avcc))));
      // codec_string expects only the decoder specific info, so the descriptors around it in esds
      // are removed first.
      if (auto esds = find_path(t, {"trak", "mdia", "minf", "stbl", "stsd", "mp4a", "esds"}))
        ours.push_back(fmp4::codec_string(with(Codec::Aac, esds_dsi(payload(t, *esds)))));
    }
    // One video and one audio track. The comparison below depends on the video coming first, as it
    // does in the playlist.
    ASSERT_EQ(ours.size(), 2u);
    EXPECT_EQ(ours[0] + "," + ours[1], codecs_attribute(master));
  }
}

// ---- AC-3 and E-AC-3 records against the dac3/dec3 boxes ffmpeg writes for the same frames ----

namespace {

struct AudioCase {
  // Becomes part of the fixture's file name, so it must differ between cases with the same
  // extension.
  std::string name;
  std::string args;  // encoder options
};

// Encodes a raw elementary stream, then copies it into MP4 so that the MP4 holds the same frames.
std::pair<Bytes, Bytes> raw_and_mp4(const std::string& codec, const AudioCase& c) {
  const std::string ext = codec == "ac3" ? "ac3" : "eac3";
  auto raw = fixture(c.name + "." + ext, "-f lavfi -i sine=frequency=300:sample_rate=48000 -t 0.5 " + c.args +
                                             " -c:a " + codec + " -f " + ext);
  auto mp4file = fixture(c.name + "." + ext + ".mp4", "-i '" + raw.string() + "' -c:a copy -f mp4");
  return {read_file(raw), read_file(mp4file)};
}

}  // namespace

TEST(Ac3Config, MatchesFfmpegDac3) {
  AudioCase cases[] = {
      {"ac3-mono-48k", "-ac 1 -b:a 96k"},
      {"ac3-stereo-44k", "-ar 44100 -ac 2 -b:a 192k"},
      {"ac3-51-48k", "-ac 6 -b:a 448k"},
      {"ac3-50-32k", "-ar 32000 -ac 5 -channel_layout 5.0 -b:a 320k"},
      {"ac3-21-48k", "-ac 3 -channel_layout 2.1 -b:a 224k"},
      {"ac3-30-48k", "-ac 3 -channel_layout 3.0 -b:a 224k"},
      {"ac3-quad-48k", "-ac 4 -channel_layout quad -b:a 256k"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, mp4file] = raw_and_mp4("ac3", c);
    auto dac3 = find_path(mp4file, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "ac-3", "dac3"});
    ASSERT_TRUE(dac3);
    // The whole stream goes in; the record is made from the frame at its start.
    auto cfg = fmp4::ac3_config(raw);
    ASSERT_TRUE(cfg);
    EXPECT_EQ(Bytes(cfg->dac3.begin(), cfg->dac3.end()), payload(mp4file, *dac3));
    auto entry = find_path(mp4file, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "ac-3"});
    // The rate is a 16.16 number at offset 24 of the audio sample entry, so the first two bytes
    // are its whole part in Hz.
    EXPECT_EQ(cfg->sample_rate, be16(mp4file, entry->payload() + 24));
    auto probe = run("ffprobe -v error -show_entries stream=channels -of csv=p=0 '" +
                     (fixture_dir() / (c.name + ".ac3")).string() + "'");
    // ffprobe ends its answer with a line break, which is part of the captured text.
    EXPECT_EQ(std::to_string(cfg->channels) + "\n", probe);
  }
}

TEST(Ac3Config, RefusesBadFrames) {
  // The smallest accepted header, eight bytes. 0x14 holds fscod 0 (48 kHz) and the frame size
  // code, 0x40 holds bsid 8, and the top three bits of 0x43 are acmod 2.
  Bytes good = {0x0B, 0x77, 0, 0, 0x14, 0x40, 0x43, 0xE0};
  EXPECT_TRUE(fmp4::ac3_config(good));
  auto fscod3 = good;
  // 0xD4 keeps the size code of 0x14 but sets fscod to 3, which names no sample rate.
  fscod3[4] = 0xD4;
  auto short7 = Bytes(good.begin(), good.begin() + 7);
  auto nosync = good;
  nosync[1] = 0x78;
  for (const auto& f : {fscod3, short7, nosync}) EXPECT_FALSE(fmp4::ac3_config(f));
  // acmod 2 (stereo) with dsurmod before lfeon, lfeon 0; acmod 7 with cmixlev and surmixlev, lfeon 1
  auto stereo = good;
  stereo[6] = 0x40 | 0x00;
  EXPECT_EQ(fmp4::ac3_config(stereo)->channels, 2);
  auto six = good;
  six[6] = 0xE0 | 0x01;  // acmod 7, cmixlev 00, surmixlev 00, lfeon at bit 7 -> the last bit of f[6]
  // acmod 7 is three front and two surround channels; the lfe channel makes six.
  EXPECT_EQ(fmp4::ac3_config(six)->channels, 6);
}

TEST(Eac3Config, MatchesFfmpegDec3) {
  struct Case : AudioCase {
    // False where the first frame's rate may be 1 kbit/s below the largest one.
    bool exact_rate;
  } cases[] = {
      {{"eac3-stereo-48k", "-ac 2 -b:a 192k"}, true},
      {{"eac3-51-48k", "-ac 6 -b:a 384k"}, true},
      {{"eac3-mono-44k", "-ar 44100 -ac 1 -b:a 64k"}, false},
      {{"eac3-51-32k", "-ar 32000 -ac 6 -b:a 256k"}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [raw, mp4file] = raw_and_mp4("eac3", c);
    auto dec3 = find_path(mp4file, {"moov", "trak", "mdia", "minf", "stbl", "stsd", "ec-3", "dec3"});
    ASSERT_TRUE(dec3);
    auto cfg = fmp4::eac3_config(raw);
    ASSERT_TRUE(cfg);
    // ffmpeg states the largest rate of all frames; the record is made from the first frame, which at
    // 44.1 kHz may be one word shorter than others. Everything after the 13-bit rate must agree.
    Bytes theirs = payload(mp4file, *dec3);
    ASSERT_EQ(cfg->dec3.size(), theirs.size());
    // The rate is 13 bits: all of byte 0 and the top five bits of byte 1. The low three bits of
    // byte 1 belong to another field, so they are compared separately below.
    auto rate = [](const Bytes& d) { return (d[0] << 5) | (d[1] >> 3); };
    EXPECT_LE(rate(theirs) - rate(cfg->dec3), c.exact_rate ? 0 : 1);
    EXPECT_GE(rate(theirs) - rate(cfg->dec3), 0);
    EXPECT_EQ(cfg->dec3[1] & 7, theirs[1] & 7);
    EXPECT_EQ(Bytes(cfg->dec3.begin() + 2, cfg->dec3.end()), Bytes(theirs.begin() + 2, theirs.end()));
    // Six blocks of 256 samples.
    EXPECT_EQ(cfg->samples_per_frame, 1536u);
    auto probe = run("ffprobe -v error -show_entries stream=sample_rate,channels -of csv=p=0 '" +
                     (fixture_dir() / (c.name + ".eac3")).string() + "'");
    EXPECT_EQ(std::to_string(cfg->sample_rate) + "," + std::to_string(cfg->channels) + "\n", probe);
  }
}

TEST(Eac3Config, ReducedRateAndRefusals) {
  // strmtyp 0, frmsiz 0x0FF; fscod 3, fscod2 1, acmod 2, lfeon 0; bsid 16
  Bytes f = {0x0B, 0x77, 0x00, 0xFF, 0xD4, 0x80, 0, 0};
  auto c = fmp4::eac3_config(f);
  ASSERT_TRUE(c);
  // With fscod 3 the rate comes from fscod2 and is half of a normal one: 1 selects 44100 / 2.
  EXPECT_EQ(c->sample_rate, 22050u);
  EXPECT_EQ(c->samples_per_frame, 1536u);
  EXPECT_EQ(c->channels, 2);
  // Bit 16 is just past the 13-bit rate and the three bits that share its second byte.
  fmp4::BitReader r(c->dec3, 16);
  EXPECT_EQ(*r.read(2), 3u);   // fscod as read
  EXPECT_EQ(*r.read(5), 16u);  // bsid
  // data_rate = 22050 * (256 * 16) / 1536 / 1000 = 58
  EXPECT_EQ((c->dec3[0] << 5) | (c->dec3[1] >> 3), 58);
  auto bad = f;
  bad[4] = 0xF4;  // fscod 3, fscod2 3
  EXPECT_FALSE(fmp4::eac3_config(bad));
  EXPECT_FALSE(fmp4::eac3_config(Bytes(f.begin(), f.begin() + 7)));
  // The largest frame at 48 kHz with one block.
  Bytes big = {0x0B, 0x77, 0x07, 0xFF, 0x04, 0x80, 0, 0};
  auto cb = fmp4::eac3_config(big);
  ASSERT_TRUE(cb);
  EXPECT_EQ(cb->samples_per_frame, 256u);
  // frmsiz 0x7FF means 4096 bytes, or 32768 bits, for 256 samples: 48000 * 32768 / 256 / 1000 =
  // 6144. That still fits in the 13 bits of the field.
  EXPECT_EQ((cb->dec3[0] << 5) | (cb->dec3[1] >> 3), 6144);
}

TEST(Eac3SamplesPerFrame, WalksSyncframes) {
  // Builds a syncframe that is zero after its first five bytes. frmsiz counts 16-bit words less
  // one, so 64 bytes give 31; bytes must be even for the frame to end where its header says.
  auto frame = [](std::uint8_t strmtyp, std::uint8_t b4, std::size_t bytes) {
    Bytes f(bytes, 0);
    const std::size_t frmsiz = bytes / 2 - 1;
    f[0] = 0x0B;
    f[1] = 0x77;
    f[2] = static_cast<std::uint8_t>((strmtyp << 6) | (frmsiz >> 8));
    f[3] = static_cast<std::uint8_t>(frmsiz);
    f[4] = b4;
    return f;
  };
  auto cat = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  auto truncated = [](Bytes b, std::size_t n) {
    b.resize(n);
    return b;
  };
  // Bits 5 and 4 hold the block count code: 3 is six blocks (1536 samples), 0 is one (256) and 1
  // is two (512).
  const std::uint8_t six = 0x30, one = 0x00, two = 0x10;
  // Only independent substreams add up: a dependent one covers the same time as the frame before
  // it, so the first case stays at 1536 while two independent frames give 3072. The walk stops
  // where no sync word follows, keeping what it has: 512 before the six zero bytes. If nothing
  // could be counted, as with a header cut short or a sync word that is not at the start, the
  // answer is 1536.
  struct Case {
    Bytes p;
    std::uint32_t want;
  } cases[] = {
      {cat({frame(0, six, 64), frame(1, six, 64)}), 1536},
      {cat({frame(0, six, 64), frame(0, six, 64)}), 3072},
      {frame(0, one, 40), 256},
      {cat({frame(0, two, 40), frame(0, one, 40)}), 768},
      {frame(0, 0xC0, 40), 1536},                                           // reduced rate
      {cat({frame(0, two, 40), truncated(frame(0, one, 400), 100)}), 768},  // runs past the end: still counted
      {cat({frame(0, two, 40), Bytes{0, 0, 0, 0, 0, 0}}), 512},
      {Bytes{0x0B, 0x77, 0, 1, 0}, 1536},
      {Bytes{0, 0x0B, 0x77, 0, 1, 0x00, 0, 0}, 1536},
      {frame(1, one, 40), 1536},  // only a dependent substream: nothing counted
  };
  for (const auto& c : cases) EXPECT_EQ(fmp4::eac3_samples_per_frame(c.p), c.want);
}

TEST(BitIo, WriterAndReader) {
  fmp4::BitWriter w;
  w.write(0b101, 3);
  // Only the low four bits are written; the rest of the value must not spill into its neighbours.
  w.write(0xFFFF, 4);
  w.write(0, 2);
  w.write(1, 1);
  EXPECT_EQ(w.bit_count(), 10u);
  // The ten bits are 101, 1111, 00 and 1 in a row. The unused end of the last byte is filled with
  // zeros.
  EXPECT_EQ(w.bytes(), (Bytes{0b10111110, 0b01000000}));
  Bytes data = {0b10111110, 0b01000000};
  fmp4::BitReader r(data);
  EXPECT_EQ(*r.read(3), 0b101u);
  EXPECT_EQ(*r.read(5), 0b11110u);
  EXPECT_EQ(*r.read(2), 0b01u);
  // Two of the 16 bits are left: reading them works, and one more gives nothing.
  fmp4::BitReader end(data, 14);
  EXPECT_EQ(*end.read(2), 0u);
  EXPECT_FALSE(end.read(1));
  fmp4::BitReader partial(data, 13);
  EXPECT_FALSE(partial.read(5));
  // A read that asks for too much still moves to the end, so the three bits that were left cannot
  // be read afterwards.
  EXPECT_EQ(partial.position(), 16u);
}
