// The upstream client, the request gate and the redirect memory against the real fake provider.
#include "gate/gate.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "support/fake_provider.h"
#include "support/files.h"

using namespace std::chrono_literals;
using hvtest::FakeProvider;
using hvtest::read_file;

namespace {

std::string body_of(base::Result<gate::Response>& r) { return net::read_all(*r->body); }

// An address the tests know to be valid.
net::Url U(const std::string& text) {
  auto url = net::Url::parse(text);
  if (!url) throw std::invalid_argument("not an address: " + text);
  return *url;
}

// The refusal text of an answer of status 400 or above; "" for other answers and for transport errors.
std::string refusal(const base::Result<gate::Response>& r) {
  if (!r) return "";
  auto e = gate::status_error(*r);
  return e ? e->message : "";
}

class GateTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::filesystem::temp_directory_path() / ("gate-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "home");
    std::ofstream(dir_ / "a.txt") << "hello";
    ::setenv("HOME", (dir_ / "home").c_str(), 1);
    fp_ = new FakeProvider({dir_.string()});
  }
  static void TearDownTestSuite() {
    delete fp_;
    std::filesystem::remove_all(dir_);
  }
  void SetUp() override {
    fake_now_ = std::chrono::steady_clock::now();
    waits_.clear();
    base::set_clock_for_test({[] {
                                std::lock_guard<std::mutex> l(m_);
                                return fake_now_;
                              },
                              [](std::chrono::nanoseconds d) {
                                std::lock_guard<std::mutex> l(m_);
                                waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
                              }});
    gate::reset_for_test();
    gate::set_upstream_settings_for_test({});
    fp_->clear_log();
    std::filesystem::remove(base::log_path());
  }
  void TearDown() override { base::set_clock_for_test({}); }
  static void advance(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(m_);
    fake_now_ += d;
  }
  // Waits of the requests so far, in ms, one per request that waited (a request granted "now" adds nothing).
  static std::vector<long> waits() {
    std::lock_guard<std::mutex> l(m_);
    return waits_;
  }

  static inline std::filesystem::path dir_;
  static inline FakeProvider* fp_ = nullptr;
  static inline std::mutex m_;
  static inline std::chrono::steady_clock::time_point fake_now_;
  static inline std::vector<long> waits_;
};

TEST_F(GateTest, StreamPaths) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"http://h/live/u/p/1.m3u8", false},    {"http://h/live/u/p/1.ts", true},
      {"http://h/hls/1.ts", false},           {"http://h/x/film.MKV?x=1", true},
      {"http://h/movie/u/p/5", true},         {"http://h/x/a.txt?f=/live/", false},
      {"http://h/SERIES/u/p/1.avi", true},    {"http://h/player_api.php?action=x", false},
      {"http://h/TimeShift/u/p/1.flv", true}, {"http://h/x.M3U8?a=b.mkv", false},
  };
  for (const auto& [url, stream] : cases) EXPECT_EQ(gate::is_stream_path(U(url)), stream) << url;
}

TEST_F(GateTest, SpacingAndCapWithSimultaneousRequests) {
  const std::string url = fp_->url("/movie/u/p/gen-10.mkv");
  for (int i = 0; i < 32; ++i) {
    auto r = gate::gated_get(U(url), std::nullopt, U(url));
    ASSERT_TRUE(r) << r.error().message;
  }
  // The first goes at once, then 250 ms apart up to 7.25 s; the 31st and 32nd would have to wait 60 s: cut to 8 s.
  std::vector<long> expected;
  for (int i = 1; i < 30; ++i) expected.push_back(i * 250);
  expected.push_back(8000);
  expected.push_back(8000);
  EXPECT_EQ(waits(), expected);
  EXPECT_EQ(fp_->log().size(), 32u);

  // Exactly 60 s after the first slot it still counts: the 30th-from-last slot (0.5 s) + 60 s decides.
  advance(60s);
  EXPECT_TRUE(gate::gated_get(U(url), std::nullopt, U(url)));
  EXPECT_EQ(waits().back(), 500);

  // Waits of a second or more are logged with the address masked.
  std::string log = read_file(base::log_path());
  EXPECT_NE(log.find("gate: " + fp_->base() + "/movie/***/***/gen-10.mkv waits 8000 ms for its turn"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("waits 500 ms"), std::string::npos);

  // Other paths never wait.
  auto before = waits().size();
  EXPECT_TRUE(gate::gated_get(U(fp_->url("/a.txt")), std::nullopt, U(fp_->url("/a.txt"))));
  EXPECT_EQ(waits().size(), before);
}

TEST_F(GateTest, RefusalStartsCoolDownOnlyForStreamPaths) {
  // A 429 on a playlist or a non-stream path starts nothing.
  for (const char* p : {"/live/u/p/1.m3u8?status=429", "/a.txt?status=429"}) {
    auto r = gate::gated_get(U(fp_->url(p)), std::nullopt, U(fp_->url(p)));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 429);
  }
  const std::string film = fp_->url("/movie/u/p/gen-10.mkv");
  EXPECT_TRUE(gate::gated_get(U(film), std::nullopt, U(film)));
  EXPECT_TRUE(waits().empty());

  advance(10s);
  auto refused = gate::gated_get(U(film + "?status=429"), std::nullopt, U(film + "?status=429"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);
  // (The log's address masking reads the ";" as part of the address, so it comes out form-encoded.)
  std::string log = read_file(base::log_path());
  EXPECT_NE(log.find("gate: 429 from " + fp_->base() + "/movie/***/***/gen-10.mkv?status=429"), std::string::npos)
      << log;
  EXPECT_NE(log.find(" stream requests slow down for 20 s"), std::string::npos) << log;

  advance(1s);  // 19 s of cool-down left: cut to 8 s
  EXPECT_TRUE(gate::gated_get(U(film), std::nullopt, U(film)));
  advance(15s);  // 4 s left
  EXPECT_TRUE(gate::gated_get(U(film), std::nullopt, U(film)));
  advance(10s);  // over
  EXPECT_TRUE(gate::gated_get(U(film), std::nullopt, U(film)));
  EXPECT_EQ(waits(), (std::vector<long>{8000, 4000}));

  // During a cool-down a non-stream request goes at once.
  EXPECT_TRUE(gate::gated_get(U(film + "?status=401"), std::nullopt, U(film + "?status=401")));
  auto n = waits().size();
  EXPECT_TRUE(gate::gated_get(U(fp_->url("/a.txt")), std::nullopt, U(fp_->url("/a.txt"))));
  EXPECT_EQ(waits().size(), n);
}

TEST_F(GateTest, ClientSettingsUserAgentGzipAndStatusErrors) {
  auto r = gate::fetch_upstream(U(fp_->url("/__echo")), std::string("bytes=0-9"));
  ASSERT_TRUE(r);
  std::string echo = body_of(r);
  EXPECT_NE(echo.find("User-Agent: Harborview/0.1"), std::string::npos) << echo;
  EXPECT_NE(echo.find("Accept-Encoding: identity"), std::string::npos) << echo;  // a range: see below
  EXPECT_NE(echo.find("Range: bytes=0-9"), std::string::npos) << echo;

  // An address with a space goes out in its standard form and is not taken for a redirect.
  std::ofstream(dir_ / "a b.txt") << "spaced";
  r = gate::fetch_upstream(U(fp_->url("/a b.txt")), std::nullopt);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(body_of(r), "spaced");
  EXPECT_EQ(r->final_url, fp_->url("/a%20b.txt"));
  EXPECT_EQ(fp_->log_for("/a%20b.txt").size(), 1u);

  // A gzip body is decoded; its headers stay as sent.
  r = gate::fetch_upstream(U(fp_->url("/x/gen-100000.txt?gzip=1")), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-encoding"), "gzip");
  EXPECT_EQ(body_of(r), FakeProvider::gen_bytes(0, 100000));

  r = gate::fetch_upstream(U(fp_->url("/gone.txt?redirect=2")), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(refusal(r), fp_->url("/gone.txt: status code 404 (redirected from ") + fp_->url("/gone.txt?redirect=2)"));
  EXPECT_EQ(body_of(r), "not found\n");
  r = gate::fetch_upstream(U(fp_->url("/gone.txt")), std::nullopt);
  EXPECT_EQ(refusal(r), fp_->url("/gone.txt: status code 404"));

  // Five redirects are followed, a sixth is a transport error; the dev-server agent follows none.
  EXPECT_TRUE(gate::fetch_upstream(U(fp_->url("/a.txt?redirect=5")), std::nullopt));
  r = gate::fetch_upstream(U(fp_->url("/a.txt?redirect=6")), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::Transport);
  EXPECT_FALSE(r.error().message.empty());
  auto demo = gate::demo_agent().get(U(fp_->url("/a.txt?redirect=1")));
  ASSERT_TRUE(demo);
  EXPECT_EQ(demo->status, 302);
}

TEST_F(GateTest, TransportFaults) {
  net::ClientSettings quick;
  quick.read_timeout = 500ms;
  gate::set_upstream_settings_for_test(quick);

  struct Case {
    std::string path;
    bool head_fails;  // no response at all
  };
  const std::vector<Case> cases = {
      {"/a.txt?hang=1", true},
      {"/x/gen-100000.bin?stall_after=1000", false},
      {"/x/gen-100000.bin?reset_after=1000", false},
      {"/x/gen-100000.bin?close_after=1000", false},
      {"/x/gen-1000.bin?length=5000", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = gate::fetch_upstream(U(fp_->url(c.path)), std::nullopt);
    if (c.head_fails) {
      EXPECT_FALSE(r);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_THROW(net::read_all(*r->body), net::ReadError);
  }
  // Nothing listens on a port just released.
  int port;
  {
    FakeProvider gone;
    port = gone.port();
  }
  auto r = gate::fetch_upstream(U("http://127.0.0.1:" + std::to_string(port) + "/a.txt"), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, base::ErrorKind::Transport);
  EXPECT_FALSE(r.error().message.empty());
}

TEST_F(GateTest, RedirectMemory) {
  std::ofstream(dir_ / "moved.txt") << "moved";
  const std::string url = fp_->url("/moved.txt?redirect=1");
  auto r = gate::fetch_upstream(U(url), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->final_url, fp_->url("/moved.txt"));
  EXPECT_EQ(gate::cached_redirect(U(url)), U(fp_->url("/moved.txt")));
  EXPECT_FALSE(gate::cached_redirect(U(fp_->url("/a.txt"))));

  // The remembered address is fetched directly while fresh (299.9 s), not at 300 s.
  fp_->clear_log();
  advance(299900ms);
  r = gate::fetch_upstream(U(url), std::nullopt);
  EXPECT_EQ(body_of(r), "moved");
  ASSERT_EQ(fp_->log().size(), 1u);
  EXPECT_EQ(fp_->log()[0].target, "/moved.txt");
  advance(100ms);
  EXPECT_FALSE(gate::cached_redirect(U(url)));

  // A remembered address that fails is forgotten and the asked address fetched at once.
  gate::reset_for_test();
  EXPECT_TRUE(gate::fetch_upstream(U(url), std::nullopt));
  std::filesystem::remove(dir_ / "moved.txt");
  fp_->clear_log();
  r = gate::fetch_upstream(U(url), std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  auto log = fp_->log();
  ASSERT_EQ(log.size(), 3u);  // the remembered address, the asked one, its redirect
  EXPECT_EQ(log[0].target, "/moved.txt");
  EXPECT_EQ(log[1].target, "/moved.txt?redirect=1");
  // A redirect that ends in 404, and an answer without redirect, are not remembered.
  EXPECT_FALSE(gate::cached_redirect(U(url)));
  EXPECT_TRUE(gate::fetch_upstream(U(fp_->url("/a.txt")), std::nullopt));
  EXPECT_FALSE(gate::cached_redirect(U(fp_->url("/a.txt"))));
}

TEST_F(GateTest, LaterFetchesOnFirstReadAndOnlyAccepts206) {
  const std::string url = fp_->url("/x/gen-1000.bin");
  gate::Later later(U(url), "bytes=100-199");
  EXPECT_TRUE(fp_->log().empty());
  EXPECT_EQ(net::read_all(later), FakeProvider::gen_bytes(100, 100));
  EXPECT_EQ(fp_->log().at(0).range, "bytes=100-199");

  gate::Later whole(U(url + "?norange=1"), "bytes=100-199");
  char buf[10];
  try {
    whole.read(buf, sizeof buf);
    FAIL() << "a 200 answer must fail";
  } catch (const net::ReadError& e) {
    EXPECT_STREQ(e.what(), "status 200");
  }
  gate::Later missing(U(fp_->url("/nothing")), "bytes=0-1");
  EXPECT_THROW(missing.read(buf, sizeof buf), net::ReadError);
}

}  // namespace

namespace {

// Many threads at once on the one upstream agent, reusing its idle connections: every body arrives whole, in
// order, whatever the other threads do (some leave their bodies half read).
TEST_F(GateTest, OneAgentServesManyThreadsAtOnce) {
  constexpr int kThreads = 12, kEach = 120;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int size = 1000 + 97 * ((t * kEach + i) % 50);
        auto r = gate::upstream_agent().get(U(fp_->url("/x/gen-" + std::to_string(size) + ".bin")));
        if (!r || r->status != 200) {
          ++bad;
          continue;
        }
        if ((i + t) % 7 == 0) continue;  // dropped unread
        try {
          if (net::read_all(*r->body) != FakeProvider::gen_bytes(0, size)) ++bad;
        } catch (const std::exception&) {
          ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

// Only what is not media and not a range is asked for gzip-encoded: media is compressed already, a range counts the
// file's own bytes, and a gzip-encoded media body decodes to far more than it was.
TEST_F(GateTest, MediaAndRangesAreAskedForAsStored) {
  struct Case {
    std::string path;
    std::optional<std::string> range;
    std::string encoding;
  } cases[] = {
      {"/__echo/player_api.php?username=u&action=get_live_streams", std::nullopt, "gzip"},
      {"/__echo/get.php?type=m3u_plus", std::nullopt, "gzip"},
      {"/__echo/live/u/p/index.m3u8", std::nullopt, "gzip"},
      {"/__echo/xmltv.php", std::string("bytes=0-"), "identity"},
      {"/__echo/movie/u/p/7.mkv", std::nullopt, "identity"},
      {"/__echo/live/u/p/101.ts", std::nullopt, "identity"},
      {"/__echo/u/101", std::nullopt, "identity"},  // a live stream's short address
      {"/__echo/hls/SEG1.TS", std::nullopt, "identity"},
      {"/__echo/hls/seg1.m4s", std::nullopt, "identity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = gate::fetch_upstream(U(fp_->url(c.path)), c.range);
    ASSERT_TRUE(r) << r.error().message;
    const std::string echo = body_of(r);
    EXPECT_NE(echo.find("\nAccept-Encoding: " + c.encoding + "\n"), std::string::npos) << echo;
  }
}

// A body is decoded as it is read, by its Content-Encoding; one that cannot be decoded fails its read.
TEST_F(GateTest, BodiesAreDecodedByTheirContentEncoding) {
  const std::string plain = FakeProvider::gen_bytes(0, 300000);
  struct Case {
    std::string query;
    std::string body;     // what the reads give
    std::string failure;  // or the start of the failure's text
  } cases[] = {
      {"gzip=1", plain, ""},
      {"gzip=1&chunked=1", plain, ""},
      {"header=Content-Encoding:identity", plain, ""},
      {"header=Content-Encoding:gzip", "", "cannot decode the gzip body: "},
      {"header=Content-Encoding:br", "", "unsupported content encoding: br"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = gate::fetch_upstream(U(fp_->url("/x/gen-300000.txt?" + c.query)), std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    auto got = net::read_up_to(*r->body, SIZE_MAX);
    EXPECT_TRUE(got.bytes == c.body) << got.bytes.size() << " bytes";
    EXPECT_EQ(got.failure.value_or("").substr(0, c.failure.size()), c.failure);
    EXPECT_EQ(got.failure.has_value(), !c.failure.empty());
  }
}

// The agent keeps the multi handles (and connections) of ended transfers for the next ones: whatever way a transfer
// ended, the next one asks only for what it is given and gets exactly its own answer.
TEST_F(GateTest, ATransferStartsCleanHoweverTheOneBeforeEnded) {
  struct Before {
    std::string path;
    std::optional<std::string> range;
    std::size_t read;  // bytes of its body read before it is dropped
  };
  const std::vector<Before> befores = {
      {"/x/gen-3000000.txt", std::nullopt, 1000},                         // abandoned early
      {"/x/gen-3000000.txt?reset_after=100000", std::nullopt, SIZE_MAX},  // cut by the provider
      {"/x/gen-100000.txt?gzip=1", std::string("bytes=0-9"), SIZE_MAX},   // ranged, gzip
      {"/gone.txt?redirect=2", std::nullopt, SIZE_MAX},                   // redirected to a 404
      {"/a.txt?redirect=6", std::nullopt, 0},                             // too many redirects
  };
  for (const auto& b : befores) {
    {
      auto r = gate::fetch_upstream(U(fp_->url(b.path)), b.range);
      if (r && b.read > 0) {
        try {
          net::read_all(*r->body, b.read);
        } catch (const std::exception&) {
        }
      }
    }
    auto echo = gate::fetch_upstream(U(fp_->url("/__echo")), std::nullopt);
    ASSERT_TRUE(echo) << b.path;
    std::string text = body_of(echo);
    EXPECT_EQ(text.find("Range:"), std::string::npos) << b.path << "\n" << text;
    EXPECT_NE(text.find("User-Agent: Harborview/0.1"), std::string::npos) << b.path;
    auto r = gate::fetch_upstream(U(fp_->url("/x/gen-200000.txt")), std::nullopt);
    ASSERT_TRUE(r) << b.path;
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->final_url, fp_->url("/x/gen-200000.txt"));
    EXPECT_EQ(body_of(r), FakeProvider::gen_bytes(0, 200000)) << b.path;
  }
}

}  // namespace
