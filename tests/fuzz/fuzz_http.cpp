// Fuzz target: raw bytes sent to the HTTP server on a real loopback connection. Whatever arrives, the server
// answers or closes the connection, and never hangs once the client has stopped sending.
#include <sys/socket.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "net/http.h"
#include "support/raw_client.h"

namespace {

std::uint16_t server_port() {
  // Never destroyed: its accepting thread is detached and may still be inside the server when the process exits.
  static auto& server = *new std::shared_ptr<net::Server>();
  static std::uint16_t port = [] {
    net::ServerLimits limits;
    limits.idle = std::chrono::milliseconds(2000);
    limits.head = std::chrono::milliseconds(2000);
    limits.body_read = std::chrono::milliseconds(2000);
    limits.max_head_bytes = 4096;
    auto created = net::Server::create("127.0.0.1", 0, limits);
    if (!created) std::abort();
    server = std::move(*created);
    std::thread([] {
      while (auto r = server->next())
        std::thread([r = std::move(r)]() mutable {
          std::string body;
          try {
            body = net::read_all(r->body(), 1 << 16);
          } catch (const std::exception&) {
          }
          if (r->target().size() % 3 == 0)
            r->respond(200, {{"X-Len", std::to_string(body.size())}},
                       std::make_unique<net::BytesReader>(r->target() + body), std::nullopt);
          else
            r->respond_text(200, r->method());
        }).detach();
    }).detach();
    return server->bound_address()->port;
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  hvtest::RawClient c(server_port());
  if (!c.connected()) std::abort();
  c.send(std::string(reinterpret_cast<const char*>(data), size));
  ::shutdown(c.fd(), SHUT_WR);
  auto start = std::chrono::steady_clock::now();
  c.read_until_close(std::chrono::milliseconds(20000));
  if (std::chrono::steady_clock::now() - start > std::chrono::seconds(15)) std::abort();  // it hung
  return 0;
}
