// The file-ends cache against the real fake provider.
#include "ends/ends.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "base/clock.h"
#include "gate/gate.h"
#include "support/fake_provider.h"

using namespace std::chrono_literals;
using hvtest::FakeProvider;

namespace {

// An address the tests know to be valid.
net::Url U(const std::string& text) {
  // Throws instead of returning an empty value, so a mistyped address stops the test at once.
  auto url = net::Url::parse(text);
  if (!url) throw std::invalid_argument("not an address: " + text);
  return *url;
}

class EndsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    home_ = std::filesystem::temp_directory_path() / ("ends-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    fp_ = new FakeProvider();
  }
  static void TearDownTestSuite() {
    delete fp_;
    std::filesystem::remove_all(home_);
  }
  void SetUp() override {
    // Stream paths here must not wait for the gate's turn for real.
    base::set_clock_for_test({{}, [](std::chrono::nanoseconds) {}});
    gate::reset_for_test();
    // Entries outlive a single test. Without this, a fill or warm could find an earlier answer,
    // and the request counts below would be wrong.
    ends::clear_for_test();
    fp_->clear_log();
  }
  // CapacityAndFreshness installs a clock that refers to its own local variables, so it must not
  // stay in place once that test is over.
  void TearDown() override { base::set_clock_for_test({}); }
  static inline std::filesystem::path home_;
  static inline FakeProvider* fp_ = nullptr;
};

TEST_F(EndsTest, FillFetchesHeadAndTail) {
  struct Case {
    uint64_t size;
    // Equals size when the head already holds the whole file.
    uint64_t tail_start;
    std::string tail_range;  // empty: no tail request
  };
  // Each end holds at most 4194304 bytes. 3000000 fits in the head alone. For 10000000 the tail
  // starts at 10000000 - 4194304 = 5805696. For 6000000 the same sum gives 1805696, which lies
  // inside the head, so the tail starts at 4194304 instead and no byte is fetched twice.
  const std::vector<Case> cases = {
      {3000000, 3000000, ""},
      {10000000, 5805696, "bytes=5805696-9999999"},
      {6000000, 4194304, "bytes=4194304-5999999"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fp_->clear_log();
    const std::string url = fp_->url("/movie/u/p/gen-" + std::to_string(c.size) + ".mkv");
    ASSERT_TRUE(ends::fill(U(url)));
    auto log = fp_->log();
    ASSERT_EQ(log.size(), c.tail_range.empty() ? 1u : 2u);
    // The head request is the same for each size, even where the file is shorter than the range
    // asked for.
    EXPECT_EQ(log[0].range, "bytes=0-4194303");
    if (!c.tail_range.empty()) {
      EXPECT_EQ(log[1].range, c.tail_range);
    }
    auto e = ends::lookup(U(url));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->total, c.size);
    EXPECT_EQ(e->tail_start, c.tail_start);
    EXPECT_EQ(e->content_type, "video/x-matroska");
    EXPECT_EQ(e->head, FakeProvider::gen_bytes(0, std::min<uint64_t>(c.size, ends::kEndSize)));
    // Without a tail this compares with zero generated bytes, so e->tail must be empty.
    EXPECT_EQ(e->tail, FakeProvider::gen_bytes(c.tail_start, c.size - c.tail_start));
  }
}

TEST_F(EndsTest, BadAnswersStoreNothing) {
  // The 3000000-byte file has no tail, so its cases spoil the head. The 10000000-byte file needs
  // both ends: there the head succeeds and the tail fails, and the good head must not be kept on
  // its own.
  const std::vector<std::string> cases = {
      "/movie/u/p/gen-3000000.mkv?norange=1",                         // a range answered with 200
      "/movie/u/p/gen-3000000.mkv?cr_total=*",                        // total unknown
      "/movie/u/p/gen-3000000.mkv?cr=bytes%200-9/12x",                // total unreadable
      "/movie/u/p/gen-3000000.mkv?status=404",                        // refused
      "/movie/u/p/gen-3000000.mkv?close_after=1000",                  // short head
      "/movie/u/p/gen-10000000.mkv?only_from=1&close_after=4194303",  // tail one byte short
      "/movie/u/p/gen-10000000.mkv?only_from=1&norange=1",            // tail answered with 200
      "/movie/u/p/gen-10000000.mkv?only_from=1&reset_after=100",      // tail reset
  };
  for (const auto& p : cases) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(ends::fill(U(fp_->url(p))));
    EXPECT_FALSE(ends::lookup(U(fp_->url(p))));
  }
  // Nothing listens there.
  EXPECT_FALSE(ends::fill(U("http://127.0.0.1:1/movie/u/p/x.mkv")));
}

TEST_F(EndsTest, CapacityAndFreshness) {
  auto t0 = std::chrono::steady_clock::now();
  std::mutex m;
  auto at = t0;
  // Replaces the clock from SetUp, so both hooks are given again: the time comes from at, and
  // sleeping still returns at once.
  base::set_clock_for_test({[&] {
                              std::lock_guard<std::mutex> l(m);
                              return at;
                            },
                            [](std::chrono::nanoseconds) {}});
  auto set = [&](std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(m);
    at = t0 + d;
  };
  std::vector<std::string> urls;
  for (int i = 0; i < 4; ++i) urls.push_back(fp_->url("/movie/u/p/gen-" + std::to_string(1000 + i) + ".mkv"));
  for (int i = 0; i < 3; ++i) {
    set(std::chrono::seconds(i));
    ASSERT_TRUE(ends::fill(U(urls[i])));
  }
  set(3s);
  // The first three were stored at 0, 1 and 2 s. The table holds three entries, so the fourth
  // pushes out the one from 0 s.
  ASSERT_TRUE(ends::fill(U(urls[3])));  // the earliest entry leaves
  EXPECT_FALSE(ends::lookup(U(urls[0])));
  EXPECT_TRUE(ends::lookup(U(urls[1])));

  set(1s + 599900ms);  // urls[1] stored at 1 s
  // The age is 599.9 s here and exactly 600 s at the next step, where the entry is gone. This
  // successful lookup in between therefore does not renew it.
  EXPECT_TRUE(ends::lookup(U(urls[1])));
  set(601s);
  EXPECT_FALSE(ends::lookup(U(urls[1])));
  // Stored at 3 s, so only 598 s old.
  EXPECT_TRUE(ends::lookup(U(urls[3])));
}

TEST_F(EndsTest, AnswerRange) {
  // Built by hand, so no request is made. The head covers 0 to 4194303 and the tail 5805696 to
  // 9999999; the bytes between them are in neither.
  ends::Ends e;
  e.total = 10000000;
  e.tail_start = 5805696;
  e.head = FakeProvider::gen_bytes(0, 4194304);
  e.tail = FakeProvider::gen_bytes(5805696, 4194304);
  using K = ends::RangeAnswer::Kind;
  struct Case {
    std::string range;
    K kind;
    uint64_t start, end, bytes_from, bytes_len;
  };
  // Full means that one end holds the whole range. Partial means that the range starts in the head
  // and runs past it: from 4194000 the head has 4194304 - 4194000 = 304 bytes left. An end beyond
  // the file is cut to 9999999. 5000000 falls in the gap. Spaces and plus signs are accepted,
  // while suffix ranges, lists, a capital B and a start too large for 64 bits are not.
  const std::vector<Case> cases = {
      {"bytes=0-99", K::Full, 0, 99, 0, 100},
      {"bytes=9999900-", K::Full, 9999900, 9999999, 9999900, 100},
      {"bytes=4194000-4194999", K::Partial, 4194000, 4194999, 4194000, 304},
      {"bytes=0-99999999", K::Partial, 0, 9999999, 0, 4194304},
      {"bytes= 10 - 19 ", K::Full, 10, 19, 10, 10},
      {"bytes=+10-+19", K::Full, 10, 19, 10, 10},
      {"bytes=5000000-5000099", K::None, 0, 0, 0, 0},
      {"bytes=50-10", K::None, 0, 0, 0, 0},
      {"bytes=-100", K::None, 0, 0, 0, 0},
      {"bytes=0-1,5-6", K::None, 0, 0, 0, 0},
      {"Bytes=0-99", K::None, 0, 0, 0, 0},
      {"bytes=0x-99", K::None, 0, 0, 0, 0},
      {"bytes=99999999999999999999-", K::None, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range);
    auto a = ends::answer_range(e, c.range);
    EXPECT_EQ(a.kind, c.kind);
    // The zeros in the None rows are fillers, not expected values.
    if (c.kind == K::None) continue;
    EXPECT_EQ(a.start, c.start);
    EXPECT_EQ(a.end, c.end);
    EXPECT_EQ(a.bytes, FakeProvider::gen_bytes(c.bytes_from, c.bytes_len));
    if (c.kind == K::Partial) {
      // The length of the whole head, not of the bytes returned: it stays 4194304 in the case that
      // returns 304.
      EXPECT_EQ(a.head_length, 4194304u);
    }
  }
}

TEST_F(EndsTest, WarmOnceAndWaitReady) {
  // Nobody warms it: the answer comes at once.
  auto t = std::chrono::steady_clock::now();
  EXPECT_FALSE(ends::wait_ready(U(fp_->url("/movie/u/p/gen-5000.mkv")), 10s));
  // Far below the 10 s limit, so a wait that ran into its timeout would fail here. The real clock
  // is read, not the test clock.
  EXPECT_LT(std::chrono::steady_clock::now() - t, 5s);

  // The delay keeps the first warm running while the second call is made.
  const std::string url = fp_->url("/movie/u/p/gen-5000.mkv?delay_ms=300");
  ends::warm(U(url));
  ends::warm(U(url));  // under way: starts nothing
  EXPECT_TRUE(ends::wait_ready(U(url), 20s));
  ends::warm(U(url));  // there: starts nothing
  // One request for three warms, as 5000 bytes fit in the head. It also shows that the first
  // wait_ready fetched nothing.
  EXPECT_EQ(fp_->log().size(), 1u);

  // A tail one byte short: the warm ends without an entry and wait_ready says so.
  const std::string bad = fp_->url("/movie/u/p/gen-10000000.mkv?only_from=1&close_after=4194303");
  ends::warm(U(bad));
  EXPECT_FALSE(ends::wait_ready(U(bad), 20s));
}

}  // namespace
