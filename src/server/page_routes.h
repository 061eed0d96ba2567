// The page routes' building blocks (serve_asset, serve_log and serve_demo themselves are in routes.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// The page script that forwards the page's errors and console messages to the log route; "LOG_URL" stands where
// the quoted log path goes.
extern const std::string_view LOG_FORWARDER_SCRIPT;

// The quoted form of a text for the injected script: between double quotes, backslash and double quote escaped,
// tab, CR, LF and NUL as \t \r \n \0, other non-printable characters as \u{hex}.
std::string quoted(std::string_view text);

// The HTML page (bytes; invalid UTF-8 replaced) with the helper script injected before its first "</head>":
// "<script>window.__VELVETCAST_HELPER__=<proxy_path>;[window.__ZELK_DEVICE_ID__=<id>;]<forwarder></script></head>".
// A page without "</head>" comes back unchanged (but for the replaced characters).
std::string inject_page_script(std::string_view html, const std::string& proxy_path,
                               const std::optional<std::string>& device_id);

// The machine identifier in a file (/etc/machine-id), trimmed of white space; nullopt when it cannot be read or
// is blank.
std::optional<std::string> read_device_id(const std::string& file);

// DEVICE_ID: read_device_id("/etc/machine-id"), read once per process on first use.
const std::optional<std::string>& device_id();

// The text serve_log logs for a posted body: the body when it is valid UTF-8, else empty.
std::string log_text(std::string_view body);

}  // namespace server
