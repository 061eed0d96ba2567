// The browser log route through the real helper (helper-host).
#include "pages.h"

using namespace hvtest_pages;

TEST(PageRoutes, BrowserLog) {
  Helper h;
  int port = h.process.port();
  std::string log_path = "/__log/" + h.token;
  EXPECT_EQ(post(port, log_path, "console.error: caf\xc3\xa9 broke"), 204);
  EXPECT_TRUE(h.log_has(" page console.error: caf\xc3\xa9 broke\n"));

  std::string big(5000, 'a');
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + i % 26);
  EXPECT_EQ(post(port, log_path, big), 204);
  EXPECT_TRUE(h.log_has(" page " + big.substr(0, 4096) + "\n"));
  EXPECT_EQ(h.log().find(big.substr(0, 4097)), std::string::npos);

  EXPECT_EQ(post(port, log_path, "bad \xff bytes"), 204);
  EXPECT_EQ(post(port, log_path, ""), 204);
  EXPECT_TRUE(h.log_has(" page \n"));
  EXPECT_EQ(h.log().find("bad "), std::string::npos);
}
