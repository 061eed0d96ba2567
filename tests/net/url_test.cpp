// The URL layer against Node's WHATWG URL and URLSearchParams over a corpus of awkward inputs.
#include "net/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "net/text.h"

namespace {

// Without HV_SOURCE_DIR the paths start at the current directory, so the test must then be run
// from the top of the source tree.
std::string source_dir() {
  const char* s = std::getenv("HV_SOURCE_DIR");
  return s ? s : ".";
}

// Returns null JSON when the command can't be started or ends with a non-zero status. The shell
// starts even if node is missing, so that case shows in the status from pclose, not as a null
// pipe.
nlohmann::json node_oracle() {
  std::string cmd = "node " + source_dir() + "/tests/net/url_oracle.js " + source_dir() + "/tests/net/url_corpus.json";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return nullptr;
  std::string out;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // The status is known only once the output has been read to its end, so what a failed run
  // printed is dropped instead of parsed.
  if (::pclose(p) != 0) return nullptr;
  return nlohmann::json::parse(out);
}

// The search attribute in JavaScript is empty both for no query and for a bare "?", while query()
// tells the two apart. Both are folded to "" here.
std::string search_of(const net::Url& u) { return u.query() && !u.query()->empty() ? "?" + *u.query() : ""; }

}  // namespace

TEST(Url, AgreesWithNodeOnTheCorpus) {
  auto expected = node_oracle();
  // A null from node_oracle is not an array, so a failed run stops here instead of passing with no
  // cases.
  ASSERT_TRUE(expected.is_array()) << "node did not run";
  ASSERT_GT(expected.size(), 100u);
  for (const auto& e : expected) {
    std::string input = e["input"];
    std::optional<net::Url> u;
    std::string label = input;
    // Entries with a base go through join. The base itself has to parse, or the whole test stops,
    // since there would be nothing to join against.
    if (e.contains("base") && !e["base"].is_null()) {
      auto base = net::Url::parse(e["base"].get<std::string>());
      ASSERT_TRUE(base) << e["base"];
      u = base->join(input);
      label += "  (against " + e["base"].get<std::string>() + ")";
    } else {
      u = net::Url::parse(input);
    }
    SCOPED_TRACE(label);
    EXPECT_EQ(u.has_value(), e["ok"].get<bool>()) << (u ? u->href() : "");
    // A disagreement about validity has been reported just above; with one side refusing, there
    // are no parts to compare.
    if (!u || !e["ok"].get<bool>()) continue;
    EXPECT_EQ(u->href(), e["href"]);
    EXPECT_EQ(u->path(), e["pathname"]);
    EXPECT_EQ(search_of(*u), e["search"]);
    EXPECT_EQ(u->host().value_or(""), e["hostname"]);
    EXPECT_EQ(u->port() ? std::to_string(*u->port()) : "", e["port"]);
    auto pairs = u->query_pairs();
    EXPECT_EQ(pairs.size(), e["pairs"].size());
    // The size check above doesn't end the test, so the loop stops at the shorter list and never
    // indexes past either.
    for (std::size_t i = 0; i < std::min(pairs.size(), e["pairs"].size()); ++i) {
      EXPECT_EQ(pairs[i].first, e["pairs"][i][0]);
      EXPECT_EQ(pairs[i].second, e["pairs"][i][1]);
    }
    EXPECT_EQ(net::form_urlencode_pairs(pairs), e["pairs_serialised"]);
    // Each setter gets its own copy of the parsed URL, so one change can't show up in the next
    // comparison. Writing the pairs back may respell the query, hence an expected value of its own
    // instead of href.
    net::Url requery = *u;
    requery.set_query_pairs(pairs);
    EXPECT_EQ(requery.href(), e["requery"]);
    net::Url repath = *u;
    // A space, dot segments, both delimiters, a malformed escape and a backslash in one path. In a
    // path setter "?" and "#" are path text and must not start a query or a fragment.
    repath.set_path("/p q/./r/../s?#%zz\\t");
    EXPECT_EQ(repath.href(), e["repath"]);
    net::Url research = *u;
    // The leading "?" is a delimiter and not part of the query, whereas "#" here is query text and
    // must not begin a fragment.
    research.set_query("?a b&c=d#e'");
    EXPECT_EQ(research.href(), e["research"]);
  }
}

TEST(Url, FormEncodingKeepsOnlyTheUnreservedBytes) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  std::string enc = net::form_urlencode(all);
  std::string expect;
  for (int b = 0; b < 256; ++b) {
    // "~" is not in this set, so it is escaped, as the %7E in the last check shows.
    bool keep = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '*' || b == '-' ||
                b == '.' || b == '_';
    // Room for the percent sign, two hex digits and the terminating null.
    char buf[4];
    if (keep)
      expect += static_cast<char>(b);
    else if (b == ' ')
      expect += '+';
    else
      std::snprintf(buf, sizeof buf, "%%%02X", b), expect += buf;
  }
  EXPECT_EQ(enc, expect);
  EXPECT_EQ(net::form_urlencode("a b~c/é"), "a+b%7Ec%2F%C3%A9");
}

// Segments stay encoded: "%2F" doesn't split "a%2Fb", the space becomes "%20", "." vanishes, and
// the final slash leaves an empty last segment. percent_decode, for its part, copies malformed
// escapes through unchanged.
TEST(Url, PathSegmentsAreTheSerialisedOnes) {
  auto u = net::Url::parse("http://h/a%2Fb/c d/./e/");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->path_segments(), (std::vector<std::string>{"a%2Fb", "c%20d", "e", ""}));
  EXPECT_TRUE(net::Url::parse("mailto:x")->has_opaque_path());
  EXPECT_EQ(net::percent_decode("%41%zz%4"), "A%zz%4");
}

// Names match case by case, the first match wins, "+" decodes to a space, and a fragment is not
// searched. An empty value is a result, distinct from a missing parameter.
TEST(Url, TargetQueryParamIsTheFirstDecodedPairOfThatName) {
  struct Case {
    std::string target;
    std::optional<std::string> url;
  } cases[] = {
      {"/proxy/t?url=http%3A%2F%2Fa.test%2Fx.m3u8", "http://a.test/x.m3u8"},
      {"/proxy/t?x=1&url=a+b&url=second", "a b"},
      {"/proxy/t?url=", ""},
      {"/proxy/t?URL=x", std::nullopt},
      {"/proxy/t", std::nullopt},
      {"/proxy/t#url=x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(net::target_query_param(c.target, "url"), c.url) << c.target;
}

TEST(Url, AProviderAddressIsHttpOrHttpsAndParses) {
  struct Case {
    const char* value;
    std::optional<std::string> href;
  } cases[] = {
      {"http://p/x.mkv", "http://p/x.mkv"},
      {"https://p/x", "https://p/x"},
      {"http://p/a b", "http://p/a%20b"},
      {"http://", std::nullopt},
      {"https://", std::nullopt},
      {"https:/", std::nullopt},
      {"HTTP://p/x", std::nullopt},
      {"ftp://p/x", std::nullopt},
      {"", std::nullopt},
      {"https:/x/y/z", std::nullopt},
  };
  for (const auto& c : cases) {
    auto url = net::http_url(std::string(c.value));
    EXPECT_EQ(url ? std::optional(url->href()) : std::nullopt, c.href) << c.value;
  }
  EXPECT_FALSE(net::http_url(std::nullopt));
  EXPECT_EQ(net::target_http_url("/proxy/t?url=http%3A%2F%2Fa.test%2Fx", "url")->href(), "http://a.test/x");
}

// One leading plus is accepted, a minus or a blank is not. 4294967295 is the largest 32-bit value;
// one more gives nothing instead of wrapping to 0.
TEST(Text, DecimalFieldsAreDigitsOnlyWithoutOverflow) {
  struct Case {
    const char* text;
    std::optional<std::uint32_t> want;
  } cases[] = {{"0", 0u},
               {"+2", 2u},
               {"4294967295", 4294967295u},
               {"007", 7u},
               {"4294967296", std::nullopt},
               {"-1", std::nullopt},
               {"+", std::nullopt},
               {"", std::nullopt},
               {" 2", std::nullopt},
               {"2x", std::nullopt},
               {"x", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(net::parse_u32(c.text), c.want) << c.text;
  EXPECT_EQ(net::parse_u64("18446744073709551615"), 18446744073709551615ull);
  EXPECT_EQ(net::parse_u64("18446744073709551616"), std::nullopt);
}

// Trimming goes by whole code points: in the second case five bytes leave the front (two and
// three) and three leave the back.
TEST(Text, UnicodeWhiteSpaceIsTrimmedAtBothEnds) {
  struct Case {
    std::string text, start, both;
  } cases[] = {
      {" \t a b \r\n", "a b \r\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x\xe2\x80\xa8", "x"},  // no-break, ideographic space; line separator
      {"\xe2\x80\x8bx", "\xe2\x80\x8bx", "\xe2\x80\x8bx"},          // zero-width space is not white space
      {" \xffx ", "\xffx ", "\xffx"},                               // invalid bytes are text
      {"  ", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::trim_unicode_start(c.text), c.start) << c.text;
    EXPECT_EQ(net::trim_unicode(c.text), c.both) << c.text;
  }
}

// A return of 0 means invalid, and bad then says how many bytes one replacement character stands
// for. It is at least 1 in these cases, so a caller that skips bad bytes moves on.
TEST(Text, Utf8NextGivesTheCodePointOrTheSubpartToReplace) {
  struct Case {
    std::string bytes;
    std::size_t length;  // 0: not a valid sequence
    char32_t cp;         // when valid
    std::size_t bad;     // when not valid
  } cases[] = {
      {"A", 1, U'A', 0},
      {"\xc3\xa9", 2, U'\u00e9', 0},
      {"\xe2\x82\xac", 3, U'\u20ac', 0},
      {"\xf0\x9f\x8e\xac", 4, U'\U0001F3AC', 0},
      {"\xe2\x82", 0, 0, 2},          // cut short: both bytes are one subpart
      {"\xed\xa0\x80", 0, 0, 1},      // surrogate: the lead alone
      {"\xf4\x90\x80\x80", 0, 0, 1},  // beyond U+10FFFF
      {"\xc0\xaf", 0, 0, 1},          // overlong
      {"\x80", 0, 0, 1},
  };
  for (const auto& c : cases) {
    char32_t cp = 0;
    std::size_t bad = 0;
    std::size_t n = net::utf8_next(c.bytes, 0, &cp, &bad);
    EXPECT_EQ(n, c.length) << c.bytes;
    // Only the output that belongs to the outcome is compared: the code point on success, the bad
    // length on failure.
    if (n) {
      EXPECT_EQ(cp, c.cp) << c.bytes;
    } else {
      EXPECT_EQ(bad, c.bad) << c.bytes;
    }
  }
}
