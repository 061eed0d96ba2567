// Codec strings (RFC 6381) and the AC-3 / E-AC-3 configuration records (ETSI TS 102 366).
#include <cstdio>

#include "fmp4/fmp4.h"

namespace fmp4 {
namespace {

// Indexed by fscod, which has two bits; the value 3 must be handled before the lookup.
const std::uint32_t kSampleRate[3] = {48000, 44100, 32000};
// Used when fscod is 3; E-AC-3 then selects the rate with the bits that otherwise give the block
// count.
const std::uint32_t kReducedRate[3] = {24000, 22050, 16000};
// Audio blocks per frame by numblkscod; each block holds 256 samples per channel.
const std::uint32_t kBlocks[4] = {1, 2, 3, 6};
// Full-range channels by acmod; the LFE channel is added separately.
const std::uint16_t kChannels[8] = {2, 1, 2, 3, 3, 4, 4, 5};

std::string hex2(std::uint8_t v) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", v);
  return buf;
}

std::string hex(std::uint32_t v) {
  char buf[9];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// The minimum of 8 bytes lets both config parsers read f[2] to f[6] without further checks.
bool has_sync(ByteView f) { return f.size() >= 8 && f[0] == 0x0B && f[1] == 0x77; }

}  // namespace

// A zero byte is added at each byte boundary and only one bits are set, so an unfinished last byte
// is padded with zeros. Writing 5 in 3 bits to an empty writer gives 0xA0. n must not exceed 32.
void BitWriter::write(std::uint32_t value, unsigned n) {
  for (unsigned i = n; i-- > 0;) {
    if (bits_ % 8 == 0) bytes_.push_back(0);
    if ((value >> i) & 1u) bytes_.back() |= static_cast<std::uint8_t>(1u << (7 - bits_ % 8));
    ++bits_;
  }
}

// On failure the position stays where the data ran out; it is not moved back to the start of the
// field.
std::optional<std::uint32_t> BitReader::read(unsigned n) {
  std::uint32_t v = 0;
  for (unsigned i = 0; i < n; ++i) {
    if (pos_ / 8 >= data_.size()) return std::nullopt;
    v = (v << 1) | ((data_[pos_ / 8] >> (7 - pos_ % 8)) & 1u);
    ++pos_;
  }
  return v;
}

std::string codec_string(const Track& track) {
  const Bytes& c = track.codec.config;
  switch (track.codec.kind) {
    case Codec::Avc:
      // avcC bytes 1 to 3 are profile, compatibility flags and level: 64 00 28 gives
      // "avc1.640028".
      if (c.size() >= 4) return "avc1." + hex2(c[1]) + hex2(c[2]) + hex2(c[3]);
      return "avc1.640028";
    case Codec::Hevc:
      return hevc_codec_string(ByteView(c.data(), c.size()));
    case Codec::Aac: {
      // The object type is the top five bits, so 0x12 gives 2. A missing config or type 0 falls
      // back to 2, AAC-LC.
      unsigned aot = c.empty() ? 0 : (c[0] >> 3);
      if (aot == 0) aot = 2;
      return "mp4a.40." + std::to_string(aot);
    }
    case Codec::Ac3:
      return "ac-3";
    case Codec::Eac3:
      return "ec-3";
    case Codec::Mp3:
      return "mp4a.6B";
    case Codec::Flac:
      return "flac";
  }
  return {};
}

// Takes an hvcC body. With r[1] = 1, flags 60000000, level byte 120 and constraint bytes B0 00 00
// 00 00 00 the result is "hvc1.1.6.L120.b0".
std::string hevc_codec_string(ByteView r) {
  if (r.size() < 13) return "hvc1";
  std::string s = "hvc1.";
  static const char* const kSpace[4] = {"", "A", "B", "C"};
  s += kSpace[r[1] >> 6];
  s += std::to_string(r[1] & 0x1F);
  std::uint32_t flags = (std::uint32_t(r[2]) << 24) | (std::uint32_t(r[3]) << 16) | (std::uint32_t(r[4]) << 8) | r[5];
  std::uint32_t reversed = 0;
  // The string wants the compatibility flags in reverse bit order: 0x60000000 becomes 0x6.
  for (int i = 0; i < 32; ++i) reversed |= ((flags >> i) & 1u) << (31 - i);
  s += "." + hex(reversed);
  s += (r[1] & 0x20) ? ".H" : ".L";
  s += std::to_string(r[12]);
  std::size_t last = 6;  // one past the last non-zero constraint byte
  for (std::size_t i = 6; i < 12; ++i)
    if (r[i] != 0) last = i + 1;
  // Only trailing zero bytes are dropped; a zero between non-zero ones is kept as ".0" so that
  // later bytes hold their place.
  for (std::size_t i = 6; i < last; ++i) s += "." + hex(r[i]);
  return s;
}

std::optional<Ac3Config> ac3_config(ByteView f) {
  if (!has_sync(f)) return std::nullopt;
  const unsigned fscod = f[4] >> 6;
  if (fscod == 3) return std::nullopt;
  const unsigned frmsizecod = f[4] & 0x3F;
  const unsigned bsid = f[5] >> 3;
  const unsigned bsmod = f[5] & 7;
  const unsigned acmod = f[6] >> 5;
  // lfeon follows acmod and the optional mix-level fields; bits counted from f[6]'s top bit.
  std::size_t bit = 3;
  if ((acmod & 1) && acmod != 1) bit += 2;  // cmixlev
  if (acmod & 4) bit += 2;                  // surmixlev
  if (acmod == 2) bit += 2;                 // dsurmod
  const std::size_t byte = 6 + bit / 8;
  unsigned lfeon = 0;
  if (byte < f.size()) lfeon = (f[byte] >> (7 - bit % 8)) & 1;
  Ac3Config c;
  c.sample_rate = kSampleRate[fscod];
  c.channels = static_cast<std::uint16_t>(kChannels[acmod] + lfeon);
  // Packs 24 bits, the low five left zero. frmsizecod is halved because two neighbouring codes
  // share a bit rate. fscod 0, bsid 8, bsmod 0, acmod 7, lfeon 1 and frmsizecod 28 give 10 3D C0.
  const std::uint32_t v =
      (fscod << 22) | (bsid << 17) | (bsmod << 14) | (acmod << 11) | (lfeon << 10) | ((frmsizecod >> 1) << 5);
  c.dac3 = {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
  return c;
}

std::optional<Eac3Config> eac3_config(ByteView f) {
  if (!has_sync(f)) return std::nullopt;
  const unsigned fscod = f[4] >> 6;
  const unsigned numblkscod = (f[4] >> 4) & 3;
  Eac3Config c;
  if (fscod == 3) {
    if (numblkscod == 3) return std::nullopt;
    c.sample_rate = kReducedRate[numblkscod];
    c.samples_per_frame = 1536;
  } else {
    c.sample_rate = kSampleRate[fscod];
    c.samples_per_frame = kBlocks[numblkscod] * 256;
  }
  // Bit 23 counted from f[2] is the lowest bit of f[4], lfeon; the five bits after it are bsid.
  BitReader reader(f.subspan(2), 23);
  auto lfeon = reader.read(1);
  if (!lfeon) return std::nullopt;
  auto bsid = reader.read(5);
  if (!bsid) return std::nullopt;
  const std::uint64_t frmsiz = ((f[2] & 7u) << 8) | f[3];
  // frmsiz is the frame length in 16-bit words minus one. A value of 767 means 12288 bits, which
  // at 48000 Hz and 1536 samples is 384 kbit/s.
  const std::uint64_t frame_bits = (frmsiz + 1) * 16;
  std::uint64_t data_rate = (std::uint64_t(c.sample_rate) * frame_bits / c.samples_per_frame) / 1000;
  // The field below has 13 bits, and BitWriter would silently drop higher ones.
  if (data_rate > 8191) data_rate = 8191;
  const unsigned acmod = (f[4] >> 1) & 7;
  c.channels = static_cast<std::uint16_t>(kChannels[acmod] + *lfeon);
  // The fields add up to 40 bits, so the record is exactly five bytes; a changed width would shift
  // all that follow.
  BitWriter w;
  w.write(static_cast<std::uint32_t>(data_rate), 13);
  w.write(0, 3);  // num_ind_sub
  w.write(fscod, 2);
  w.write(*bsid, 5);
  w.write(0, 1);  // reserved
  w.write(0, 1);  // asvc
  w.write(0, 3);  // bsmod
  w.write(acmod, 3);
  w.write(*lfeon, 1);
  w.write(0, 3);  // reserved
  w.write(0, 4);  // num_dep_sub
  w.write(0, 1);  // reserved
  c.dec3 = w.bytes();
  return c;
}

// Walks the sync frames of one packet and adds up their durations: six one-block frames give 6 *
// 256 = 1536. The result is 1536 too when nothing countable is found.
std::uint32_t eac3_samples_per_frame(ByteView p) {
  if (p.size() < 6) return 1536;
  std::uint32_t total = 0;
  std::size_t at = 0;
  while (p.size() - at >= 6 && p[at] == 0x0B && p[at + 1] == 0x77) {
    const std::uint8_t b2 = p[at + 2], b4 = p[at + 4];
    const std::uint32_t samples = (b4 >> 6) == 3 ? 1536 : kBlocks[(b4 >> 4) & 3] * 256;
    // Stream type 1 is a dependent substream, which adds channels to the same stretch of time and
    // so no duration.
    if ((b2 >> 6) != 1) total += samples;
    const std::size_t length = ((std::size_t(b2 & 7) << 8 | p[at + 3]) + 1) * 2;
    // Keeps at within the packet, so the unsigned subtraction in the loop condition cannot wrap.
    if (length > p.size() - at) break;
    at += length;
  }
  return total == 0 ? 1536 : total;
}

}  // namespace fmp4
