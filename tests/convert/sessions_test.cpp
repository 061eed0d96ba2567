// The parked-converter table, with stand-in converters whose drop is counted.
#include "convert/sessions.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "base/clock.h"

using namespace std::chrono_literals;

namespace {

// Counts runs of the deleter set in make_box. It is atomic because ConcurrentTakesGetItOnce
// destroys the taken box on a worker thread.
std::atomic<int> dropped{0};

convert::ConverterBox make_box(int tag) {
  // The table never looks inside; an int stands in for the converter.
  return convert::ConverterBox(reinterpret_cast<convert::Converter*>(new int(tag)), [](convert::Converter* c) {
    ++dropped;
    delete reinterpret_cast<int*>(c);
  });
}
int tag_of(const convert::ConverterBox& b) { return *reinterpret_cast<int*>(b.get()); }

class SessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t0_ = std::chrono::steady_clock::now();
    at_ = t0_;
    // The lambda captures the fixture, so TearDown must put the default clock back before the
    // fixture is destroyed. The mutex covers reads of the time from several threads.
    base::set_clock_for_test({[this] {
                                std::lock_guard<std::mutex> l(m_);
                                return at_;
                              },
                              {}});
    convert::clear_sessions();
    // Zeroed after clear_sessions, so that converters left by an earlier test are not counted
    // here.
    dropped = 0;
  }
  void TearDown() override {
    convert::clear_sessions();
    base::set_clock_for_test({});
  }
  void set(std::chrono::nanoseconds d) {
    std::lock_guard<std::mutex> l(m_);
    at_ = t0_ + d;
  }
  std::mutex m_;
  std::chrono::steady_clock::time_point t0_, at_;
};

TEST_F(SessionsTest, ParkTakeAndAge) {
  convert::clear_sessions();  // empty: nothing happens
  EXPECT_EQ(dropped, 0);

  convert::park_session("aaaaaaaaaaaaaaaa", make_box(1));
  convert::park_session("bbbbbbbbbbbbbbbb", make_box(2));  // parking drops the first
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(convert::parked_count(), 1u);
  EXPECT_FALSE(convert::take_session("aaaaaaaaaaaaaaaa"));
  EXPECT_FALSE(convert::take_session("BBBBBBBBBBBBBBBB"));

  set(89900ms);
  // At 89.9 s the converter parked at 0 s is still handed out; the case below shows that 90 s is
  // already too old.
  auto got = convert::take_session("bbbbbbbbbbbbbbbb");
  ASSERT_TRUE(got);
  EXPECT_EQ(tag_of(*got), 2);
  EXPECT_EQ(convert::parked_count(), 0u);
  // The taker owns the box, so the count goes from 1 to 2 only when the taker lets it go.
  got.reset();
  EXPECT_EQ(dropped, 2);

  set(0s);
  convert::park_session("cccccccccccccccc", make_box(3));
  set(90s);
  EXPECT_FALSE(convert::take_session("cccccccccccccccc"));  // evicted by the take
  EXPECT_EQ(dropped, 3);

  convert::park_session("dddddddddddddddd", make_box(4));
  convert::clear_sessions();
  EXPECT_EQ(dropped, 4);
  EXPECT_EQ(convert::parked_count(), 0u);
}

TEST_F(SessionsTest, ConcurrentTakesGetItOnce) {
  convert::park_session("eeeeeeeeeeeeeeee", make_box(5));
  std::atomic<int> got{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      if (convert::take_session("eeeeeeeeeeeeeeee")) ++got;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(got, 1);
  // The winning thread destroys its box at the end of the if condition. The joins above make sure
  // that both counters are final when they are read.
  EXPECT_EQ(dropped, 1);
}

}  // namespace
