// media-probe [--count] FILE [START_SECONDS]
// Opens a local Matroska/WebM or MP4/MOV file through the container readers, prints its tracks, "tick_ns <n>" and
// one line per frame from the start time: "frame <track> <time in ticks> <key 0|1> <size>". With --count only
// the number of frames and bytes (and the peak memory) is printed at the end. A refused file prints the error
// and exits with 1.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "media/sources.h"
#include "mkv/matroska.h"
#include "mp4/mp4.h"

namespace {

// Returns the exit status so that main can write "return fail(...)". Lines already printed to
// stdout stay there, so a late error can follow valid frame lines.
int fail(const base::Error& e) {
  std::fprintf(stderr, "error: %s\n", e.message.c_str());
  return 1;
}

// Optional parts appear only when they apply, so the number of words in a track line varies; the
// quoted name comes last because it may contain spaces.
void print_tracks(const media::Header& h) {
  for (const media::Track& t : h.tracks) {
    std::printf("track %llu type %llu codec %s lang %s", static_cast<unsigned long long>(t.number),
                static_cast<unsigned long long>(t.track_type), t.codec_id.c_str(), t.language.c_str());
    if (t.track_type == 1) std::printf(" %ux%u", t.width, t.height);
    if (t.track_type == 2) std::printf(" %g Hz %u ch", t.sample_rate, t.channels);
    std::printf(" private %zu default %d forced %d", t.codec_private.size(), t.flag_default ? 1 : 0,
                t.flag_forced ? 1 : 0);
    if (!t.stripped_header.empty()) std::printf(" stripped %zu", t.stripped_header.size());
    if (t.compressed) std::printf(" compressed");
    if (!t.name.empty()) std::printf(" name \"%s\"", t.name.c_str());
    std::printf("\n");
  }
  if (h.duration) std::printf("duration %.6f\n", *h.duration);
}

}  // namespace

int main(int argc, char** argv) {
  bool count_only = false;
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    // The flag is accepted at any position; other words, even those starting with a dash, count as
    // FILE or START_SECONDS.
    if (std::strcmp(argv[i], "--count") == 0)
      count_only = true;
    else
      args.emplace_back(argv[i]);
  }
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: media-probe [--count] FILE [START_SECONDS]\n");
    return 2;
  }
  // strtod gives 0 for text that is not a number, which means the same as leaving the start time
  // out.
  double start = args.size() == 2 ? std::strtod(args[1].c_str(), nullptr) : 0.0;
  auto file = media::FileSource::open_file(args[0]);
  if (!file) return fail(file.error());
  media::SourcePtr source = *file;

  // Matroska starts with the EBML header's id; anything else is taken for MP4.
  unsigned char magic[4] = {};
  // A failed open or a file shorter than four bytes leaves the array all zero, so the MP4 branch
  // is taken.
  if (FILE* f = std::fopen(args[0].c_str(), "rb")) {
    if (std::fread(magic, 1, 4, f) != 4) std::memset(magic, 0, 4);
    std::fclose(f);
  }
  bool matroska = magic[0] == 0x1A && magic[1] == 0x45 && magic[2] == 0xDF && magic[3] == 0xA3;

  std::unique_ptr<media::Demux> demux;
  std::uint64_t tick_ns = 0;
  if (matroska) {
    auto opened = mkv::open_matroska(source);
    if (!opened) return fail(opened.error());
    // A reference into opened: only the reader is moved out below, so the header stays usable for
    // Frames::create.
    media::Header& h = opened->header;
    print_tracks(h);
    std::vector<std::uint64_t> wanted;
    std::uint64_t video = 0;
    for (const media::Track& t : h.tracks) {
      wanted.push_back(t.number);
      // Keeps the first video track's number for the start position search; 0 means that none was
      // found.
      if (t.track_type == 1 && video == 0) video = t.number;
    }
    std::uint64_t pos = mkv::start_position(source, h, start, video);
    tick_ns = h.timecode_scale;
    auto frames = mkv::Frames::create(std::move(opened->reader), h, pos, wanted);
    if (!frames) return fail(frames.error());
    demux = std::move(*frames);
  } else {
    auto index = mp4::open_mp4(source);
    if (!index) return fail(index.error());
    print_tracks(index->header);
    // Goes to stderr to keep stdout to the track, tick and frame lines.
    std::fprintf(stderr, "%s\n", index->note.c_str());
    std::vector<std::uint64_t> wanted;
    for (const media::Track& t : index->header.tracks) wanted.push_back(t.number);
    // Must be read before the index is moved into Mp4Frames, as must the track numbers above.
    tick_ns = index->header.timecode_scale;
    demux = std::make_unique<mp4::Mp4Frames>(std::move(*index), wanted, start);
  }

  // Gives the scale for frame times: with tick_ns 1000000, a frame time of 1500 is 1.5 s.
  std::printf("tick_ns %llu\n", static_cast<unsigned long long>(tick_ns));
  std::uint64_t frames = 0, bytes = 0;
  for (;;) {
    // The result has two layers: an error ends the run with status 1 and no totals, an empty
    // optional is the normal end, otherwise it holds a frame.
    auto f = demux->next();
    if (!f) return fail(f.error());
    if (!*f) break;
    const media::Frame& fr = **f;
    ++frames;
    bytes += fr.data.size();
    if (!count_only)
      std::printf("frame %llu %lld %d %zu\n", static_cast<unsigned long long>(fr.track),
                  static_cast<long long>(fr.time), fr.key ? 1 : 0, fr.data.size());
  }
  if (count_only) {
    // The peak covers the whole process, including opening the file; frames are dropped after each
    // turn of the loop, so their total size does not build up in it.
    struct rusage ru {};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("frames %llu bytes %llu peak_rss_kb %ld\n", static_cast<unsigned long long>(frames),
                static_cast<unsigned long long>(bytes), ru.ru_maxrss);
  }
  return 0;
}
