// The helper server core: route table, start-up, liveness and rebinding, through real sockets.
#include "server/server.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "net/http.h"
#include "support/files.h"
#include "support/process.h"
#include "support/raw_client.h"
#include "support/temp_home.h"

using namespace std::chrono_literals;
using hvtest::RawClient;
using hvtest::TempHome;
using server::Route;

namespace {

// Checks routing by calling route_for with a hand-made context, and by sending hand-written
// requests over loopback to a listening server. The in-process case starts the server, stalls its
// listener and waits for the rebinding; the last case runs helper-host as a child and learns port
// and token from its first output line. The environment is shared by the whole process, so the
// routing cases set or clear VELVETCAST_CONVERT before they ask.
const std::string kToken = "0123456789abcdef0123456789abcdef";

// The host must equal the literal in the route cases, port included, or their well-formed requests
// would be refused.
base::HelperContext test_context() {
  base::HelperContext c;
  c.host = "127.0.0.1:47130";
  c.route_token = kToken;
  return c;
}

// host_lines goes in as it stands, so a case can send no Host header, two of them or an odd
// spelling; each line must bring its own CRLF.
hvtest::RawResponse get(std::uint16_t port, const std::string& target, const std::string& host_lines) {
  RawClient c(port);
  c.send("GET " + target + " HTTP/1.1\r\n" + host_lines + "Connection: close\r\n\r\n");
  return c.read_response();
}

int count_lines(const std::string& log, const std::string& text) {
  std::istringstream in(log);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    // A log line counts when all that follows its first space equals the text: "T1 helper: x"
    // matches "helper: x", but "T1 helper: x y" does not.
    auto sp = line.find(' ');
    if (sp != std::string::npos && line.substr(sp + 1) == text) ++n;
  }
  return n;
}

using hvtest::eventually;

}  // namespace

TEST(ServerHelpers, HexStringAndHeader) {
  const std::uint8_t three[] = {0x00, 0x0a, 0xff};
  EXPECT_EQ(base::hex_string(three), "000aff");
  std::uint8_t sixteen[16] = {};
  EXPECT_EQ(base::hex_string(sixteen).size(), 32u);
  auto h = base::header("X-Codecs", "avc1.64001f, mp4a.40.2");
  EXPECT_EQ(h.name, "X-Codecs");
  EXPECT_EQ(h.value, "avc1.64001f, mp4a.40.2");
  // Names fail on being empty or on a space, colon or control byte; values on a line break, tab or
  // non-ASCII byte. A line break let through would turn one value into a second header line.
  for (auto [name, value] : {std::pair<std::string, std::string>{"", "v"},
                             {"A B", "v"},
                             {"A:", "v"},
                             {"X", "line\r\nInjected: 1"},
                             {"X", "tab\there"},
                             {"X", "caf\xc3\xa9"},
                             {"X\x01", "v"}}) {
    try {
      base::header(name, value);
      ADD_FAILURE() << name << ": " << value;
    } catch (const std::logic_error& e) {
      EXPECT_STREQ(e.what(), "valid header");
    }
  }
}

TEST(RouteTable, DecidesByHostAndPathOnly) {
  ::unsetenv("VELVETCAST_CONVERT");
  auto ctx = test_context();
  const std::string ok = "127.0.0.1:47130";
  const std::string T = kToken;
  // The expected routes pin the rules: the host must match exactly; a query plays no part, so
  // "/demo?x=/demo/" is an Asset; a path that merely begins with a token route's name, such as
  // "/warmth", is Forbidden. T.substr(1) has 31 digits and is refused.
  struct Case {
    std::optional<std::string> host;
    std::string target;
    Route route;
  } cases[] = {
      {std::nullopt, "/", Route::Forbidden},
      {"localhost:47130", "/", Route::Forbidden},
      {"127.0.0.1", "/", Route::Forbidden},
      {"127.0.0.1:47130x", "/", Route::Forbidden},
      {"127.0.0.1:4713", "/", Route::Forbidden},
      {ok, "/proxy/" + T, Route::Proxy},
      {ok, "/proxy/" + T + "?url=x", Route::Proxy},
      {ok, "/proxy/" + T + "/?url=x", Route::Forbidden},
      {ok, "/subs/" + T + "?id=1&from=0", Route::Subtitles},
      {ok, "/warm/" + T + "?url=x", Route::Warm},
      {ok, "/remux/" + T + "?url=x", Route::Remux},
      {ok, "/__log/" + T, Route::Log},
      {ok, "/proxy/0123456789ABCDEF0123456789ABCDEF", Route::Forbidden},
      {ok, "/proxy/%30123456789abcdef0123456789abcdef", Route::Forbidden},
      {ok, "/proxy/" + T.substr(1), Route::Forbidden},
      {ok, "/proxy", Route::Forbidden},
      {ok, "/proxyx", Route::Forbidden},
      {ok, "/remuxed", Route::Forbidden},
      {ok, "/remux/", Route::Forbidden},
      {ok, "/__logs", Route::Forbidden},
      {ok, "/warm", Route::Forbidden},
      {ok, "/warmth", Route::Forbidden},
      {ok, "/subs", Route::Forbidden},
      {ok, "/subsidy", Route::Forbidden},
      {ok, "/subs/" + T + "/x", Route::Forbidden},
      {ok, "/Proxy/" + T, Route::Asset},
      {ok, "/demo", Route::Asset},
      {ok, "/demo?x=/demo/", Route::Asset},
      {ok, "/demo/", Route::Demo},
      {ok, "/demo/x?y", Route::Demo},
      {ok, "/favicon.svg", Route::Asset},
      {ok, "/", Route::Asset},
      {ok, "", Route::Asset},
      {ok, "?/proxy", Route::Asset},
      {ok, "http://127.0.0.1:47130/proxy/" + T, Route::Asset},
  };
  for (const auto& c : cases)
    EXPECT_EQ(server::route_for(ctx, c.host, c.target), c.route) << c.host.value_or("(none)") << " " << c.target;
}

// Being set is what counts, not the value: empty and "0" both give Convert. The last unset also
// leaves the environment clean for later tests in this process.
TEST(RouteTable, TheEnvironmentChoosesTheRemuxHandlerPerRequest) {
  auto ctx = test_context();
  const std::optional<std::string> host = "127.0.0.1:47130";
  const std::string target = "/remux/" + kToken + "?url=x";
  ::unsetenv("VELVETCAST_CONVERT");
  EXPECT_EQ(server::route_for(ctx, host, target), Route::Remux);
  ::setenv("VELVETCAST_CONVERT", "", 1);
  EXPECT_EQ(server::route_for(ctx, host, target), Route::Convert);
  ::setenv("VELVETCAST_CONVERT", "0", 1);
  EXPECT_EQ(server::route_for(ctx, host, target), Route::Convert);
  ::unsetenv("VELVETCAST_CONVERT");
  EXPECT_EQ(server::route_for(ctx, host, target), Route::Remux);
}

// server::start runs once per process; this case owns it.
TEST(ServerStart, ServesProbesAndRebindsTheSamePortWithTheSameToken) {
  TempHome home;
  auto port = server::start({});
  ASSERT_TRUE(port) << port.error().message;
  auto ctx = server::started_context();
  const std::string host = "Host: 127.0.0.1:" + std::to_string(*port) + "\r\n";
  EXPECT_EQ(ctx.host, "127.0.0.1:" + std::to_string(*port));
  ASSERT_TRUE(std::regex_match(ctx.route_path("proxy"), std::regex("/proxy/[0-9a-f]{32}")));
  EXPECT_EQ(server::current_port(), *port);

  // "/proxyx" shows that refusals still work, and the proxy path that the token still opens its
  // route. url=x is no real address, so any status but 403 will do.
  auto served = [&] {
    auto forbidden = get(*port, "/proxyx", host);
    auto proxied = get(*port, ctx.route_path("proxy") + "?url=x", host);
    return forbidden.status == 403 && forbidden.body == "Forbidden" && proxied.status != 403;
  };
  ASSERT_TRUE(served());

  // A probe that gets its answer changes nothing and logs nothing.
  server::check_listening();
  // That nothing is logged cannot be polled for, so a fixed wait gives a late line time to appear.
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(home.log().find("helper:"), std::string::npos) << home.log();
  EXPECT_TRUE(served());

  // The listener stops answering: the probe gives it up, the accept loop binds the same port again.
  server::stall_current_for_test();
  server::check_listening();
  // Both must hold in the same look, so that the checks below do not meet the gap between the old
  // listener and the new one.
  ASSERT_TRUE(eventually([&] {
    return count_lines(home.log(), "helper: stopped listening; listening again") == 1 && server::current_port();
  })) << home.log();
  EXPECT_EQ(count_lines(home.log(), "helper: no answer after the app came back; listening again"), 1);
  EXPECT_EQ(server::current_port(), *port);
  // A connection may still fail here, and an exception counts as not yet instead of ending the
  // test.
  EXPECT_TRUE(eventually([&] {
    try {
      return served();
    } catch (const std::exception&) {
      return false;
    }
  }));
  // ctx was taken before the stall, so this compares the token across the rebinding; route paths
  // built earlier stay valid.
  EXPECT_EQ(server::started_context().route_token, ctx.route_token);
}

TEST(HelperHost, FallsBackFromATakenPortAndChecksHostAndToken) {
  TempHome home;
  // Other tests' helpers hold 47130 for a moment now and then: wait for it, so that it cannot come free between
  // this check and the helper's start. If a long-lived program holds it, the helper falls back all the same.
  auto holder = net::Server::create("127.0.0.1", 47130);
  // At most 200 waits of 50 ms, 10 s in all. holder lives to the end of the test, so a port it got
  // stays taken while the child runs.
  for (int i = 0; !holder && i < 200; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    holder = net::Server::create("127.0.0.1", 47130);
  }
  hvtest::Process host_proc({hvtest::build_path("helper-host")}, {"HOME=" + home.dir()});
  // The line it starts with: port and proxy path.
  const std::string out = host_proc.output();
  // Without a line feed, find gives npos and substr keeps the whole output, which the match below
  // then judges.
  const std::string line = out.substr(0, out.find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex("listening on (\\d+) (/proxy/[0-9a-f]{32})"))) << out;
  const auto port = static_cast<std::uint16_t>(std::stoi(m[1]));
  const std::string proxy_path = m[2];
  const std::string token = proxy_path.substr(7);
  ASSERT_NE(port, 47130);
  const std::string taken = "port 47130 was taken; using " + std::to_string(port) +
                            ", so saved sign-in and playlists are not available this time";
  // Polled, because the child may print its address before this line reaches the log.
  EXPECT_TRUE(eventually([&] { return count_lines(home.log(), taken) == 1; })) << home.log();

  const std::string good = "127.0.0.1:" + std::to_string(port);
  // host_lines is sent verbatim: "HOST:" shows that the case of the header name does not matter,
  // while the 32 f's have a token's shape but not its value.
  struct Case {
    std::string host_lines;
    std::string target;
    bool forbidden;
  } cases[] = {
      {"", "/", true},
      {"Host: localhost:" + std::to_string(port) + "\r\n", "/", true},
      {"Host: 127.0.0.1\r\n", "/", true},
      {"Host: " + good + "x\r\n", "/", true},
      {"HOST: " + good + "\r\n", "/", false},
      {"Host: " + good + "\r\n", proxy_path + "?url=x", false},
      {"Host: " + good + "\r\n", proxy_path + "/?url=x", true},
      {"Host: " + good + "\r\n", "/remux/" + token + "?url=x", false},
      {"Host: " + good + "\r\n", "/remux/" + std::string(32, 'f'), true},
      {"Host: " + good + "\r\n", "/warmth", true},
      {"Host: " + good + "\r\n", "/subsidy", true},
      {"Host: " + good + "\r\n", "/demo", false},
      {"Host: " + good + "\r\n", "/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host_lines + c.target);
    auto r = get(port, c.target, c.host_lines);
    if (c.forbidden) {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "Forbidden");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=UTF-8");
    } else {
      EXPECT_NE(r.status, 403);
    }
  }
  // Two Host headers name no one site: refused before any route, whichever comes first.
  for (const std::string& hosts : {"Host: wrong\r\nHost: " + good + "\r\n", "Host: " + good + "\r\nHost: wrong\r\n",
                                   "Host: " + good + "\r\nhost: " + good + "\r\n"}) {
    SCOPED_TRACE(hosts);
    auto r = get(port, "/", hosts);
    // 400 and not 403, even when both headers hold the same right value.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "Bad Request");
  }
  // Any method reaches the same route.
  RawClient c(port);
  c.send("DELETE /warmth HTTP/1.1\r\nHost: " + good + "\r\nContent-Length: 3\r\n\r\nabc");
  EXPECT_EQ(c.read_response().status, 403);
}
