// The MP4 reader on files built box by box: the top-level walk, track and codec mapping, sample tables, edit
// lists, hostile counts, and the demuxer's order and start rules.
#include "mp4/mp4.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "media/sources.h"
#include "support/bytes.h"
#include "support/proc_status.h"

namespace {

using hvtest::Bytes;
using hvtest::cat;

Bytes u16(std::uint32_t v) { return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }
Bytes u32(std::uint64_t v) {
  return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8),
          static_cast<std::uint8_t>(v)};
}
Bytes u64(std::uint64_t v) { return cat({u32(v >> 32), u32(v & 0xFFFFFFFF)}); }
Bytes zeros(std::size_t n) { return Bytes(n, 0); }
Bytes box(const std::string& type, const Bytes& body) {
  return cat({u32(body.size() + 8), Bytes(type.begin(), type.end()), body});
}
Bytes full(std::uint8_t version, const Bytes& rest) { return cat({{version, 0, 0, 0}, rest}); }

Bytes mvhd(std::uint32_t timescale, std::uint32_t duration) {
  return box("mvhd", full(0, cat({zeros(8), u32(timescale), u32(duration), zeros(80)})));
}

// Sample entries.
Bytes avc1(std::uint16_t w, std::uint16_t h, const std::string& type = "avc1", const std::string& conf = "avcC") {
  return box(type, cat({zeros(24), u16(w), u16(h), zeros(50), box(conf, {1, 0x64, 0, 0x1E})}));
}
Bytes esds(std::uint8_t oti, Bytes dsi, bool with_dsi = true) {
  Bytes dc = cat({{oti, 0x15}, zeros(11)});
  if (with_dsi) dc = cat({dc, {5, static_cast<std::uint8_t>(dsi.size())}, dsi});
  Bytes es = cat({{0, 1, 0}, {4, static_cast<std::uint8_t>(dc.size())}, dc, {6, 1, 2}});
  return box("esds", full(0, cat({{3, static_cast<std::uint8_t>(es.size())}, es})));
}
Bytes audio(const std::string& type, std::uint16_t channels, std::uint32_t rate, const Bytes& children,
            std::uint16_t version = 0) {
  Bytes body = cat({zeros(8), u16(version), zeros(6), u16(channels), u16(16), zeros(4), u32(rate << 16)});
  if (version == 1) body = cat({body, zeros(16)});
  return box(type, cat({body, children}));
}

struct TrackSpec {
  std::uint32_t id = 1;
  std::string handler = "vide";
  Bytes entry = avc1(320, 240);
  std::uint32_t timescale = 1000;
  std::uint16_t language = 0x55C4;
  std::vector<std::uint64_t> chunks;
  bool co64 = false;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stsc = {{1, 1}};
  std::uint32_t fixed_size = 0;
  std::uint32_t count = 0;  // with fixed_size
  std::vector<std::uint32_t> sizes;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stts;
  std::vector<std::pair<std::uint32_t, std::int32_t>> ctts;
  std::optional<std::vector<std::uint32_t>> stss;
  Bytes elst;  // body of an elst box, when any
};

Bytes trak(const TrackSpec& t) {
  Bytes stsd = box("stsd", full(0, cat({u32(1), t.entry})));
  Bytes co;
  for (auto c : t.chunks) co = cat({co, t.co64 ? u64(c) : u32(c)});
  Bytes chunk_box = box(t.co64 ? "co64" : "stco", full(0, cat({u32(t.chunks.size()), co})));
  Bytes sc;
  for (auto [first, n] : t.stsc) sc = cat({sc, u32(first), u32(n), u32(1)});
  Bytes sz;
  for (auto s : t.sizes) sz = cat({sz, u32(s)});
  Bytes stsz = box("stsz", full(0, cat({u32(t.fixed_size), u32(t.fixed_size ? t.count : t.sizes.size()), sz})));
  Bytes ts;
  for (auto [n, d] : t.stts) ts = cat({ts, u32(n), u32(d)});
  Bytes tables = cat({stsd, box("stts", full(0, cat({u32(t.stts.size()), ts}))),
                      box("stsc", full(0, cat({u32(t.stsc.size()), sc}))), stsz, chunk_box});
  if (!t.ctts.empty()) {
    Bytes c;
    for (auto [n, o] : t.ctts) c = cat({c, u32(n), u32(static_cast<std::uint32_t>(o))});
    tables = cat({tables, box("ctts", full(0, cat({u32(t.ctts.size()), c})))});
  }
  if (t.stss) {
    Bytes s;
    for (auto n : *t.stss) s = cat({s, u32(n)});
    tables = cat({tables, box("stss", full(0, cat({u32(t.stss->size()), s})))});
  }
  Bytes mdhd = box("mdhd", full(0, cat({zeros(8), u32(t.timescale), u32(0), u16(t.language), zeros(2)})));
  Bytes hdlr = box("hdlr", full(0, cat({zeros(4), Bytes(t.handler.begin(), t.handler.end()), zeros(12), {0}})));
  Bytes mdia = box("mdia", cat({mdhd, hdlr, box("minf", box("stbl", tables))}));
  Bytes tkhd = box("tkhd", full(0, cat({zeros(8), u32(t.id), zeros(68)})));
  Bytes edts = t.elst.empty() ? Bytes{} : box("edts", box("elst", t.elst));
  return box("trak", cat({tkhd, edts, mdia}));
}

Bytes moov(std::initializer_list<TrackSpec> tracks, std::uint32_t movie_timescale = 1000) {
  Bytes body = mvhd(movie_timescale, 5 * movie_timescale);
  for (const auto& t : tracks) body = cat({body, trak(t)});
  return box("moov", body);
}

const Bytes kFtyp = box("ftyp", cat({Bytes{'i', 's', 'o', 'm'}, u32(512)}));

base::Result<mp4::Index> open(const Bytes& file, bool size_known = true) {
  return mp4::open_mp4(std::make_shared<media::MemorySource>(file, size_known));
}

// A one-sample-per-chunk video track over n samples of 10 bytes from offset `at`.
TrackSpec simple_video(std::uint64_t at, std::uint32_t n) {
  TrackSpec t;
  for (std::uint32_t i = 0; i < n; ++i) {
    t.chunks.push_back(at + i * 10);
    t.sizes.push_back(10);
  }
  t.stts = {{n, 100}};
  return t;
}

TEST(OpenMp4, TopLevelWalk) {
  Bytes mdat = box("mdat", zeros(32));
  Bytes m = moov({simple_video(kFtyp.size() + 8, 3)});
  struct Case {
    Bytes file;
    bool size_known;
    const char* message;  // nullptr: opens; "eof": unexpected end of data
  };
  Bytes big_box = cat({u32(1), Bytes{'f', 'r', 'e', 'e'}, u64(16 + 100), zeros(100)});
  const Case cases[] = {
      {cat({kFtyp, mdat, m}), true, nullptr},
      {cat({kFtyp, big_box, m}), true, nullptr},
      {cat({kFtyp, box("moof", {}), m}), true, "fragmented MP4"},
      {cat({kFtyp, m, box("moof", {})}), true, nullptr},
      {cat({kFtyp, u32(0), Bytes{'m', 'd', 'a', 't'}, zeros(40)}), true, "eof"},
      {cat({kFtyp, u32(0), Bytes{'m', 'd', 'a', 't'}, zeros(40)}), false, "box to the end of an unknown size"},
      {cat({kFtyp, u32(7), Bytes{'f', 'r', 'e', 'e'}}), true, "bad box size"},
      {cat({kFtyp, u32(1), Bytes{'f', 'r', 'e', 'e'}, u64(15)}), true, "bad box size"},
      // A size that would wrap the offset around and send the walk back to the start for ever.
      {cat({kFtyp, u32(1), Bytes{'f', 'r', 'e', 'e'}, u64(0xFFFFFFFFFFFFFFF0ull), m}), true, "bad box size"},
      {cat({kFtyp, mdat}), true, "eof"},
      {cat({kFtyp, box("moov", box("trak", {}))}), true, "no mvhd"},
      {cat({kFtyp, box("moov", cat({u32(3), Bytes{'b', 'a', 'd', '!'}, mvhd(1000, 1)}))}), true, "no mvhd"},
      {cat({kFtyp, u32(8 + 67108865), Bytes{'m', 'o', 'o', 'v'}}), true, "element too big"},
  };
  for (const Case& c : cases) {
    auto r = open(c.file, c.size_known);
    if (!c.message) {
      ASSERT_TRUE(r) << r.error().message;
      continue;
    }
    ASSERT_FALSE(r);
    if (std::string(c.message) == "eof") {
      EXPECT_EQ(r.error().kind, base::ErrorKind::UnexpectedEof) << r.error().message;
    } else {
      EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
      EXPECT_EQ(r.error().message, c.message);
    }
  }
}

TEST(OpenMp4, HeaderAndNote) {
  Bytes m = moov({simple_video(kFtyp.size() + 8, 3)}, 600);
  auto first = open(cat({kFtyp, m, box("mdat", zeros(30))}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header.timecode_scale, 1000u);
  EXPECT_EQ(first->header.duration, 5.0);
  EXPECT_FALSE(first->header.cues);
  EXPECT_EQ(first->reader.position(), kFtyp.size() + m.size());
  EXPECT_TRUE(first->note.starts_with("index 0 kB at the start, first reply ")) << first->note;
  EXPECT_NE(first->note.find(" ms, found at "), std::string::npos);
  EXPECT_TRUE(first->note.ends_with(" ms")) << first->note;
  auto last = open(cat({kFtyp, box("mdat", zeros(600000)), m}));
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->note.starts_with("index 0 kB after the frames")) << last->note;
}

base::Result<mp4::Index> open_tracks(std::initializer_list<TrackSpec> tracks) {
  return open(cat({kFtyp, moov(tracks), box("mdat", zeros(100))}));
}

TEST(OpenMp4, TracksAndCodecs) {
  auto t = [](std::uint32_t id, const std::string& handler, Bytes entry) {
    TrackSpec s = simple_video(40, 2);
    s.id = id;
    s.handler = handler;
    s.entry = std::move(entry);
    return s;
  };
  TrackSpec fra = t(1, "vide", avc1(1920, 1080));
  fra.language = ((6) << 10) | ((18) << 5) | 1;  // "fra"
  TrackSpec zero_lang = t(12, "soun", audio("ac-3", 6, 48000, {}));
  zero_lang.language = 0;
  auto idx = open_tracks({
      fra,
      t(2, "vide", avc1(640, 360, "hev1", "hvcC")),
      t(3, "soun", audio("mp4a", 2, 44100, esds(0x40, {0x12, 0x10}))),
      t(4, "soun", audio("mp4a", 1, 22050, esds(0x40, {}, false))),
      t(5, "soun", audio("mp4a", 2, 48000, esds(0x6B, {}))),
      t(6, "soun", audio("mp4a", 2, 48000, esds(0xDD, {}))),
      t(7, "soun", audio("mp4a", 2, 48000, esds(0x40, {0x11, 0x90}), 1)),
      t(8, "soun", audio("mp4a", 2, 48000, box("wave", esds(0x40, {0x11, 0x90})), 1)),
      t(9, "soun", audio("ec-3", 6, 48000, {})),
      t(10, "sbtl", box("tx3g", zeros(30))),
      t(11, "soun", box("Opus", zeros(30))),
      zero_lang,
      t(13, "meta", avc1(1, 1)),
      t(14, "vide", box("avc1", zeros(60))),
      t(15, "vide", avc1(1, 1, "avc1", "xxxx")),
  });
  ASSERT_TRUE(idx) << idx.error().message;
  struct Want {
    std::uint64_t number, type;
    const char* codec;
    Bytes priv;
    std::uint32_t width, height, channels;
    double rate;
    bool flag_default;
    const char* lang;
  };
  const Want want[] = {
      {1, 1, "V_MPEG4/ISO/AVC", {1, 0x64, 0, 0x1E}, 1920, 1080, 0, 0, false, "fra"},
      {2, 1, "V_MPEGH/ISO/HEVC", {1, 0x64, 0, 0x1E}, 640, 360, 0, 0, false, "und"},
      {3, 2, "A_AAC", {0x12, 0x10}, 0, 0, 2, 44100, true, "und"},
      {4, 2, "A_AAC", {}, 0, 0, 1, 22050, false, "und"},
      {5, 2, "A_MPEG/L3", {}, 0, 0, 2, 48000, false, "und"},
      {6, 2, "A_MP4/0xdd", {}, 0, 0, 2, 48000, false, "und"},
      {7, 2, "A_AAC", {0x11, 0x90}, 0, 0, 2, 48000, false, "und"},
      {9, 2, "A_EAC3", {}, 0, 0, 6, 48000, false, "und"},
      {10, 17, "S_TEXT/TX3G", {}, 0, 0, 0, 0, false, "und"},
      {11, 2, "MP4/Opus", {}, 0, 0, 0, 0, false, "und"},
      {12, 2, "A_AC3", {}, 0, 0, 6, 48000, false, "und"},
  };
  const auto& tracks = idx->header.tracks;
  ASSERT_EQ(tracks.size(), std::size(want));
  ASSERT_EQ(idx->tables.size(), std::size(want));
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(tracks[i].number, want[i].number);
    EXPECT_EQ(idx->tables[i].track, want[i].number);
    EXPECT_EQ(tracks[i].track_type, want[i].type);
    EXPECT_EQ(tracks[i].codec_id, want[i].codec);
    EXPECT_EQ(tracks[i].codec_private, want[i].priv);
    EXPECT_EQ(tracks[i].width, want[i].width);
    EXPECT_EQ(tracks[i].height, want[i].height);
    EXPECT_EQ(tracks[i].channels, want[i].channels);
    EXPECT_EQ(tracks[i].sample_rate, want[i].rate);
    EXPECT_EQ(tracks[i].flag_default, want[i].flag_default);
    EXPECT_EQ(tracks[i].language, want[i].lang);
    EXPECT_EQ(idx->tables[i].text, want[i].number == 10);
    EXPECT_TRUE(tracks[i].name.empty());
    EXPECT_FALSE(tracks[i].flag_forced || tracks[i].compressed);
  }
}

TEST(SmallDecoders, LanguageAndDescriptors) {
  EXPECT_EQ(mp4::decode_language(0x55C4), "und");
  EXPECT_EQ(mp4::ascii_lowercase_only(mp4::decode_language(0)), std::nullopt);
  EXPECT_EQ(mp4::ascii_lowercase_only(std::string("eng")), "eng");
  EXPECT_EQ(mp4::default_language(), "und");
  // Lengths of up to four bytes of seven bits.
  Bytes d = {5, 0x80, 0x80, 0x02, 1, 2, 9};
  auto r = mp4::descriptor_length(d);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->tag, 5);
  EXPECT_EQ(Bytes(r->body.begin(), r->body.end()), (Bytes{1, 2}));
  EXPECT_EQ(r->rest.size(), 1u);
  EXPECT_FALSE(mp4::descriptor_length(Bytes{5, 0x03, 1}));
  EXPECT_FALSE(mp4::descriptor_length(Bytes{5, 0x80, 0x80}));
  // ES descriptor flags: a dependency id, a URL and an OCR id are skipped.
  Bytes es = cat({{0, 1, 0xE0, 0, 2, 3, 'a', 'b', 'c', 0, 4}, {4, 14, 0x6B}, zeros(13)});
  auto parsed = mp4::parse_esds(cat({zeros(4), {3, static_cast<std::uint8_t>(es.size())}, es}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->object_type, 0x6B);
  EXPECT_TRUE(parsed->info.empty());
  EXPECT_FALSE(mp4::parse_esds(cat({zeros(4), {3, 2, 0, 1}})));
  EXPECT_FALSE(mp4::parse_esds(cat({zeros(4), {4, 3, 0, 1, 0}})));
}

// The samples of one track (the file's size hidden, so that offsets beyond the small file count).
std::vector<mp4::Sample> samples_of(const TrackSpec& t) {
  auto idx = open(cat({kFtyp, moov({t}), box("mdat", zeros(100))}), false);
  EXPECT_TRUE(idx);
  if (!idx || idx->tables.empty()) return {};
  return idx->tables[0].samples;
}

TEST(SampleTables, ChunksTimesAndKeys) {
  TrackSpec t;
  t.chunks = {1000, 2000, 3000, 4000};
  t.stsc = {{1, 10}, {3, 5}};
  t.fixed_size = 7;
  t.count = 30;
  t.stts = {{29, 40}, {1, 20}};
  t.ctts = {{2, 80}, {1, -40}};
  t.stss = std::vector<std::uint32_t>{1, 11, 25};
  auto s = samples_of(t);
  ASSERT_EQ(s.size(), 30u);
  EXPECT_EQ(s[0].offset, 1000u);
  EXPECT_EQ(s[9].offset, 1063u);
  EXPECT_EQ(s[10].offset, 2000u);
  EXPECT_EQ(s[20].offset, 3000u);
  EXPECT_EQ(s[24].offset, 3028u);
  EXPECT_EQ(s[25].offset, 4000u);
  EXPECT_EQ(s[29].offset, 4028u);
  EXPECT_EQ(s[0].size, 7u);
  // time = (decode time + composition offset) in microseconds; offsets run out after 3 samples.
  EXPECT_EQ(s[0].time, 80000);
  EXPECT_EQ(s[1].time, 120000);
  EXPECT_EQ(s[2].time, 40000);
  EXPECT_EQ(s[3].time, 120000);
  EXPECT_EQ(s[29].time, 29 * 40000);
  for (std::size_t i = 0; i < s.size(); ++i) EXPECT_EQ(s[i].key, i == 0 || i == 10 || i == 24) << i;
  // No stss: every sample is a key; an empty stss: none is.
  t.stss.reset();
  for (auto& x : samples_of(t)) EXPECT_TRUE(x.key);
  t.stss = std::vector<std::uint32_t>{};
  for (auto& x : samples_of(t)) EXPECT_FALSE(x.key);
}

TEST(SampleTables, BrokenTablesLeaveTheTrackOut) {
  TrackSpec good = simple_video(40, 3);
  auto broken = [&](auto change) {
    TrackSpec t = good;
    change(t);
    auto idx = open(cat({kFtyp, moov({t}), box("mdat", zeros(100))}));
    EXPECT_TRUE(idx);
    return idx->tables.empty();
  };
  EXPECT_FALSE(broken([](TrackSpec&) {}));
  EXPECT_TRUE(broken([](TrackSpec& t) { t.entry = box("avc1", zeros(10)); }));
  EXPECT_TRUE(broken([](TrackSpec& t) {
    t.sizes.pop_back();
    t.sizes.push_back(0);
    t.chunks.clear();
    t.stsc = {};
    t.entry = box("mp4a", zeros(20));
    t.handler = "soun";
  }));
  EXPECT_TRUE(broken([](TrackSpec& t) { t.timescale = 0; }));
  EXPECT_TRUE(broken([](TrackSpec& t) { t.handler = "hint"; }));
  EXPECT_FALSE(broken([](TrackSpec& t) { t.co64 = true; }));
  // A count that claims more entries than the box holds.
  TrackSpec t = good;
  Bytes file = cat({kFtyp, moov({t}), box("mdat", zeros(100))});
  std::string s(file.begin(), file.end());
  auto at = s.find("stco");
  ASSERT_NE(at, std::string::npos);
  file[at + 8] = 0x7F;  // entry count 0x7F000003
  auto idx = open(file);
  ASSERT_TRUE(idx);
  EXPECT_TRUE(idx->tables.empty());
}

// A track of a few hundred bytes claiming four billion one-byte samples in one chunk (at `chunk`) of one run.
TrackSpec four_billion_one_byte_samples(std::size_t chunk) {
  TrackSpec t;
  t.chunks = {chunk};
  t.stsc = {{1, 0xFFFFFFFF}};
  t.fixed_size = 1;
  t.count = 0xFFFFFFFF;
  t.stts = {{0xFFFFFFFF, 1}};
  return t;
}

TEST(SampleTables, HostileCountsStayWithinTheFile) {
  TrackSpec t = four_billion_one_byte_samples(40);
  t.stss = std::vector<std::uint32_t>{1};
  Bytes file = cat({kFtyp, box("mdat", zeros(200)), moov({t})});
  auto t0 = std::chrono::steady_clock::now();
  auto idx = open(file);
  ASSERT_TRUE(idx) << idx.error().message;
  ASSERT_EQ(idx->tables.size(), 1u);
  const auto& s = idx->tables[0].samples;
  EXPECT_EQ(s.size(), file.size() - 40) << "samples end where the file ends";
  EXPECT_EQ(s.back().offset + s.back().size, file.size());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
  // The same tables straight, bounded by a limit.
  Bytes stbl;
  {
    std::string str(file.begin(), file.end());
    auto at = str.find("stbl");
    std::uint32_t size = (file[at - 4] << 24) | (file[at - 3] << 16) | (file[at - 2] << 8) | file[at - 1];
    stbl.assign(file.begin() + static_cast<std::ptrdiff_t>(at + 4),
                file.begin() + static_cast<std::ptrdiff_t>(at - 4 + size));
  }
  auto direct = mp4::read_sample_tables(stbl, 1000, 0, 1040);
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->size(), 1000u);
}

TEST(SampleTables, ClaimsBeyondWhatAFilmOfItsSizeHoldsCostNothing) {
  // A few hundred bytes of moov claiming four billion one-byte samples of a 20 MB file: the chunk walk alone would
  // give twenty million samples (480 MB of records). A real film of 20 MB holds far fewer: the track is left out
  // before its records take any room. Resident memory is the kernel's figure, so this runs in the plain build only.
  if (hvtest::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's own memory hides the process's";
  TrackSpec claim = four_billion_one_byte_samples(0);
  TrackSpec video = simple_video(0, 3);
  const std::size_t head = kFtyp.size() + moov({video, claim}).size() + 8;
  claim.chunks = {head};
  video = simple_video(head, 3);
  const Bytes m = moov({video, claim});
  ASSERT_LT(m.size(), 1000u);
  auto source = std::make_shared<media::MemorySource>(cat({kFtyp, m, box("mdat", zeros(20'000'000))}));

  std::ofstream("/proc/self/clear_refs") << "5";  // the peak (VmHWM) starts again from what is resident now
  const long long before = hvtest::proc_status(::getpid(), "VmRSS");
  auto idx = mp4::open_mp4(source);
  const long long peak = hvtest::proc_status(::getpid(), "VmHWM");
  ASSERT_TRUE(idx) << idx.error().message;
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 32 * 1024) << "kB over what was resident before the index was read";
  ASSERT_EQ(idx->tables.size(), 1u) << "the claim is left out; the track before it stays";
  EXPECT_EQ(idx->tables[0].track, video.id);
  EXPECT_EQ(idx->tables[0].samples.size(), 3u);

  // A small file may have 65,536 samples whatever its size: a track within that keeps every sample, one beyond it
  // is left out.
  TrackSpec small = claim;
  small.chunks = {0};
  small.stsc = {{1, 65536}};
  auto within = mp4::open_mp4(std::make_shared<media::MemorySource>(cat({kFtyp, moov({small}), zeros(65536 + 100)})));
  ASSERT_TRUE(within);
  ASSERT_EQ(within->tables.size(), 1u);
  EXPECT_EQ(within->tables[0].samples.size(), 65536u);
  small.stsc = {{1, 65537}};
  auto beyond = mp4::open_mp4(std::make_shared<media::MemorySource>(cat({kFtyp, moov({small}), zeros(65537 + 100)})));
  ASSERT_TRUE(beyond);
  EXPECT_TRUE(beyond->tables.empty());
}

TEST(EditLists, OffsetsOfEmptyAndMediaEdits) {
  TrackSpec t;
  t.timescale = 48000;
  t.chunks = {40};
  t.stsc = {{1, 3}};
  t.fixed_size = 1;
  t.count = 3;
  t.stts = {{3, 1024}};
  // An empty edit of 1 s (movie timescale 1000), then media time 0: every time 1 s later.
  t.elst = full(0, cat({u32(2), u32(1000), u32(0xFFFFFFFF), u32(0x10000), u32(4000), u32(0), u32(0x10000)}));
  auto s = samples_of(t);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].time, 1000000);
  EXPECT_EQ(s[1].time, 1000000 + 21333);
  // Media time 1024 at 48 kHz: the first sample at -21,333 us.
  t.elst = full(0, cat({u32(1), u32(4000), u32(1024), u32(0x10000)}));
  s = samples_of(t);
  EXPECT_EQ(s[0].time, -21333);
  EXPECT_EQ(s[1].time, 0);
  // Version 1 entries.
  t.elst = full(1, cat({u32(1), u64(4000), u64(2048), u32(0x10000)}));
  EXPECT_EQ(samples_of(t)[0].time, -42666);
  // No entries, or a body too short: no offset.
  t.elst = full(0, u32(0));
  EXPECT_EQ(samples_of(t)[0].time, 0);
}

// A file with two interleaved tracks whose samples carry their own identity in their bytes.
struct Interleaved {
  Bytes file;
};
Interleaved interleaved() {
  // mdat payload at offset kFtyp.size() + 8; video samples of 4 bytes, audio samples of 2, text samples.
  std::uint64_t base = kFtyp.size() + 8;
  Bytes payload;
  TrackSpec video, sound, text;
  video.id = 1;
  video.timescale = 1000;
  sound.id = 2;
  sound.handler = "soun";
  sound.entry = audio("ac-3", 2, 48000, {});
  sound.timescale = 1000;
  text.id = 3;
  text.handler = "text";
  text.entry = box("tx3g", zeros(30));
  text.timescale = 1000;
  // 40 video samples every second, keys at 0, 28, 32 s; audio sample after each video sample; text twice.
  for (std::uint32_t i = 0; i < 40; ++i) {
    video.chunks.push_back(base + payload.size());
    video.sizes.push_back(4);
    payload.insert(payload.end(), {1, static_cast<std::uint8_t>(i), 0, 0});
    sound.chunks.push_back(base + payload.size());
    sound.sizes.push_back(2);
    payload.insert(payload.end(), {2, static_cast<std::uint8_t>(i)});
    if (i == 5 || i == 29) {
      text.chunks.push_back(base + payload.size());
      Bytes sample = i == 5 ? Bytes{0, 5, 'H', 'e', 'l', 'l', 'o'} : Bytes{0, 0};
      text.sizes.push_back(static_cast<std::uint32_t>(sample.size()));
      payload.insert(payload.end(), sample.begin(), sample.end());
    }
  }
  video.stts = {{40, 1000}};
  video.stss = std::vector<std::uint32_t>{1, 29, 33};
  sound.stts = {{40, 1000}};
  text.stts = {{1, 29000}, {1, 1000}};  // at 0 and 29 s
  // Text sample 2 shares the offset of the next video sample (an empty sample at the same place).
  return {cat({kFtyp, box("mdat", payload), moov({video, sound, text})})};
}

std::vector<media::Frame> all_frames(const Bytes& file, std::vector<std::uint64_t> wanted, double start,
                                     std::optional<base::Error>* error = nullptr) {
  auto idx = open(file);
  EXPECT_TRUE(idx);
  mp4::Mp4Frames frames(std::move(*idx), wanted, start);
  std::vector<media::Frame> out;
  for (;;) {
    auto f = frames.next();
    if (!f) {
      if (error) *error = f.error();
      break;
    }
    if (!*f) {
      auto again = frames.next();
      EXPECT_TRUE(again && !*again);
      break;
    }
    out.push_back(std::move(**f));
  }
  return out;
}

TEST(Mp4Frames, FileOrderTextAndStart) {
  Interleaved f = interleaved();
  auto all = all_frames(f.file, {1, 2, 3}, 0);
  ASSERT_EQ(all.size(), 82u);
  EXPECT_EQ(all[0].data, (Bytes{1, 0, 0, 0}));
  EXPECT_EQ(all[1].data, (Bytes{2, 0}));
  EXPECT_EQ(all[0].time, 0);
  EXPECT_TRUE(all[0].key);
  EXPECT_FALSE(all[2].key);
  EXPECT_FALSE(all[0].duration);
  auto text = std::find_if(all.begin(), all.end(), [](const media::Frame& x) { return x.track == 3; });
  ASSERT_NE(text, all.end());
  EXPECT_EQ(std::string(text->data.begin(), text->data.end()), "Hello");
  EXPECT_EQ(text->time, 0);
  EXPECT_EQ((text - 1)->data, (Bytes{2, 5}));
  EXPECT_EQ(std::count_if(all.begin(), all.end(), [](const media::Frame& x) { return x.track == 3 && x.data.empty(); }),
            1);

  // Start at 30 s, keys at 28 and 32 s: every track starts at its first sample at or after 28 s.
  auto mid = all_frames(f.file, {1, 2, 3}, 30);
  ASSERT_FALSE(mid.empty());
  EXPECT_EQ(mid[0].track, 1u);
  EXPECT_EQ(mid[0].time, 28000000);
  EXPECT_TRUE(mid[0].key);
  EXPECT_EQ(mid[1].track, 2u);
  EXPECT_EQ(mid[1].time, 28000000);
  EXPECT_EQ(mid.size(), 2u * 12 + 1);
  // Only the wanted tracks.
  auto sound = all_frames(f.file, {2}, 0);
  EXPECT_EQ(sound.size(), 40u);
  for (auto& x : sound) EXPECT_EQ(x.track, 2u);
  EXPECT_TRUE(all_frames(f.file, {}, 0).empty());
}

TEST(Mp4Frames, FramesBeforeALateIndexNeedNoNewRange) {
  // ftyp, 1,000 key samples of 1,000 bytes (1 MB of frames, over the forward-read limit), then the index. Reading
  // from the start needs the range at 0 and the one of the index; reading on from the first is then enough.
  constexpr std::uint32_t kCount = 1000, kSize = 1000;
  const std::uint64_t at = kFtyp.size() + 8;
  TrackSpec video;
  Bytes mdat_body;
  for (std::uint32_t i = 0; i < kCount; ++i) {
    video.chunks.push_back(at + std::uint64_t{i} * kSize);
    video.sizes.push_back(kSize);
    Bytes sample(kSize, static_cast<std::uint8_t>(i));
    mdat_body.insert(mdat_body.end(), sample.begin(), sample.end());
  }
  video.stts = {{kCount, 100}};
  const Bytes file = cat({kFtyp, box("mdat", mdat_body), moov({video})});
  struct Case {
    double start;
    std::uint64_t opens;     // ranges asked for
    std::size_t first_byte;  // of the first frame: its number
  } cases[] = {{0, 2, 0}, {1, 2, 10}, {80, 3, 800}};
  for (const auto& c : cases) {
    auto source = std::make_shared<media::MemorySource>(file);
    auto idx = mp4::open_mp4(source);
    ASSERT_TRUE(idx);
    mp4::Mp4Frames frames(std::move(*idx), {1}, c.start);
    std::size_t n = 0;
    std::optional<std::uint8_t> first;
    while (auto f = frames.next()) {
      if (!*f) break;
      if (!first) first = (*f)->data[0];
      EXPECT_EQ((*f)->data.size(), kSize);
      ++n;
    }
    EXPECT_EQ(source->opens(), c.opens) << c.start;
    EXPECT_EQ(first, static_cast<std::uint8_t>(c.first_byte)) << c.start;
    EXPECT_EQ(n, kCount - c.first_byte) << c.start;
  }
}

TEST(Mp4Frames, SamplesAtOneOffsetComeInTrackOrderAndBrokenSamplesFail) {
  TrackSpec a = simple_video(kFtyp.size() + 8, 2);
  TrackSpec b = a;
  b.id = 2;
  b.handler = "soun";
  b.entry = audio("ac-3", 2, 48000, {});
  Bytes file = cat({kFtyp, box("mdat", zeros(20)), moov({b, a})});
  auto frames = all_frames(file, {1, 2}, 0);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_EQ(frames[0].track, 2u);
  EXPECT_EQ(frames[1].track, 1u);
  // A sample beyond the end of the file: the reader's end-of-data error. (Not produced when the size is
  // known, so hide it.)
  TrackSpec far = simple_video(1000000, 1);
  Bytes truncated = cat({kFtyp, moov({far})});
  auto idx = open(truncated, false);
  ASSERT_TRUE(idx);
  mp4::Mp4Frames fr(std::move(*idx), {1}, 0);
  auto r = fr.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::UnexpectedEof);
  // A sample above 64 MiB.
  TrackSpec huge = simple_video(40, 1);
  huge.sizes = {67108865};
  idx = open(cat({kFtyp, moov({huge})}), false);
  ASSERT_TRUE(idx);
  mp4::Mp4Frames hf(std::move(*idx), {1}, 0);
  r = hf.next();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "element too big");
}

TEST(ExpandRuns, OneValuePerSample) {
  auto runs = mp4::expand_runs<int>({{2, 7}, {0, 9}, {1, 8}});
  std::vector<int> got;
  while (auto v = runs.next()) got.push_back(*v);
  EXPECT_EQ(got, (std::vector<int>{7, 7, 8}));
  EXPECT_FALSE(runs.next());
}

}  // namespace
