// The routes that exist for the page itself (the embedded assets with the injected page globals, the browser log,
// the forwarder to the web development server) and their building blocks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "net/http.h"

namespace server {

// Any path not taken by another route: the asset the path resolves to ("/" is "/index.html", anything missing is
// "/index.html"), HTML with the page script injected; 404 without an asset set.
void serve_asset(const base::HelperContext& context, net::RequestPtr request);
// "/__log/<route_token>": the posted text (first 4,096 bytes) goes to the app log; 204.
void serve_log(const base::HelperContext& context, net::RequestPtr request);
// "/demo/...": forwarded to the web development server on 127.0.0.1:5180.
void serve_demo(const base::HelperContext& context, net::RequestPtr request);

// The page script that forwards the page's errors and console messages to the log route; "LOG_URL" stands where
// the quoted log path goes.
extern const std::string_view LOG_FORWARDER_SCRIPT;

// The quoted form of a text for the injected script: between double quotes, backslash and double quote escaped,
// tab, CR, LF and NUL as \t \r \n \0, other non-printable characters as \u{hex}.
std::string quoted(std::string_view text);

// The HTML page (bytes; invalid UTF-8 replaced) with the helper script injected before its first "</head>":
// "<script>window.__VELVETCAST_HELPER__=<proxy route
// path>;[window.__ZELK_DEVICE_ID__=<id>;]<forwarder></script></head>". A page without "</head>" comes back unchanged
// (but for the replaced characters).
std::string inject_page_script(std::string_view html, const base::HelperContext& context,
                               const std::optional<std::string>& device_id);

// The machine identifier in a file (/etc/machine-id), trimmed of white space; nullopt when it cannot be read or
// is blank.
std::optional<std::string> read_device_id(const std::string& file);

// DEVICE_ID: read_device_id("/etc/machine-id"), read once per process on first use.
const std::optional<std::string>& device_id();

// The text serve_log logs for a posted body: the body when it is valid UTF-8, else empty.
std::string log_text(std::string_view body);

}  // namespace server
