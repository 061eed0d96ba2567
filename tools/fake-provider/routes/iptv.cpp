// IPTV fixtures of the fake provider: Xtream Codes panels, generated M3U lists and XMLTV guides around the
// current time, and a panel whose entries play real media (see README.md, "IPTV fixtures").
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../fake.h"

namespace {

// Catalogue sizes of the panel (the live list crosses the page's 4,000-item batches).
constexpr int kLive = 4500;
// live_streams spreads its channels with i % kLiveCategories + 1, so their category ids match the
// ones live_categories lists, 1 to 5.
constexpr int kLiveCategories = 5;
constexpr int kMovies = 600;
constexpr int kSeries = 120;

// Atomic because lists are built on connection threads; two requests at the same moment still get
// different tokens.
std::atomic<unsigned> g_token{1};

long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
  // Unsigned, so that UTF-8 bytes above 0x7F aren't taken for negative values, which would pass
  // the control-character test below; they are copied unchanged.
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

fake::Reply json(const std::string& body) { return fake::Reply::text(200, body, "application/json"); }

std::string gzip(const std::string& in) {
  z_stream zs{};
  // 15 + 16 selects a gzip header and trailer. The fastest level suits guides that are built anew
  // for each request.
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Large enough for the worst case, so one deflate call with Z_FINISH is enough before the string
  // is cut to the real size.
  std::string out(deflateBound(&zs, in.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Reads a whole number and holds it between 0 and limit. A missing value, text without a leading
// number or a number too large for int gives fallback; -5 gives 0.
int count_param(const fake::Request& req, const char* key, int fallback, int limit) {
  auto v = req.param(key);
  if (!v) return fallback;
  try {
    int n = std::stoi(*v);
    return n < 0 ? 0 : (n > limit ? limit : n);
  } catch (...) {
    return fallback;
  }
}

// ---- Xtream Codes panel ----
// Logins (password "secret"): "alice" (active, ts and m3u8), "hls" (active, m3u8 only), "old" (expired).
// Any other login is refused with auth 0.

enum class Login { refused, alice, hls, old };

// The password is checked first, so a wrong one is refused whatever the user name. "old" is
// reported separately, because an expired account still gets a login answer, unlike a refused one.
Login login_of(const fake::Request& req) {
  if (req.param("password").value_or("") != "secret") return Login::refused;
  auto user = req.param("username").value_or("");
  if (user == "alice") return Login::alice;
  if (user == "hls") return Login::hls;
  if (user == "old") return Login::old;
  return Login::refused;
}

std::string login_answer(Login who, const fake::Request& req) {
  if (who == Login::refused) return R"({"user_info":{"auth":0}})";
  std::string status = who == Login::old ? "Expired" : "Active";
  std::string formats = who == Login::hls ? R"(["m3u8"])" : R"(["m3u8","ts"])";
  // The name comes from the query, so it goes through json_text; the other values are fixed text
  // or numbers. max_connections and exp_date are sent as strings, the expiry being Unix seconds 30
  // days from now.
  return std::string(R"({"user_info":{"username":)") + json_text(req.param("username").value_or("")) +
         R"(,"auth":1,"status":")" + status + R"(","exp_date":")" + std::to_string(now_s() + 30 * 86400) +
         R"(","max_connections":"2","allowed_output_formats":)" + formats +
         R"(},"server_info":{"url":"fake","timezone":"Europe/Berlin"}})";
}

std::string live_categories() {
  std::string s = "[";
  for (int c = 0; c < kLiveCategories; c++) {
    if (c) s += ',';
    // The first name contains É as the UTF-8 bytes C3 89, so a client's handling of non-ASCII
    // group names gets exercised. Ids start at 1 and are sent as strings.
    s += R"({"category_id":")" + std::to_string(c + 1) + R"(","category_name":)" +
         json_text(c == 0 ? "FR| G\xC3\x89N\xC3\x89RAL" : "UK| GROUP " + std::to_string(c)) + R"(,"parent_id":0})";
  }
  return s + "]";
}

std::string live_streams(const std::string& origin) {
  std::string s = "[";
  for (int i = 0; i < kLive; i++) {
    if (i) s += ',';
    // Channel 0 has stream id 1000, category "1" and guide id "ch0.fake", the form xmltv uses.
    // Every third channel has an archive; its duration is the string "3" there and the number 0
    // elsewhere, so a client meets both types in one list.
    s += R"({"num":)" + std::to_string(i + 1) + R"(,"name":)" + json_text("FR: CHANNEL " + std::to_string(i) + " HD") +
         R"(,"stream_type":"live","stream_id":)" + std::to_string(1000 + i) + R"(,"stream_icon":")" + origin +
         "/logo/" + std::to_string(i) + R"(.png","epg_channel_id":"ch)" + std::to_string(i) +
         R"(.fake","category_id":")" + std::to_string(i % kLiveCategories + 1) + R"(","tv_archive":)" +
         (i % 3 == 0 ? "1" : "0") + R"(,"tv_archive_duration":)" + (i % 3 == 0 ? "\"3\"" : "0") + "}";
  }
  return s + "]";
}

std::string vod_streams() {
  std::string s = "[";
  for (int i = 0; i < kMovies; i++) {
    if (i) s += ',';
    // Odd films are mkv and even ones mp4. Every fourth, starting with film 0, has an empty tmdb
    // value, and years run from 1990 to 2019 before repeating.
    s += R"({"name":)" + json_text("FILM " + std::to_string(i) + " (" + std::to_string(1990 + i % 30) + ")") +
         R"(,"stream_id":)" + std::to_string(5000 + i) + R"(,"stream_icon":"","rating":")" + std::to_string(i % 10) +
         R"(","category_id":"20","container_extension":")" + (i % 2 ? "mkv" : "mp4") + R"(","tmdb":")" +
         (i % 4 ? std::to_string(100 + i) : "") + R"(","year":")" + std::to_string(1990 + i % 30) + "\"}";
  }
  return s + "]";
}

std::string series_list() {
  std::string s = "[";
  for (int i = 0; i < kSeries; i++) {
    if (i) s += ',';
    s += R"({"name":)" + json_text("SHOW " + std::to_string(i)) + R"(,"series_id":)" + std::to_string(7000 + i) +
         R"(,"cover":"","plot":"A show.","category_id":"30"})";
  }
  return s + "]";
}

std::string series_info(const std::string& id) {
  std::string s = R"({"info":{"name":"Show"},"episodes":{)";
  // Seasons and episodes are sent in descending order, so a client that wants them ascending must
  // sort them itself.
  for (int season = 2; season >= 1; season--) {
    if (season == 1) s += ',';
    s += "\"" + std::to_string(season) + "\":[";
    for (int e = 3; e >= 1; e--) {
      if (e != 3) s += ',';
      // The episode id is series, season and episode written one after another: series 7000,
      // season 2, episode 3 gives "700023".
      s += R"({"id":")" + id + std::to_string(season) + std::to_string(e) + R"(","episode_num":)" + std::to_string(e) +
           R"(,"title":"S)" + std::to_string(season) + "E" + std::to_string(e) +
           R"(","container_extension":"mkv","info":{"tmdb_id":"55"}})";
    }
    s += "]";
  }
  return s + "}}";
}

std::optional<fake::Reply> panel(const fake::Request& req) {
  Login who = login_of(req);
  auto action = req.param("action");
  // A request without an action is the login itself, and this is the one place where a refused or
  // expired account can be told apart.
  if (!action) return json(login_answer(who, req));
  // Refused and expired accounts get an empty list with status 200 for any action, not an HTTP
  // error.
  if (who == Login::refused || who == Login::old) return json("[]");
  const std::string& a = *action;
  if (a == "get_live_categories") return json(live_categories());
  if (a == "get_live_streams") return json(live_streams(req.origin()));
  if (a == "get_vod_categories") return json(R"([{"category_id":"20","category_name":"VOD| FILMS"}])");
  if (a == "get_vod_streams") return json(vod_streams());
  if (a == "get_series_categories") return json(R"([{"category_id":"30","category_name":"SERIES"}])");
  if (a == "get_series") return json(series_list());
  if (a == "get_series_info") return json(series_info(req.param("series_id").value_or("0")));
  return json("[]");
}

// ---- XMLTV ----

std::string xmltv_time(long long t, int offset_minutes) {
  // Shifts the moment by the offset and then formats it as if it were UTC, which yields the local
  // wall-clock time. For t = 0, an offset of 60 gives "19700101010000 +0100" and -300 gives
  // "19691231190000 -0500".
  time_t local = static_cast<time_t>(t + offset_minutes * 60LL);
  std::tm tm{};
  // gmtime_r writes to a local struct; plain gmtime uses a shared one, and guides may be built on
  // several threads at once.
  gmtime_r(&local, &tm);
  char b[64];
  // The sign is printed separately, so hours and minutes are taken from the absolute value.
  int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d %c%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return b;
}

// Channels ch0.fake ... with two-hour programmes from 36 hours before the current hour to 60 hours after it, so
// that some fall outside the page's window; times in three zones, titles with entities, descriptions in CDATA.
std::string xmltv(int channels) {
  static const int offsets[] = {60, -300, 0};
  // Integer division rounds down to the full hour, so programme times stay the same for requests
  // within one hour.
  long long hour = now_s() / 3600 * 3600;
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"fake\">\n";
  for (int c = 0; c < channels; c++)
    s += "  <channel id=\"ch" + std::to_string(c) + ".fake\"><display-name>Channel " + std::to_string(c) +
         "</display-name></channel>\n";
  for (int c = 0; c < channels; c++) {
    // The zone goes by channel: ch0 is +0100, ch1 is -0500, ch2 is UTC, and then it repeats. Just
    // the notation differs; the programmes of all channels start at the same moments.
    int off = offsets[c % 3];
    // 96 hours in steps of two give 48 programmes per channel. The number in the title is the
    // start in hours relative to now, from -36 to 58, which makes a shifted guide easy to spot.
    for (long long t = hour - 36 * 3600; t < hour + 60 * 3600; t += 7200) {
      s += "  <programme start=\"" + xmltv_time(t, off) + "\" stop=\"" + xmltv_time(t + 7200, off) + "\" channel=\"ch" +
           std::to_string(c) + ".fake\">\n    <title lang=\"en\">News &amp; Weather " +
           std::to_string((t - hour) / 3600) +
           "</title>\n    <desc lang=\"en\"><![CDATA[Live <b>report</b> & more]]></desc>\n  </programme>\n";
    }
  }
  return s + "</tv>\n";
}

// ---- M3U ----

// A list of `n` entries: byte-order mark, CRLF line ends, a guide address, groups, catch-up tags, and addresses that
// carry a fresh token query parameter on every request. Every 10th entry is a film.
std::string m3u(const std::string& origin, int n, bool bom) {
  // Taken once per list, so the entries of one list share a token, while the next request gets
  // addresses that differ throughout.
  unsigned token = g_token++;
  std::string s = std::string(bom ? "\xEF\xBB\xBF" : "") + "#EXTM3U x-tvg-url=\"" + origin + "/epg/guide.xml.gz\"\r\n";
  // An estimate of about 230 bytes per entry, to avoid repeated growing of the string for lists of
  // up to two million entries.
  s.reserve(static_cast<size_t>(n) * 230 + 100);
  for (int i = 0; i < n; i++) {
    // Films are entries 9, 19, 29 and so on. These numbers are odd, so the i % 4 == 0 test below
    // gives no film a catch-up tag.
    bool film = i % 10 == 9;
    std::string id = std::to_string(i);
    s += "#EXTINF:-1 tvg-id=\"ch" + id + ".fake\" tvg-name=\"Channel " + id + "\" tvg-logo=\"" + origin + "/logo/" +
         id + ".png\" group-title=\"" + (film ? std::string("VOD: Films") : "UK| GROUP " + std::to_string(i % 7)) +
         "\"" + (i % 4 == 0 ? " catchup=\"default\" catchup-days=\"5\"" : "") + ",UK: CHANNEL " + id + " FHD\r\n";
    if (film)
      s += origin + "/movie/u/p/" + id + ".mp4?token=" + std::to_string(token) + "\r\n";
    else
      s += origin + "/live/u/p/" + id + ".ts?token=" + std::to_string(token) + "&profile=sd\r\n";
  }
  return s;
}

}  // namespace

FAKE_ROUTE("/player_api.php", [](const fake::Request& req) -> std::optional<fake::Reply> { return panel(req); });

// The same panel behind a server address with the path "/slow": every answer waits `wait_ms` (query) or 4 s.
FAKE_ROUTE("/slow/player_api.php", [](const fake::Request& req) -> std::optional<fake::Reply> {
  // Sleeping holds up just this connection, since each one has its own thread. count_param limits
  // the wait to 60 seconds.
  std::this_thread::sleep_for(std::chrono::milliseconds(count_param(req, "wait_ms", 4000, 60000)));
  return panel(req);
});

FAKE_ROUTE("/xmltv.php", [](const fake::Request& req) -> std::optional<fake::Reply> {
  // Tests for a refused login alone, so the expired account still gets the guide.
  if (login_of(req) == Login::refused) return fake::Reply::text(401, "refused\n");
  return fake::Reply::text(200, xmltv(60), "application/xml");
});

// /epg/guide.xml and /epg/guide.xml.gz (gzip file bytes, no content encoding); ?channels=N (default 60).
FAKE_ROUTE("/epg/", [](const fake::Request& req) -> std::optional<fake::Reply> {
  int channels = count_param(req, "channels", 60, 100000);
  if (req.path == "/epg/guide.xml") return fake::Reply::text(200, xmltv(channels), "application/xml");
  if (req.path == "/epg/guide.xml.gz") return fake::Reply::text(200, gzip(xmltv(channels)), "application/gzip");
  // Other names under /epg/ go back to dispatch, which goes on to look for a file in the
  // command-line folders.
  return std::nullopt;
});

// /m3u/<name>.m3u or .m3u8 with ?n=N entries (default 12,000), served as text/plain (use type= for another type);
// bom=0 leaves the byte-order mark out.
FAKE_ROUTE("/m3u/", [](const fake::Request& req) -> std::optional<fake::Reply> {
  const std::string& p = req.path;
  // Both endings need their own test, as ".m3u8" doesn't end in ".m3u". The size test asks for at
  // least one character before the ending.
  bool m3u8 = p.size() > 5 && p.compare(p.size() - 5, 5, ".m3u8") == 0;
  bool plain = p.size() > 4 && p.compare(p.size() - 4, 4, ".m3u") == 0;
  if (!m3u8 && !plain) return std::nullopt;
  bool bom = req.param("bom").value_or("1") != "0";
  return fake::Reply::text(200, m3u(req.origin(), count_param(req, "n", 12000, 2000000), bom),
                           "text/plain; charset=utf-8");
});

// ---- A panel whose entries play (/tv/) ----
// Every stream, film, episode and recording address of this panel is answered with a real media file from the
// folders given on the command line, laid out as tests/web/fixtures.mjs makes them: live/u/p/1.ts (MPEG-TS),
// vod/index.m3u8 with vod/seg*.ts (HLS), movie/film.mkv (two audio tracks, subtitles) and movie/film.mp4.

namespace {

// Read from an optional path segment by panel_size: /tv/5000x200x50/ means 5000 channels, 200
// films and 50 series. One non-zero number is enough to leave the small catalogue, so with 100x0x0
// the film and series lists are empty; 0x0x0 still means the small one.
struct PanelSize {
  int live = 0, movies = 0, series = 0;  // 0: the small hand-made catalogue
  bool big() const { return live || movies || series; }
};

struct TvChannel {
  // epg is the channel id in the guide and must be unique, since tv builds the small guide from
  // it. category is the position in kTvLiveGroups plus 1.
  const char* name;
  const char* epg;
  int category;
  bool archive;
};

// The small catalogue: three live groups, two film groups, two series.
constexpr TvChannel kTvChannels[] = {
    {"UK: HARBOUR NEWS HD", "news.uk", 1, true},
    {"UK: COAST 24", "coast.uk", 1, true},
    {"UK: TIDE WEATHER", "tide.uk", 1, false},
    {"UK: CITY LIVE FHD", "city.uk", 1, false},
    {"FR: SPORT PLUS FHD", "sport.fr", 2, true},
    {"FR: MATCH DIRECT", "match.fr", 2, false},
    {"FR: M\xC3\x89T\xC3\x89O MER", "meteo.fr", 2, false},
    {"DE: KINDER KANAL", "kinder.de", 3, true},
    {"DE: ZEICHENTRICK HD", "trick.de", 3, false},
    {"DE: FAMILIE 4K", "familie.de", 3, false},
};
// tv_live_categories loops over exactly three groups, so a change in their number has to be made
// there too.
constexpr const char* kTvLiveGroups[] = {"UK| NEWS", "FR| SPORT", "DE| KINDER"};
// Stream ids are this plus the position in the list, so adding a channel in the middle of
// kTvChannels changes the ids after it.
constexpr int kTvFirstStream = 101;

// All fields but the name go into the JSON without escaping, so they must not hold quotes or
// backslashes. category must be one that tv_vod_categories lists, here 20 or 21. An empty rating
// is sent as an empty string.
struct TvFilm {
  const char* name;
  const char* ext;
  const char* year;
  const char* rating;
  int category;
};
constexpr TvFilm kTvFilms[] = {
    {"Night Train (2019)", "mkv", "2019", "7.4", 20},
    {"Blue Harbour (2021)", "mp4", "2021", "6.8", 20},
    {"The Quiet Lighthouse 4K (2018)", "mp4", "2018", "8.1", 20},
    {"Paper Boats (2015)", "mp4", "2015", "", 21},
    {"Sea Lions on Holiday (2022)", "mp4", "2022", "5.9", 21},
};
constexpr int kTvFirstFilm = 501;

std::optional<PanelSize> panel_size(const std::string& segment) {
  PanelSize s;
  // All three numbers must be present. Ordinary segments such as "live" don't start with a number,
  // give nullopt, and are then read by tv as part of the address.
  if (std::sscanf(segment.c_str(), "%dx%dx%d", &s.live, &s.movies, &s.series) != 3) return std::nullopt;
  // The upper limit bounds the memory and time of one answer, since the lists are built as a
  // single string.
  if (s.live < 0 || s.movies < 0 || s.series < 0 || s.live > 2000000 || s.movies > 2000000 || s.series > 2000000)
    return std::nullopt;
  return s;
}

// The first command-line folder holding `relative`, or nullopt.
std::optional<fake::Reply> media_file(const std::string& relative) {
  for (const auto& root : fake::roots()) {
    std::string p = root + "/" + relative;
    // Opened just to see whether the file exists and can be read; Body::file opens it again for
    // the reply. Without this test a missing file would become an empty 200 answer.
    if (FILE* f = std::fopen(p.c_str(), "rb")) {
      std::fclose(f);
      fake::Reply r;
      r.body = fake::Body::file(p);
      r.header("Content-Type", fake::content_type_for(p));
      return r;
    }
  }
  // The answer is a 404 reply rather than nullopt, so dispatch stops here, and the text names the
  // missing fixture.
  return fake::Reply::text(404, "no media file " + relative + " in the fake provider's folders\n");
}

bool ends_with(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// A stream address's last segment to a media file: HLS playlists and their segments, MPEG-TS, films.
std::optional<fake::Reply> tv_media(const std::string& kind, const std::string& last) {
  if (last.find("..") != std::string::npos) return fake::Reply::text(403, "forbidden\n");
  // Must come before the test for live. A player resolves a segment relative to the playlist, so
  // one from /tv/live/u/p/101.m3u8 is requested as /tv/live/u/p/seg0.ts and would otherwise get
  // the endless-looking channel file instead of its segment.
  if (last.rfind("seg", 0) == 0) return media_file("vod/" + last);
  // A playlist ending wins over the kind, so a live channel asked for as .m3u8 is sent as HLS.
  if (ends_with(last, ".m3u8")) return media_file("vod/index.m3u8");
  if (kind == "live" || kind == "timeshift") return media_file("live/u/p/1.ts");
  if (ends_with(last, ".mkv")) return media_file("movie/film.mkv");
  // Everything else, episodes included, plays the mp4 film, whatever its id.
  return media_file("movie/film.mp4");
}

std::string tv_live_categories(PanelSize size) {
  std::string s = "[";
  if (!size.big()) {
    for (int c = 0; c < 3; c++)
      s += std::string(c ? "," : "") + R"({"category_id":")" + std::to_string(c + 1) + R"(","category_name":)" +
           json_text(kTvLiveGroups[c]) + R"(,"parent_id":0})";
    return s + "]";
  }
  static const char* countries[] = {"UK", "FR", "DE", "ES", "IT", "NL", "PL", "PT", "TR", "US"};
  static const char* topics[] = {"NEWS", "SPORT", "KIDS", "MUSIC", "DOCS"};
  // Ten countries times five topics: c = 12 gives id "13" and "DE| SPORT". The 50 ids are the ones
  // tv_live_streams assigns with i % 50 + 1.
  for (int c = 0; c < 50; c++)
    s += std::string(c ? "," : "") + R"({"category_id":")" + std::to_string(c + 1) + R"(","category_name":")" +
         countries[c % 10] + "| " + topics[c / 10] + R"(","parent_id":0})";
  return s + "]";
}

std::string tv_live_streams(PanelSize size, const std::string& origin) {
  std::string s = "[";
  if (!size.big()) {
    // The position drives the comma, the running number, the stream id and the logo address
    // together.
    int i = 0;
    for (const auto& ch : kTvChannels) {
      s += std::string(i ? "," : "") + R"({"num":)" + std::to_string(i + 1) + R"(,"name":)" + json_text(ch.name) +
           R"(,"stream_type":"live","stream_id":)" + std::to_string(kTvFirstStream + i) + R"(,"stream_icon":")" +
           origin + "/tv/logo/" + std::to_string(i) + R"(.png","epg_channel_id":")" + ch.epg + R"(","category_id":")" +
           std::to_string(ch.category) + R"(","tv_archive":)" + (ch.archive ? "1" : "0") +
           R"(,"tv_archive_duration":")" + (ch.archive ? "3" : "0") + "\"}";
      i++;
    }
    return s + "]";
  }
  s.reserve(static_cast<size_t>(size.live) * 260);
  // Guide ids have the form "c0.tv", which tv repeats when it builds the guide for a large panel.
  // Every fourth channel has an archive of two days. The names hold nothing that needs escaping,
  // so json_text is left out.
  for (int i = 0; i < size.live; i++) {
    std::string id = std::to_string(i);
    s += std::string(i ? "," : "") + R"({"num":)" + std::to_string(i + 1) + R"(,"name":"CH )" + id +
         R"( HD","stream_type":"live","stream_id":)" + std::to_string(kTvFirstStream + i) +
         R"(,"stream_icon":"","epg_channel_id":"c)" + id + R"(.tv","category_id":")" + std::to_string(i % 50 + 1) +
         R"(","tv_archive":)" + (i % 4 ? "0" : "1") + R"(,"tv_archive_duration":"2"})";
  }
  return s + "]";
}

std::string tv_vod_streams(PanelSize size) {
  std::string s = "[";
  if (!size.big()) {
    // Ids follow the order of kTvFilms: the first film has stream id 501 and tmdb "9000", the
    // second 502 and "9001".
    int i = 0;
    for (const auto& f : kTvFilms) {
      s += std::string(i ? "," : "") + R"({"name":)" + json_text(f.name) + R"(,"stream_id":)" +
           std::to_string(kTvFirstFilm + i) + R"(,"stream_icon":"","rating":")" + f.rating + R"(","category_id":")" +
           std::to_string(f.category) + R"(","container_extension":")" + f.ext + R"(","tmdb":")" +
           std::to_string(9000 + i) + R"(","year":")" + f.year + "\"}";
      i++;
    }
    return s + "]";
  }
  s.reserve(static_cast<size_t>(size.movies) * 200);
  // The raw string with the delimiter j is needed because its text contains a closing bracket
  // followed by a quote, which would end an ordinary raw string. Film 0 is "FILM 0 (1970)";
  // categories run from 20 to 59, as tv_vod_categories lists them.
  for (int i = 0; i < size.movies; i++)
    s += std::string(i ? "," : "") + R"({"name":"FILM )" + std::to_string(i) + " (" + std::to_string(1970 + i % 55) +
         R"j()","stream_id":)j" + std::to_string(kTvFirstFilm + i) + R"(,"stream_icon":"","rating":")" +
         std::to_string(i % 10) + R"(","category_id":")" + std::to_string(20 + i % 40) +
         R"(","container_extension":"mp4","year":")" + std::to_string(1970 + i % 55) + "\"}";
  return s + "]";
}

std::string tv_vod_categories(PanelSize size) {
  if (!size.big())
    return R"([{"category_id":"20","category_name":"VOD| FILMS"},{"category_id":"21","category_name":"VOD| KIDS"}])";
  std::string s = "[";
  for (int c = 0; c < 40; c++)
    s += std::string(c ? "," : "") + R"({"category_id":")" + std::to_string(20 + c) + R"(","category_name":"FILMS )" +
         std::to_string(c) + "\"}";
  return s + "]";
}

std::string tv_series_categories(PanelSize size) {
  if (!size.big()) return R"([{"category_id":"30","category_name":"SERIES| DRAMA"}])";
  std::string s = "[";
  // Ids 30 to 49, matching the 30 + i % 20 that tv_series gives its shows.
  for (int c = 0; c < 20; c++)
    s += std::string(c ? "," : "") + R"({"category_id":")" + std::to_string(30 + c) + R"(","category_name":"SERIES )" +
         std::to_string(c) + "\"}";
  return s + "]";
}

std::string tv_series(PanelSize size) {
  if (!size.big())
    return R"j([{"name":"The Lighthouse Keepers (2020)","series_id":701,"cover":"","plot":"Two keepers, one light.",)j"
           R"j("category_id":"30"},{"name":"Coastal Stories","series_id":702,"cover":"","plot":"Tales from the shore.",)j"
           R"j("category_id":"30"}])j";
  std::string s = "[";
  s.reserve(static_cast<size_t>(size.series) * 120);
  // Ids start at 701 like those of the small catalogue, so in a large panel 702 is also the series
  // that tv_series_info answers with a list of lists.
  for (int i = 0; i < size.series; i++)
    s += std::string(i ? "," : "") + R"({"name":"SHOW )" + std::to_string(i) + R"(","series_id":)" +
         std::to_string(701 + i) + R"(,"cover":"","plot":"A show.","category_id":")" + std::to_string(30 + i % 20) +
         "\"}";
  return s + "]";
}

std::string tv_episode(const std::string& series, int season, int episode, const char* title) {
  // The id joins series, season and episode: series 702, season 2, episode 1 gives "70221". This
  // stays unambiguous for the single-digit seasons and episodes used here.
  return R"({"id":")" + series + std::to_string(season) + std::to_string(episode) + R"(","episode_num":)" +
         std::to_string(episode) + R"(,"title":)" + json_text(title) +
         R"(,"container_extension":"mp4","info":{"tmdb_id":"4242"}})";
}

// Series 702 sends its seasons as a list of season lists, as many panels do; every other series as an object keyed
// by season. Both have two seasons of two episodes.
std::string tv_series_info(const std::string& id) {
  if (id == "702")
    return R"({"info":{"name":"Coastal Stories"},"episodes":[[)" + tv_episode(id, 1, 1, "Low Tide") + "," +
           tv_episode(id, 1, 2, "High Tide") + "],[" + tv_episode(id, 2, 1, "Storm") + "," +
           tv_episode(id, 2, 2, "Calm") + "]]}";
  // Season 2 comes before season 1, and its episodes run backwards too, so a client can't take the
  // order sent as the order to show. Ids other than 702 all get this series.
  return R"({"info":{"name":"The Lighthouse Keepers"},"episodes":{"2":[)" + tv_episode(id, 2, 2, "The Last Night") +
         "," + tv_episode(id, 2, 1, "Fog") + R"(],"1":[)" + tv_episode(id, 1, 1, "Arrival") + "," +
         tv_episode(id, 1, 2, "The Lamp") + "]}}";
}

// Logins (password "secret"): "viewer" (ts and m3u8, 2 screens, 30 days left), "viewer-hls" (m3u8 only).
std::optional<std::string> tv_login(const fake::Request& req) {
  auto user = req.param("username").value_or("");
  // Returns the accepted name, which tv_login_answer uses to choose the formats; nullopt stands
  // for a wrong password and an unknown user alike.
  if (req.param("password").value_or("") != "secret" || (user != "viewer" && user != "viewer-hls")) return std::nullopt;
  return user;
}

std::string tv_login_answer(const std::string& user) {
  return R"({"user_info":{"username":)" + json_text(user) + R"(,"auth":1,"status":"Active","exp_date":")" +
         std::to_string(now_s() + 30 * 86400) + R"(","max_connections":"2","allowed_output_formats":)" +
         (user == "viewer-hls" ? R"(["m3u8"])" : R"(["m3u8","ts"])") +
         R"(},"server_info":{"url":"tv","timezone":"UTC"}})";
}

// One-hour programmes from 26 hours before the current hour to 14 hours after it for each channel id, in UTC.
std::string tv_guide(const std::vector<std::string>& ids) {
  // These go into the XML as they are, so an ampersand has to be written as an entity here.
  static const char* titles[] = {"Morning Report", "Weather &amp; Tides", "Match Day",   "Cartoon Hour",
                                 "Evening News",   "Late Film",           "Harbour Talk"};
  long long hour = now_s() / 3600 * 3600;
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"fake\">\n";
  for (const auto& id : ids) s += "  <channel id=\"" + id + "\"><display-name>" + id + "</display-name></channel>\n";
  // Forty programmes per channel, with k counting from 0, so the one running now is number 26.
  // Adding c to k shifts the titles by one per channel: at that hour channel 0 shows "Late Film
  // 26" and channel 1 "Harbour Talk 26".
  for (size_t c = 0; c < ids.size(); c++)
    for (long long t = hour - 26 * 3600, k = 0; t < hour + 14 * 3600; t += 3600, k++)
      s += "  <programme start=\"" + xmltv_time(t, 0) + "\" stop=\"" + xmltv_time(t + 3600, 0) + "\" channel=\"" +
           ids[c] + "\">\n    <title lang=\"en\">" + titles[(k + c) % 7] + " " + std::to_string(k) +
           "</title>\n    <desc lang=\"en\">Episode " + std::to_string(k) + " of the day.</desc>\n  </programme>\n";
  return s + "</tv>\n";
}

// An M3U list of `n` channels in 12 countries x 6 topics, every 40th entry a film; the first channel is HLS,
// the others MPEG-TS; every 3rd has catch-up. The guide (/tv/guide.xml) covers the first 120 channels.
std::string tv_m3u(const std::string& origin, int n) {
  static const char* countries[] = {"UK", "FR", "DE", "ES", "IT", "NL", "PL", "PT", "TR", "AR", "US", "CA"};
  static const char* topics[] = {"NEWS", "SPORT", "KIDS", "MUSIC", "DOCS", "ENTERTAINMENT"};
  std::string s = "#EXTM3U x-tvg-url=\"" + origin + "/tv/guide.xml\"\n";
  s.reserve(static_cast<size_t>(n) * 200 + 100);
  for (int i = 0; i < n; i++) {
    std::string id = std::to_string(i);
    // Films are entries 39, 79, 119 and so on, alternating between mp4 and mkv: 39 is "Harbour
    // Film 39 (2019)" as mp4, 79 is "Harbour Film 79 (2014)" as mkv. They carry no guide id.
    if (i % 40 == 39) {
      s += "#EXTINF:-1 tvg-name=\"Film " + id + "\" group-title=\"VOD| FILMS\",Harbour Film " + id + " (20" +
           std::to_string(10 + i % 15) + ")\n" + origin + "/tv/movie/m3u/list/" + id +
           (i % 80 == 79 ? ".mkv" : ".mp4") + "\n";
      continue;
    }
    std::string country = countries[i % 12];
    // The country changes with each entry and the topic after twelve, so a group repeats after 72
    // entries: entry 13 is in "FR| SPORT". The id "m13.tv" is the form used for /tv/guide.xml.
    s += "#EXTINF:-1 tvg-id=\"m" + id + ".tv\" tvg-logo=\"\" group-title=\"" + country + "| " + topics[(i / 12) % 6] +
         "\"" + (i % 3 == 0 ? " catchup=\"default\" catchup-days=\"2\"" : "") + "," + country + ": " +
         (i == 0 ? std::string("HARBOUR HLS") : "CHANNEL " + id) + (i % 5 == 0 ? " FHD" : " HD") + "\n" + origin +
         "/tv/live/m3u/list/" + id + (i == 0 ? ".m3u8" : ".ts") + "\n";
  }
  return s;
}

std::optional<fake::Reply> tv(const fake::Request& req) {
  std::string rest = req.path.substr(4);  // after "/tv/"
  PanelSize size;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    // The size segment is optional. If the first segment isn't a size, rest stays whole, so
    // /tv/live/... and /tv/100x20x5/live/... are handled alike from here on.
    if (auto s = panel_size(rest.substr(0, slash))) {
      size = *s;
      rest = rest.substr(slash + 1);
    }
  }
  if (rest == "player_api.php") {
    auto user = tv_login(req);
    auto action = req.param("action");
    // A failed login gets auth 0 when it asks to log in, and an empty list when it asks for data.
    if (!user) return json(action ? "[]" : R"({"user_info":{"auth":0}})");
    if (!action) return json(tv_login_answer(*user));
    const std::string& a = *action;
    if (a == "get_live_categories") return json(tv_live_categories(size));
    if (a == "get_live_streams") return json(tv_live_streams(size, req.origin()));
    if (a == "get_vod_categories") return json(tv_vod_categories(size));
    if (a == "get_vod_streams") return json(tv_vod_streams(size));
    if (a == "get_series_categories") return json(tv_series_categories(size));
    if (a == "get_series") return json(tv_series(size));
    if (a == "get_series_info") return json(tv_series_info(req.param("series_id").value_or("0")));
    return json("[]");
  }
  if (rest == "xmltv.php") {
    if (!tv_login(req)) return fake::Reply::text(401, "refused\n");
    std::vector<std::string> ids;
    // The guide must use the same ids as tv_live_streams. For a large panel it stops at 2000
    // channels, which at 40 programmes each is already 80,000 entries; the channels after that
    // have no guide.
    if (size.big())
      for (int i = 0; i < size.live && i < 2000; i++) ids.push_back("c" + std::to_string(i) + ".tv");
    else
      for (const auto& ch : kTvChannels) ids.emplace_back(ch.epg);
    return fake::Reply::text(200, tv_guide(ids), "application/xml");
  }
  if (rest == "channels.m3u") return fake::Reply::text(200, tv_m3u(req.origin(), count_param(req, "n", 3000, 2000000)));
  if (rest == "guide.xml") {
    std::vector<std::string> ids;
    for (int i = 0; i < 120; i++) ids.push_back("m" + std::to_string(i) + ".tv");
    return fake::Reply::text(200, tv_guide(ids), "application/xml");
  }
  auto slash = rest.find('/');
  // Unknown addresses return nullopt, so dispatch can still find them as files in the command-line
  // folders. That goes for the channel logos under /tv/logo/ as well.
  if (slash == std::string::npos) return std::nullopt;
  std::string kind = rest.substr(0, slash);
  if (kind != "live" && kind != "timeshift" && kind != "movie" && kind != "series") return std::nullopt;
  // Just the kind and the last segment count. User name, password and, for recordings, the time in
  // between aren't checked, so media plays with any login.
  return tv_media(kind, rest.substr(rest.rfind('/') + 1));
}

}  // namespace

FAKE_ROUTE("/tv/", [](const fake::Request& req) -> std::optional<fake::Reply> { return tv(req); });
