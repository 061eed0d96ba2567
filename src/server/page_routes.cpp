// The routes that exist for the page itself: the embedded assets with the injected page globals, the browser log
// and the forwarder to the web development server.
#include "server/page_routes.h"

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/context.h"
#include "base/log.h"
#include "gate/gate.h"
#include "net/text.h"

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
  char32_t cp = 0xFFFD;
  std::size_t n = net::utf8_next(s, i, &cp);
  i += n > 0 ? n : 1;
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

}  // namespace

std::string quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    size_t start = i;
    char32_t c = next_code_point(text, i);
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\n':
        out += "\\n";
        break;
      case 0:
        out += "\\0";
        break;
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

std::string inject_page_script(std::string_view html, const base::HelperContext& context,
                               const std::optional<std::string>& device_id) {
  std::string text = net::utf8_lossy(html);
  auto head_end = text.find("</head>");
  if (head_end == std::string::npos) return text;

  std::string forwarder(LOG_FORWARDER_SCRIPT);
  std::string quoted_log = quoted(context.route_path("__log"));
  for (size_t at = forwarder.find("LOG_URL"); at != std::string::npos; at = forwarder.find("LOG_URL", at)) {
    forwarder.replace(at, 7, quoted_log);
    at += quoted_log.size();
  }
  std::string injection = "<script>window.__VELVETCAST_HELPER__=" + quoted(context.route_path("proxy")) + ";";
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
  std::string_view trimmed = net::trim_unicode(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

const std::optional<std::string>& device_id() {
  static std::once_flag once;
  static std::optional<std::string> value;
  std::call_once(once, [] { value = read_device_id("/etc/machine-id"); });
  return value;
}

std::string log_text(std::string_view body) { return net::valid_utf8(body) ? std::string(body) : std::string(); }

namespace {

// The decompressed files other than pages, kept once and shared by every answer that sends them: a client that
// reads slowly (or never) holds no copy of its own, and a kept file is not decompressed again (the asset set is
// fixed for the life of the process). Bounded, since any path may name a file; the fresh copy of a file that is
// not kept lives only while the request is dispatched.
struct SharedAsset {
  std::shared_ptr<const std::string> bytes;
  std::string mime_type;
};
constexpr std::size_t kSharedAssets = 256;
constexpr std::size_t kSharedAssetBytes = 64 * 1024 * 1024;
std::mutex SHARED_ASSETS_LOCK;
std::map<std::string, SharedAsset, std::less<>> SHARED_ASSETS;
std::size_t shared_asset_bytes = 0;

// The kept copy of the file at `path`, if there is one.
std::optional<SharedAsset> kept_asset(std::string_view path) {
  std::lock_guard lock(SHARED_ASSETS_LOCK);
  auto it = SHARED_ASSETS.find(path);
  if (it == SHARED_ASSETS.end()) return std::nullopt;
  return it->second;
}

// The shared copy of a file that was just looked up: the one kept for this path when it holds the same bytes
// (the fresh copy is then dropped at once), else the fresh copy, kept when there is room.
SharedAsset share(std::string path, base::PageAsset asset) {
  std::lock_guard lock(SHARED_ASSETS_LOCK);
  auto it = SHARED_ASSETS.find(path);
  if (it != SHARED_ASSETS.end() && *it->second.bytes == asset.bytes && it->second.mime_type == asset.mime_type)
    return it->second;
  SharedAsset shared{std::make_shared<const std::string>(std::move(asset.bytes)), std::move(asset.mime_type)};
  if (it != SHARED_ASSETS.end()) {
    shared_asset_bytes -= it->second.bytes->size();
    SHARED_ASSETS.erase(it);
  }
  if (SHARED_ASSETS.size() < kSharedAssets && shared_asset_bytes + shared.bytes->size() <= kSharedAssetBytes) {
    SHARED_ASSETS.emplace(std::move(path), shared);
    shared_asset_bytes += shared.bytes->size();
  }
  return shared;
}

void answer_asset(net::RequestPtr request, std::string_view mime_type, std::unique_ptr<net::Reader> body,
                  std::uint64_t length) {
  request->respond(200, {base::header("Content-Type", mime_type), base::header("Cache-Control", "no-cache")},
                   std::move(body), length);
}

}  // namespace

void serve_asset(const base::HelperContext& context, net::RequestPtr request) {
  const std::string& url = request->target();
  const std::string path = url.substr(0, url.find('?'));
  std::string target = path == "/" ? "/index.html" : path;
  if (auto kept = kept_asset(target)) {
    const std::uint64_t length = kept->bytes->size();
    return answer_asset(std::move(request), kept->mime_type,
                        std::make_unique<net::SharedBytesReader>(std::move(kept->bytes)), length);
  }
  std::optional<base::PageAsset> asset;
  if (context.assets) {
    asset = context.assets(target);
    if (!asset) asset = context.assets("/index.html");
  }
  if (!asset) return base::respond_text(std::move(request), 404, "Not found");
  if (!asset->mime_type.starts_with("text/html")) {
    SharedAsset shared = share(std::move(target), std::move(*asset));
    const std::uint64_t length = shared.bytes->size();
    return answer_asset(std::move(request), shared.mime_type,
                        std::make_unique<net::SharedBytesReader>(std::move(shared.bytes)), length);
  }
  std::string body = inject_page_script(asset->bytes, context, device_id());
  std::uint64_t length = body.size();
  answer_asset(std::move(request), asset->mime_type, std::make_unique<net::BytesReader>(std::move(body)), length);
}

void serve_log(const base::HelperContext&, net::RequestPtr request) {
  // What was read before a failure still counts.
  std::string body = net::read_up_to(request->body(), 4096).bytes;
  base::log_line("page " + log_text(body));
  request->respond(204, {}, nullptr, 0);
}

void serve_demo(const base::HelperContext&, net::RequestPtr request) {
  net::Headers extra;
  if (auto range = request->header("Range")) extra.push_back(net::Header{"Range", *range});
  // The path and query go on exactly as sent: a parsed address would lose its dot segments, and
  // "/demo/../../x" would reach the development server as "/x", outside "/demo/".
  auto result = gate::demo_agent().get_as_sent("http://127.0.0.1:5180" + request->target(), extra);
  if (!result) {
    return base::respond_text(std::move(request), 502,
                              "The demo needs the web development server: run \"npm run dev\" in glade-player.");
  }
  net::ClientResponse& answer = *result;
  net::Headers headers{base::header("Cache-Control", "no-store")};
  for (const char* name : {"Content-Type", "Location", "Content-Range", "Accept-Ranges"}) {
    // A value the answer cannot carry (bytes outside printable ASCII) is left out.
    if (auto value = answer.header(name))
      if (auto copied = base::header_if_valid(name, *value)) headers.push_back(std::move(*copied));
  }
  request->respond(answer.status, headers, std::move(answer.body), std::nullopt);
}

}  // namespace server
