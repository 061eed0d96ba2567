#include "net/http.h"

#include <cstring>

namespace net {

std::size_t BytesReader::read(char* buf, std::size_t n) {
  std::size_t k = std::min(n, bytes_.size() - pos_);
  std::memcpy(buf, bytes_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string read_all(Reader& r, std::size_t limit) {
  std::string out;
  char buf[16384];
  while (out.size() < limit) {
    std::size_t n = r.read(buf, std::min(sizeof buf, limit - out.size()));
    if (n == 0) break;
    out.append(buf, n);
  }
  return out;
}

struct Connection {};
struct Server::Impl {};

Request::~Request() = default;
std::optional<std::string> Request::header(std::string_view) const { return std::nullopt; }
Reader& Request::body() {
  if (!body_) body_ = std::make_unique<BytesReader>(std::string());
  return *body_;
}
bool Request::respond(int, const Headers&, std::unique_ptr<Reader>, std::optional<std::uint64_t>) { return false; }
bool Request::respond_text(int, std::string_view) { return false; }

std::shared_ptr<Server> Server::create(const std::vector<SocketAddress>&, std::string* error) {
  if (error) *error = "not implemented yet";
  return nullptr;
}
std::shared_ptr<Server> Server::create(std::string_view, std::uint16_t, std::string* error) {
  if (error) *error = "not implemented yet";
  return nullptr;
}
Server::~Server() = default;
std::optional<SocketAddress> Server::bound_address() const { return std::nullopt; }
RequestPtr Server::next() { return nullptr; }
void Server::unblock() {}
void Server::stall_for_test() {}

}  // namespace net
