// The range proxy and the warm route: the helper server started in this process, the real fake provider behind it.
#include "server/proxy.h"

#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "convert/sessions.h"
#include "ends/ends.h"
#include "gate/gate.h"
#include "net/url.h"
#include "server/server.h"
#include "support/comma_locale.h"
#include "support/fake_provider.h"
#include "support/files.h"
#include "support/raw_client.h"

using namespace std::chrono_literals;
using hvtest::FakeProvider;
using hvtest::http_get;
using hvtest::read_file;
using hvtest::write_file;

namespace {

// The send queue (bytes not yet acknowledged) of the helper's end of the client socket `fd`, from /proc/net/tcp.
std::optional<std::size_t> helper_send_queue(int fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  char want_local[32], want_remote[32];
  std::snprintf(want_local, sizeof want_local, "0100007F:%04X", ntohs(peer.sin_port));
  std::snprintf(want_remote, sizeof want_remote, "0100007F:%04X", ntohs(local.sin_port));
  std::istringstream in(read_file("/proc/net/tcp"));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string sl, l, r, st, queues;
    f >> sl >> l >> r >> st >> queues;
    if (l == want_local && r == want_remote) return std::stoull(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return std::nullopt;
}

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("proxy-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::filesystem::create_directories(dir_ / "hls");
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    std::ofstream(dir_ / "hls" / "index.m3u8") << "#EXTM3U\r\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\r\nseg1."
                                                  "ts\r\n\r\n  \r\nhttp://other.example/abs/seg2.ts\r\n";
    std::ofstream(dir_ / "hls" / "plain.m3u8") << "not a playlist\n";
    fp_ = new FakeProvider({dir_.string()});
    auto port = server::start({});
    ASSERT_TRUE(port) << port.error().message;
    port_ = *port;
    proxy_path_ = server::started_context().route_path("proxy");
    warm_path_ = server::started_context().route_path("warm");
  }
  static void TearDownTestSuite() {
    delete fp_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    base::set_clock_for_test({{}, [](std::chrono::nanoseconds) {}});
    gate::reset_for_test();
    ends::clear_for_test();
    fp_->clear_log();
    std::filesystem::remove(base::log_path());
  }
  void TearDown() override { base::set_clock_for_test({}); }

  static std::string proxy(const std::string& provider_url) {
    return proxy_path_ + "?url=" + net::form_urlencode(provider_url);
  }
  static hvtest::HttpResponse get(const std::string& provider_url, std::optional<std::string> range = std::nullopt) {
    std::vector<std::pair<std::string, std::string>> h;
    if (range) h.emplace_back("Range", *range);
    return http_get(port_, proxy(provider_url), h);
  }
  static std::string app_log() { return read_file(base::log_path()); }
  // Waits (up to 20 s) until the app log holds the text.
  static bool wait_log(const std::string& text) {
    return hvtest::eventually([&] { return app_log().find(text) != std::string::npos; });
  }

  static inline std::filesystem::path dir_;
  static inline FakeProvider* fp_ = nullptr;
  static inline int port_ = 0;
  static inline std::string proxy_path_, warm_path_;
};

TEST_F(ProxyTest, RejectsMissingOrInvalidUrl) {
  for (const std::string& q : {std::string(""), std::string("?x=1"), std::string("?url=ftp%3A%2F%2Fh%2Fa"),
                               std::string("?url=HTTP%3A%2F%2Fh%2Fa")}) {
    for (const std::string& route : {proxy_path_, warm_path_}) {
      auto r = http_get(port_, route + q);
      EXPECT_EQ(r.status, 400) << route + q;
      EXPECT_EQ(r.body, "Missing or invalid url");
    }
  }
  EXPECT_TRUE(fp_->log().empty());
}

TEST_F(ProxyTest, PassesRangesAndChosenHeaders) {
  const std::string url = fp_->url("/x/gen-100000.mp4");
  auto r = get(url, "bytes=10-19");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, FakeProvider::gen_bytes(10, 10));
  std::vector<std::string> names;
  for (auto& [k, v] : r.headers) names.push_back(k);
  std::vector<std::string> want = {"Cache-Control", "Content-Security-Policy", "X-Content-Type-Options",
                                   "Content-Type",  "Content-Range",           "Accept-Ranges"};
  ASSERT_GE(names.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 6), want);
  EXPECT_EQ(r.header("Content-Range"), "bytes 10-19/100000");
  EXPECT_EQ(r.header("Content-Security-Policy"), "sandbox; default-src 'none'");
  EXPECT_EQ(fp_->log().at(0).range, "bytes=10-19");
  EXPECT_EQ(fp_->log().at(0).user_agent, "Harborview/0.1");

  // Errors are forwarded with their body, and logged.
  r = get(fp_->url("/nothing.txt"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found\n");
  EXPECT_NE(app_log().find("helper: 404 from " + fp_->url("/nothing.txt")), std::string::npos);

  // Nothing listens there: 502 with the client's description.
  r = get("http://127.0.0.1:1/a.ts");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body.rfind("Could not reach the server: ", 0), 0u) << r.body;
  EXPECT_NE(app_log().find("helper: could not reach http://127.0.0.1:1/a.ts: "), std::string::npos);
}

TEST_F(ProxyTest, MediaLogLines) {
  auto r = get(fp_->url("/x/gen-4500000.mp4"));
  ASSERT_EQ(r.body.size(), 4500000u);
  EXPECT_TRUE(wait_log("| sent 4.5 MB in "));
  std::string log = app_log();
  EXPECT_NE(log.find("helper: media " + fp_->url("/x/gen-4500000.mp4") + " range=none -> 200 4 MB in "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("helper: media done " + fp_->url("/x/gen-4500000.mp4") + " range=none -> 200 4 MB in "),
            std::string::npos);

  // Gzip: no declared length. A redirect, then the remembered redirect.
  get(fp_->url("/x/gen-1000.mkv?gzip=1"), "bytes=0-9");
  const std::string moved = fp_->url("/x/gen-2000.mkv?redirect=1");
  get(moved);
  get(moved);
  EXPECT_TRUE(wait_log("via cached redirect"));
  log = app_log();
  EXPECT_NE(log.find("gen-1000.mkv?gzip=1 range=bytes=0-9 -> 206 length unknown in "), std::string::npos) << log;
  EXPECT_NE(log.find("gen-2000.mkv?redirect=1 range=none -> 200 0 MB, redirected in "), std::string::npos) << log;
  EXPECT_NE(log.find("gen-2000.mkv?redirect=1 range=none -> 200 0 MB, via cached redirect in "), std::string::npos)
      << log;
  // Not media: no log line.
  get(fp_->url("/x/gen-10.json"));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(app_log().find("gen-10.json"), std::string::npos);
}

// The window's toolkit sets the numeric locale from the environment (a comma locale in much of Europe); the log
// lines keep the decimal point whatever it is.
TEST_F(ProxyTest, MediaLogLinesIgnoreTheNumericLocale) {
  hvtest::CommaLocale comma(dir_ / "locales");
  if (!comma.active()) GTEST_SKIP() << "no comma locale could be made with localedef";

  auto r = get(fp_->url("/x/gen-4500000.mp4"));
  EXPECT_EQ(r.body.size(), 4500000u);
  const bool logged = wait_log("| sent 4.5 MB in ");
  comma.restore();
  EXPECT_TRUE(logged) << app_log();
  EXPECT_EQ(app_log().find("4,5"), std::string::npos) << app_log();
}

TEST_F(ProxyTest, RewritesPlaylistsAgainstTheirFinalAddress) {
  const std::string url = fp_->url("/hls/index.m3u8?redirect=1&redirect_abs=1");
  auto r = get(url);
  ASSERT_EQ(r.status, 200);
  const std::string final_base = fp_->url("/hls/");
  const std::string expected = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"" + proxy(final_base + "key.bin") + "\"\n" +
                               proxy(final_base + "seg1.ts") + "\n\n  \n" + proxy("http://other.example/abs/seg2.ts");
  EXPECT_EQ(r.body, expected);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(expected.size()));

  // An mpegurl body that is no playlist is sent as it is; with an error status it is streamed unread.
  r = get(fp_->url("/hls/plain.m3u8"));
  EXPECT_EQ(r.body, "not a playlist\n");
  r = get(fp_->url("/hls/index.m3u8?status=404"));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body.rfind("#EXTM3U\r\n", 0), 0u);
}

TEST_F(ProxyTest, PlaylistLineRewriting) {
  auto base = net::Url::parse("http://h.example/live/a/b/index.m3u8?t=1");
  ASSERT_TRUE(base);
  const std::string p = "/proxy/tok";
  struct Case {
    std::string line, out;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {" \t", " \t"},
      {"#EXTINF:4.0,", "#EXTINF:4.0,"},
      {"seg 1.ts", p + "?url=http%3A%2F%2Fh.example%2Flive%2Fa%2Fb%2Fseg%25201.ts"},
      {"  /root.ts  ", p + "?url=http%3A%2F%2Fh.example%2Froot.ts"},
      {"#X:URI=\"a.key\",IV=0x1,KEYURI=\"b.key\"",
       "#X:URI=\"" + p + "?url=http%3A%2F%2Fh.example%2Flive%2Fa%2Fb%2Fa.key\",IV=0x1,KEYURI=\"" + p +
           "?url=http%3A%2F%2Fh.example%2Flive%2Fa%2Fb%2Fb.key\""},
      {"#X:URI=\"a.key\",URI=\"open",
       "#X:URI=\"" + p + "?url=http%3A%2F%2Fh.example%2Flive%2Fa%2Fb%2Fa.key\",URI=\"open"},
      {"#X:uri=\"a.key\"", "#X:uri=\"a.key\""},
      {"#X:URI=\"http://[bad\"", "#X:URI=\"http://[bad\""},
  };
  for (const auto& c : cases) EXPECT_EQ(server::rewrite_playlist_line(c.line, *base, p), c.out) << c.line;
  EXPECT_EQ(server::rewrite_playlist("#EXTM3U\r\na.ts\r\nb.ts", "http://h/x/", p),
            "#EXTM3U\n" + p + "?url=http%3A%2F%2Fh%2Fx%2Fa.ts\n" + p + "?url=http%3A%2F%2Fh%2Fx%2Fb.ts");
  EXPECT_EQ(server::rewrite_playlist("#EXTM3U\na.ts\r", "http://h/x/", p),
            "#EXTM3U\n" + p + "?url=http%3A%2F%2Fh%2Fx%2Fa.ts");
}

TEST_F(ProxyTest, MemoryAnswersAfterWarm) {
  const std::string url = fp_->url("/movie/u/p/gen-10000000.mkv");
  auto w = http_get(port_, warm_path_ + "?url=" + net::form_urlencode(url));
  EXPECT_EQ(w.status, 204);
  ASSERT_TRUE(ends::wait_ready(*net::Url::parse(url), 20s));
  EXPECT_TRUE(wait_log("ends: " + fp_->base() + "/movie/***/***/gen-10000000.mkv ready in "));
  fp_->clear_log();

  struct Case {
    std::string range;
    uint64_t start, end;
  };
  for (const Case& c : {Case{"bytes=0-99", 0, 99}, Case{"bytes=9999900-", 9999900, 9999999}}) {
    auto r = get(url, c.range);
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(r.body, FakeProvider::gen_bytes(c.start, c.end - c.start + 1));
    std::vector<std::pair<std::string, std::string>> want = {
        {"Cache-Control", "no-store"},
        {"Content-Security-Policy", "sandbox; default-src 'none'"},
        {"X-Content-Type-Options", "nosniff"},
        {"Content-Type", "video/x-matroska"},
        {"Accept-Ranges", "bytes"},
        {"Content-Range", "bytes " + std::to_string(c.start) + "-" + std::to_string(c.end) + "/10000000"}};
    ASSERT_GE(r.headers.size(), 6u);
    EXPECT_EQ(decltype(want)(r.headers.begin(), r.headers.begin() + 6), want);
  }
  EXPECT_TRUE(fp_->log().empty());
  EXPECT_NE(
      app_log().find("helper: media from memory " + fp_->base() + "/movie/***/***/gen-10000000.mkv range=bytes=0-99"),
      std::string::npos);

  // A memory answer leaves parked converters alone; a provider request for a film drops them.
  convert::park_session("0123456789abcdef", convert::ConverterBox(nullptr, [](convert::Converter*) {}));
  get(url, "bytes=0-9");
  EXPECT_EQ(convert::parked_count(), 1u);

  // Across the head's end: the head from memory, only the rest from the provider.
  auto r = get(url, "bytes=4194000-4194999");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_EQ(r.body, FakeProvider::gen_bytes(4194000, 1000));
  ASSERT_EQ(fp_->log().size(), 1u);
  EXPECT_EQ(fp_->log()[0].range, "bytes=4194304-4194999");
  EXPECT_EQ(convert::parked_count(), 1u);

  // In the gap, or with no range at all: the provider, with the page's Range unchanged.
  fp_->clear_log();
  r = get(url, "bytes=5000000-5000099");
  EXPECT_EQ(r.body, FakeProvider::gen_bytes(5000000, 100));
  get(url, "bytes=-100");
  ASSERT_EQ(fp_->log().size(), 2u);
  EXPECT_EQ(fp_->log()[0].range, "bytes=5000000-5000099");
  EXPECT_EQ(fp_->log()[1].range, "bytes=-100");
  EXPECT_EQ(convert::parked_count(), 0u);
}

TEST_F(ProxyTest, ARangeAcrossTheHeadsEndFetchesTheRestOnlyWhenRead) {
  const std::string url = fp_->url("/movie/u/p/gen-10000000.mkv");
  http_get(port_, warm_path_ + "?url=" + net::form_urlencode(url));
  ASSERT_TRUE(ends::wait_ready(*net::Url::parse(url), 20s));
  fp_->clear_log();

  // A client with a small receive buffer asks for the whole file and reads only a little of the head part (4 MiB
  // from memory): the answer's writes block long before the head part is through, so the rest is not needed yet.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string req = "GET " + proxy(url) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
                          "\r\nRange: bytes=0-9999999\r\n\r\n";
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[65536];
  auto read_until = [&](std::size_t n) {
    while (got.size() < n) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return false;
      ssize_t k = ::recv(fd, buf, sizeof buf, 0);
      if (k <= 0) return false;
      got.append(buf, static_cast<std::size_t>(k));
    }
    return true;
  };
  ASSERT_TRUE(read_until(100000));
  // Nothing to wait for but time: a reader that fetched the rest eagerly would have asked the provider by now.
  std::this_thread::sleep_for(1s);
  // Where the answer stands: what the client took and holds, what the helper's socket holds, and at most two
  // pieces in the helper's hands. While that is short of the head part, the rest cannot have been needed.
  // (Systems whose socket buffers can take the whole head part cannot show it this way.)
  const auto queued = helper_send_queue(fd);
  ASSERT_TRUE(queued.has_value());
  int unread = 0;
  ::ioctl(fd, FIONREAD, &unread);
  const std::size_t reached = got.size() + static_cast<std::size_t>(unread) + *queued + 2 * 65536;
  if (reached < ends::kEndSize) {
    EXPECT_TRUE(fp_->log().empty()) << "the rest was fetched before the client read that far";
  } else {
    std::cerr << "socket buffers hold the whole head part (" << reached << " bytes): laziness not checked\n";
  }

  // Reading on: the head part from memory, then exactly one provider request, for the rest only.
  const std::size_t head_end = got.find("\r\n\r\n") + 4;
  ASSERT_TRUE(read_until(head_end + 10000000));
  EXPECT_NE(got.find("Content-Range: bytes 0-9999999/10000000\r\n"), std::string::npos);
  EXPECT_TRUE(got.compare(head_end, std::string::npos, FakeProvider::gen_bytes(0, 10000000)) == 0);
  auto log = fp_->log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].range, "bytes=4194304-9999999");
}

TEST_F(ProxyTest, AClientThatGoesWhileTheProviderStallsReleasesTheTransfer) {
  // The provider stops sending after 100 kB and keeps its connection open: the answer waits for the next piece and
  // writes nothing, yet the client's going ends the upstream transfer well before the 30 s read time-out.
  const std::string url = fp_->url("/x/gen-10000000.mp4?stall_after=100000");
  hvtest::RawClient c(port_);
  ASSERT_TRUE(c.send("GET " + proxy(url) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n"));
  std::size_t received = 0;  // head and body
  char buf[65536];
  while (received < 100000) {
    pollfd p{c.fd(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 20000), 1);
    ssize_t k = ::recv(c.fd(), buf, sizeof buf, 0);
    ASSERT_GT(k, 0);
    received += static_cast<std::size_t>(k);
  }
  EXPECT_EQ(app_log().find("helper: media done "), std::string::npos);
  c.close();
  EXPECT_TRUE(wait_log("helper: media done " + fp_->url("/x/gen-10000000.mp4")));
  EXPECT_NE(app_log().find("| sent 0.1 MB in "), std::string::npos);
}

TEST_F(ProxyTest, MemoryAnswerWhoseRestFailsEndsShort) {
  write_file(dir_ / "film5.mkv", FakeProvider::gen_bytes(0, 5000000));
  const std::string url = fp_->url("/film5.mkv");
  http_get(port_, warm_path_ + "?url=" + net::form_urlencode(url));
  ASSERT_TRUE(ends::wait_ready(*net::Url::parse(url), 20s));
  std::filesystem::remove(dir_ / "film5.mkv");
  auto r = get(url, "bytes=4194000-4194999");
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.header("Content-Length"), "1000");
  EXPECT_FALSE(r.error.empty());
  EXPECT_EQ(r.body, FakeProvider::gen_bytes(4194000, 304));
}

TEST_F(ProxyTest, ProviderFaults) {
  // Short bodies and resets end the answer early; the helper goes on serving.
  for (const std::string& p :
       {std::string("/x/gen-3000000.mp4?close_after=100000"), std::string("/x/gen-3000000.mp4?reset_after=100000"),
        std::string("/x/gen-3000.mp4?length=5000&close_after=3000")}) {
    auto r = get(fp_->url(p));
    EXPECT_EQ(r.status, 200) << p;
    EXPECT_FALSE(r.error.empty()) << p;
    EXPECT_LT(r.body.size(), 5000u + 3000000u * (p.find("gen-3000000") != std::string::npos));
  }
  auto ok = get(fp_->url("/x/gen-1000.mp4"));
  EXPECT_EQ(ok.body, FakeProvider::gen_bytes(0, 1000));

  // A provider that hangs, or stalls mid-body, holds only its own request: others are served meanwhile.
  net::ClientSettings quick;
  quick.read_timeout = 1s;
  gate::set_upstream_settings_for_test(quick);
  hvtest::HttpResponse hung, stalled;
  std::thread t1([&] { hung = get(fp_->url("/x/gen-1000.mp4?hang=1")); });
  std::thread t2([&] { stalled = get(fp_->url("/x/gen-100000.mp4?stall_after=5000")); });
  for (int i = 0; i < 5; ++i) EXPECT_EQ(get(fp_->url("/x/gen-100.mp4")).body, FakeProvider::gen_bytes(0, 100));
  t1.join();
  t2.join();
  gate::set_upstream_settings_for_test({});
  EXPECT_EQ(hung.status, 502);
  EXPECT_EQ(hung.body, "Could not reach the server: timed out reading response");
  EXPECT_EQ(stalled.status, 200);
  EXPECT_FALSE(stalled.error.empty());
  EXPECT_EQ(stalled.body, FakeProvider::gen_bytes(0, 5000));

  // A range answered with 200 is passed on as such; a warm of that file caches nothing.
  const std::string whole = fp_->url("/movie/u/p/gen-3000000.mkv?norange=1");
  auto r = get(whole, "bytes=0-9");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), 3000000u);
  http_get(port_, warm_path_ + "?url=" + net::form_urlencode(whole));
  EXPECT_FALSE(ends::wait_ready(*net::Url::parse(whole), 20s));
  fp_->clear_log();
  get(whole, "bytes=0-9");
  EXPECT_EQ(fp_->log().size(), 1u);
}

TEST_F(ProxyTest, AProviderBodyThatWaitsDoesNotHoldItsHeadBack) {
  // The provider sends its head and then nothing: the client still gets the answer's head at once (the helper's
  // request waits on until the provider or the client goes).
  for (const std::string& p :
       {std::string("/x/gen-100000.mp4?stall_after=0"), std::string("/x/gen-100000.txt?stall_after=0")}) {
    hvtest::RawClient c(static_cast<std::uint16_t>(port_));
    ASSERT_TRUE(c.connected());
    c.send("GET " + proxy(fp_->url(p)) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n\r\n");
    auto head = c.read_response(/*head_only=*/true);  // fails after 10 s without a head
    EXPECT_EQ(head.status, 200) << p;
    EXPECT_EQ(head.header("Content-Length"), "100000") << p;
  }
}

}  // namespace
