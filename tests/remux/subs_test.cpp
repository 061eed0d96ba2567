// The "/subs/" route through helper-host: ids, offsets and consecutive polls over a growing file.
#include <gtest/gtest.h>

#include "host.h"

using namespace remuxtest;

TEST(SubtitleRoute, IdsAndOffsets) {
  Host h(Sidecar::None);
  const std::string id = "3fa94c0d1b2e7788";
  const std::string text = "WEBVTT\n\n00:00:01.000 --> 00:00:02.000\nHello\n";
  write_file(h.tmp() / ("velvetcast-subs-" + id + ".vtt"), text);

  for (std::string q : {"", "id=", "id=3fa94c0d1b2e778", "id=3fa94c0d1b2e77880", "id=3fa94c0d1b2e778g", "from=0",
                        "id=3fa94c0d1b2e778%00"}) {
    auto r = h.get(h.subs(q));
    EXPECT_EQ(r.status, 400) << q;
    EXPECT_EQ(r.body, "Missing or invalid id") << q;
  }
  EXPECT_EQ(h.get(h.subs("id=3FA94C0D1B2E7788")).status, 404);
  EXPECT_EQ(h.get(h.subs("id=3FA94C0D1B2E7788")).body, "No subtitles");
  EXPECT_EQ(h.get(h.subs("id=0000000000000000")).status, 404);

  struct Case {
    std::string from;
    std::string body;
    std::string next;
  } cases[] = {
      {"", text, std::to_string(text.size())},
      {"&from=x", text, std::to_string(text.size())},
      {"&from=-1", text, std::to_string(text.size())},
      {"&from=%2B8", text.substr(8), std::to_string(text.size())},
      {"&from=8", text.substr(8), std::to_string(text.size())},
      {"&from=" + std::to_string(text.size()), "", std::to_string(text.size())},
      {"&from=1000", "", "1000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = h.get(h.subs("id=" + id + c.from));
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, c.body);
    auto lines = header_lines(r);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 4),
              (std::vector<std::string>{"Content-Type: text/vtt; charset=utf-8", "Cache-Control: no-store",
                                        "X-Next: " + c.next, "Access-Control-Expose-Headers: X-Next"}));
    EXPECT_EQ(r.header("Content-Length"), std::to_string(c.body.size()));
  }
  auto r = h.get(h.subs("id=" + id + "&from=9223372036854775808"));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "Could not read the subtitles");
}

TEST(SubtitleRoute, ConsecutivePollsOfAGrowingFile) {
  Host h(Sidecar::None);
  const auto path = h.tmp() / "velvetcast-subs-00112233aabbccdd.vtt";
  std::string all;
  std::string got;
  std::string next = "0";
  for (int i = 0; i < 5; ++i) {
    const std::string piece = "00:00:0" + std::to_string(i) + ".000 --> 00:00:0" + std::to_string(i) + ".500\ncue " +
                              std::to_string(i) + (i % 2 ? "\n\n" : "");
    all += piece;
    {
      std::ofstream out(path, std::ios::binary | std::ios::app);
      out << piece;
    }
    auto r = h.get(h.subs("id=00112233AABBCCDD&from=" + next));
    EXPECT_EQ(r.status, 404);  // an upper-case id names another file
    r = h.get(h.subs("id=00112233aabbccdd&from=" + next));
    ASSERT_EQ(r.status, 200);
    got += r.body;
    next = r.header("X-Next").value_or("");
    EXPECT_EQ(next, std::to_string(all.size()));
  }
  EXPECT_EQ(got, all);
}
