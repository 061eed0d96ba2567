// The routes that exist for the page itself: the embedded assets with the injected page globals, the browser log
// and the forwarder to the web development server.
#include "server/page_routes.h"

#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>

#include "app/handle.h"
#include "gate/gate.h"
#include "net/text.h"
#include "server/context.h"
#include "server/log.h"
#include "server/routes.h"

namespace server {

// Self-contained; its variables stay private. Sends "<kind>: <text cut to 2000 UTF-16 units>" with the beacon.
const std::string_view LOG_FORWARDER_SCRIPT =
    "(function(){var u=LOG_URL;"
    "function send(k,v){try{navigator.sendBeacon(u,k+\": \"+String(v).slice(0,2000));}catch(e){}}"
    "function describe(v){if(v&&v.message!==undefined){"
    "return(v.name||\"Error\")+\": \"+v.message+(v.stack?\" | \"+v.stack:\"\");}return v;}"
    "window.addEventListener(\"error\",function(e){"
    "send(\"error\",e.error?describe(e.error):e.message+\" @\"+e.filename+\":\"+e.lineno);});"
    "window.addEventListener(\"unhandledrejection\",function(e){send(\"rejection\",describe(e.reason));});"
    "[\"error\",\"info\"].forEach(function(m){var original=console[m];"
    "console[m]=function(){var parts=[];"
    "for(var i=0;i<arguments.length;i++){try{parts.push(String(arguments[i]));}catch(e){parts.push(\"?\");}}"
    "send(\"console.\"+m,parts.join(\" \"));return original.apply(console,arguments);};});"
    "send(\"start\",navigator.userAgent);})();";

namespace {

// Decodes one code point of valid UTF-8 at s[i]; advances i.
char32_t next_code_point(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  int n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// Characters written as \u{...}: control characters, line and paragraph separators, invisible format characters,
// private-use characters and non-characters.
bool non_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || c == 0x61C || c == 0x180E || (c >= 0x600 && c <= 0x605) || c == 0x6DD || c == 0x70F) return true;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return true;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB) || (c & 0xFFFE) == 0xFFFE) return true;
  if ((c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return true;
  return false;
}

// Unicode white space (the White_Space property).
bool white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case 0: out += "\\0"; break;
      default:
        if (non_printable(c)) {
          std::ostringstream h;
          h << std::hex << static_cast<unsigned long>(c);
          out += "\\u{" + h.str() + "}";
        } else {
          out.append(text.substr(start, i - start));
        }
    }
  }
  out += "\"";
  return out;
}

std::string inject_page_script(std::string_view html, const std::string& proxy_path,
                               const std::optional<std::string>& device_id) {
  std::string text = net::utf8_lossy(html);
  auto head_end = text.find("</head>");
  if (head_end == std::string::npos) return text;

  std::string log_path = proxy_path;
  if (auto at = log_path.find("/proxy/"); at != std::string::npos) log_path.replace(at, 7, "/__log/");

  std::string forwarder(LOG_FORWARDER_SCRIPT);
  std::string quoted_log = quoted(log_path);
  for (size_t at = forwarder.find("LOG_URL"); at != std::string::npos; at = forwarder.find("LOG_URL", at)) {
    forwarder.replace(at, 7, quoted_log);
    at += quoted_log.size();
  }
  std::string injection = "<script>window.__VELVETCAST_HELPER__=" + quoted(proxy_path) + ";";
  if (device_id) injection += "window.__ZELK_DEVICE_ID__=" + quoted(*device_id) + ";";
  injection += forwarder + "</script></head>";
  text.replace(head_end, 7, injection);
  return text;
}

std::optional<std::string> read_device_id(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::string text = net::utf8_lossy(raw);
  // Trim Unicode white space at both ends.
  size_t begin = 0, end = text.size();
  while (begin < end) {
    size_t i = begin;
    if (!white_space(next_code_point(text, i))) break;
    begin = i;
  }
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t i = start;
    if (!white_space(next_code_point(text, i))) break;
    end = start;
  }
  if (begin == end) return std::nullopt;
  return text.substr(begin, end - begin);
}

const std::optional<std::string>& device_id() {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [] { value = read_device_id("/etc/machine-id"); });
  return value;
}

std::string log_text(std::string_view body) { return net::valid_utf8(body) ? std::string(body) : std::string(); }

void serve_asset(const HelperContext& context, net::RequestPtr request, const std::string& path) {
  std::string target = path == "/" ? "/index.html" : path;
  std::optional<shell::Asset> asset;
  if (context.app) {
    asset = context.app->get_asset(target);
    if (!asset) asset = context.app->get_asset("/index.html");
  }
  if (!asset) {
    respond_text(std::move(request), 404, "Not found");
    return;
  }
  std::string body = std::move(asset->bytes);
  if (asset->mime_type.compare(0, 9, "text/html") == 0) {
    body = inject_page_script(body, context.proxy_path ? *context.proxy_path : std::string(), device_id());
  }
  std::uint64_t length = body.size();
  request->respond(200, {header("Content-Type", asset->mime_type), header("Cache-Control", "no-cache")},
                   std::make_unique<net::BytesReader>(std::move(body)), length);
}

void serve_log(net::RequestPtr request) {
  constexpr size_t limit = 4096;
  std::string body;
  try {
    net::Reader& reader = request->body();
    char buf[limit];
    while (body.size() < limit) {
      size_t n = reader.read(buf, limit - body.size());
      if (n == 0) break;
      body.append(buf, n);
    }
  } catch (const std::exception&) {
    // what was read before the failure still counts
  }
  log_line("page " + log_text(body));
  request->respond(204, {}, nullptr, 0);
}

}  // namespace server

namespace server {

void serve_demo(net::RequestPtr request, const std::string& url) {
  net::Headers extra;
  if (auto range = request->header("Range")) extra.push_back(net::Header{"Range", *range});
  net::ClientResult result = gate::demo_agent().get("http://127.0.0.1:5180" + url, extra);
  if (!result.response) {
    respond_text(std::move(request), 502,
                 "The demo needs the web development server: run \"npm run dev\" in glade-player.");
    return;
  }
  net::ClientResponse& answer = *result.response;
  net::Headers headers{header("Cache-Control", "no-store")};
  for (const char* name : {"Content-Type", "Location", "Content-Range", "Accept-Ranges"}) {
    auto value = answer.header(name);
    if (!value) continue;
    try {
      headers.push_back(header(name, *value));
    } catch (const std::logic_error&) {
      // a value the answer cannot carry (bytes outside printable ASCII) is left out
    }
  }
  request->respond(answer.status, headers, std::move(answer.body), std::nullopt);
}

}  // namespace server
