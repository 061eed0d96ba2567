// The webview application shell: what the program needs of it, independent of the platform. The asset set and
// its resolver, the URL opener and the application context live here; the window and the event loop are in
// gtk/ (shell/window.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

// One file of the embedded asset set: its absolute path key ("/index.html") and its brotli-compressed bytes.
struct EmbeddedAsset {
  std::string_view key;
  const unsigned char* data;
  std::size_t size;
};

// The embedded asset set: entries sorted by key (byte order) and the script hashes
// ("'sha256-<base64>'" of the main script, the guide worker and the playlist worker, those that exist).
struct AssetSet {
  std::span<const EmbeddedAsset> entries;
  std::span<const std::string_view> script_hashes;

  // Exact, case-sensitive lookup of a key; nullptr when it is not in the set.
  const EmbeddedAsset* find(std::string_view key) const;
  // The decompressed bytes of a key; nullopt when it is not in the set or does not decompress.
  std::optional<std::string> get(std::string_view key) const;
};

// A file as the resolver hands it out.
struct Asset {
  std::string bytes;  // decompressed
  std::string mime_type;
  std::string policy_header;  // content security policy for HTML; none is configured, so always empty
};

// The asset resolver: maps a request path to a file of the set (see resolve_key) and gives it with its MIME type.
class AssetResolver {
 public:
  explicit AssetResolver(const AssetSet* assets) : assets_(assets) {}
  std::optional<Asset> get(std::string_view path) const;

 private:
  const AssetSet* assets_;
};

// The key a request path resolves to: one trailing "/" removed, percent-decoded (invalid UTF-8 as U+FFFD), empty
// as "index.html", else one leading "/" removed; then "/"+p, "/"+p+".html", "/"+p+"/index.html", "/index.html",
// the first key that exists. nullopt when even "/index.html" is missing.
std::optional<std::string> resolve_key(const AssetSet& assets, std::string_view path);

// The MIME type of a file: from the content's signature where it has a known one (not tried for ".svg" paths),
// otherwise from the text after the last "." of the path (anything unknown is "text/html").
std::string mime_type_for(std::string_view path, std::string_view bytes);

// Opens web addresses with the system's default handler: runs "xdg-open <url>" (found on PATH) with no input
// and its output discarded, and returns without waiting for it to exit (it is reaped on a thread of its own).
// A failure to start it and its exit status are ignored.
class UrlOpener {
 public:
  void open_url(const std::string& url) const;
};

// A raw 8-bit RGBA image.
struct Icon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const unsigned char> rgba;
};

struct Version {
  unsigned major = 0, minor = 0, patch = 0;
};

// The application context that the shell needs before it can start (built once by app::build_context).
struct Context {
  // Package information.
  std::string product_name;
  std::string version;  // as text; package_version is the same, parsed
  Version package_version;
  std::string authors;
  std::string description;
  std::string crate_name;  // the internal name of the program's own library
  std::string identifier;  // reverse-DNS application identifier
  // Build settings.
  std::string frontend_dist;
  std::optional<std::string> dev_url;
  // Application settings: no windows declared, no content security policy, no plug-in settings.
  std::vector<std::string> windows;
  std::optional<std::string> security_csp;
  // Bundle settings.
  std::vector<std::string> bundle_icons;
  std::vector<std::string> external_binaries;
  // Access control: the capabilities granted to pages (none: the page can call no command).
  std::vector<std::string> capabilities;
  bool permits(std::string_view command) const;
  Icon default_window_icon;
  const AssetSet* assets = nullptr;
};

// The webview's preferred languages from the locale's language names (as g_get_language_names gives them, most
// preferred first: "de_DE.UTF-8", "de_DE", "de", "C"): language tags ("de-DE", "de"), without encodings and
// modifiers, without "C" and "POSIX", each once; "en-US" when the locale names no language.
std::vector<std::string> preferred_languages(const std::vector<std::string>& locale_names);

}  // namespace shell
