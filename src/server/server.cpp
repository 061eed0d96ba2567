#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "server/log.h"
#include "server/routes.h"

namespace server {

namespace {

constexpr std::uint16_t kPreferredPort = 47130;

struct Slot {
  std::shared_ptr<net::Server> server;
  std::uint16_t port = 0;
};

// SERVER: the current server and its port. Held only to read or replace the pair.
std::mutex SERVER_LOCK;
std::optional<Slot> SERVER;

HelperContext STARTED;  // written once by start, before any thread reads it

void store_server(std::shared_ptr<net::Server> server, std::uint16_t port) {
  std::shared_ptr<net::Server> previous;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER) previous = std::move(SERVER->server);
    SERVER = Slot{std::move(server), port};
  }
  // `previous` is released here, outside the lock: releasing may close a socket.
}

void take_out_server(const std::shared_ptr<net::Server>& given_up) {
  std::shared_ptr<net::Server> previous;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER && SERVER->server == given_up) {
      previous = std::move(SERVER->server);
      SERVER.reset();
    }
  }
}

void request_thread(HelperContext context, net::RequestPtr request) {
  try {
    handle_request(context, std::move(request));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "helper: request handler failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "helper: request handler failed\n");
  }
}

void spawn(auto&& fn) {
  try {
    std::thread(std::forward<decltype(fn)>(fn)).detach();
  } catch (const std::system_error& e) {
    // No thread: the work is dropped (a request is then answered 500 as its object goes away).
    std::fprintf(stderr, "helper: could not start a thread: %s\n", e.what());
  }
}

void accept_loop(HelperContext context, std::shared_ptr<net::Server> server, std::uint16_t port) {
  for (;;) {
    while (auto request = server->next()) {
      spawn([context, request = std::move(request)]() mutable { request_thread(context, std::move(request)); });
    }
    auto given_up = server;
    server.reset();
    log_line("helper: stopped listening; listening again");
    take_out_server(given_up);
    given_up.reset();
    for (;;) {
      std::string error;
      server = net::Server::create("127.0.0.1", port, &error);
      if (server) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    store_server(server, port);
  }
}

void alive_probe(std::shared_ptr<net::Server> server, std::uint16_t port) {
  bool alive = false;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd >= 0) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool connected = false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      connected = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 500) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        connected = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    if (connected) {
      static const char probe[] = "GET /__alive HTTP/1.0\r\nHost: check\r\n\r\n";
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(800);
      std::size_t sent = 0;
      bool ok = true;
      while (ok && sent < sizeof probe - 1) {
        ssize_t n = ::send(fd, probe + sent, sizeof probe - 1 - sent, MSG_NOSIGNAL);
        if (n > 0) {
          sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
          pollfd p{fd, POLLOUT, 0};
          ok = ::poll(&p, 1, 800) == 1;
        } else {
          ok = false;
        }
      }
      std::size_t got = 0;
      char buf[4];
      while (ok && got < 4) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
        ssize_t n = ::recv(fd, buf + got, 4 - got, 0);
        if (n > 0)
          got += static_cast<std::size_t>(n);
        else if (!(n < 0 && (errno == EAGAIN || errno == EINTR)))
          break;
      }
      alive = ok && got == 4;
    }
    ::close(fd);
  }
  if (!alive) {
    log_line("helper: no answer after the app came back; listening again");
    server->unblock();
  }
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

std::optional<std::uint16_t> start(std::shared_ptr<app::Handle> app, std::string& error) {
  std::string first_error;
  auto server = net::Server::create("127.0.0.1", kPreferredPort, &first_error);
  if (!server) {
    server = net::Server::create("127.0.0.1", 0, &error);
    if (!server) return std::nullopt;
  }
  auto bound = server->bound_address();
  if (!bound) {
    error = "no port";
    return std::nullopt;
  }
  std::uint16_t port = bound->port;
  if (port != kPreferredPort)
    log_line("port 47130 was taken; using " + std::to_string(port) +
             ", so saved sign-in and playlists are not available this time");
  std::array<std::uint8_t, 16> token{};
  std::size_t got = 0;
  while (got < token.size()) {
    ssize_t n = ::getrandom(token.data() + got, token.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      error = std::strerror(errno);
      return std::nullopt;
    }
    got += static_cast<std::size_t>(n);
  }
  HelperContext context;
  context.app = std::move(app);
  context.host = std::make_shared<const std::string>("127.0.0.1:" + std::to_string(port));
  context.proxy_path = std::make_shared<const std::string>("/proxy/" + hex_string(token));
  STARTED = context;
  store_server(server, port);
  try {
    std::thread(accept_loop, context, server, port).detach();
  } catch (const std::system_error& e) {
    // Without its accept loop the helper cannot serve: start fails and leaves SERVER empty.
    take_out_server(server);
    error = e.what();
    return std::nullopt;
  }
  return port;
}

void check_listening() {
  std::shared_ptr<net::Server> server;
  std::uint16_t port = 0;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (!SERVER) return;
    server = SERVER->server;
    port = SERVER->port;
  }
  spawn([server, port] { alive_probe(server, port); });
}

Route route_for(const HelperContext& context, const std::optional<std::string>& host, const std::string& target) {
  if (!host || *host != *context.host) return Route::Forbidden;
  const std::string path = target.substr(0, target.find('?'));
  const std::string& proxy_path = *context.proxy_path;
  const std::string token = proxy_path.substr(std::string_view("/proxy/").size());
  if (path == proxy_path) return Route::Proxy;
  if (path == "/subs/" + token) return Route::Subtitles;
  if (path == "/warm/" + token) return Route::Warm;
  if (path == "/remux/" + token) return std::getenv("VELVETCAST_CONVERT") ? Route::Convert : Route::Remux;
  if (path == "/__log/" + token) return Route::Log;
  if (starts_with(path, "/proxy") || starts_with(path, "/__log") || starts_with(path, "/remux") ||
      starts_with(path, "/warm") || starts_with(path, "/subs"))
    return Route::Forbidden;
  if (starts_with(path, "/demo/")) return Route::Demo;
  return Route::Asset;
}

void handle_request(const HelperContext& context, net::RequestPtr request) {
  const std::string url = request->target();
  switch (route_for(context, request->header("Host"), url)) {
    case Route::Forbidden: return respond_text(std::move(request), 403, "Forbidden");
    case Route::Proxy: return serve_proxy(*context.proxy_path, std::move(request), url);
    case Route::Subtitles: return remux::serve_subtitles(std::move(request), url);
    case Route::Warm: return ends::serve_warm(std::move(request), url);
    case Route::Remux: return remux::serve(std::move(request), url, *context.host, *context.proxy_path);
    case Route::Convert: return convert::serve_convert(std::move(request), url);
    case Route::Log: return serve_log(std::move(request));
    case Route::Demo: return serve_demo(std::move(request), url);
    case Route::Asset: return serve_asset(context, std::move(request), url.substr(0, url.find('?')));
  }
}

HelperContext started_context() {
  HelperContext c = STARTED;
  if (!c.host) c.host = std::make_shared<const std::string>();
  if (!c.proxy_path) c.proxy_path = std::make_shared<const std::string>();
  return c;
}

std::optional<std::uint16_t> current_port() {
  std::lock_guard lock(SERVER_LOCK);
  if (!SERVER) return std::nullopt;
  return SERVER->port;
}

void stall_current_for_test() {
  std::shared_ptr<net::Server> server;
  {
    std::lock_guard lock(SERVER_LOCK);
    if (SERVER) server = SERVER->server;
  }
  if (server) server->stall_for_test();
}

}  // namespace server
