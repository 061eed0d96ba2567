// The account service's tokens: base64url, HS256 access tokens and the random texts of codes and secrets.
#include "account/crypto.h"

#include <gtest/gtest.h>

#include <set>

namespace {

// Checks the token code by its results alone: bytes go to base64url text and back, one signed
// token is accepted and its altered forms are refused, and random texts are checked for length and
// alphabet. The time is passed in as a plain number, so expiry is tested without waiting.
TEST(Base64Url, RoundTripsEveryLengthAndRefusesBadText) {
  std::string bytes;
  for (int i = 0; i < 40; ++i) {
    const auto text = account::base64url(bytes);
    EXPECT_EQ(text.find_first_of("+/="), std::string::npos);
    EXPECT_EQ(account::base64url_decode(text), bytes) << i;
    // From i = 4 on (148) the bytes have their high bit set, and the lengths 0 to 39 cover each
    // remainder modulo 3.
    bytes.push_back(static_cast<char>(i * 37));
  }
  // "a" and "abcde" leave one character over after groups of four: 6 bits, too few for a byte.
  for (const char* bad : {"a", "ab=c", "a+b/", "abcde"}) EXPECT_FALSE(account::base64url_decode(bad)) << bad;
}

TEST(Jwt, VerifiesOnlyItsOwnLiveTokens) {
  const nlohmann::json claims = {{"sub", "u1"}, {"exp", 2000}, {"session_id", "s"}};
  const auto token = account::sign_jwt(claims, "secret");
  ASSERT_TRUE(account::verify_jwt(token, "secret", 1999));
  EXPECT_EQ((*account::verify_jwt(token, "secret", 1999))["sub"], "u1");
  struct Case {
    const char* name;
    std::string token;
    std::string secret;
    std::int64_t now;
  };
  const auto dot = token.find('.');
  const auto last = token.rfind('.');
  const std::string other_claims = account::base64url(R"({"sub":"u2","exp":2000})");
  // Only "expired" runs at the exp second itself; 1000 lies well before it, so expiry cannot be
  // what refuses the others.
  const std::vector<Case> refused = {
      {"expired", token, "secret", 2000},
      {"other secret", token, "other", 1000},
      {"claims swapped", token.substr(0, dot + 1) + other_claims + token.substr(last), "secret", 1000},
      {"no signature", token.substr(0, last + 1), "secret", 1000},
      {"alg none", account::base64url(R"({"alg":"none"})") + token.substr(dot, last - dot) + ".", "secret", 1000},
      {"two parts", "abc.def", "secret", 1000},
      {"empty", "", "secret", 1000},
  };
  for (const auto& c : refused) EXPECT_FALSE(account::verify_jwt(c.token, c.secret, c.now)) << c.name;
  const auto no_exp = account::sign_jwt({{"sub", "u1"}}, "secret");
  EXPECT_FALSE(account::verify_jwt(no_exp, "secret", 0));
}

TEST(RandomText, DrawsFromTheAlphabetOnly) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const auto code = account::random_text(6, "ABC234");
    ASSERT_EQ(code.size(), 6u);
    for (char c : code) {
      EXPECT_NE(std::string("ABC234").find(c), std::string::npos);
      seen.insert(c);
    }
  }
  // 1200 draws from six characters: with an even draw, a missing one is practically impossible.
  EXPECT_EQ(seen.size(), 6u);
  EXPECT_NE(account::random_token(), account::random_token());
  EXPECT_EQ(account::random_uuid().size(), 36u);
  // In the 8-4-4-4-12 form, index 14 (8 + 1 + 4 + 1) is the version digit.
  EXPECT_EQ(account::random_uuid()[14], '4');
}

}  // namespace
