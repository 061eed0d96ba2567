// The helper server: start-up, dispatch and the liveness re-check.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "net/http.h"

namespace server {

// Binds 127.0.0.1:47130 (else a port the system picks, logged), draws the route token, fills SERVER and starts the
// accept loop; the asset route serves from `assets`. Returns the port. Called once per process.
base::Result<std::uint16_t> start(base::AssetLookup assets);

// The limits of the HTTP server that start (and every rebind) creates; the defaults unless set before start.
void set_limits(const net::ServerLimits& limits);

// Starts one liveness probe of the current server, if there is one; returns at once.
void check_listening();

// Dispatches one request by its Host header and path.
void handle_request(const base::HelperContext& context, net::RequestPtr request);

// The dispatcher's decision for a request with this first Host header value (nullopt: none) and target.
// Remux and Convert are the "/remux/<token>" route without and with VELVETCAST_CONVERT (read on every call).
enum class Route { Forbidden, Proxy, Subtitles, Warm, Remux, Convert, Log, Demo, Asset };
Route route_for(const base::HelperContext& context, const std::optional<std::string>& host, std::string_view target);

// The context that start made; empty texts before start.
base::HelperContext started_context();

// The port of the server in SERVER, if one is stored (nullopt while rebinding).
std::optional<std::uint16_t> current_port();

// Test hook: the server in SERVER stops taking connections (they wait unanswered) until it is replaced.
void stall_current_for_test();

}  // namespace server
