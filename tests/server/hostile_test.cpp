// The helper (helper-host) under attack, with the fake provider as a hostile provider and raw sockets as a hostile
// page or another local process: each bound is asserted from the helper's own figures (/proc/<pid>/status), not
// from timing.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

#include "net/url.h"
#include "server/proxy.h"
#include "support/fake_provider.h"
#include "support/files.h"
#include "support/http_client.h"
#include "support/proc_status.h"
#include "support/process.h"
#include "support/raw_client.h"

namespace fs = std::filesystem;
using hvtest::eventually;
using hvtest::FakeProvider;
using hvtest::proc_status;

namespace {

// A helper-host of its own (own HOME for the app log), with test hooks given as environment entries.
class Helper {
 public:
  explicit Helper(std::vector<std::string> env = {}) {
    home_ = fs::temp_directory_path() / ("hostile-" + std::to_string(::getpid()) + "-" + std::to_string(++count_));
    fs::remove_all(home_);
    fs::create_directories(home_);
    env.push_back("HOME=" + home_.string());
    proc_ = std::make_unique<hvtest::Process>(std::vector<std::string>{hvtest::build_path("helper-host")}, env);
    proxy_path_ = proc_->listening_rest();
  }
  ~Helper() {
    proc_.reset();
    std::error_code ec;
    fs::remove_all(home_, ec);
  }
  int port() const { return proc_->port(); }
  pid_t pid() const { return proc_->pid(); }
  const std::string& proxy_path() const { return proxy_path_; }
  std::string token() const { return proxy_path_.substr(7); }
  std::string through(const std::string& provider_url) const {
    return proxy_path_ + "?url=" + net::form_urlencode(provider_url);
  }
  hvtest::HttpResponse get(const std::string& target) const { return hvtest::http_get(port(), target); }
  fs::path log_file() const { return home_ / "Library/Logs/Harborview/app.log"; }
  std::string log() const { return hvtest::read_file(log_file()); }
  long long threads() const { return proc_status(pid(), "Threads"); }
  long long idle_threads() const { return hvtest::settled_threads(pid()); }
  long long peak_kb() const { return proc_status(pid(), "VmHWM"); }
  long long rss_kb() const { return proc_status(pid(), "VmRSS"); }

 private:
  static inline int count_ = 0;
  fs::path home_;
  std::unique_ptr<hvtest::Process> proc_;
  std::string proxy_path_;
};

// A raw request head sent on a connection of its own, with a small receive buffer (a client that reads nothing
// then holds the answer back soon).
int open_connection(int port, const std::string& bytes, int receive_buffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  return fd;
}

std::string host_line(const Helper& h) { return "Host: 127.0.0.1:" + std::to_string(h.port()) + "\r\n"; }

constexpr long long kMiB = 1024;  // in the kB of /proc/<pid>/status

}  // namespace

TEST(HostilePlaylists, AnAmplifyingPlaylistBehindALongRedirectIsRefused) {
  FakeProvider fp;
  Helper h;
  // 250,000 one-letter lines behind a redirect to a 30,000-character path: each line would become an address of
  // more than 30,000 characters.
  auto r = h.get(h.through(fp.url("/__amplify/list.m3u8?lines=250000&long_redirect=30000")));
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "The playlist is too large to be passed on (an entry address longer than 8 KiB).");
  EXPECT_NE(h.log().find("helper: playlist http://127.0.0.1:"), std::string::npos);
  if (!hvtest::kAddressSanitizer) {
    EXPECT_LT(h.peak_kb(), 100 * kMiB) << "the helper's peak memory";
  }
}

TEST(HostilePlaylists, SixtyFourMebibytesOfTwoByteLinesAreCutOff) {
  FakeProvider fp;
  Helper h;
  // 33,554,428 lines of "a": 64 MiB that would become more than 2.5 GB of addresses.
  auto r = h.get(h.through(fp.url("/__amplify/list.m3u8?lines=33554428")));
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.error.empty()) << "the answer ends early";
  EXPECT_LT(r.body.size(), 128u * 1024 * 1024);
  EXPECT_EQ(r.body.substr(0, 8), "#EXTM3U\n");
  EXPECT_TRUE(eventually([&] { return h.log().find("cut: more than 16 times its own size") != std::string::npos; }));
  if (!hvtest::kAddressSanitizer) {
    EXPECT_LT(h.peak_kb(), 100 * kMiB) << "the helper's peak memory";
  }
}

TEST(HostilePlaylists, RewritingStopsAtItsOutputAndLineBounds) {
  FakeProvider fp;
  Helper h;
  struct Case {
    std::string name, query, cut;
  } cases[] = {
      // 300,000 entries of 102 characters, 100 of them spaces, that the address and form encoding turn into
      // "%2520": about 600 bytes of answer per line, 175 MB in all
      {"output", "lines=300000&line=a" + std::string(100, '+') + "b", "more than 128 MiB"},
      // the "#EXTM3U" line and 1,000,000 comment lines: 2 MB that stay 2 MB
      {"lines", "lines=1000000&line=%23", "more than 1,000,000 lines"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = h.get(h.through(fp.url("/__amplify/" + c.name + ".m3u8?" + c.query)));
    // the answer had started: it is cut, not refused
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.error.empty()) << "the answer ends early";
    EXPECT_EQ(r.body.substr(0, 8), "#EXTM3U\n");
    EXPECT_LE(r.body.size(), 128u * 1024 * 1024 + 64 * 1024);
    EXPECT_TRUE(eventually([&] {
      return std::regex_search(h.log(), std::regex("helper: playlist http://127\\.0\\.0\\.1:\\d+/__amplify/" + c.name +
                                                   "\\.m3u8\\S* cut: " + c.cut + "\n"));
    })) << h.log();
  }
  // one line fewer is within the bound: the whole playlist, unchanged, with its last line feed gone
  auto r = h.get(h.through(fp.url("/__amplify/within.m3u8?lines=999999&line=%23")));
  EXPECT_EQ(r.status, 200);
  EXPECT_TRUE(r.error.empty()) << r.error;
  std::string whole = "#EXTM3U\n";
  for (int i = 0; i < 999999; ++i) whole += "#\n";
  whole.pop_back();
  EXPECT_TRUE(r.body == whole) << r.body.size() << " bytes";
  if (!hvtest::kAddressSanitizer) {
    EXPECT_LT(h.peak_kb(), 100 * kMiB) << "the helper's peak memory";
  }
}

TEST(HostilePlaylists, ALongLineThatIsNoPlaylistIsPassedOnAsItIsRead) {
  FakeProvider fp;
  Helper h;
  // 60 MB served as a playlist without "#EXTM3U" and without a line feed: "a", "é" and a byte that is not UTF-8
  auto r = h.get(h.through(fp.url("/__amplify/one.m3u8?head=&nl=0&lines=15000000&line=a%C3%A9%FF")));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_TRUE(r.error.empty()) << r.error;
  EXPECT_FALSE(r.header("Content-Length")) << "sent in pieces";
  const std::string unit = "a\xC3\xA9\xEF\xBF\xBD";  // the byte that is not UTF-8 becomes U+FFFD
  ASSERT_EQ(r.body.size(), 15000000 * unit.size());
  std::size_t wrong = 0;
  for (std::size_t at = 0; at < r.body.size(); at += unit.size())
    if (r.body.compare(at, unit.size(), unit) != 0) ++wrong;
  EXPECT_EQ(wrong, 0u) << "pieces that differ from the text as a whole";
  if (!hvtest::kAddressSanitizer) {
    // held whole, the line alone would be 60 MB, its text 90 MB
    EXPECT_LT(h.peak_kb(), 60 * kMiB) << "the helper's peak memory";
  }
}

TEST(HostilePlaylists, ALongPlaylistIsSentInPiecesExactlyAsRewritten) {
  FakeProvider fp;
  Helper h;
  const std::string address = fp.url("/__amplify/vod.m3u8?lines=100000&line=seg.ts");
  auto r = h.get(h.through(address));
  ASSERT_EQ(r.status, 200) << r.error;
  EXPECT_FALSE(r.header("Content-Length")) << "sent in pieces";
  std::string text = "#EXTM3U\n";
  for (int i = 0; i < 100000; ++i) text += "seg.ts\n";
  EXPECT_TRUE(r.body == server::rewrite_playlist(text, net::Url::parse(address)->href(), h.proxy_path()));
  EXPECT_EQ(r.header("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  // a short one keeps its declared length
  auto small = h.get(h.through(fp.url("/__amplify/live.m3u8?lines=3&line=seg.ts")));
  EXPECT_EQ(small.header("Content-Length"), std::to_string(small.body.size()));
}

TEST(HostilePlaylists, AByteOrderMarkDoesNotHideAPlaylist) {
  FakeProvider fp;
  Helper h;
  auto r = h.get(h.through(fp.url("/m3u/list.m3u?n=20&type=audio/x-mpegurl")));
  ASSERT_EQ(r.status, 200);
  ASSERT_EQ(r.body.substr(0, 10), "\xEF\xBB\xBF#EXTM3U");
  std::istringstream in(r.body.substr(3));
  std::string line;
  int entries = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    ++entries;
    EXPECT_EQ(line.rfind(h.proxy_path() + "?url=http%3A%2F%2F127.0.0.1%3A", 0), 0u) << line;
  }
  EXPECT_EQ(entries, 20);
}

TEST(HostileProviders, StatusesThatAreNoAnswerGive502) {
  FakeProvider fp;
  Helper h;
  for (int status : {101, 999}) {
    SCOPED_TRACE(status);
    auto r = h.get(h.through(fp.url("/x.txt?status=" + std::to_string(status))));
    EXPECT_EQ(r.status, 502);
    EXPECT_EQ(r.body.rfind("The server answered with status", 0), 0u) << r.body;
  }
  EXPECT_EQ(h.get(h.through(fp.url("/x.txt?status=418"))).status, 418);  // a real status still passes
}

TEST(HostileProviders, ATrickledHeadMeetsItsDeadline) {
  FakeProvider fp;
  Helper h({"HV_TEST_HEAD_TIMEOUT_MS=1500"});
  const long long idle = h.idle_threads();
  // one header line every 100 ms, for ever: each read makes progress, so only an overall deadline ends it
  auto r = h.get(h.through(fp.url("/x.ts?trickle_ms=100")));
  EXPECT_EQ(r.status, 502);
  EXPECT_NE(r.body.find("timed out waiting for the response head"), std::string::npos) << r.body;
  EXPECT_TRUE(eventually([&] { return h.threads() <= idle; })) << h.threads() << " threads, " << idle << " idle";
}

TEST(HostileProviders, GzipEncodedMediaHoldsLittleWhilePaused) {
  FakeProvider fp;
  Helper h;
  // A provider that sends its media gzip-encoded though it was not asked to: 48 MB of line feeds in 47 kB. Four
  // players take the start of their answers and pause (a client that reads nothing holds its answer back soon).
  // (under AddressSanitizer the memory is not looked at, and a smaller body does for the rest)
  constexpr std::size_t kLines = hvtest::kAddressSanitizer ? 4000000 : 48000000;
  const std::string media = fp.url("/__amplify/seg.ts?head=&line=&lines=" + std::to_string(kLines) + "&gzip=1");
  std::vector<int> paused;
  for (int i = 0; i < 4; ++i) {
    paused.push_back(open_connection(
        h.port(), "GET " + h.through(media + "&n=" + std::to_string(i)) + " HTTP/1.1\r\n" + host_line(h) + "\r\n",
        4096));
    // the answer has begun: the helper has read from the provider
    pollfd p{paused.back(), POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 60000), 1);
  }
  if (!hvtest::kAddressSanitizer) {
    // decoded as it is passed on, each holds a few hundred kB, not what its encoded bytes decode to
    EXPECT_LT(h.peak_kb(), 60 * kMiB) << "the helper's peak memory";
  }
  // and the body is whole when read on
  hvtest::RawClient reader(h.port());
  reader.send("GET " + h.through(media) + " HTTP/1.1\r\n" + host_line(h) + "\r\n");
  const auto r = reader.read_response();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body.size(), kLines);
  EXPECT_EQ(r.body.find_first_not_of('\n'), std::string::npos);
  for (int fd : paused) ::close(fd);
}

TEST(HostileProviders, APageThatLeavesEndsTheTransferBeforeTheAnswer) {
  FakeProvider fp;
  Helper h;  // the head deadline as shipped: the page's departure alone must end the transfer
  const long long idle = h.idle_threads();
  std::vector<int> pages;
  for (int i = 0; i < 20; ++i)
    pages.push_back(open_connection(h.port(), "GET " +
                                                  h.through(fp.url("/x" + std::to_string(i) + ".ts?trickle_ms=200")) +
                                                  " HTTP/1.1\r\n" + host_line(h) + "\r\n"));
  ASSERT_TRUE(eventually([&] { return fp.log_for("/x").size() == 20; }));
  EXPECT_GE(h.threads(), idle + 20);
  for (int fd : pages) ::close(fd);
  EXPECT_TRUE(eventually([&] { return h.threads() <= idle; }, std::chrono::seconds(10)))
      << h.threads() << " threads, " << idle << " idle";
}

TEST(HostileProviders, TransfersThatEndEarlyLeaveNoDescriptorsBehind) {
  FakeProvider fp;
  Helper h;
  const long long idle_threads = h.idle_threads();
  // What stays open once every request's and connection's thread has ended and the count holds still.
  auto settled_descriptors = [&] {
    EXPECT_TRUE(eventually([&] { return h.threads() <= idle_threads; }, std::chrono::seconds(10)));
    long long now = hvtest::open_descriptors(h.pid());
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      const long long later = hvtest::open_descriptors(h.pid());
      if (later == now) break;
      now = later;
    }
    return now;
  };
  // A transfer read to its end keeps its provider connection for the next.
  const long long fresh = settled_descriptors();
  ASSERT_EQ(h.get(h.through(fp.url("/files/gen-1000.txt"))).status, 200);
  const long long kept = settled_descriptors();
  EXPECT_GT(kept, fresh) << "the finished transfer's connection is kept";
  // Twenty transfers at once that end before their answer (the pages leave while the heads trickle in): their
  // connections are closed, and nothing of them stays open.
  std::vector<int> pages;
  for (int i = 0; i < 20; ++i)
    pages.push_back(open_connection(h.port(), "GET " +
                                                  h.through(fp.url("/t" + std::to_string(i) + ".ts?trickle_ms=200")) +
                                                  " HTTP/1.1\r\n" + host_line(h) + "\r\n"));
  ASSERT_TRUE(eventually([&] { return fp.log_for("/t").size() == 20; }));
  for (int fd : pages) ::close(fd);
  EXPECT_LE(settled_descriptors(), kept);
}

TEST(HostileClients, AfterABurstTheHelperGivesItsMemoryBack) {
  if (hvtest::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer keeps freed memory in its quarantine";
  FakeProvider fp;
  Helper h;
  // 100 playlists rewritten at once, each to 2 MB: every request holds a megabyte of its answer at first
  std::vector<std::thread> pages;
  for (int i = 0; i < 100; ++i)
    pages.emplace_back(
        [&, i] { h.get(h.through(fp.url("/__amplify/p" + std::to_string(i) + ".m3u8?lines=20000&line=seg.ts"))); });
  for (auto& t : pages) t.join();
  const long long peak = h.peak_kb();
  ASSERT_GT(peak, 50 * kMiB) << "the burst used less memory than this test needs to see it given back";
  // once no connection has been open for a moment, the allocator returns the freed pages
  EXPECT_TRUE(eventually([&] { return h.rss_kb() < 35 * kMiB; }, std::chrono::seconds(10)))
      << h.rss_kb() << " kB resident, " << peak << " kB at the peak";
}

TEST(HostileClients, HalfSentHeadsMakeRoomAtTheConnectionCap) {
  Helper h({"HV_TEST_MAX_CONNECTIONS=64"});
  const long long idle = h.idle_threads();
  std::vector<int> held;
  for (int i = 0; i < 400; ++i) held.push_back(open_connection(h.port(), "GET / HTTP/1.1\r\nHo"));
  // an ordinary request still gets its answer, and the helper holds no more than the cap
  auto r = h.get("/favicon.svg");
  EXPECT_NE(r.status, 0) << r.error;
  EXPECT_NE(r.status, 503);
  EXPECT_LE(hvtest::open_descriptors(h.pid()), 2 * 64 + 32);
  // one thread per connection at the cap, and at most 16 finished ones parked for reuse, beside the idle ones
  EXPECT_LE(h.threads(), idle + 64 + 16);
  for (int fd : held) ::close(fd);
}

TEST(HostileClients, ABurstWhileTheHelperIsBusyGetsEveryOrdinaryRequestAnswered) {
  Helper h({"HV_TEST_MAX_CONNECTIONS=16"});
  const int usual = h.get("/favicon.svg").status;  // 404 in a build without the embedded page
  // While the helper is held still, 400 half-sent heads and 100 ordinary requests among them arrive; once it goes
  // on it takes them in batches far larger than the cap, before any of their threads has started.
  ASSERT_EQ(::kill(h.pid(), SIGSTOP), 0);
  std::vector<int> held;
  std::vector<std::unique_ptr<hvtest::RawClient>> ordinary;
  for (int i = 0; i < 500; ++i) {
    if (i % 5 == 4) {
      ordinary.push_back(std::make_unique<hvtest::RawClient>(h.port()));
      ordinary.back()->send("GET /favicon.svg HTTP/1.1\r\n" + host_line(h) + "Connection: close\r\n\r\n");
    } else {
      held.push_back(open_connection(h.port(), "GET / HTTP/1.1\r\nHo"));
    }
  }
  ASSERT_EQ(::kill(h.pid(), SIGCONT), 0);
  // Every other connection is a half-sent head that can make room: no ordinary request is refused.
  int refused = 0, answered = 0;
  for (auto& c : ordinary) {
    try {
      const int status = c->read_response().status;
      if (status == 503) ++refused;
      if (status == usual) ++answered;
    } catch (const std::exception&) {
    }
  }
  EXPECT_EQ(refused, 0);
  EXPECT_EQ(answered, 100);
  for (int fd : held) ::close(fd);
}

TEST(HostileClients, SlowBodiesMakeRoomAtTheConnectionCap) {
  Helper h({"HV_TEST_MAX_CONNECTIONS=64"});
  const int usual = h.get("/favicon.svg").status;  // 404 in a build without the embedded page
  // More bodies than the cap that stall after their first byte (as when a byte comes now and then), on a route that
  // needs no token and does not read them: each is answered, then waits for the rest of its body.
  std::vector<std::unique_ptr<hvtest::RawClient>> slow;
  int answered = 0;
  for (int i = 0; i < 70; ++i) {
    slow.push_back(std::make_unique<hvtest::RawClient>(h.port()));
    slow.back()->send("POST /favicon.svg HTTP/1.1\r\n" + host_line(h) + "Content-Length: 100000\r\n\r\nx");
    if (slow.back()->read_response().status == usual) ++answered;
  }
  EXPECT_EQ(answered, 70) << "the others got 503";
  // the page's own requests are still answered
  EXPECT_EQ(h.get("/favicon.svg").status, usual);
}

TEST(HostileClients, ClientsThatNeverReadHoldNoCopyOfAnAsset) {
  Helper h;
  auto page = h.get("/");
  std::smatch m;
  if (page.status != 200 || !std::regex_search(page.body, m, std::regex(R"re(src="(/assets/[^"]+\.js)")re")))
    GTEST_SKIP() << "helper-host has no embedded page";
  const std::string script = m[1];
  const auto whole = h.get(script);
  ASSERT_GT(whole.body.size(), 100000u);
  const long long before = h.rss_kb();
  std::vector<int> held;
  for (int i = 0; i < 300; ++i)
    held.push_back(open_connection(
        h.port(), "GET " + script + " HTTP/1.1\r\n" + host_line(h) + "Connection: close\r\n\r\n", 4096));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the answers are under way
  // no copy of the script per client: 300 copies would be more than 30 MB
  if (!hvtest::kAddressSanitizer) {
    EXPECT_LT(h.rss_kb() - before, 20 * kMiB);
  }
  for (int fd : held) ::close(fd);
}

TEST(HostileClients, AnswersThatAreNotMediaTimeOutWhenNobodyReads) {
  FakeProvider fp;
  Helper h({"HV_TEST_WRITE_TIMEOUT_MS=1000"});
  const long long idle = h.idle_threads();
  // 50 MB text bodies, far more than the sockets hold, to clients that read nothing
  std::vector<int> held;
  for (int i = 0; i < 20; ++i)
    held.push_back(open_connection(h.port(),
                                   "GET " + h.through(fp.url("/files/gen-50000000.txt?n=" + std::to_string(i))) +
                                       " HTTP/1.1\r\n" + host_line(h) + "\r\n",
                                   4096));
  ASSERT_TRUE(eventually([&] { return fp.log_for("/files/").size() == 20; }));
  EXPECT_TRUE(eventually([&] { return h.threads() <= idle; }, std::chrono::seconds(30)))
      << h.threads() << " threads, " << idle << " idle";
  // a media body keeps its clients, however long they pause
  const long long media_idle = h.threads();
  int paused = open_connection(
      h.port(), "GET " + h.through(fp.url("/files/gen-50000000.mp4")) + " HTTP/1.1\r\n" + host_line(h) + "\r\n", 4096);
  ASSERT_TRUE(eventually([&] { return fp.log_for("/files/gen-50000000.mp4").size() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  EXPECT_GT(h.threads(), media_idle) << "the paused media answer was cut";
  ::close(paused);
  for (int fd : held) ::close(fd);
}

TEST(HostileClients, FramingFaultsAreRefused) {
  Helper h;
  struct Case {
    std::string headers;
    int status;
  } cases[] = {
      {"Transfer-Encoding: gzip\r\n", 501},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    hvtest::RawClient client(static_cast<std::uint16_t>(h.port()));
    client.send("POST /__log/" + h.token() + " HTTP/1.1\r\n" + host_line(h) + c.headers + "\r\n0\r\n\r\n");
    EXPECT_EQ(client.read_response().status, c.status);
  }
  EXPECT_EQ(h.log().find("page "), std::string::npos) << "nothing reached the log route";
}

TEST(HostilePages, AddressesPostedToTheLogAreMaskedAndTheLogIsPrivate) {
  Helper h;
  const std::string provider = "http://prov.example/live/alice/s3cret/7.ts";
  const std::string text =
      "a http://127.0.0.1:" + std::to_string(h.port()) + h.through(provider) + " b " + h.through(provider) +
      " c http://alice:s3cret@prov.example/x d http://prov.example/live/alice/s3cret e "
      "http://prov.example/r?next=http%3A%2F%2Fprov.example%2Fget.php%3Fusername%3Dalice%26password%3Ds3cret";
  auto r = hvtest::http_request(h.port(), "POST", "/__log/" + h.token(), {}, std::chrono::seconds(10), text);
  EXPECT_EQ(r.status, 204);
  const std::string log = h.log();
  ASSERT_NE(log.find("page a "), std::string::npos) << log;
  EXPECT_EQ(log.find("s3cret"), std::string::npos) << log;
  EXPECT_EQ(log.find("alice"), std::string::npos) << log;
  struct stat st {};
  ASSERT_EQ(::stat(h.log_file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}
