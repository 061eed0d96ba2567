// IPTV fixtures of the fake provider: an Xtream Codes panel, generated M3U lists and XMLTV guides around the
// current time (see README.md, "IPTV fixtures").
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <string>
#include <thread>

#include "../fake.h"

namespace {

// Catalogue sizes of the panel (the live list crosses the page's 4,000-item batches).
constexpr int kLive = 4500;
constexpr int kLiveCategories = 5;
constexpr int kMovies = 600;
constexpr int kSeries = 120;

std::atomic<unsigned> g_token{1};

long long now_s() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string json_text(const std::string& s) {
  std::string out = "\"";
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
  deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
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
  return std::string(R"({"user_info":{"username":)") + json_text(req.param("username").value_or("")) +
         R"(,"auth":1,"status":")" + status + R"(","exp_date":")" + std::to_string(now_s() + 30 * 86400) +
         R"(","max_connections":"2","allowed_output_formats":)" + formats +
         R"(},"server_info":{"url":"fake","timezone":"Europe/Berlin"}})";
}

std::string live_categories() {
  std::string s = "[";
  for (int c = 0; c < kLiveCategories; c++) {
    if (c) s += ',';
    s += R"({"category_id":")" + std::to_string(c + 1) + R"(","category_name":)" +
         json_text(c == 0 ? "FR| G\xC3\x89N\xC3\x89RAL" : "UK| GROUP " + std::to_string(c)) + R"(,"parent_id":0})";
  }
  return s + "]";
}

std::string live_streams(const std::string& origin) {
  std::string s = "[";
  for (int i = 0; i < kLive; i++) {
    if (i) s += ',';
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
  for (int season = 2; season >= 1; season--) {
    if (season == 1) s += ',';
    s += "\"" + std::to_string(season) + "\":[";
    for (int e = 3; e >= 1; e--) {
      if (e != 3) s += ',';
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
  if (!action) return json(login_answer(who, req));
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
  time_t local = static_cast<time_t>(t + offset_minutes * 60LL);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char b[64];
  int off = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  std::snprintf(b, sizeof b, "%04d%02d%02d%02d%02d%02d %c%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, offset_minutes < 0 ? '-' : '+', off / 60, off % 60);
  return b;
}

// Channels ch0.fake ... with two-hour programmes from 36 hours before the current hour to 60 hours after it, so
// that some fall outside the page's window; times in three zones, titles with entities, descriptions in CDATA.
std::string xmltv(int channels) {
  static const int offsets[] = {60, -300, 0};
  long long hour = now_s() / 3600 * 3600;
  std::string s = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<tv generator-info-name=\"fake\">\n";
  for (int c = 0; c < channels; c++)
    s += "  <channel id=\"ch" + std::to_string(c) + ".fake\"><display-name>Channel " + std::to_string(c) +
         "</display-name></channel>\n";
  for (int c = 0; c < channels; c++) {
    int off = offsets[c % 3];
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
  unsigned token = g_token++;
  std::string s = std::string(bom ? "\xEF\xBB\xBF" : "") + "#EXTM3U x-tvg-url=\"" + origin + "/epg/guide.xml.gz\"\r\n";
  s.reserve(static_cast<size_t>(n) * 230 + 100);
  for (int i = 0; i < n; i++) {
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
  std::this_thread::sleep_for(std::chrono::milliseconds(count_param(req, "wait_ms", 4000, 60000)));
  return panel(req);
});

FAKE_ROUTE("/xmltv.php", [](const fake::Request& req) -> std::optional<fake::Reply> {
  if (login_of(req) == Login::refused) return fake::Reply::text(401, "refused\n");
  return fake::Reply::text(200, xmltv(60), "application/xml");
});

// /epg/guide.xml and /epg/guide.xml.gz (gzip file bytes, no content encoding); ?channels=N (default 60).
FAKE_ROUTE("/epg/", [](const fake::Request& req) -> std::optional<fake::Reply> {
  int channels = count_param(req, "channels", 60, 100000);
  if (req.path == "/epg/guide.xml") return fake::Reply::text(200, xmltv(channels), "application/xml");
  if (req.path == "/epg/guide.xml.gz") return fake::Reply::text(200, gzip(xmltv(channels)), "application/gzip");
  return std::nullopt;
});

// /m3u/<name>.m3u or .m3u8 with ?n=N entries (default 12,000), served as text/plain (use type= for another type);
// bom=0 leaves the byte-order mark out.
FAKE_ROUTE("/m3u/", [](const fake::Request& req) -> std::optional<fake::Reply> {
  const std::string& p = req.path;
  bool m3u8 = p.size() > 5 && p.compare(p.size() - 5, 5, ".m3u8") == 0;
  bool plain = p.size() > 4 && p.compare(p.size() - 4, 4, ".m3u") == 0;
  if (!m3u8 && !plain) return std::nullopt;
  bool bom = req.param("bom").value_or("1") != "0";
  return fake::Reply::text(200, m3u(req.origin(), count_param(req, "n", 12000, 2000000), bom),
                           "text/plain; charset=utf-8");
});
