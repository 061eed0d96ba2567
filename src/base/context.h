// What every route handler of the helper receives (the helper context and the request), and the small reply
// helpers all handlers share.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/http.h"

namespace base {

// A file of the page's asset set as the asset route serves it.
struct PageAsset {
  std::string bytes;  // decompressed
  std::string mime_type;
};

// The asset resolver of the application: the file a request path resolves to, nullopt when there is none.
using AssetLookup = std::function<std::optional<PageAsset>(std::string_view path)>;

// Fixed for the life of the process once the helper server has started.
struct HelperContext {
  std::string host;         // "127.0.0.1:<port>", the only Host value accepted
  std::string route_token;  // 32 lower-case hexadecimal digits, the secret part of every helper route
  AssetLookup assets;       // empty for hosts without an asset set (then every asset is missing)

  // "/<route>/<route_token>", e.g. route_path("proxy") is the range proxy's path.
  std::string route_path(std::string_view route) const { return "/" + std::string(route) + "/" + route_token; }
};

// Every route handler: takes ownership of the request and answers it; reads its target from the request.
using RouteHandler = void (*)(const HelperContext& context, net::RequestPtr request);

// One response header. Name and value must be printable ASCII (no space or colon in the name); anything
// else is a programming error and throws std::logic_error("valid header").
net::Header header(std::string_view name, std::string_view value);

// The header when name and value can be carried as header() requires; nullopt otherwise (for values copied from
// a provider's answer, which are left out when they cannot be carried).
std::optional<net::Header> header_if_valid(std::string_view name, std::string_view value);

// Answers with the status and the text as body, Content-Type "text/plain; charset=UTF-8"; a failed send is ignored.
void respond_text(net::RequestPtr request, int status, std::string_view text);

// Two lower-case hexadecimal digits per byte, in order.
std::string hex_string(std::span<const std::uint8_t> bytes);

}  // namespace base
