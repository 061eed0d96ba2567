// The tracks JSON of both conversion paths.
#include "remux/tracks.h"

#include <optional>

#include "net/text.h"

namespace remux {
namespace {

// The substr clamps to the length of s, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// trim_start and trim are local aliases of the net helpers; the parser below tests the line with
// its indentation removed and measures the indentation on the untouched line.
constexpr auto trim_start = net::trim_ascii_start;
constexpr auto trim = net::trim_ascii;

// Appends one "key":"value" member. Only the value is escaped, so a key must be a plain literal;
// first leaves out the comma for the member right after the opening brace.
void add_string(std::string& out, std::string_view key, std::string_view value, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":\"";
  escape_json_text(value, out);
  out += '"';
}

// Writes its comma without a condition, so it can never be the first member of an object; each
// entry here opens with "lang" through add_string.
void add_bool(std::string& out, std::string_view key, bool value) {
  out += ",\"";
  out += key;
  out += "\":";
  out += value ? "true" : "false";
}

// An empty list joins to an empty text, which object turns into [] so that both keys are present
// even for a film without tracks.
std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += ',';
    out += parts[i];
  }
  return out;
}

std::string object(const std::vector<std::string>& audio, const std::vector<std::string>& subs) {
  return "{\"audio\":[" + join(audio) + "],\"subs\":[" + join(subs) + "]}";
}

// Maps a Matroska codec id to a short codec name. Prefix tests take in ids with a profile suffix,
// such as "A_AAC/MPEG4/LC"; "A_EAC3" does not begin with "A_AC3", so the order of those two tests
// does not matter. An id that matches no test ends at the last return.
std::string audio_codec(std::string_view id) {
  if (starts_with(id, "A_AAC")) return "aac";
  if (starts_with(id, "A_AC3")) return "ac3";
  if (id == "A_EAC3") return "eac3";
  if (starts_with(id, "A_DTS")) return "dts";
  if (id == "A_TRUEHD") return "truehd";
  if (id == "A_MPEG/L2") return "mp2";
  return "mp3";
}

// The usual channel counts get a speaker layout name, 6 giving "5.1"; another count is spelled
// out, 3 giving "3 channels".
std::string layout(std::uint32_t channels) {
  switch (channels) {
    case 1:
      return "mono";
    case 2:
      return "stereo";
    case 6:
      return "5.1";
    case 8:
      return "7.1";
    default:
      return std::to_string(channels) + " channels";
  }
}

}  // namespace

void escape_json_text(std::string_view text, std::string& out) {
  for (char c : text) {
    if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (static_cast<unsigned char>(c) < 0x20) {
      // The cast in the test matters: where char is signed, the bytes of a non-ASCII character are
      // negative and would all be turned into spaces here.
      out += ' ';
    } else {
      out += c;
    }
  }
}

// Builds one entry for each track and skips none, because the position in the list is the index
// the page sends back.
std::vector<std::string> audio_track_json(const TrackRefs& tracks) {
  std::vector<std::string> out;
  for (const media::Track& t : tracks) {
    std::string e = "{";
    add_string(e, "lang", t.language, true);
    add_string(e, "codec", audio_codec(t.codec_id));
    add_string(e, "layout", layout(t.channels));
    add_bool(e, "default", t.flag_default);
    add_string(e, "title", t.name);
    e += '}';
    out.push_back(std::move(e));
  }
  return out;
}

// Looks each codec id up in a fixed table by exact match; the table gives the name to show and
// whether the format is text.
std::vector<std::string> subtitle_track_json(const TrackRefs& tracks) {
  struct Row {
    std::string_view id, codec;
    bool text;
  };
  static const Row kRows[] = {
      {"S_TEXT/UTF8", "subrip", true},     {"S_TEXT/ASCII", "subrip", true},
      {"S_TEXT/ASS", "ass", true},         {"S_TEXT/SSA", "ssa", true},
      {"S_TEXT/WEBVTT", "webvtt", true},   {"S_TEXT/TX3G", "mov_text", true},
      {"S_VOBSUB", "dvd_subtitle", false}, {"S_HDMV/PGS", "hdmv_pgs_subtitle", false},
  };
  std::vector<std::string> out;
  for (const media::Track& t : tracks) {
    // An id missing from the table is passed on as its own codec name and counts as not text.
    std::string codec = t.codec_id;
    bool text = false;
    for (const auto& r : kRows) {
      if (t.codec_id == r.id) {
        codec = r.codec;
        text = r.text;
        break;
      }
    }
    std::string e = "{";
    add_string(e, "lang", t.language, true);
    add_string(e, "codec", codec);
    // A compressed track is reported as not text even when its format is: a compressed
    // "S_TEXT/UTF8" track gives codec "subrip" with text false.
    add_bool(e, "text", text && !t.compressed);
    add_bool(e, "forced", t.flag_forced);
    add_bool(e, "default", t.flag_default);
    add_string(e, "title", t.name);
    e += '}';
    out.push_back(std::move(e));
  }
  return out;
}

std::string tracks_json(const TrackRefs& audio, const TrackRefs& subtitles) {
  return object(audio_track_json(audio), subtitle_track_json(subtitles));
}

namespace {

// "Stream #0:1(ger): Audio: ac3, 48000 Hz, ..." gives "ac3, 48000 Hz, ..."; any other line nothing.
std::optional<std::string_view> audio_description(std::string_view line) {
  const std::string_view t = trim_start(line);
  if (!starts_with(t, "Stream #0:")) return std::nullopt;
  // Skips the 10 characters of "Stream #0:", so the colon within the stream number cannot be taken
  // for the one that ends the stream's head.
  const std::string_view rest = t.substr(10);
  const auto colon = rest.find(": ");
  if (colon == std::string_view::npos || !starts_with(rest.substr(colon + 2), "Audio: ")) return std::nullopt;
  // 2 for the ": " just found and 7 for "Audio: ".
  return rest.substr(colon + 2 + 7);
}

// Cuts at the first ", " and then at the first blank: "aac (LC), 48000 Hz" gives "aac". With
// neither separator the whole text is the word.
std::string_view first_word(std::string_view description) {
  const std::string_view field = description.substr(0, description.find(", "));
  return field.substr(0, field.find(' '));
}

}  // namespace

// Uses the same first_word as tracks_from_info, so that position i here and audio entry i there
// name the same codec.
std::vector<std::string> audio_codecs_from_info(const std::vector<std::string>& header_lines) {
  std::vector<std::string> out;
  for (const std::string& line : header_lines)
    if (auto description = audio_description(line)) out.emplace_back(first_word(*description));
  return out;
}

// Goes through the lines once with at most one open entry. A stream line opens it, the indented
// lines below may supply its title, and the next stream line, a less indented line or the end of
// the input closes it.
std::string tracks_from_info(const std::vector<std::string>& header_lines) {
  struct Pending {
    std::string body;  // the entry without braces and without its title key
    std::string title;
    bool audio = false;
  };
  // The entry waits here because ffmpeg prints a stream's title after the stream line, while the
  // JSON is complete only with the title as its last key.
  std::optional<Pending> pending;
  std::vector<std::string> audio, subs;
  // Closes the open entry and files it under its kind; does nothing when none is open, so it may
  // be called at any boundary.
  auto flush = [&] {
    if (!pending) return;
    std::string e = "{" + pending->body;
    add_string(e, "title", pending->title);
    e += '}';
    (pending->audio ? audio : subs).push_back(std::move(e));
    pending.reset();
  };

  for (const std::string& line : header_lines) {
    const std::string_view t = trim_start(line);
    if (t.empty()) continue;
    if (starts_with(t, "Stream #0:")) {
      // Closed before the new line is looked at, so a video or malformed stream line also ends the
      // previous entry and its title cannot land on that one.
      flush();
      const std::string_view rest = t.substr(10);
      const auto colon = rest.find(": ");
      if (colon == std::string_view::npos) continue;
      const std::string_view head = rest.substr(0, colon);
      const std::string_view after = rest.substr(colon + 2);
      std::string_view lang;
      // "1(ger)" gives "ger"; without parentheses the language stays empty.
      if (auto open = head.find('('); open != std::string_view::npos) {
        lang = head.substr(open + 1);
        if (auto close = lang.find(')'); close != std::string_view::npos) lang = lang.substr(0, close);
      }
      const bool is_default = after.find("(default)") != std::string_view::npos;
      if (starts_with(after, "Audio: ")) {
        std::vector<std::string_view> fields;
        std::string_view f = after.substr(7);
        while (true) {
          auto sep = f.find(", ");
          fields.push_back(f.substr(0, sep));
          if (sep == std::string_view::npos) break;
          f = f.substr(sep + 2);
        }
        const std::string_view codec = first_word(fields[0]);
        // The third field is the layout: "ac3, 48000 Hz, 5.1(side), fltp" gives "5.1(side)". With
        // fewer than three fields it is empty.
        const std::string_view lay = fields.size() >= 3 ? fields[2].substr(0, fields[2].find(' ')) : "";
        Pending p;
        p.audio = true;
        add_string(p.body, "lang", lang, true);
        add_string(p.body, "codec", codec);
        add_string(p.body, "layout", lay);
        add_bool(p.body, "default", is_default);
        pending = std::move(p);
      } else if (starts_with(after, "Subtitle: ")) {
        const std::string_view s = after.substr(10);
        // find_first_of stops at either a comma or a blank, whichever comes first, so "subrip
        // (srt)" gives "subrip".
        const std::string_view codec = s.substr(0, s.find_first_of(", "));
        static const std::string_view kText[] = {"srt", "ass", "ssa", "text", "subrip", "webvtt", "mov_text"};
        bool text = false;
        for (auto k : kText) text = text || codec == k;
        Pending p;
        add_string(p.body, "lang", lang, true);
        add_string(p.body, "codec", codec);
        add_bool(p.body, "text", text);
        add_bool(p.body, "forced", after.find("(forced)") != std::string_view::npos);
        add_bool(p.body, "default", is_default);
        pending = std::move(p);
      }
      continue;
    }
    if (starts_with(t, "title")) {
      const std::string_view rest = trim_start(t.substr(5));
      if (!rest.empty() && pending && rest.front() == ':') {
        // The first title that is not empty wins: "title   : Commentary" gives "Commentary", and
        // later ones for the same stream are swallowed.
        if (pending->title.empty()) pending->title = std::string(trim(rest.substr(1)));
        continue;
      }
    }
    // The Metadata heading may be indented less than the tags below it; without this line it would
    // close the entry before its title was read.
    if (t.size() >= 8 && starts_with(t, "Metadata")) continue;
    // Tested on the untrimmed line: six blanks or more mark a detail of the current stream, which
    // leaves the entry open.
    if (starts_with(line, "      ")) continue;
    flush();
  }
  // The last stream has no following line to close it.
  flush();
  return object(audio, subs);
}

}  // namespace remux
