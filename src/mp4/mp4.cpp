/*
 * Opens an MP4 file by its moov index and hands out its samples in file order. open_mp4 walks the
 * top-level boxes to moov, loads it whole and lets build_track turn the trak boxes into a
 * media::Track plus a Table of samples, with sample times in microseconds. A track that cannot be
 * used is left out without failing the file, and one Budget shared by the tracks limits how many
 * samples the tables may expand to. Mp4Frames takes the finished Index, picks a start sample per
 * wanted track and merges the tracks through a heap of cursors. The Span helpers do not copy, so
 * the moov bytes must outlive them.
 */
#include "mp4/mp4.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <functional>
#include <new>

namespace mp4 {

namespace {

// The most sample records one file may expand to, across all its tracks (24 bytes each). A table that would
// pass it leaves its track out; real films stay far below.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 16;  // keeps fuzzing fast; the rule is the same
#else
// About 400 MB of records at 24 bytes each.
constexpr std::uint64_t kMaxSamples = std::uint64_t{1} << 24;
#endif
// A file of known size holds at most one sample per this many of its bytes: a real film's samples are frames of
// compressed picture and sound, hundreds of bytes and more on average. So the records of a file take at most about
// one and a half times its size, however many samples its tables claim; a small file may still have this many.
constexpr std::uint64_t kLeastBytesPerSample = 16;
// This floor decides for files below 1 MiB, because 65536 samples times 16 bytes is exactly that
// size.
constexpr std::uint64_t kSamplesOfAnyFile = std::uint64_t{1} << 16;

// The be readers do not check bounds; callers test the size or call fits first.
std::uint16_t be16(Span b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }
std::uint32_t be32(Span b, std::size_t at) {
  return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}
std::uint64_t be64(Span b, std::size_t at) { return (std::uint64_t{be32(b, at)} << 32) | be32(b, at + 4); }

// Fields at [at, at + n) lie inside b.
bool fits(Span b, std::uint64_t at, std::uint64_t n) { return at <= b.size() && n <= b.size() - at; }

// The first box of the given type in a run, with its body (helper shared by the searches).
std::optional<Box> first_box(Span run, std::string_view type) {
  // The search ends at the first malformed box, so a box behind it is not found.
  while (auto b = next_box(run)) {
    if (b->first.type == type) return b->first;
    run = b->second;
  }
  return std::nullopt;
}

// Uses the steady clock, so a change of the system time cannot distort the figures in the index
// note.
std::int64_t ms_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
}

// Brings a 128-bit time back into 64 bits by saturating, so an absurd table yields an extreme time
// and not a wrapped one.
std::int64_t clamp_i128(__int128 v) {
  if (v > INT64_MAX) return INT64_MAX;
  if (v < INT64_MIN) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

}  // namespace

// ---- boxes in memory ----

std::optional<std::pair<Box, Span>> next_box(Span run) {
  // A box starts with a 32-bit size that includes the header, then four type characters. Size 1
  // means a 64-bit size follows and size 0 means the box runs to the end of the run. The result is
  // the box and the rest of the run, which callers pass in again.
  if (run.size() < 8) return std::nullopt;
  std::uint64_t size = be32(run, 0);
  std::size_t head = 8;
  if (size == 1 && run.size() >= 16) {
    size = be64(run, 8);
    head = 16;
  } else if (size == 0) {
    size = run.size();
  }
  // A size smaller than its own header is refused, which guarantees that a walk moves forward by
  // at least 8 bytes. It also catches size 1 with fewer than 16 bytes left, since head is then
  // still 8.
  if (size < head || size > run.size()) return std::nullopt;
  Box box{std::string_view(reinterpret_cast<const char*>(run.data()) + 4, 4), run.subspan(head, size - head)};
  return std::make_pair(box, run.subspan(size));
}

// Searches this level only and does not descend. A box with an empty body is still found, so
// callers must check the size before reading fields.
std::optional<Span> find_box(Span run, std::string_view type) {
  if (auto b = first_box(run, type)) return b->body;
  return std::nullopt;
}

std::optional<Span> find_stbl(Span mdia) {
  auto minf = find_box(mdia, "minf");
  if (!minf) return std::nullopt;
  return find_box(*minf, "stbl");
}

// ---- small decoders ----

std::string decode_language(std::uint16_t packed) {
  // Three letters of five bits each, counted from 0x60: 0x55C4 splits into 21, 14 and 4, which is
  // "und". Values 0 and 27 to 31 give characters outside a to z, and ascii_lowercase_only turns
  // those down.
  std::string s(3, ' ');
  s[0] = static_cast<char>(((packed >> 10) & 31) + 0x60);
  s[1] = static_cast<char>(((packed >> 5) & 31) + 0x60);
  s[2] = static_cast<char>((packed & 31) + 0x60);
  return s;
}

std::optional<std::string> ascii_lowercase_only(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  // One character outside a to z rejects the whole text, and build_track then uses the default
  // language.
  for (char c : *text)
    if (c < 'a' || c > 'z') return std::nullopt;
  return text;
}

std::string default_language() { return "und"; }

// Reads a tag, then a length of one to four bytes with seven bits in each; the high bit says
// another byte follows. 0x81 0x10 is 1 * 128 + 16 = 144. A body that would run past b is refused,
// and what lies behind the body is returned with it.
std::optional<Descriptor> descriptor_length(Span b) {
  if (b.empty()) return std::nullopt;
  std::uint8_t tag = b[0];
  std::uint64_t len = 0;
  std::size_t at = 1;
  for (int i = 0; i < 4; ++i) {
    if (at >= b.size()) return std::nullopt;
    std::uint8_t x = b[at++];
    len = (len << 7) | (x & 0x7F);
    if (!(x & 0x80)) break;
  }
  if (len > b.size() - at) return std::nullopt;
  return Descriptor{tag, b.subspan(at, len), b.subspan(at + len)};
}

// Descriptors are nested here: tag 3 holds tag 4, which may hold tag 5. The first two are
// required, while a missing or broken tag 5 only leaves info empty.
std::optional<Esds> parse_esds(Span body) {
  if (body.size() <= 5) return std::nullopt;
  auto es = descriptor_length(body.subspan(4));
  if (!es || es->tag != 3 || es->body.size() <= 2) return std::nullopt;
  Span e = es->body;
  std::uint8_t flags = e[2];
  // Two id bytes and the flags come first. The flags then announce optional fields that must be
  // stepped over: two bytes, a string with its length in front, and two more bytes.
  std::size_t at = 3;
  if (flags & 0x80) at += 2;
  if (flags & 0x40) {
    if (at >= e.size()) return std::nullopt;
    at += 1 + std::size_t{e[at]};
  }
  if (flags & 0x20) at += 2;
  // The steps above may have carried at past the end, so that is tested before the subtraction.
  if (at > e.size() || e.size() - at < 2) return std::nullopt;
  auto dc = descriptor_length(e.subspan(at));
  if (!dc || dc->tag != 4 || dc->body.empty()) return std::nullopt;
  Esds out;
  out.object_type = dc->body[0];
  // Thirteen fixed bytes, the object type first, stand before the nested descriptor.
  if (dc->body.size() > 13) {
    auto ds = descriptor_length(dc->body.subspan(13));
    if (ds && ds->tag == 5) out.info.assign(ds->body.begin(), ds->body.end());
  }
  return out;
}

// Gives the shift in media ticks that sample_tables subtracts from the sample times. Leading empty
// edits, with media time -1, make it negative and so delay the track; the first real edit adds its
// media time and ends the search. An empty edit of 500 at movie timescale 1000 and media timescale
// 48000 gives -24000, and a real edit at 1024 then makes it -22976. Only the first four entries
// are looked at.
std::int64_t edit_offset(Span trak, std::uint32_t media_timescale, double movie_timescale) {
  auto edts = find_box(trak, "edts");
  if (!edts) return 0;
  auto elst = find_box(*edts, "elst");
  if (!elst || elst->size() < 8) return 0;
  Span b = *elst;
  std::uint32_t count = be32(b, 4);
  if (count == 0) return 0;
  bool v1 = b[0] == 1;
  std::size_t entry = v1 ? 20 : 12;
  std::int64_t sum = 0;
  for (std::uint32_t i = 0; i < count && i < 4; ++i) {
    std::size_t at = 8 + i * entry;
    // Less than the full entry is needed, because its last four bytes are not used.
    std::size_t fields = v1 ? 16 : 8;
    if (!fits(b, at, fields)) break;
    std::uint64_t seg;
    std::int64_t media;
    if (v1) {
      seg = be64(b, at);
      media = static_cast<std::int64_t>(be64(b, at + 8));
    } else {
      seg = be32(b, at);
      // Going through the signed 32-bit type extends the sign, so 0xFFFFFFFF becomes -1 and
      // matches the empty-edit test as in version 1.
      media = static_cast<std::int32_t>(be32(b, at + 4));
    }
    if (media != -1)
      return static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) + static_cast<std::uint64_t>(media));
    std::int64_t empty = media::saturate_i64(static_cast<double>(seg) / movie_timescale * media_timescale);
    // Computed unsigned, like the sum above, because signed overflow would be undefined.
    sum = static_cast<std::int64_t>(static_cast<std::uint64_t>(sum) - static_cast<std::uint64_t>(empty));
  }
  return sum;
}

namespace {

// The sample records a file may still expand to: what a real film of its size can hold.
struct Budget {
  // A 100 MB file may have 6.25 million samples, while a 1 GB file would reach 62.5 million and is
  // held to kMaxSamples. An unknown size gets the maximum as well.
  explicit Budget(std::optional<std::uint64_t> file_size)
      : left(file_size ? std::clamp(*file_size / kLeastBytesPerSample, kSamplesOfAnyFile, kMaxSamples) : kMaxSamples) {}
  std::uint64_t left;
};

// The chunk walk of a track's tables: calls take(offset, size) for each sample in decode order, until take answers
// false, the stsz sample count is reached, the chunk offsets run out, or a sample would not lie inside the file
// (before `limit`).
template <class Take>
void walk_chunks(const std::vector<std::uint64_t>& chunks,
                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& sc, Span stsz,
                 std::optional<std::uint64_t> limit, Take take) {
  // Relies on checks made by sample_tables: stsz has its 12 header bytes and, when fixed is zero,
  // a size entry for each of the count samples.
  const std::uint32_t fixed = be32(stsz, 4);
  const std::uint32_t count = be32(stsz, 8);
  std::uint64_t produced = 0;
  std::size_t cur = 0;  // current stsc entry
  for (std::size_t ci = 0; ci < chunks.size() && produced < count; ++ci) {
    // The stsc table counts chunks from 1, and an entry holds from its first chunk up to the next
    // entry's. With (1, 3) and (5, 2), chunks 1 to 4 have three samples and later ones two.
    const std::uint64_t number = ci + 1;
    while (cur + 1 < sc.size() && sc[cur + 1].first <= number) ++cur;
    // Chunks in front of the first entry, or under an entry of zero samples, contribute nothing,
    // and the walk goes on.
    if (sc.empty() || sc[cur].first > number || sc[cur].second == 0) continue;
    std::uint64_t offset = chunks[ci];
    for (std::uint32_t k = 0; k < sc[cur].second && produced < count; ++k) {
      // A nonzero fixed size applies to all samples, and then the box need not carry a size table.
      const std::uint32_t size = fixed != 0 ? fixed : be32(stsz, 12 + produced * 4);
      // Compares against the room left, so offset + size is never formed and cannot wrap.
      if (limit && (offset > *limit || size > *limit - offset)) return;
      if (!take(offset, size)) return;
      ++produced;
      offset += size;
    }
  }
}

// Expands the run-length tables of one stbl into a record per sample. Broken stsz, chunk offset,
// stsc or stts tables return none, while the optional ctts and stss keep the entries in front of a
// cut. With durations given, it receives one value per sample, parallel to the result.
std::optional<std::vector<Sample>> sample_tables(Span stbl, std::uint32_t media_timescale, std::int64_t edit,
                                                 std::optional<std::uint64_t> limit, Budget& budget,
                                                 std::vector<std::uint64_t>* durations = nullptr) {
  // stsz
  auto stsz = find_box(stbl, "stsz");
  if (!stsz || stsz->size() < 12) return std::nullopt;
  std::uint32_t fixed = be32(*stsz, 4);
  std::uint32_t count = be32(*stsz, 8);
  // Multiplied in 64 bits: a count of 2^30 times 4 would become 0 in 32 bits and pass the test.
  if (fixed == 0 && !fits(*stsz, 12, std::uint64_t{count} * 4)) return std::nullopt;
  // chunk offsets
  std::vector<std::uint64_t> chunks;
  if (auto stco = find_box(stbl, "stco")) {
    if (stco->size() < 8) return std::nullopt;
    std::uint32_t n = be32(*stco, 4);
    if (!fits(*stco, 8, std::uint64_t{n} * 4)) return std::nullopt;
    chunks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) chunks.push_back(be32(*stco, 8 + std::size_t{i} * 4));
  } else if (auto co64 = find_box(stbl, "co64")) {
    if (co64->size() < 8) return std::nullopt;
    std::uint32_t n = be32(*co64, 4);
    if (!fits(*co64, 8, std::uint64_t{n} * 8)) return std::nullopt;
    chunks.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) chunks.push_back(be64(*co64, 8 + std::size_t{i} * 8));
  } else {
    return std::nullopt;
  }
  // stsc: (first chunk, samples per chunk)
  auto stsc = find_box(stbl, "stsc");
  if (!stsc || stsc->size() < 8) return std::nullopt;
  std::uint32_t nsc = be32(*stsc, 4);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sc;
  // Reserves by what the box can hold and not by the claimed count, which may be in the billions.
  sc.reserve(std::min<std::uint64_t>(nsc, stsc->size() / 12 + 1));
  for (std::uint32_t i = 0; i < nsc; ++i) {
    std::size_t at = 8 + std::size_t{i} * 12;
    if (!fits(*stsc, at, 8)) return std::nullopt;
    sc.emplace_back(be32(*stsc, at), be32(*stsc, at + 4));
  }
  // stts
  auto stts = find_box(stbl, "stts");
  if (!stts || stts->size() < 8) return std::nullopt;
  std::uint32_t nts = be32(*stts, 4);
  std::vector<std::pair<std::uint32_t, std::uint32_t>> ts;
  ts.reserve(std::min<std::uint64_t>(nts, stts->size() / 8));
  for (std::uint32_t i = 0; i < nts; ++i) {
    std::size_t at = 8 + std::size_t{i} * 8;
    if (!fits(*stts, at, 8)) return std::nullopt;
    ts.emplace_back(be32(*stts, at), be32(*stts, at + 4));
  }
  // ctts (optional)
  std::vector<std::pair<std::uint32_t, std::int32_t>> cts;
  if (auto ctts = find_box(stbl, "ctts"); ctts && ctts->size() >= 8) {
    std::uint32_t n = be32(*ctts, 4);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::size_t at = 8 + std::size_t{i} * 8;
      // A cut table is used as far as it goes; the samples beyond it get offset 0.
      if (!fits(*ctts, at, 8)) break;
      cts.emplace_back(be32(*ctts, at), static_cast<std::int32_t>(be32(*ctts, at + 4)));
    }
  }
  // stss (optional)
  std::optional<std::vector<std::uint32_t>> sync;
  // Without an stss box the samples keep the key flag they are created with, which is true. A box
  // that is there but lists nothing makes none of them key.
  if (auto stss = find_box(stbl, "stss")) {
    sync.emplace();
    if (stss->size() >= 8) {
      std::uint32_t n = be32(*stss, 4);
      for (std::uint32_t i = 0; i < n; ++i) {
        std::size_t at = 8 + std::size_t{i} * 4;
        if (!fits(*stss, at, 4)) break;
        sync->push_back(be32(*stss, at));
      }
    }
  }

  // 1. Offsets and sizes. The stsz count only bounds the walk (a 20-byte stsz can claim four billion samples): the
  // walk is counted first, and a track that would pass the file's budget is left out before anything is reserved.
  std::uint64_t produced = 0;
  // The callback stops the walk at the first sample over the budget, so produced ends at most one
  // above budget.left and a huge claim costs no more than that.
  walk_chunks(chunks, sc, *stsz, limit, [&](std::uint64_t, std::uint32_t) { return ++produced <= budget.left; });
  if (produced > budget.left) return std::nullopt;
  // Charged only once the track has passed, so a refused track leaves the budget to the tracks
  // after it.
  budget.left -= produced;
  std::vector<Sample> samples;
  samples.reserve(produced);
  // The same tables and limit give the same walk as the count above, so the reservation is exact.
  walk_chunks(chunks, sc, *stsz, limit, [&](std::uint64_t offset, std::uint32_t size) {
    samples.push_back(Sample{offset, 0, size, true});
    return true;
  });
  if (durations) durations->reserve(samples.size());

  // 2. Times.
  auto deltas = expand_runs(std::move(ts));
  auto offsets = expand_runs(std::move(cts));
  // The running decode time stays in media ticks and is converted anew for each sample, so
  // rounding does not add up.
  std::uint64_t d = 0;
  for (Sample& s : samples) {
    // When the runs end before the samples do, the offset counts as 0. Likewise a missing delta is
    // 0, and the samples after it stay at the same decode time.
    std::int64_t c = offsets.next().value_or(0);
    // Uses 128 bits because ticks times a million can pass 64. With 30000 ticks per second, d of
    // 3003 becomes 100100 microseconds. Both callers refuse a timescale of zero.
    __int128 t = (static_cast<__int128>(d) - edit + c) * 1000000 / media_timescale;
    s.time = clamp_i128(t);
    const std::uint32_t delta = deltas.next().value_or(0);
    if (durations) durations->push_back(static_cast<std::uint64_t>(std::uint64_t{delta} * 1000000 / media_timescale));
    d += delta;
  }

  // 3. Key flags.
  if (sync) {
    // Sample numbers in stss count from 1. The index only moves forward, so one pass is enough for
    // a list in ascending order; a number that comes too late in the list marks nothing.
    std::size_t i = 0;
    for (std::size_t n = 1; n <= samples.size(); ++n) {
      while (i < sync->size() && (*sync)[i] <= n - 1) ++i;
      samples[n - 1].key = i < sync->size() && (*sync)[i] == n;
    }
  }
  return samples;
}

struct AudioFields {
  std::uint32_t channels;
  double sample_rate;
  Span children;
};
// The fixed part of the entry is 28 bytes; version 1 adds 16 and version 2 adds 36. Child boxes
// such as esds begin behind it, so a wrong start would make the box search fail.
std::optional<AudioFields> audio_fields(Span e) {
  if (e.size() < 28) return std::nullopt;
  std::size_t start = 28;
  std::uint16_t version = be16(e, 8);
  if (version == 1)
    start = 44;
  else if (version == 2)
    start = 64;
  if (e.size() < start) return std::nullopt;
  // The rate is 16.16 fixed point and only the whole hertz are kept: 0xBB800000 gives 48000.
  return AudioFields{be16(e, 16), static_cast<double>(be32(e, 24) >> 16), e.subspan(start)};
}

// One track from a trak body, or none when it is left out.
std::optional<std::pair<media::Track, Table>> build_track(Span trak, double movie_timescale,
                                                          std::optional<std::uint64_t> limit, Budget& budget) {
  auto tkhd = find_box(trak, "tkhd");
  if (!tkhd || tkhd->empty()) return std::nullopt;
  // Version 1 stores the two times in front as 64-bit values, which moves the id from offset 12 to
  // 20. The same shift applies to the timescale in mdhd below.
  bool tv1 = (*tkhd)[0] == 1;
  if (tkhd->size() < (tv1 ? 24u : 16u)) return std::nullopt;
  std::uint32_t track_id = be32(*tkhd, tv1 ? 20 : 12);

  auto mdia = find_box(trak, "mdia");
  if (!mdia) return std::nullopt;
  auto mdhd = find_box(*mdia, "mdhd");
  if (!mdhd || mdhd->empty()) return std::nullopt;
  bool mv1 = (*mdhd)[0] == 1;
  if (mdhd->size() < (mv1 ? 24u : 16u)) return std::nullopt;
  std::uint32_t timescale = be32(*mdhd, mv1 ? 20 : 12);
  // sample_tables divides by it.
  if (timescale == 0) return std::nullopt;
  std::optional<std::string> language;
  std::size_t lang_at = mv1 ? 32 : 20;
  // A short mdhd leaves the language unset, and the track then gets the default.
  if (fits(*mdhd, lang_at, 2)) language = decode_language(be16(*mdhd, lang_at));

  auto hdlr = find_box(*mdia, "hdlr");
  if (!hdlr || hdlr->size() < 12) return std::nullopt;
  std::string_view handler(reinterpret_cast<const char*>(hdlr->data()) + 8, 4);
  media::Track track;
  // The numbers are Matroska's track types, 1 video, 2 audio and 17 subtitles, so both demuxers
  // describe tracks alike. Other handlers, such as hint or metadata tracks, are left out.
  if (handler == "vide")
    track.track_type = 1;
  else if (handler == "soun")
    track.track_type = 2;
  else if (handler == "sbtl" || handler == "subt" || handler == "text")
    track.track_type = 17;
  else
    return std::nullopt;

  auto stbl = find_stbl(*mdia);
  if (!stbl) return std::nullopt;
  auto stsd = find_box(*stbl, "stsd");
  if (!stsd || stsd->size() < 8) return std::nullopt;
  // Only the first sample entry is read; the 8 bytes skipped are version, flags and the entry
  // count.
  auto entry = next_box(stsd->subspan(8));
  if (!entry) return std::nullopt;
  std::string_view type = entry->first.type;
  Span e = entry->first.body;

  track.language = ascii_lowercase_only(language).value_or(default_language());
  track.number = track_id;
  Table table;
  table.track = track_id;

  if (type == "avc1" || type == "avc3" || type == "hvc1" || type == "hev1") {
    bool avc = type[0] == 'a';
    // A video entry has 78 bytes of fixed fields before its child boxes. Without the decoder
    // configuration among those the track is left out.
    if (e.size() < 78) return std::nullopt;
    auto conf = find_box(e.subspan(78), avc ? "avcC" : "hvcC");
    if (!conf) return std::nullopt;
    track.codec_id = avc ? "V_MPEG4/ISO/AVC" : "V_MPEGH/ISO/HEVC";
    track.codec_private.assign(conf->begin(), conf->end());
    track.width = be16(e, 24);
    track.height = be16(e, 26);
  } else if (type == "mp4a" || type == "ac-3" || type == "ec-3") {
    auto a = audio_fields(e);
    if (!a) return std::nullopt;
    track.channels = a->channels;
    track.sample_rate = a->sample_rate;
    if (type == "mp4a") {
      auto esds_box = find_box(a->children, "esds");
      if (!esds_box) return std::nullopt;
      auto esds = parse_esds(*esds_box);
      if (!esds) return std::nullopt;
      std::uint8_t oti = esds->object_type;
      // These object types stand for AAC, whose decoder setup travels as codec_private. 0x69 and
      // 0x6B are MPEG audio, and other types keep their number in the id, for example A_MP4/0xa9.
      if (oti == 0x40 || oti == 0x66 || oti == 0x67 || oti == 0x68) {
        track.codec_id = "A_AAC";
        track.codec_private = std::move(esds->info);
      } else if (oti == 0x69 || oti == 0x6B) {
        track.codec_id = "A_MPEG/L3";
      } else {
        char buf[16];
        std::snprintf(buf, sizeof buf, "A_MP4/0x%x", static_cast<unsigned>(oti));
        track.codec_id = buf;
      }
    } else {
      track.codec_id = type == "ac-3" ? "A_AC3" : "A_EAC3";
    }
  } else if (type == "tx3g") {
    track.codec_id = "S_TEXT/TX3G";
    table.text = true;
  } else {
    // An unknown format is kept under its four type characters. They come straight from the file
    // and need not be valid text, hence the lossy conversion.
    track.codec_id = "MP4/" + media::utf8_lossy(std::span(reinterpret_cast<const std::uint8_t*>(type.data()), 4));
  }

  std::int64_t edit = edit_offset(trak, timescale, movie_timescale);
  // Comes last because it draws on the shared budget: after this call nothing else can reject the
  // track. Durations are collected for text only, where next() passes them on.
  auto samples = sample_tables(*stbl, timescale, edit, limit, budget, table.text ? &table.durations : nullptr);
  if (!samples) return std::nullopt;
  table.samples = std::move(*samples);
  return std::make_pair(std::move(track), std::move(table));
}

}  // namespace

std::optional<std::vector<Sample>> read_sample_tables(Span stbl, std::uint32_t media_timescale, std::int64_t edit,
                                                      std::optional<std::uint64_t> limit) {
  // Makes the check that build_track makes for its own calls, then works with a budget for this
  // one table, derived from the limit.
  if (media_timescale == 0) return std::nullopt;
  Budget budget(limit);
  return sample_tables(stbl, media_timescale, edit, limit, budget);
}

// Steps from box to box by their sizes without reading the bodies until moov turns up. The loop is
// left only with moov in memory or with an error, so a file that ends without one fails on reading
// the next header.
base::Result<Index> open_mp4(const media::SourcePtr& source, media::Sleep sleep) {
  auto t0 = std::chrono::steady_clock::now();
  auto opened = media::open_at(source, 0, sleep);
  if (!opened) return opened.error();
  media::Reader reader = std::move(*opened);
  std::int64_t first_reply = ms_since(t0);
  // Without a known size, samples are not checked against the end of the file, and a box of size 0
  // cannot be measured.
  std::optional<std::uint64_t> total = source->size();

  bool big_before = false;
  std::optional<media::Reader> before;
  media::Bytes moov;
  std::int64_t found_at = 0, read_in = 0;
  for (;;) {
    std::uint64_t start = reader.position();
    auto head = media::read_element(reader, 8);
    if (!head) return head.error();
    Span h(*head);
    std::uint64_t size = be32(h, 0);
    std::string_view type(reinterpret_cast<const char*>(h.data()) + 4, 4);
    std::uint64_t head_len = 8;
    if (size == 0) {
      if (!total) return base::invalid_data("box to the end of an unknown size");
      if (*total < start) return base::invalid_data("bad box size");
      size = *total - start;
    } else if (size == 1) {
      auto ext = media::read_element(reader, 8);
      if (!ext) return ext.error();
      size = be64(*ext, 0);
      head_len = 16;
    }
    // Keeps the walk moving forward and the body length below from wrapping.
    if (size < head_len) return base::invalid_data("bad box size");
    // Reached only when a moof comes before moov, since the loop stops at moov.
    if (type == "moof") return base::invalid_data("fragmented MP4");
    if (type == "moov") {
      found_at = ms_since(t0);
      auto body = media::read_element(reader, size - head_len);
      if (!body) return body.error();
      moov = std::move(*body);
      read_in = ms_since(t0) - found_at;
      break;
    }
    if (size > UINT64_MAX - start) return base::invalid_data("bad box size");
    if (size > media::kReadForwardLimit && !before) {
      // The first large box (the frames, when the index comes last): its reader stays open where the body begins.
      auto far = media::open_at(source, start + size, sleep);
      if (!far) return far.error();
      // The second reader is opened first, so a failure leaves the loop before anything is moved.
      // The old reader must then be moved out before reader is overwritten. Further large boxes
      // take the plain seek, as before holds one reader only.
      before.emplace(std::move(reader));
      reader = std::move(*far);
    } else if (auto r = media::seek_to(reader, start + size); !r) {
      return r.error();
    }
    if (size > media::kReadForwardLimit) big_before = true;
  }

  // m and the spans cut from it point into moov, which therefore must not be changed or moved
  // while the tracks are built.
  Span m(moov);
  // mvhd must be reachable from the start of moov by the box walk.
  auto mvhd = find_box(m, "mvhd");
  if (!mvhd) return base::invalid_data("no mvhd");
  std::optional<std::uint64_t> timescale, duration;
  if (!mvhd->empty() && (*mvhd)[0] == 1) {
    if (mvhd->size() >= 24) timescale = be32(*mvhd, 20);
    if (mvhd->size() >= 32) duration = be64(*mvhd, 24);
  } else if (!mvhd->empty()) {
    if (mvhd->size() >= 16) timescale = be32(*mvhd, 12);
    if (mvhd->size() >= 20) duration = be32(*mvhd, 16);
  }
  // Besides being a fallback for a short mvhd, this keeps zero out of the divisions here and in
  // edit_offset.
  if (!timescale || *timescale == 0) timescale = 1000;

  Index index{media::Header{}, std::string(), {}, std::move(reader), std::move(before)};
  // 1000 nanoseconds per tick, matching the microseconds that sample_tables produces.
  index.header.timecode_scale = 1000;
  index.header.segment_start = 0;
  index.header.first_cluster = 0;
  if (duration) {
    double seconds = static_cast<double>(*duration) / static_cast<double>(*timescale);
    if (seconds > 0.0) index.header.duration = seconds;
  }

  try {
    // One budget for the whole file, spent in the order of the trak boxes, so an earlier track can
    // use up what a later one needs.
    Budget budget(total);
    bool have_audio = false;
    Span run = m;
    while (auto b = next_box(run)) {
      run = b->second;
      if (b->first.type != "trak") continue;
      auto built = build_track(b->first.body, static_cast<double>(*timescale), total, budget);
      if (!built) continue;
      // The flag goes to the first audio track that was actually built, not to the first in the
      // file.
      if (built->first.track_type == 2 && !have_audio) {
        built->first.flag_default = true;
        have_audio = true;
      }
      index.header.tracks.push_back(std::move(built->first));
      // Both lists grow together, so the same index finds a track and its table; Mp4Frames depends
      // on that.
      index.tables.push_back(std::move(built->second));
    }
  } catch (const std::bad_alloc&) {
    // Running out of memory while tables expand becomes an ordinary error for the caller.
    return base::other_error("out of memory");
  }

  index.note = "index " + std::to_string(moov.size() / 1000) + " kB " +
               (big_before ? "after the frames" : "at the start") + ", first reply " + std::to_string(first_reply) +
               " ms, found at " + std::to_string(found_at) + " ms, read in " + std::to_string(read_in) + " ms";
  return index;
}

// ---- Mp4Frames ----

Mp4Frames::Mp4Frames(Index index, const std::vector<std::uint64_t>& wanted, double start_seconds)
    : reader_(std::move(index.reader)) {
  // Choosing the start: sync becomes the time of the latest key sample of the first video track at
  // or before the target, so decoding can begin there. The scan covers the whole table because
  // composition offsets can put times out of order. With no video track or no such sample sync
  // stays 0.
  std::int64_t target = media::saturate_i64(start_seconds * 1000000.0);
  std::optional<std::uint64_t> video;
  std::int64_t sync = 0;
  for (std::size_t i = 0; i < index.header.tracks.size(); ++i) {
    if (index.header.tracks[i].track_type != 1) continue;
    video = index.header.tracks[i].number;
    if (i < index.tables.size()) {
      bool found = false;
      for (const Sample& s : index.tables[i].samples)
        if (s.key && s.time <= target && (!found || s.time > sync)) {
          sync = s.time;
          found = true;
        }
      if (!found) sync = 0;
    }
    break;
  }
  // Moves the wanted tables out of the index, so the video search above has to come first. Cursors
  // refer to tables_ by position, and it stays unchanged from here on.
  for (Table& t : index.tables)
    if (std::find(wanted.begin(), wanted.end(), t.track) != wanted.end()) tables_.push_back(std::move(t));
  for (std::size_t p = 0; p < tables_.size(); ++p) {
    const Table& t = tables_[p];
    bool is_video = video && t.track == *video;
    for (std::size_t i = 0; i < t.samples.size(); ++i) {
      const Sample& s = t.samples[i];
      // The chosen video track must begin on a key sample; the others take their first sample not
      // earlier than sync. A track with no such sample gets no cursor and yields no frames.
      if (s.time >= sync && (!is_video || s.key)) {
        heap_.push_back(Cursor{s.offset, p, i});
        break;
      }
    }
  }
  // std::greater puts the smallest cursor at the front, where the default would put the largest.
  std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
  // A start among the first frames reads on from the reader left open before them (no new range request).
  if (index.before && !heap_.empty() && heap_.front().offset >= index.before->position() &&
      heap_.front().offset - index.before->position() <= media::kReadForwardLimit)
    reader_ = std::move(*index.before);
}

// Takes the front cursor, replaces it by the same track's next sample and reads the one taken.
// Following file offsets across the tracks keeps seeks short. The heap holds at most one cursor
// per table, and an empty heap is the end of the stream.
base::Result<std::optional<media::Frame>> Mp4Frames::next() {
  if (heap_.empty()) return std::optional<media::Frame>();
  std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
  Cursor c = heap_.back();
  heap_.pop_back();
  const Table& t = tables_[c.table];
  if (c.sample + 1 < t.samples.size()) {
    // Queued before the read, so after a failed read another call goes on with the next sample and
    // does not repeat this one.
    heap_.push_back(Cursor{t.samples[c.sample + 1].offset, c.table, c.sample + 1});
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
  }
  const Sample& s = t.samples[c.sample];
  if (auto r = media::seek_to(reader_, s.offset); !r) return r.error();
  auto data = media::read_element(reader_, s.size);
  if (!data) return data.error();
  media::Frame f;
  f.track = t.track;
  f.time = s.time;
  f.key = s.key;
  if (t.text) {
    if (c.sample < t.durations.size()) f.duration = t.durations[c.sample];
    const media::Bytes& d = *data;
    // A text sample starts with a 16-bit length: 0x00 0x05 takes the five bytes behind it, and
    // anything after them is dropped. A length of zero, or one larger than the sample, still
    // returns a frame with its time and duration but without data.
    std::size_t len = d.size() >= 2 ? (std::size_t{d[0]} << 8 | d[1]) : 0;
    if (len != 0 && len + 2 <= d.size()) f.data.assign(d.begin() + 2, d.begin() + 2 + static_cast<std::ptrdiff_t>(len));
  } else {
    f.data = std::move(*data);
  }
  return std::optional<media::Frame>(std::move(f));
}

}  // namespace mp4
