// The Matroska demuxer on files built byte by byte: what no encoder writes (every lacing kind, header
// stripping, unknown sizes, hostile layouts) and the exact rules of the opening walk, the cues and the blocks.
#include "mkv/matroska.h"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "ebml_build.h"
#include "media/sources.h"

namespace {

using namespace ebml;
namespace id = mkv::id;

const Bytes kEbmlHeader = el(id::kEbml, str_el(0x4282, "webm"));

// Extra children go after the number, type and codec, so a test can add or leave out any optional
// element and see what the reader fills in for it.
Bytes track_entry(std::uint64_t number, std::uint64_t type, const std::string& codec, Bytes extra = {}) {
  return el(id::kTrackEntry, cat({uint_el(id::kTrackNumber, number), uint_el(id::kTrackType, type),
                                  str_el(id::kCodecId, codec), extra}));
}

// One encoding holding one compression. In Matroska, algorithm 3 strips a fixed prefix from each
// frame and the settings are that prefix. Algorithm 0 is zlib: the demuxer sets `compressed` and
// passes the frame bytes on unchanged.
Bytes compression(std::uint64_t algo, Bytes settings) {
  return el(id::kContentEncodings,
            el(id::kContentEncoding, el(id::kContentCompression, cat({uint_el(id::kContentCompAlgo, algo),
                                                                      el(id::kContentCompSettings, settings)}))));
}

// Each track leaves out something different, so both stated values and defaults get read: track 1
// has no language, track 2 no sampling frequency, track 3 no channel count. Tests that call demux
// with its default list rely on tracks 1 to 3 being wanted and 4 not.
const Bytes kTracks =
    el(id::kTracks,
       cat({track_entry(1, 1, "V_MPEG4/ISO/AVC",
                        cat({uint_el(id::kFlagDefault, 0), str_el(id::kName, std::string("Main\0\0", 6)),
                             el(id::kCodecPrivate, {1, 2, 3}),
                             el(id::kVideo, cat({uint_el(id::kPixelWidth, 320), uint_el(id::kPixelHeight, 240)}))})),
            track_entry(2, 2, "A_AAC",
                        cat({str_el(id::kLanguage, "ger"), el(id::kAudio, uint_el(id::kChannels, 6)),
                             compression(3, {0x00, 0x00, 0x01}), uint_el(id::kFlagForced, 1)})),
            track_entry(3, 2, "A_AC3",
                        cat({compression(0, {0x78}), el(id::kAudio, float_el(id::kSamplingFrequency, 48000))})),
            track_entry(4, 17, "S_TEXT/UTF8")}));

// All three offsets count from the start of the file. Positions stored inside SeekHead and Cues
// count from segment_start instead, so tests convert by adding or subtracting it.
struct Built {
  Bytes file;
  std::uint64_t segment_start, first_cluster, cues;
};

// EBML header, a Segment of unknown size with SeekHead (to the Cues), Info, Tracks, the clusters given, Cues.
Built build(const Bytes& info, const Bytes& clusters, const Bytes& cues_body, bool seek_head = true) {
  Bytes head = cat({kEbmlHeader, id_bytes(id::kSegment), kUnknown});
  // The Segment's body begins right after its ID and size field, and this is the zero point for
  // the positions written in SeekHead and Cues.
  std::uint64_t segment_start = head.size();
  // The position needs an encoding whose width does not depend on its value, because build()
  // measures this element with one position and then writes it with another.
  auto seek = [&](std::uint64_t pos) {
    return el(id::kSeekHead,
              el(id::kSeek, cat({el(id::kSeekId, id_bytes(id::kCues)), uint8_el(id::kSeekPosition, pos)})));
  };
  // First pass with position 0, just to learn the length of what precedes the clusters. The Cues
  // offset depends on that length, and the SeekHead has to contain the Cues offset.
  Bytes before = cat({seek_head ? seek(0) : Bytes{}, info, kTracks});
  std::uint64_t first_cluster = segment_start + before.size();
  std::uint64_t cues = first_cluster + clusters.size();
  // Second pass with the real position. The length is the same as in the first pass, so
  // first_cluster and cues stay correct.
  if (seek_head) before = cat({seek(cues - segment_start), info, kTracks});
  return Built{cat({head, before, clusters, el(id::kCues, cues_body)}), segment_start, first_cluster, cues};
}

// 5000 ticks of 1,000,000 ns each make the 5.0 seconds that the header test expects.
const Bytes kInfo = el(id::kInfo, cat({uint_el(id::kTimecodeScale, 1000000), float_el(id::kDuration, 5000.0)}));

// A comparable copy of one delivered frame. The defaulted equality covers the bytes and the
// duration as well, so a single EXPECT_EQ on two lists checks everything.
struct Got {
  std::uint64_t track;
  std::int64_t time;
  bool key;
  Bytes data;
  std::optional<std::uint64_t> duration;
  bool operator==(const Got&) const = default;
};
// Lets gtest print a readable frame on failure. Only the size of the data is shown and the
// duration is left out, so two frames that print alike may still differ in those.
std::ostream& operator<<(std::ostream& os, const Got& g) {
  return os << "{track " << g.track << " time " << g.time << " key " << g.key << " size " << g.data.size() << "}";
}

// Runs the whole path: open, choose a start position, then read frames until the end or an error.
// Frames read before an error are still returned. With `error` given the failure is handed to the
// caller; without it the failure fails the test.
std::vector<Got> demux(const Bytes& file, std::vector<std::uint64_t> wanted = {1, 2, 3}, double start = 0,
                       std::optional<base::Error>* error = nullptr, bool size_known = true) {
  auto src = std::make_shared<media::MemorySource>(file, size_known);
  auto opened = mkv::open_matroska(src);
  EXPECT_TRUE(opened) << opened.error().message;
  if (!opened) return {};
  // The cues are looked up for track 1 whatever tracks are wanted, so `wanted` filters the frames
  // but does not move the start.
  std::uint64_t pos = mkv::start_position(src, opened->header, start, 1);
  // Only the reader is moved out. The header stays usable, and it must describe the same file as
  // the reader.
  auto frames = mkv::Frames::create(std::move(opened->reader), opened->header, pos, wanted);
  EXPECT_TRUE(frames);
  std::vector<Got> out;
  for (;;) {
    auto f = (*frames)->next();
    if (!f) {
      if (error)
        *error = f.error();
      else
        ADD_FAILURE() << f.error().message;
      break;
    }
    // An empty optional inside a successful result means the end of the file, unlike a failed
    // result. Asking once more checks that the end is stable and does not turn into an error.
    if (!*f) {
      auto again = (*frames)->next();
      EXPECT_TRUE(again && !*again) << "after the end, end again";
      break;
    }
    out.push_back(Got{(*f)->track, (*f)->time, (*f)->key, (*f)->data, (*f)->duration});
  }
  return out;
}

TEST(OpenMatroska, ReadsTheHeadAndEveryTrackField) {
  Built b = build(kInfo, cat({el_unknown(id::kCluster), uint_el(id::kTimecode, 0)}), {});
  auto src = std::make_shared<media::MemorySource>(b.file);
  auto opened = mkv::open_matroska(src);
  ASSERT_TRUE(opened) << opened.error().message;
  const media::Header& h = opened->header;
  EXPECT_EQ(h.segment_start, b.segment_start);
  EXPECT_EQ(h.first_cluster, b.first_cluster);
  EXPECT_EQ(h.cues, b.cues);
  EXPECT_EQ(h.timecode_scale, 1000000u);
  EXPECT_EQ(h.duration, 5.0);
  // The Cluster ID takes 4 bytes and the unknown size 8. Frames takes over this reader, so its
  // exact resting place matters.
  EXPECT_EQ(opened->reader.position(), b.first_cluster + 4 + 8) << "right after the first Cluster's header";
  ASSERT_EQ(h.tracks.size(), 4u);
  const media::Track& v = h.tracks[0];
  EXPECT_EQ(v.codec_id, "V_MPEG4/ISO/AVC");
  // The element holds "Main" followed by two NUL bytes, which are padding and must go.
  EXPECT_EQ(v.name, "Main");
  // No Language element was written; Matroska's default is English.
  EXPECT_EQ(v.language, "eng");
  EXPECT_EQ(v.codec_private, (Bytes{1, 2, 3}));
  EXPECT_EQ(v.width, 320u);
  EXPECT_EQ(v.height, 240u);
  EXPECT_FALSE(v.flag_default);
  // Without an Audio element both values stay zero. The audio defaults of 8000 Hz and one channel
  // apply once an Audio element exists, as tracks 2 and 3 show.
  EXPECT_EQ(v.sample_rate, 0.0);
  EXPECT_EQ(v.channels, 0u);
  const media::Track& a = h.tracks[1];
  EXPECT_EQ(a.language, "ger");
  EXPECT_EQ(a.channels, 6u);
  EXPECT_EQ(a.sample_rate, 8000.0) << "an Audio element without a frequency";
  EXPECT_EQ(a.stripped_header, (Bytes{0, 0, 1}));
  EXPECT_FALSE(a.compressed);
  // Track 2 has no FlagDefault element, and absent means true; track 1 had to write a 0 to turn it
  // off.
  EXPECT_TRUE(a.flag_default);
  EXPECT_TRUE(a.flag_forced);
  const media::Track& z = h.tracks[2];
  EXPECT_TRUE(z.compressed);
  EXPECT_TRUE(z.stripped_header.empty());
  EXPECT_EQ(z.sample_rate, 48000.0);
  EXPECT_EQ(z.channels, 1u);
  EXPECT_EQ(h.tracks[3].track_type, 17u);
}

TEST(OpenMatroska, InfoRules) {
  auto header = [](const Bytes& info) {
    Built b = build(info, el(id::kCluster, {}), {});
    auto opened = mkv::open_matroska(std::make_shared<media::MemorySource>(b.file));
    EXPECT_TRUE(opened);
    return opened->header;
  };
  // Empty bytes put no Info element in the file at all, so this is the case where the default
  // scale of 1,000,000 applies.
  auto none = header({});
  EXPECT_EQ(none.timecode_scale, 1000000u);
  EXPECT_FALSE(none.duration);
  // A scale of 0 would make every time zero, so it is raised to 1.
  EXPECT_EQ(header(el(id::kInfo, uint_el(id::kTimecodeScale, 0))).timecode_scale, 1u);
  // An element with no body reads as the number 0, then becomes 1 by the same rule. It is not
  // treated as absent, which would give 1,000,000.
  EXPECT_EQ(header(el(id::kInfo, el(id::kTimecodeScale, {}))).timecode_scale, 1u);
  EXPECT_FALSE(header(el(id::kInfo, float_el(id::kDuration, 0.0))).duration);
  // The duration comes before the scale it depends on, so it can be converted only once both are
  // known: 90 ticks of 100,000,000 ns are 9 seconds. Converting at once with the default scale
  // would give 0.09.
  auto scaled = header(el(id::kInfo, cat({float_el(id::kDuration, 90.0), uint_el(id::kTimecodeScale, 100000000)})));
  EXPECT_EQ(scaled.duration, 9.0);
}

TEST(OpenMatroska, CuesPositionRules) {
  // Without a SeekHead the Cues met before the first Cluster give the position; with one, the SeekHead wins.
  Bytes early_cues = el(id::kCues, {});
  Bytes head = cat({kEbmlHeader, id_bytes(id::kSegment), kUnknown});
  Bytes file = cat({head, kInfo, early_cues, el(id::kCluster, {})});
  auto h = mkv::open_matroska(std::make_shared<media::MemorySource>(file));
  ASSERT_TRUE(h);
  // The recorded position is that of the Cues element's ID, not of its body. This file also has no
  // Tracks, which does not stop it from opening.
  EXPECT_EQ(h->header.cues, head.size() + kInfo.size());
  Bytes seek =
      el(id::kSeekHead, el(id::kSeek, cat({el(id::kSeekId, id_bytes(id::kCues)), uint_el(id::kSeekPosition, 77)})));
  file = cat({head, seek, early_cues, el(id::kCluster, {})});
  h = mkv::open_matroska(std::make_shared<media::MemorySource>(file));
  ASSERT_TRUE(h);
  // The 77 is taken as given, with the segment start added, and is not checked against what lies
  // there. The Cues element met on the way does not replace it.
  EXPECT_EQ(h->header.cues, head.size() + 77);
  file = cat({head, kInfo, el(id::kCluster, {})});
  h = mkv::open_matroska(std::make_shared<media::MemorySource>(file));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->header.cues);
}

TEST(OpenMatroska, Refusals) {
  Bytes seg = cat({id_bytes(id::kSegment), kUnknown});
  struct Case {
    Bytes file;
    const char* message;  // nullptr: unexpected end of data
  };
  // The walk must reach a Cluster, so a file ending after Info is an unexpected end. The Tracks
  // size is one byte above 64 MiB and is refused from the size field alone, as no body follows. In
  // the "ftyp" case the first byte is 0, which has no length marker and so cannot begin an element
  // ID.
  const Case cases[] = {
      {cat({el(0x4286, {1}), seg}), "not an MKV file"},
      {cat({el_unknown(id::kEbml), seg}), "bad header"},
      {cat({kEbmlHeader, el(id::kCluster, {})}), "no segment"},
      {cat({kEbmlHeader, seg, el_unknown(id::kInfo)}), "unknown size"},
      {cat({kEbmlHeader, seg, el_unknown(id::kCues)}), "unknown size"},
      {cat({kEbmlHeader, seg, el_unknown(0xEC)}), "unknown size"},
      {cat({kEbmlHeader, seg, id_bytes(id::kTracks), size_bytes(67108865)}), "element too big"},
      {cat({kEbmlHeader, seg, kInfo}), nullptr},
      {cat({kEbmlHeader, seg, id_bytes(id::kInfo), size_bytes(100), {1, 2}}), nullptr},
      {{0x00, 0x00, 0x00, 0x20, 'f', 't', 'y', 'p'}, "bad element id"},
      {{}, nullptr},
  };
  for (const Case& c : cases) {
    // Each outcome must be the same whether or not the source knows its size, so the checks cannot
    // lean on comparing with the file's length.
    for (bool known : {true, false}) {
      auto r = mkv::open_matroska(std::make_shared<media::MemorySource>(c.file, known));
      ASSERT_FALSE(r);
      if (c.message) {
        EXPECT_EQ(r.error().kind, base::ErrorKind::InvalidData);
        EXPECT_EQ(r.error().message, c.message);
      } else {
        EXPECT_EQ(r.error().kind, base::ErrorKind::UnexpectedEof) << r.error().message;
      }
    }
  }
}

TEST(Frames, BlocksKeysTimesStrippingAndUnknownSizes) {
  // This cluster states no size, so it ends where the next Cluster begins. In a BlockGroup the
  // presence of a ReferenceBlock makes the frame a non-key one, even with the value 0, and a group
  // without one gives a key frame.
  Bytes cluster1 = cat({
      el_unknown(id::kCluster), uint_el(id::kTimecode, 1000), el(id::kSimpleBlock, block(1, 0, 0x80, {0xAA, 0xBB})),
      el(id::kSimpleBlock, block(4, 0, 0x80, {0x01})),        // unwanted track
      el(id::kSimpleBlock, block(2, 5, 0x80, {0x10, 0x11})),  // header-stripped track
      el(id::kSimpleBlock, block(3, 6, 0x00, {0x78, 0x9C})),  // zlib track: unchanged
      el(id::kBlockGroup, cat({el(id::kBlock, block(1, 40, 0x00, {0xCC})), uint_el(id::kBlockDuration, 40),
                               uint_el(id::kReferenceBlock, 0)})),
      el(id::kBlockGroup, cat({el(id::kBlock, block(1, 80, 0x80, {0xDD}))})),  // the group decides: key
      el(id::kBlockGroup, uint_el(id::kBlockDuration, 3)),                     // no Block: nothing
      el(0xEC, {0, 0, 0}),                                                     // Void: skipped
  });
  // Block times are signed and relative to their cluster: 2000 - 5 gives 1995, earlier than the
  // cluster's own time.
  Bytes cluster2 =
      cat({el(id::kCluster, cat({uint_el(id::kTimecode, 2000), el(id::kSimpleBlock, block(1, -5, 0x00, {0xEE}))}))});
  Built b = build(kInfo, cat({cluster1, cluster2}), {});
  auto got = demux(b.file);
  // Times are cluster plus block, as in 1000 + 5 = 1005. Track 2's frame regains its three
  // stripped bytes in front, and only the group with a BlockDuration yields a duration.
  std::vector<Got> want = {
      {1, 1000, true, {0xAA, 0xBB}, std::nullopt},  {2, 1005, true, {0x00, 0x00, 0x01, 0x10, 0x11}, std::nullopt},
      {3, 1006, false, {0x78, 0x9C}, std::nullopt}, {1, 1040, false, {0xCC}, 40},
      {1, 1080, true, {0xDD}, std::nullopt},        {1, 1995, false, {0xEE}, std::nullopt},
  };
  EXPECT_EQ(got, want);
}

TEST(Frames, Lacing) {
  // Returns the frame sizes the demuxer makes of one laced block, or an empty list when it drops
  // the block. The lacing kind sits in bits 1 and 2 of the flags: 1 is Xiph, 2 fixed-size, 3 EBML,
  // so kind 1 gives 0x82.
  auto laced = [](int kind, const Bytes& payload) {
    Bytes cluster = cat({el_unknown(id::kCluster), uint_el(id::kTimecode, 7),
                         el(id::kSimpleBlock, block(1, 3, static_cast<std::uint8_t>(0x80 | (kind << 1)), payload)),
                         el(id::kSimpleBlock, block(1, 9, 0x80, {0x42}))});  // a marker after the block
    auto got = demux(build(kInfo, cluster, {}).file);
    std::vector<std::size_t> sizes;
    for (const Got& g : got) {
      // The marker block has time 7 + 9 = 16 and the laced one 7 + 3 = 10, so the time tells them
      // apart even when the laced block yields nothing.
      if (g.time == 16) break;
      EXPECT_EQ(g.time, 10) << "laced frames carry the block's time";
      EXPECT_TRUE(g.key);
      sizes.push_back(g.data.size());
    }
    EXPECT_EQ(got.back().time, 16) << "the block after is still read";
    return sizes;
  };
  using S = std::vector<std::size_t>;
  // Xiph: sizes 255+10 and 3, then the rest.
  EXPECT_EQ(laced(1, cat({{2, 0xFF, 0x0A, 0x03}, filled(265 + 3 + 4, 9)})), (S{265, 3, 4}));
  // The count byte is the number of frames minus one, so 2 announces three. A byte of 0xFF means
  // the size goes on in the next byte, and here the payload ends first.
  EXPECT_EQ(laced(1, {2, 0xFF, 0xFF}), S{}) << "sizes running out of payload";
  EXPECT_EQ(laced(1, cat({{1, 0x0A}, filled(5, 9)})), S{}) << "sizes above the payload";
  // Fixed-size: 4 frames over 10 bytes after the count byte.
  EXPECT_EQ(laced(2, cat({{3}, filled(10, 9)})), (S{2, 2, 2, 4}));
  // A count of 0 means one frame, here with no bytes. It is delivered as an empty frame, which
  // differs from a dropped block.
  EXPECT_EQ(laced(2, {0}), (S{0}));
  // EBML: first size 5 (0x85), then a difference of 0 (0xBF) repeats it, -2 (0xBD) gives 3.
  EXPECT_EQ(laced(3, cat({{3, 0x85, 0xBF, 0xBD}, filled(5 + 5 + 3 + 1, 9)})), (S{5, 5, 3, 1}));
  // Two-byte difference: 0x5FFF is +0, 0x5FFE is -1.
  EXPECT_EQ(laced(3, cat({{2, 0x84, 0x5F, 0xFE}, filled(4 + 3 + 2, 9)})), (S{4, 3, 2}));
  // With two frames only the first size is coded. The 0x00 is therefore the first data byte, and 9
  // bytes minus 3 leave 6.
  EXPECT_EQ(laced(3, cat({{1, 0x83, 0x00}, filled(8, 9)})), (S{3, 6})) << "a zero byte after the first size is data";
  // 0x80 is the difference 0 - 63, which would make the second size 1 - 63 = -62.
  EXPECT_EQ(laced(3, cat({{2, 0x81, 0x80}, filled(8, 9)})), S{}) << "a negative size";
  EXPECT_EQ(laced(3, cat({{1, 0x00}, filled(8, 9)})), S{}) << "a first byte of 0";
  EXPECT_EQ(laced(3, {}), S{}) << "an empty laced payload";
  // 0x01 announces a number eight bytes long, but one byte follows.
  EXPECT_EQ(laced(3, cat({{1, 0x01, 0xFF}})), S{}) << "a size that does not fit";
}

// Peak resident memory of this process so far, in MiB.
long peak_mib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  // Linux reports this figure in KiB. It is a high-water mark that does not fall when memory is
  // freed, so a test can compare only its growth.
  return u.ru_maxrss / 1024;
}

TEST(Frames, LacedFramesOfAStrippedTrackHoldOneCopyOfTheHeaderAtATime) {
  // A 2 MiB stripped header and one block laced into 256 one-byte frames: every frame carries the header, but
  // the demuxer must not build all 256 copies (512 MiB) when it reads the block.
  const Bytes strip = filled(2 << 20, 0x5A);
  // 255 in the count byte means 256 frames, and the 256 bytes that follow give each frame one byte
  // under fixed-size lacing.
  Bytes payload = {255};
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<std::uint8_t>(i));
  Bytes file = cat({kEbmlHeader, id_bytes(id::kSegment), kUnknown,
                    el(id::kTracks, track_entry(1, 2, "A_AAC", compression(3, strip))), el_unknown(id::kCluster),
                    uint_el(id::kTimecode, 0), el(id::kSimpleBlock, block(1, 0, 0x80 | (2 << 1), payload)),
                    el(id::kSimpleBlock, block(1, 1, 0x80, {0x42}))});
  auto src = std::make_shared<media::MemorySource>(file);
  auto opened = mkv::open_matroska(src);
  ASSERT_TRUE(opened) << opened.error().message;
  auto frames = mkv::Frames::create(std::move(opened->reader), opened->header, opened->header.first_cluster, {1});
  ASSERT_TRUE(frames);
  // Taken after the file, the source and the track header are in memory, so the growth measured
  // below comes from reading frames.
  const long before = peak_mib();
  int count = 0;
  for (;;) {
    auto f = (*frames)->next();
    ASSERT_TRUE(f) << f.error().message;
    if (!*f) break;
    // A reference, not a copy, and the frame is released at the end of each round. Keeping the
    // frames here would itself use the memory that the test measures.
    const Bytes& d = (*f)->data;
    ASSERT_EQ(d.size(), strip.size() + 1);
    EXPECT_TRUE(std::equal(strip.begin(), strip.end(), d.begin()));
    // The first 256 frames end in their own index, which proves order and content; the 257th comes
    // from the separate block holding 0x42.
    EXPECT_EQ(d.back(), count < 256 ? count : 0x42);
    ++count;
  }
  EXPECT_EQ(count, 257);
  // Without the fix the block alone costs 512 MiB; with it a few MiB (up to the sanitizer's 256 MiB quarantine
  // of freed frames in the sanitizer build).
  EXPECT_LT(peak_mib() - before, 400) << "grew from " << before << " MiB";
}

TEST(Frames, MalformedBlocksAreDroppedAndHostileSizesRefused) {
  // In turn: an empty block, a track number starting with an invalid 0 byte, a header cut off
  // inside the time, and a track number cut short. The last block has a complete header and no
  // payload, which is valid and gives the one empty frame.
  Bytes cluster = cat({el_unknown(id::kCluster), el(id::kSimpleBlock, {}), el(id::kSimpleBlock, {0x00, 1, 2, 3}),
                       el(id::kSimpleBlock, {0x81, 0x00}), el(id::kSimpleBlock, {0x01}),
                       el(id::kSimpleBlock, block(1, 1, 0x80, {}))});
  auto got = demux(build(kInfo, cluster, {}).file);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].data.empty());

  std::optional<base::Error> err;
  Bytes bad =
      cat({el_unknown(id::kCluster), el(id::kSimpleBlock, block(1, 0, 0x80, {1})), el_unknown(id::kSimpleBlock)});
  // The good block before the bad one must still be delivered, so the error arrives on the second
  // call.
  got = demux(build(kInfo, bad, {}).file, {1}, 0, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "unknown block size");
  EXPECT_EQ(got.size(), 1u);

  // Cleared so that the error of the previous case cannot satisfy the next check.
  err.reset();
  Bytes truncated = cat({kEbmlHeader,
                         id_bytes(id::kSegment),
                         kUnknown,
                         el_unknown(id::kCluster),
                         id_bytes(id::kSimpleBlock),
                         size_bytes(50),
                         {0x81, 0, 0, 0x80}});
  demux(truncated, {1}, 0, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->kind, base::ErrorKind::UnexpectedEof) << "inside a body";

  err.reset();
  // The declared 2^40 bytes must be refused before any attempt to read or allocate them; otherwise
  // the error would be an unexpected end, as in the case above.
  Bytes big = cat({kEbmlHeader, id_bytes(id::kSegment), kUnknown, el_unknown(id::kCluster), id_bytes(id::kSimpleBlock),
                   size_bytes(std::uint64_t{1} << 40)});
  demux(big, {1}, 0, &err);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message, "element too big");
}

// Cues: (time, track, position) per CueTrackPositions.
Bytes cue_point(std::uint64_t time, std::initializer_list<std::pair<std::uint64_t, std::uint64_t>> positions) {
  Bytes body = uint_el(id::kCueTime, time);
  for (auto [track, pos] : positions)
    body = cat({body, el(id::kCueTrackPositions,
                         cat({uint_el(id::kCueTrack, track), uint_el(id::kCueClusterPosition, pos)}))});
  return el(id::kCuePoint, body);
}

TEST(Cues, TrackChoiceAndOrder) {
  // The points are out of time order. For track 1, the point at 300 gives 31 although track 2 is
  // listed first, and the first point at 100 has no track 1 entry, so its track 2 position 50 is
  // used. The two points without a time and position are dropped.
  Bytes cues = cat({cue_point(300, {{2, 30}, {1, 31}}), cue_point(100, {{2, 50}}), cue_point(100, {{1, 40}}),
                    el(id::kCuePoint, {}), el(id::kCuePoint, el(id::kCueTrackPositions, uint_el(id::kCueTrack, 1))),
                    cue_point(200, {{1, 20}, {2, 21}})});
  Built b = build(kInfo, el(id::kCluster, {}), cues);
  auto src = std::make_shared<media::MemorySource>(b.file);
  auto opened = mkv::open_matroska(src);
  ASSERT_TRUE(opened);
  auto list = mkv::parse_cues(src, opened->header, 1);
  ASSERT_TRUE(list);
  std::vector<std::pair<std::int64_t, std::uint64_t>> got;
  for (auto& c : *list) got.emplace_back(c.time, c.position - b.segment_start);
  // Sorted by time and then by position, which puts 40 before 50 at time 100.
  EXPECT_EQ(got, (std::vector<std::pair<std::int64_t, std::uint64_t>>{{100, 40}, {100, 50}, {200, 20}, {300, 31}}));

  // Takes seconds, while cue times are ticks of 1 ms here. The choice is the last cue at or before
  // the start, or the first Cluster if there is none.
  auto start = [&](double t) { return mkv::start_position(src, opened->header, t, 1); };
  EXPECT_EQ(start(0), b.first_cluster);
  EXPECT_EQ(start(0.05), b.first_cluster);
  EXPECT_EQ(start(0.15), b.segment_start + 50) << "among equal times the highest position";
  EXPECT_EQ(start(0.2), b.segment_start + 20);
  // Far beyond what a 64-bit tick count can hold; it must still select the last cue.
  EXPECT_EQ(start(1e30), b.segment_start + 31);

  // Cues missing, or something else at their position: no cues, start at the first Cluster.
  media::Header no_cues = opened->header;
  no_cues.cues.reset();
  EXPECT_TRUE(mkv::parse_cues(src, no_cues, 1)->empty());
  media::Header elsewhere = opened->header;
  // Points at a Cluster. A wrong position gives an empty list rather than an error, so playback
  // can still begin.
  elsewhere.cues = b.first_cluster;
  EXPECT_TRUE(mkv::parse_cues(src, elsewhere, 1)->empty());
  EXPECT_EQ(mkv::start_position(src, elsewhere, 5, 1), b.first_cluster);
}

TEST(Frames, StartsAtTheChosenClusterAndReadsForward) {
  Bytes c1 = el(id::kCluster, cat({uint_el(id::kTimecode, 0), el(id::kSimpleBlock, block(1, 0, 0x80, {1})),
                                   el(id::kSimpleBlock, block(2, 1, 0x80, {2}))}));
  Bytes c2 = el(id::kCluster, cat({uint_el(id::kTimecode, 1000), el(id::kSimpleBlock, block(1, 0, 0x80, {3})),
                                   el(id::kSimpleBlock, block(2, 1, 0x80, {4}))}));
  // Built first without cues just to learn the cluster offsets. They hold for the second build
  // too, since the Cues come after the clusters and the SeekHead keeps its length.
  Built probe = build(kInfo, cat({c1, c2}), {});
  std::uint64_t c2_pos = probe.first_cluster + c1.size() - probe.segment_start;
  Built b =
      build(kInfo, cat({c1, c2}),
            cat({cue_point(0, {{1, probe.first_cluster - probe.segment_start}}), cue_point(1000, {{1, c2_pos}})}));
  // 1.5 s falls after the cue at 1000, so reading starts at the second cluster and gives its two
  // frames. With 0.5 s the cue at 0 is chosen and all four frames come.
  auto from_mid = demux(b.file, {1, 2}, 1.5);
  ASSERT_EQ(from_mid.size(), 2u);
  EXPECT_EQ(from_mid[0].time, 1000);
  EXPECT_EQ(from_mid[1].track, 2u);
  EXPECT_EQ(demux(b.file, {1, 2}, 0.5).size(), 4u);
  EXPECT_EQ(demux(b.file, {2}, 0).size(), 2u);
}

TEST(ElementString, LossyAndWithoutTrailingNuls) {
  EXPECT_EQ(mkv::element_string(Bytes{'e', 'n', 'g', 0, 0}), "eng");
  // A NUL inside the text stays. The expected string is given its length because a plain literal
  // would end at that NUL.
  EXPECT_EQ(mkv::element_string(Bytes{'a', 0, 'b'}), std::string("a\0b", 3));
  // 0xC0 cannot occur in valid UTF-8 and is replaced by U+FFFD, the bytes EF BF BD, instead of
  // failing the read.
  EXPECT_EQ(mkv::element_string(Bytes{'x', 0xC0}), "x\xEF\xBF\xBD");
}

}  // namespace
