/*
 * Turns a request path into the bytes and MIME type of an embedded file. AssetResolver::get drives
 * the work: resolve_key picks the key of a stored entry, AssetSet::get unpacks that entry with
 * Brotli, and mime_type_for names the type from the unpacked bytes and the key. Each lookup goes
 * through a binary search, so the entries must be sorted by key. A failed step ends in nullopt.
 * Context::permits is separate: it checks a command name against the context's capabilities.
 */
#include <algorithm>
#include <brotli/decode.h>

#include "net/text.h"
#include "net/url.h"
#include "shell/shell.h"

namespace shell {

// lower_bound needs `entries` in ascending byte order of `key`; an entry out of order can be
// missed. It yields the first key not less than the wanted one, hence the equality test below. The
// result points into `entries`.
const EmbeddedAsset* AssetSet::find(std::string_view key) const {
  auto it = std::lower_bound(entries.begin(), entries.end(), key,
                             [](const EmbeddedAsset& a, std::string_view k) { return a.key < k; });
  if (it == entries.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> AssetSet::get(std::string_view key) const {
  const EmbeddedAsset* a = find(key);
  if (!a) return std::nullopt;
  std::string out;
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!st) return std::nullopt;
  size_t avail_in = a->size;
  const uint8_t* next_in = a->data;
  char buf[1 << 16];
  BrotliDecoderResult r;
  // Each pass refills `buf` from its start and appends what was written, so the unpacked size need
  // not be known. An asset of 150,000 bytes whose passes fill the buffer arrives as 65,536, 65,536
  // and 18,928.
  do {
    size_t avail_out = sizeof buf;
    uint8_t* next_out = reinterpret_cast<uint8_t*>(buf);
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(buf, sizeof buf - avail_out);
  } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
  BrotliDecoderDestroyInstance(st);
  // All input was offered at once, so a request for more input means truncated data; that and a
  // decoding error discard the partial output.
  if (r != BROTLI_DECODER_RESULT_SUCCESS) return std::nullopt;
  return out;
}

namespace {

// The MIME type of a known content signature; empty when the content has none (or looks like plain text).
std::string signature_type(std::string_view b) {
  struct Sig {
    std::string_view magic;
    size_t offset;
    const char* type;
  };
  // Signatures containing NUL bytes carry an explicit length: built from a plain literal, one that
  // starts with NUL would be an empty view and match any content. "asm" is a separate literal
  // because the "a" would otherwise be read as part of the hex escape.
  static const Sig sigs[] = {
      {std::string_view("\x89PNG\r\n\x1a\n", 8), 0, "image/png"},
      {std::string_view("\xff\xd8\xff", 3), 0, "image/jpeg"},
      {"GIF87a", 0, "image/gif"},
      {"GIF89a", 0, "image/gif"},
      {std::string_view("\x00\x00\x01\x00", 4), 0, "image/vnd.microsoft.icon"},
      {"%PDF-", 0, "application/pdf"},
      {std::string_view("\x00\x01\x00\x00\x00", 5), 0, "application/font-sfnt"},
      {"OTTO", 0, "application/font-sfnt"},
      {"wOFF", 0, "application/font-woff"},
      {"wOF2", 0, "application/font-woff"},
      {std::string_view("\x00"
                        "asm",
                        4),
       0, "application/wasm"},
      {std::string_view("\x1f\x8b", 2), 0, "application/gzip"},
      {std::string_view("PK\x03\x04", 4), 0, "application/zip"},
      {"ftyp", 4, "video/mp4"},
      {std::string_view("\x1a\x45\xdf\xa3", 4), 0, "video/x-matroska"},
  };
  for (const Sig& s : sigs) {
    if (b.size() >= s.offset + s.magic.size() && b.substr(s.offset, s.magic.size()) == s.magic) return s.type;
  }
  // WebP needs two matches with the four-byte RIFF size between them, which a single table row
  // cannot express.
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return "image/webp";
  return {};
}

}  // namespace

std::string mime_type_for(std::string_view path, std::string_view bytes) {
  // An .svg is typed by its name alone; for other files a recognised signature wins over the
  // extension.
  if (!path.ends_with(".svg")) {
    std::string t = signature_type(bytes);
    if (!t.empty()) return t;
  }
  // The comparison is case-sensitive, and no dot or an unlisted extension ends as text/html. A dot
  // in a directory counts too: "/a.b/c" gives "b/c", which matches nothing.
  auto dot = path.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : path.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js" || ext == "mjs") return "text/javascript";
  if (ext == "css" || ext == "less" || ext == "sass" || ext == "styl") return "text/css";
  if (ext == "svg") return "image/svg+xml";
  if (ext == "json") return "application/json";
  if (ext == "ico") return "image/vnd.microsoft.icon";
  if (ext == "txt") return "text/plain";
  if (ext == "csv") return "text/csv";
  if (ext == "mp4") return "video/mp4";
  if (ext == "rtf") return "application/rtf";
  if (ext == "jsonld") return "application/ld+json";
  if (ext == "bin") return "application/octet-stream";
  return "text/html";
}

std::optional<std::string> resolve_key(const AssetSet& assets, std::string_view path) {
  if (path.ends_with("/")) path.remove_suffix(1);
  std::string p = net::utf8_lossy(net::percent_decode(path));
  if (p.empty()) {
    p = "index.html";
  } else if (p.starts_with("/")) {
    p.erase(0, 1);
  }
  // The first existing candidate wins: "/guide/" tries "/guide", "/guide.html",
  // "/guide/index.html", then "/index.html". The result is therefore nullopt only if the set lacks
  // "/index.html" too.
  for (std::string key : {"/" + p, "/" + p + ".html", "/" + p + "/index.html", std::string("/index.html")}) {
    if (assets.find(key)) return key;
  }
  return std::nullopt;
}

std::optional<Asset> AssetResolver::get(std::string_view path) const {
  if (!assets_) return std::nullopt;
  auto key = resolve_key(*assets_, path);
  if (!key) return std::nullopt;
  auto bytes = assets_->get(*key);
  if (!bytes) return std::nullopt;
  Asset a;
  // The type follows the file found: a path that falls back to the page is served as the page.
  a.mime_type = mime_type_for(*key, *bytes);
  // The bytes are moved only after mime_type_for has read them.
  a.bytes = std::move(*bytes);
  return a;
}

// Commands must match a capability exactly; an empty list permits nothing.
bool Context::permits(std::string_view command) const {
  for (const auto& c : capabilities)
    if (c == command) return true;
  return false;
}

}  // namespace shell
