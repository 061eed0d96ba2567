// The byte layer under the container readers: whole bodies, the seek rule, the retrying reader, lossy text.
#include <gtest/gtest.h>

#include <deque>
#include <numeric>

#include "media/reader.h"
#include "media/sources.h"

namespace {

using media::Bytes;

// Takes the body by value and moves it into a shared source. With size_known false the tests can
// check how a reader behaves when it cannot tell an early end from the real one.
std::shared_ptr<media::MemorySource> mem(Bytes b, bool size_known = true) {
  return std::make_shared<media::MemorySource>(std::move(b), size_known);
}

// The i >> 8 term keeps the pattern from repeating every 256 bytes: offset 0 holds 0 but offset
// 256 holds 1, so a read that lands 256 bytes off is noticed.
Bytes counting(std::size_t n) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return b;
}

TEST(ReadElement, SixtyFourMebibytesIsTheLimit) {
  constexpr std::uint64_t limit = 67108864;
  // Sixteen bytes more than the limit, so the refusal of limit + 1 comes from the limit and not
  // from running out of data.
  auto src = mem(counting(limit + 16));
  auto r = media::open_at(src, 0);
  ASSERT_TRUE(r);
  auto too_big = media::read_element(*r, limit + 1);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().message, "element too big");
  EXPECT_EQ(r->position(), 0u) << "nothing is read";
  auto whole = media::read_element(*r, limit);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), limit);
  EXPECT_EQ((*whole)[limit - 1], counting(limit)[limit - 1]);
  EXPECT_EQ(r->position(), limit);
}

// Starting at offset 10 of 100 bytes leaves 90, so asking for 91 must fail and asking for 90 must
// succeed, whether or not the source tells its size.
TEST(ReadElement, RunningOutIsAnUnexpectedEndAlsoWhenTheSizeIsUnknown) {
  for (bool known : {true, false}) {
    auto r = media::open_at(mem(counting(100), known), 10);
    ASSERT_TRUE(r);
    auto body = media::read_element(*r, 91);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().kind, base::ErrorKind::UnexpectedEof);
    auto r2 = media::open_at(mem(counting(100), known), 10);
    auto ok = media::read_element(*r2, 90);
    ASSERT_TRUE(ok);
    Bytes all = counting(100);
    EXPECT_EQ(Bytes(all.begin() + 10, all.end()), *ok);
  }
}

TEST(SeekTo, ReadsForwardUpToHalfAMebibyteAndReopensOtherwise) {
  Bytes data = counting(3 << 20);
  struct Case {
    std::uint64_t from, to;
    std::uint64_t opens;  // after the seek, counting the first open
  };
  // 524288 bytes forward is the longest distance still covered by reading on the same connection;
  // one byte more opens a second one. Going back even one byte reopens, and a seek to the current
  // position does nothing.
  const Case cases[] = {
      {1000, 1000 + 524288, 1}, {1000, 1000 + 524289, 2}, {1000, 999, 2}, {1000, 1000, 1}, {0, 300000, 1},
  };
  for (const Case& c : cases) {
    auto src = mem(data);
    auto r = media::open_at(src, 0);
    ASSERT_TRUE(r);
    ASSERT_TRUE(media::read_element(*r, c.from));
    ASSERT_TRUE(media::seek_to(*r, c.to));
    EXPECT_EQ(r->position(), c.to);
    EXPECT_EQ(src->opens(), c.opens) << c.from << " -> " << c.to;
    // The position alone could be right while the stream is not, so the byte delivered next is
    // compared with the data too.
    auto b = r->read_byte();
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, data[c.to]);
  }
}

// The seek itself succeeds and reports position 1000 in a source of 100 bytes; the end only shows
// when a byte is read.
TEST(SeekTo, PastTheEndLeavesTheNextReadAtTheEnd) {
  auto r = media::open_at(mem(counting(100)), 0);
  ASSERT_TRUE(media::seek_to(*r, 1000));
  EXPECT_EQ(r->position(), 1000u);
  auto b = r->read_byte();
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind, base::ErrorKind::UnexpectedEof);
}

// A file whose connections break: each open delivers at most `cut` bytes and then ends or fails, as scripted.
class FlakySource : public media::Source {
 public:
  enum class Break { End, Error };
  FlakySource(Bytes data, bool size_known) : data_(std::move(data)), size_known_(size_known) {}
  // Each successful open takes one entry from the front. A cut of 0 makes a connection that breaks
  // before delivering anything; once the list is empty, connections run to the end of the data.
  std::deque<std::uint64_t> cuts;  // bytes each successive open delivers before breaking (none: no break)
  Break how = Break::End;
  std::vector<std::uint64_t> opened_at;
  bool fail_opens_after_first = false;
  int interrupts = 0;  // interrupted errors delivered before the first byte of each reader

  base::Result<std::unique_ptr<media::ByteReader>> open(std::uint64_t offset) override {
    // The first open gets through because opened_at is still empty. A refused open is neither
    // recorded nor uses up a cut.
    if (fail_opens_after_first && !opened_at.empty()) return base::other_error("refused");
    opened_at.push_back(offset);
    std::optional<std::uint64_t> cut;
    if (!cuts.empty()) {
      cut = cuts.front();
      cuts.pop_front();
    }
    // The connection keeps a plain pointer to this source, so the source must outlive the readers
    // it hands out.
    return std::unique_ptr<media::ByteReader>(new Conn(this, offset, cut));
  }
  std::optional<std::uint64_t> size() override {
    if (!size_known_) return std::nullopt;
    return data_.size();
  }

 private:
  struct Conn : media::ByteReader {
    Conn(FlakySource* s, std::uint64_t off, std::optional<std::uint64_t> cut)
        : s(s), off(off), left(cut), interrupts(s->interrupts) {}
    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
      // Interruptions come before the cut is looked at, and each connection starts with its own
      // copy of the count, so a reopened one interrupts again.
      if (interrupts > 0) {
        --interrupts;
        return base::Error{base::ErrorKind::Interrupted, "interrupted"};
      }
      // A used-up cut is reported on the read after the last delivered byte: as an error, or as
      // zero bytes, which looks just like a normal end.
      if (left && *left == 0) {
        if (s->how == Break::Error) return base::other_error("connection reset");
        return std::size_t{0};
      }
      // Also guards the subtraction below, which is unsigned and would wrap for an offset past the
      // end.
      if (off >= s->data_.size()) return std::size_t{0};
      std::uint64_t n = std::min<std::uint64_t>(buf.size(), s->data_.size() - off);
      if (left) n = std::min(n, *left);
      std::copy_n(s->data_.begin() + static_cast<std::ptrdiff_t>(off), n, buf.begin());
      off += n;
      if (left) *left -= n;
      return static_cast<std::size_t>(n);
    }
    FlakySource* s;
    std::uint64_t off;
    std::optional<std::uint64_t> left;
    int interrupts;
  };
  Bytes data_;
  bool size_known_;
};

// Stands in for real waiting: the delays asked for are recorded and the test runs on at once. The
// function returned by fn captures this object, so it must outlive the reader using it.
struct Sleeps {
  std::vector<std::int64_t> ms;
  media::Sleep fn() {
    return [this](std::chrono::milliseconds d) { ms.push_back(d.count()); };
  }
};

TEST(Retry, EarlyEndIsReopenedAtTheExactByte) {
  for (auto how : {FlakySource::Break::End, FlakySource::Break::Error}) {
    Bytes data = counting(1 << 20);
    auto src = std::make_shared<FlakySource>(data, true);
    src->how = how;
    // The connections start at 0, 300000, 300005 and 700005; the fourth has no cut and delivers
    // the remaining 348571 bytes. Every break follows some progress, so each wait is the first
    // step of 400 ms.
    src->cuts = {300000, 5, 400000};
    Sleeps sleeps;
    auto r = media::open_at(src, 0, sleeps.fn());
    ASSERT_TRUE(r);
    auto all = media::read_element(*r, data.size());
    ASSERT_TRUE(all) << all.error().message;
    EXPECT_EQ(*all, data);
    EXPECT_EQ(src->opened_at, (std::vector<std::uint64_t>{0, 300000, 300005, 700005}));
    EXPECT_EQ(sleeps.ms, (std::vector<std::int64_t>{400, 400, 400})) << "each read that delivers resets the count";
  }
}

TEST(Retry, ThreeFailuresInARowEndTheRead) {
  Bytes data = counting(1000);
  // Connections that fail: the error after three reopens 400, 800 and 1,200 ms apart.
  {
    auto src = std::make_shared<FlakySource>(data, true);
    src->how = FlakySource::Break::Error;
    // The first connection delivers 100 bytes and the three reopens at 100 deliver none. The last
    // 0 is a spare: a fourth reopen would fail as well and show up in opened_at.
    src->cuts = {100, 0, 0, 0, 0};
    Sleeps sleeps;
    auto r = media::open_at(src, 0, sleeps.fn());
    auto all = media::read_element(*r, data.size());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().message, "connection reset");
    EXPECT_EQ(sleeps.ms, (std::vector<std::int64_t>{400, 800, 1200}));
    EXPECT_EQ(src->opened_at, (std::vector<std::uint64_t>{0, 100, 100, 100}));
  }
  // Connections that end early: after three reopens the end of data.
  {
    // The break stays at its default, a quiet end. The known size of 1000 is what tells the reader
    // that stopping at 100 is too early and worth a retry.
    auto src = std::make_shared<FlakySource>(data, true);
    src->cuts = {100, 0, 0, 0, 0};
    Sleeps sleeps;
    auto r = media::open_at(src, 0, sleeps.fn());
    auto all = media::read_element(*r, data.size());
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind, base::ErrorKind::UnexpectedEof);
    EXPECT_EQ(sleeps.ms, (std::vector<std::int64_t>{400, 800, 1200}));
  }
}

// Without a size nothing marks the stop at byte 100 as early, so there is no wait and no second
// open; the element read then reports the missing bytes.
TEST(Retry, UnknownSizeTakesAnEarlyEndForTheEnd) {
  Bytes data = counting(1000);
  auto src = std::make_shared<FlakySource>(data, false);
  src->cuts = {100};
  Sleeps sleeps;
  auto r = media::open_at(src, 0, sleeps.fn());
  auto all = media::read_element(*r, data.size());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().kind, base::ErrorKind::UnexpectedEof);
  EXPECT_TRUE(sleeps.ms.empty());
  EXPECT_EQ(src->opened_at.size(), 1u);
}

TEST(Retry, AFailedReopenIsReturnedAtOnceAndInterruptionsAreRepeated) {
  Bytes data = counting(1000);
  auto src = std::make_shared<FlakySource>(data, true);
  src->cuts = {100};
  // Two interruptions precede the first byte, yet the only wait recorded is the 400 ms for the
  // break at byte 100, so interrupted reads are repeated without sleeping.
  src->interrupts = 2;
  src->fail_opens_after_first = true;
  Sleeps sleeps;
  auto r = media::open_at(src, 0, sleeps.fn());
  auto all = media::read_element(*r, data.size());
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error().message, "refused");
  EXPECT_EQ(sleeps.ms, (std::vector<std::int64_t>{400}));
}

TEST(SeekTo, AFailedReopenLeavesTheReaderUsable) {
  Bytes data = counting(2 << 20);
  auto src = std::make_shared<FlakySource>(data, true);
  src->fail_opens_after_first = true;
  auto r = media::open_at(src, 0);
  ASSERT_TRUE(media::read_element(*r, 10));
  // From 10 to 1048576 is beyond the read-forward distance, so the seek needs a new connection and
  // is refused. The old one must survive with its position, which the next five bytes prove.
  auto s = media::seek_to(*r, 1 << 20);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "refused");
  EXPECT_EQ(r->position(), 10u);
  auto b = media::read_element(*r, 5);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, Bytes(data.begin() + 10, data.begin() + 15));
}

TEST(Values, TextIsLossyUtf8) {
  auto s = [](Bytes b) { return media::utf8_lossy(b); };
  EXPECT_EQ(s({'a', 0xC3, 0xA9}), "a\xC3\xA9");
  // The expected text is split in two literals because a hex escape takes every hex digit after
  // it, and the letter b is one.
  EXPECT_EQ(s({'a', 0xFF, 'b'}),
            "a\xEF\xBF\xBD"
            "b");
  // A sequence cut short gives one replacement for its valid beginning, here two bytes. In the
  // surrogate case below, 0xA0 may not follow 0xED, so each of the three bytes is replaced by
  // itself.
  EXPECT_EQ(s({0xE2, 0x82, 'x'}), "\xEF\xBF\xBDx");
  EXPECT_EQ(s({0xED, 0xA0, 0x80}), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
