// What every request handler of the helper receives, and the small helpers all handlers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace app {
// The application handle of the webview shell. Opaque here; src/app defines it (the asset route reads the embedded
// assets through it). An empty pointer is a valid handle for hosts without a window (helper-host, tests).
struct Handle;
}  // namespace app

namespace server {

// Fixed for the life of the process once server::start has run. Copying shares the two texts and the app handle.
struct HelperContext {
  std::shared_ptr<app::Handle> app;
  std::shared_ptr<const std::string> host;        // "127.0.0.1:<port>", the only Host value accepted
  std::shared_ptr<const std::string> proxy_path;  // "/proxy/<route_token>"
};

// One response header. Name and value must be printable ASCII (no space or colon in the name); anything
// else is a programming error and throws std::logic_error("valid header").
net::Header header(std::string_view name, std::string_view value);

// Answers with the status and the text as body, Content-Type "text/plain; charset=UTF-8"; a failed send is ignored.
void respond_text(net::RequestPtr request, int status, std::string_view text);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_string(std::span<const std::uint8_t> bytes);

}  // namespace server
