// A plain loopback TCP client for tests: send raw bytes, read one HTTP response (length, chunked or until close).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace hvtest {

// Speaks just enough HTTP/1.x over one loopback connection for a test to send bytes exactly as
// written and examine the answer. Received bytes collect in a buffer that outlives each call, and
// read_response cuts one response off its front, asking fill for more when the buffer runs short.
// Bytes past that response stay for the next call, so several responses can be read in turn from
// one connection.
struct RawResponse {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;
  // Compares names without regard to case, as HTTP requires; for a repeated header the first one
  // received is returned.
  std::optional<std::string> header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool eq = true;
      for (std::size_t i = 0; i < k.size(); ++i) eq = eq && std::tolower(k[i]) == std::tolower(name[i]);
      if (eq) return v;
    }
    return std::nullopt;
  }
};

class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection does not throw: the test asks connected() instead.
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Resetting the descriptor lets a test close early and the destructor call close() again
    // without closing a reused number.
    fd_ = -1;
  }
  bool send(const std::string& s) {
    std::size_t off = 0;
    while (off < s.size()) {
      // The kernel may take part of the data, hence the loop. MSG_NOSIGNAL makes a closed peer an
      // error return; a SIGPIPE would end the test process.
      ssize_t n = ::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return false;
      off += static_cast<std::size_t>(n);
    }
    return true;
  }
  // Reads some bytes into the buffer; false on close, error or time-out.
  bool fill(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    pollfd p{fd_, POLLIN, 0};
    // The time-out covers a single wait, so a response arriving in pieces may take longer in
    // total.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    buf_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  // True when the peer closed the connection (with nothing more to read) within the time-out.
  bool closed_by_peer(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
    char c;
    // MSG_PEEK leaves a waiting byte in the socket, so a later fill still gets it.
    return ::recv(fd_, &c, 1, MSG_PEEK) <= 0;
  }
  // Starts with whatever is already buffered; a time-out ends the reading just as a close does,
  // without an error.
  std::string read_until_close(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    while (fill(timeout)) {
    }
    std::string out = std::move(buf_);
    buf_.clear();
    return out;
  }
  // One response; throws std::runtime_error when it cannot be read whole. head_only: a HEAD answer.
  RawResponse read_response(bool head_only = false) {
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) throw std::runtime_error("no response head");
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse r;
    std::size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    // The code follows "HTTP/1.1 ", nine characters, so "HTTP/1.1 206 Partial Content" gives 206.
    r.status = std::stoi(status_line.substr(9, 3));
    // The head was cut before its final blank line, so one without headers holds no line break and
    // the loop is skipped.
    std::size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      std::size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      std::size_t colon = line.find(':');
      std::string value = line.substr(colon + 1);
      while (!value.empty() && value[0] == ' ') value.erase(0, 1);
      r.headers.emplace_back(line.substr(0, colon), value);
      pos = e + 2;
    }
    // These answers carry no body even when a Content-Length is present; waiting for one would end
    // in a time-out.
    if (head_only || r.status == 204 || r.status == 304 || r.status / 100 == 1) return r;
    if (auto len = r.header("Content-Length")) {
      std::size_t n = std::stoull(*len);
      while (buf_.size() < n)
        if (!fill()) throw std::runtime_error("short body");
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
    } else if (r.header("Transfer-Encoding")) {
      r.chunked = true;
      for (;;) {
        std::size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos)
          if (!fill()) throw std::runtime_error("cut chunk");
        // Chunk sizes are hexadecimal: "1a" means 26 bytes. Parsing stops at the first other
        // character, such as the ";" before a chunk extension.
        std::size_t size = std::stoull(buf_.substr(0, e), nullptr, 16);
        // Counts the size line, its line break, the data and the line break after it: for
        // "5\r\nhello\r\n", e is 1 and 1 + 2 + 5 + 2 = 10 bytes.
        while (buf_.size() < e + 2 + size + 2)
          if (!fill()) throw std::runtime_error("cut chunk");
        r.body += buf_.substr(e + 2, size);
        buf_.erase(0, e + 2 + size + 2);
        if (size == 0) break;
      }
    } else {
      r.body = read_until_close();
    }
    return r;
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
  // Bytes received but not yet handed out.
  std::string buf_;
};

}  // namespace hvtest
