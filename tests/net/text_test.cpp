// UTF-8 text decoded piece by piece as it is read: what can be decoded before the rest has come.
#include "net/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Bytes that hold every kind of sequence: ASCII, two, three and four bytes, a surrogate, a truncated sequence
// followed by ASCII, stray continuation bytes, bytes that never start one, and an unfinished sequence at the end.
const std::string kMixed =
    "a\xC3\xA9"
    "b\xE2\x82\xAC"
    "c\xF0\x9F\x98\x80"
    "d\xED\xA0\x80"
    "e\xE2\x82"
    "f\x80\xBF\xC0\xC1\xF5\xFF"
    "g\xF4\x90\x80\x80"
    "h\xF0\x9F\x98";

}  // namespace

TEST(Utf8Pieces, DecodingPieceByPieceGivesTheWholeText) {
  const std::string whole = net::utf8_lossy(kMixed);
  // Every way of cutting the bytes in two, and in reads of every size from one byte up.
  for (std::size_t cut = 0; cut <= kMixed.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string first = kMixed.substr(0, cut);
    const std::size_t now = net::utf8_decodable_length(first);
    EXPECT_LE(now, first.size());
    EXPECT_GE(now + 3, first.size()) << "at most three bytes wait";
    EXPECT_EQ(net::utf8_lossy(first.substr(0, now)) + net::utf8_lossy(kMixed.substr(now)), whole);
  }
  for (std::size_t read = 1; read <= 8; ++read) {
    SCOPED_TRACE(read);
    std::string held, out;
    for (std::size_t at = 0; at < kMixed.size(); at += read) {
      held += kMixed.substr(at, read);
      const std::size_t now = net::utf8_decodable_length(held);
      out += net::utf8_lossy(held.substr(0, now));
      held.erase(0, now);
    }
    out += net::utf8_lossy(held);  // the end of the input: the rest as it stands
    EXPECT_EQ(out, whole);
  }
}

TEST(Utf8Pieces, OnlyAnUnfinishedSequenceWaits) {
  struct Case {
    std::string bytes;
    std::size_t now;
  } cases[] = {
      {"", 0},
      {"abc", 3},
      {"ab\xC3", 2},
      {"ab\xC3\xA9", 4},
      {"a\xE2\x82", 1},
      {"a\xF0\x9F\x98", 1},
      {"a\xF0\x9F\x98\x80", 5},
      {"a\x80\x80\x80", 4},  // stray continuation bytes: nothing to wait for
      {"a\xFF", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(net::utf8_decodable_length(c.bytes), c.now);
  }
}
