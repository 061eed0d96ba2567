// Test support: a tiny blocking HTTP/1.1 client for loopback tests (one request per connection).
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

struct HttpResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;
  std::string error;  // set when the exchange failed (then status may be 0 and body partial)

  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (boost::beast::iequals(k, name)) return v;
    return std::nullopt;
  }
};

// Sends `method target` to 127.0.0.1:port. A Host header of "127.0.0.1:<port>" is added unless `headers` has one;
// a `body` goes with its Content-Length (also when empty).
inline HttpResponse http_request(int port, const std::string& method, const std::string& target,
                                 std::vector<std::pair<std::string, std::string>> headers = {},
                                 std::chrono::seconds timeout = std::chrono::seconds(60),
                                 std::optional<std::string> body = std::nullopt) {
  namespace beast = boost::beast;
  namespace http = beast::http;
  HttpResponse out;
  try {
    boost::asio::io_context io;
    beast::tcp_stream stream(io);
    stream.expires_after(timeout);
    stream.connect(
        boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)));
    http::request<http::string_body> req(http::string_to_verb(method), target, 11);
    bool has_host = false;
    for (const auto& [k, v] : headers) {
      if (beast::iequals(k, "host")) has_host = true;
      req.insert(k, v);
    }
    if (!has_host) req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set(http::field::connection, "close");
    if (body) {
      req.body() = std::move(*body);
      req.prepare_payload();
    }
    http::write(stream, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    if (method == "HEAD") parser.skip(true);
    beast::error_code ec;
    http::read(stream, buf, parser, ec);
    auto& res = parser.get();
    out.status = parser.is_header_done() ? static_cast<int>(res.result_int()) : 0;
    for (const auto& f : res) out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    out.body = res.body();
    if (ec) out.error = ec.message();
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

inline HttpResponse http_get(int port, const std::string& target,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
  return http_request(port, "GET", target, std::move(headers));
}

}  // namespace hvtest
