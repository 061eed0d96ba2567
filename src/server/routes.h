// The route handlers that the dispatcher (server::handle_request) calls. Each takes ownership of the request and
// answers it. "url" is the request target exactly as sent (path and query, undecoded).
#pragma once

#include <string>

#include "net/http.h"
#include "server/context.h"

namespace server {
void serve_proxy(const std::string& proxy_path, net::RequestPtr request, const std::string& url);
void serve_log(net::RequestPtr request);
void serve_demo(net::RequestPtr request, const std::string& url);
// path: the request URL up to its first "?".
void serve_asset(const HelperContext& context, net::RequestPtr request, const std::string& path);
}  // namespace server

namespace ends {
void serve_warm(net::RequestPtr request, const std::string& url);
}

namespace remux {
// The ffmpeg route; host is "127.0.0.1:<port>", proxy_path "/proxy/<route_token>".
void serve(net::RequestPtr request, const std::string& url, const std::string& host, const std::string& proxy_path);
void serve_subtitles(net::RequestPtr request, const std::string& url);
}  // namespace remux

namespace convert {
void serve_convert(net::RequestPtr request, const std::string& url);
}
