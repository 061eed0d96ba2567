// The forwarder to the web development server (127.0.0.1:5180) through the real helper. A stand-in development
// server here answers on that port; when another program holds the port, the test is skipped.
#include <boost/asio.hpp>
#include <cstdlib>
#include <thread>

#include "pages.h"

using namespace hvtest_pages;
namespace asio = boost::asio;

namespace {

// Accepts one connection, keeps the request head it read, answers `response` and closes.
struct OneShot {
  OneShot(asio::ip::tcp::acceptor& acceptor, std::string response)
      : thread([&acceptor, this, response] {
          asio::ip::tcp::socket socket(acceptor.get_executor());
          boost::system::error_code ec;
          acceptor.accept(socket, ec);
          if (ec) return;
          asio::streambuf buf;
          asio::read_until(socket, buf, "\r\n\r\n", ec);
          head.assign(asio::buffers_begin(buf.data()), asio::buffers_end(buf.data()));
          asio::write(socket, asio::buffer(response), ec);
          socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
        }) {}
  ~OneShot() {
    if (thread.joinable()) thread.join();
  }
  std::string head;
  std::thread thread;
};

}  // namespace

TEST(PageRoutes, DevelopmentServerForwarder) {
  // Port 5180 is fixed and other tests (and developers) use it: this runs only as
  // PageRoutes.DevelopmentServerForwarder.own_network, in a network namespace of its own.
  if (!std::getenv("HV_OWN_NETWORK")) GTEST_SKIP() << "runs as PageRoutes.DevelopmentServerForwarder.own_network";
  Helper h;  // started first, so that it does not inherit the stand-in's listening socket
  int port = h.process.port();
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  boost::system::error_code ec;
  acceptor.open(asio::ip::tcp::v4(), ec);
  acceptor.bind({asio::ip::make_address("127.0.0.1"), 5180}, ec);
  if (ec) GTEST_SKIP() << "127.0.0.1:5180 is held by another program";
  acceptor.listen();
  {
    // Any status is relayed as it is, a redirect included, with only the four headers and "no-store".
    OneShot dev(acceptor,
                "HTTP/1.1 304 Not Modified\r\nLocation: /demo/next?b=2\r\nContent-Type: text/html\r\n"
                "ETag: \"x\"\r\nSet-Cookie: a=b\r\n\r\n");
    auto r = hvtest::http_request(port, "POST", "/demo/src/main.tsx?t=1&x=%20y",
                                  {{"Cookie", "c=d"}, {"If-None-Match", "\"x\""}});
    dev.thread.join();
    EXPECT_EQ(r.status, 304);
    EXPECT_EQ(r.header("Cache-Control"), "no-store");
    EXPECT_EQ(r.header("Location"), "/demo/next?b=2");
    EXPECT_EQ(r.header("Content-Type"), "text/html");
    EXPECT_FALSE(r.header("ETag"));
    EXPECT_FALSE(r.header("Set-Cookie"));
    // The development server saw a GET of the same path and query, without the page's headers.
    EXPECT_EQ(dev.head.substr(0, dev.head.find("\r\n")), "GET /demo/src/main.tsx?t=1&x=%20y HTTP/1.1");
    EXPECT_EQ(dev.head.find("Cookie"), std::string::npos);
    EXPECT_EQ(dev.head.find("If-None-Match"), std::string::npos);
  }
  {
    // The Range header goes along; the body is relayed.
    OneShot dev(acceptor,
                "HTTP/1.1 206 Partial Content\r\nContent-Type: video/mp4\r\nContent-Range: bytes 2-4/10\r\n"
                "Accept-Ranges: bytes\r\nContent-Length: 3\r\n\r\nabc");
    auto r = hvtest::http_request(port, "GET", "/demo/clip.mp4", {{"rAnGe", "bytes=2-4"}});
    dev.thread.join();
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, "abc");
    EXPECT_EQ(r.header("Content-Range"), "bytes 2-4/10");
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
    EXPECT_NE(dev.head.find("\r\nRange: bytes=2-4\r\n"), std::string::npos);
  }
  for (std::string target : {"/demo/../../etc/passwd", "/demo/%2e%2e/x/./y?z=../w"}) {
    // The path goes on exactly as sent: dot segments are not resolved, so nothing climbs out of /demo/.
    SCOPED_TRACE(target);
    OneShot dev(acceptor, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    auto r = hvtest::http_request(port, "GET", target);
    dev.thread.join();
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(dev.head.substr(0, dev.head.find("\r\n")), "GET " + target + " HTTP/1.1");
  }
  acceptor.close();
  // Nothing listening: 502 with the hint.
  auto r = hvtest::http_request(port, "GET", "/demo/?q=1");
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("npm run dev"), std::string::npos);
  EXPECT_NE(r.body.find("glade-player"), std::string::npos);
}
