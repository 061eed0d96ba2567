// The fake provider answers as its README says: the other test groups rely on it.
#include "support/fake_provider.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using hvtest::FakeProvider;
using hvtest::http_get;

namespace {

// Checks the provider from outside: requests go through http_get, and the answers are compared
// with a ten-byte file whose digits equal their own offsets. One provider and one temporary folder
// serve the whole suite. Faults and the request log therefore carry over from test to test, so a
// test clears what it sets or depends on.
class FakeProviderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes running at the same time out of each other's folder.
    dir_ = std::filesystem::temp_directory_path() / ("fake-provider-test-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "movie");
    // The temporary stream closes at the end of this statement, so the bytes are written before
    // the provider starts.
    std::ofstream(dir_ / "movie" / "film.mkv") << "0123456789";
    fp_ = new FakeProvider({dir_.string()});
  }
  static void TearDownTestSuite() {
    // The provider goes first, since it serves files from the folder removed next.
    delete fp_;
    std::filesystem::remove_all(dir_);
  }
  static inline std::filesystem::path dir_;
  static inline FakeProvider* fp_ = nullptr;
};

TEST_F(FakeProviderTest, RangesOnFilesAndGeneratedBodies) {
  // An empty range sends no Range header; an empty content_range expects none in the answer.
  struct Case {
    std::string path, range;
    int status;
    std::string content_range, body;
  };
  // The last offset of the film is 9: "bytes=-2" means the last two bytes, 8-9, and 5-100 is cut
  // to 5-9, while 10- starts past the end and gets 416 with the size alone. norange=1 makes the
  // provider ignore the range, and cr_total=* hides the total.
  const std::vector<Case> cases = {
      {"/movie/film.mkv", "", 200, "", "0123456789"},
      {"/movie/film.mkv", "bytes=2-4", 206, "bytes 2-4/10", "234"},
      {"/movie/film.mkv", "bytes=7-", 206, "bytes 7-9/10", "789"},
      {"/movie/film.mkv", "bytes=-2", 206, "bytes 8-9/10", "89"},
      {"/movie/film.mkv", "bytes=5-100", 206, "bytes 5-9/10", "56789"},
      {"/movie/film.mkv", "bytes=10-", 416, "bytes */10", "range not satisfiable\n"},
      {"/movie/film.mkv?norange=1", "bytes=2-4", 200, "", "0123456789"},
      {"/x/gen-1000.bin", "bytes=300-309", 206, "bytes 300-309/1000", FakeProvider::gen_bytes(300, 10)},
      {"/movie/film.mkv?cr_total=*", "bytes=0-1", 206, "bytes 0-1/*", "01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.range);
    std::vector<std::pair<std::string, std::string>> h;
    if (!c.range.empty()) h.emplace_back("Range", c.range);
    auto r = http_get(fp_->port(), c.path, h);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("Content-Range").value_or(""), c.content_range);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(http_get(fp_->port(), "/nothing-here").status, 404);
  EXPECT_EQ(http_get(fp_->port(), "/movie/film.mkv").header("Content-Type"), "video/x-matroska");
}

TEST_F(FakeProviderTest, RedirectChainsStatusesGzipAndFaults) {
  auto r = http_get(fp_->port(), "/movie/film.mkv?redirect=2&a=b");
  EXPECT_EQ(r.status, 302);
  // Each hop lowers the count by one and keeps the other options, so a client following the chain
  // reaches the file.
  EXPECT_EQ(r.header("Location"), "/movie/film.mkv?redirect=1&a=b");
  r = http_get(fp_->port(), "/movie/film.mkv?a=b&redirect=1&redirect_abs=1");
  // At a count of 1 the redirect option is dropped, which ends the chain; redirect_abs stays and
  // makes the location absolute.
  EXPECT_EQ(r.header("Location"), fp_->base() + "/movie/film.mkv?a=b&redirect_abs=1");
  r = http_get(fp_->port(), "/__redirect?to=http%3A%2F%2F127.0.0.1%3A1%2Fx&code=301");
  EXPECT_EQ(r.status, 301);
  // The target arrives percent-encoded and must come back decoded: %3A is ":" and %2F is "/".
  EXPECT_EQ(r.header("Location"), "http://127.0.0.1:1/x");

  EXPECT_EQ(http_get(fp_->port(), "/movie/film.mkv?status=429").status, 429);
  // Faults set for a while: every request gets them besides its own options, until they are cleared.
  fp_->set_faults("status=503");
  EXPECT_EQ(http_get(fp_->port(), "/movie/film.mkv").status, 503);
  // The request's own status wins over the one set for all requests.
  EXPECT_EQ(http_get(fp_->port(), "/movie/film.mkv?status=429").status, 429);
  // The provider is shared, so a fault left in place would reach the tests that follow.
  fp_->set_faults("");
  EXPECT_EQ(http_get(fp_->port(), "/movie/film.mkv").status, 200);

  r = http_get(fp_->port(), "/movie/film.mkv?gzip=1");
  EXPECT_EQ(r.header("Content-Encoding"), "gzip");
  ASSERT_GE(r.body.size(), 2u);
  // 1f 8b opens every gzip stream; seeing it here also shows that http_get hands over the body
  // still compressed.
  EXPECT_EQ(static_cast<unsigned char>(r.body[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(r.body[1]), 0x8b);

  r = http_get(fp_->port(), "/movie/film.mkv?close_after=4");
  // The full length is announced but the connection closes after four bytes, so the client must
  // report an error besides the partial body.
  EXPECT_EQ(r.header("Content-Length"), "10");
  EXPECT_EQ(r.body.substr(0, 4), "0123");
  EXPECT_FALSE(r.error.empty());

  // All ten bytes of the file are sent, yet the answer is still cut short because 20 were
  // promised.
  r = http_get(fp_->port(), "/movie/film.mkv?length=20&close_after=10");
  EXPECT_EQ(r.header("Content-Length"), "20");
  EXPECT_FALSE(r.error.empty());

  r = http_get(fp_->port(), "/movie/film.mkv?chunked=1");
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_FALSE(r.header("Content-Length"));
}

TEST_F(FakeProviderTest, LogRecordsPathRangeAndUserAgent) {
  // Requests of earlier tests are in the same log and would upset the count and the indexes below.
  fp_->clear_log();
  http_get(fp_->port(), "/movie/film.mkv?x=1", {{"Range", "bytes=0-1"}, {"User-Agent", "Tester/1"}});
  http_get(fp_->port(), "/other");
  auto log = fp_->log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/movie/film.mkv?x=1");
  EXPECT_EQ(log[0].range, "bytes=0-1");
  EXPECT_EQ(log[0].user_agent, "Tester/1");
  // A request without a Range header is logged with "-".
  EXPECT_EQ(log[1].range, "-");
  EXPECT_EQ(fp_->log_for("/other").size(), 1u);
}

}  // namespace
