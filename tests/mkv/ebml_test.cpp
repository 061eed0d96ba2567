// The EBML layer of the Matroska demuxer: element headers, the child walk, unsigned and float values.
#include "mkv/ebml.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/reader.h"
#include "media/sources.h"

namespace {

using media::Bytes;

std::shared_ptr<media::MemorySource> mem(Bytes b) { return std::make_shared<media::MemorySource>(std::move(b)); }

TEST(ReadVint, HeadersAndRefusals) {
  struct Case {
    Bytes bytes;
    std::uint32_t id;
    std::optional<std::uint64_t> size;
    const char* error;  // message of an invalid-data error, "eof" for an unexpected end
    std::uint64_t length;
  };
  const Case cases[] = {
      {{0x1A, 0x45, 0xDF, 0xA3, 0x9F}, 0x1A45DFA3, 31, nullptr, 5},
      {{0xA3, 0xFF}, 0xA3, std::nullopt, nullptr, 2},
      {{0xA3, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 0xA3, std::nullopt, nullptr, 9},
      {{0xA3, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE}, 0xA3, 0xFFFFFFFFFFFFFEull, nullptr, 9},
      {{0xA3, 0x40, 0x02}, 0xA3, 2, nullptr, 3},
      {{0xA3, 0x7F, 0xFF}, 0xA3, std::nullopt, nullptr, 3},
      {{0x42, 0x86, 0x81}, 0x4286, 1, nullptr, 3},
      {{0x0F, 0x81}, 0, 0, "bad element id", 0},
      {{0x00}, 0, 0, "bad element id", 0},
      {{0xA3, 0x00}, 0, 0, "bad element size", 0},
      {{0x1A, 0x45}, 0, 0, "eof", 0},
      {{0xA3, 0x40}, 0, 0, "eof", 0},
      {{}, 0, 0, "eof", 0},
  };
  for (const Case& c : cases) {
    auto r = media::open_at(mem(c.bytes), 0);
    ASSERT_TRUE(r);
    auto h = mkv::read_vint(*r);
    if (c.error) {
      ASSERT_FALSE(h);
      if (std::string(c.error) == "eof") {
        EXPECT_EQ(h.error().kind, base::ErrorKind::UnexpectedEof);
      } else {
        EXPECT_EQ(h.error().kind, base::ErrorKind::InvalidData);
        EXPECT_EQ(h.error().message, c.error);
      }
      continue;
    }
    ASSERT_TRUE(h) << h.error().message;
    EXPECT_EQ(h->id, c.id);
    EXPECT_EQ(h->size, c.size);
    EXPECT_EQ(r->position(), c.length);
  }
}

std::vector<std::pair<std::uint32_t, Bytes>> walk(const Bytes& b) {
  std::vector<std::pair<std::uint32_t, Bytes>> out;
  mkv::ChildWalk w(b);
  while (auto c = w.next()) out.emplace_back(c->id, Bytes(c->body.begin(), c->body.end()));
  return out;
}

TEST(ChildWalk, YieldsChildrenAndStopsAtTheFirstBadOne) {
  using V = std::vector<std::pair<std::uint32_t, Bytes>>;
  // Two children, then a zero byte.
  EXPECT_EQ(walk({0xD7, 0x81, 0x05, 0x83, 0x82, 0x01, 0x02, 0x00, 0x86, 0x81, 0x07}),
            (V{{0xD7, {0x05}}, {0x83, {0x01, 0x02}}}));
  // A child claiming more than the parent holds gets the rest and ends the walk.
  EXPECT_EQ(walk({0xD7, 0x81, 0x05, 0x86, 0x88, 0x41, 0x42}), (V{{0xD7, {0x05}}, {0x86, {0x41, 0x42}}}));
  // All-ones sizes are numbers here.
  EXPECT_EQ(walk({0x86, 0xFF, 0x41}), (V{{0x86, {0x41}}}));
  // An id with no room for a size, a size byte of 0, a size longer than what remains.
  EXPECT_EQ(walk({0xD7, 0x81, 0x05, 0x1A, 0x45}), (V{{0xD7, {0x05}}}));
  EXPECT_EQ(walk({0xD7, 0x00, 0x05}), V{});
  EXPECT_EQ(walk({0xD7, 0x40}), V{});
  // Long ids keep their marker bits in 32 bits; ids of more than four bytes push the first ones out.
  EXPECT_EQ(walk({0x1A, 0x45, 0xDF, 0xA3, 0x80}), (V{{0x1A45DFA3, {}}}));
  EXPECT_EQ(walk({0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x81, 0x09}), (V{{0x05060708, {0x09}}}));
}

TEST(Values, UnsignedAndFloatRules) {
  EXPECT_EQ(mkv::read_uint(Bytes{}), 0u);
  EXPECT_EQ(mkv::read_uint(Bytes{0x01, 0x02}), 0x0102u);
  EXPECT_EQ(mkv::read_uint(Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9}), 0x0102030405060708u);
  EXPECT_EQ(mkv::read_float(Bytes{0x40, 0x09, 0x21, 0xFB, 0x54, 0x44, 0x2D, 0x18}), 3.141592653589793);
  EXPECT_EQ(mkv::read_float(Bytes{0x47, 0x3B, 0x80, 0x00}), 48000.0);
  EXPECT_EQ(mkv::read_float(Bytes{0x47, 0x3B, 0x80}), 0.0);
  EXPECT_EQ(mkv::read_float(Bytes{}), 0.0);
}

}  // namespace
