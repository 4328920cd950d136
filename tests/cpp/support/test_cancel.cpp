// Stop flags: a raised flag stops only the computations that made it current, on any thread that
// adopted it; scopes nest and restore; the process-wide fast-path count returns to zero.
#include "support/cancel.h"

#include <gtest/gtest.h>

#include <thread>

namespace orvek {
namespace {

bool throws_cancelled() {
  try {
    throw_if_cancelled();
  } catch (const Cancelled&) {
    return true;
  }
  return false;
}

TEST(StopFlag, OnlyTheCurrentRaisedFlagStops) {
  EXPECT_FALSE(throws_cancelled());  // no flag at all
  StopFlag mine, other;
  StopScope scope(&mine);
  EXPECT_FALSE(throws_cancelled());
  other.request();  // raised, but not this thread's
  EXPECT_FALSE(throws_cancelled());
  mine.request();
  mine.request();  // idempotent
  EXPECT_TRUE(throws_cancelled());
  EXPECT_TRUE(mine.requested());
}

TEST(StopFlag, ScopesNestAndRestore) {
  StopFlag outer, inner;
  outer.request();
  StopScope a(&outer);
  EXPECT_EQ(current_stop_flag(), &outer);
  {
    StopScope b(&inner);
    EXPECT_EQ(current_stop_flag(), &inner);
    EXPECT_FALSE(throws_cancelled());
    {
      StopScope none(nullptr);
      EXPECT_FALSE(throws_cancelled());
    }
  }
  EXPECT_EQ(current_stop_flag(), &outer);
  EXPECT_TRUE(throws_cancelled());
}

TEST(StopFlag, AnotherThreadAnswersOnlyWhenItAdoptsTheFlag) {
  StopFlag flag;
  flag.request();
  bool plain = true, adopted = false;
  std::thread([&] { plain = throws_cancelled(); }).join();
  std::thread([&] {
    StopScope scope(&flag);
    adopted = throws_cancelled();
  }).join();
  EXPECT_FALSE(plain);
  EXPECT_TRUE(adopted);
}

TEST(StopFlag, TheFastPathCountFollowsRaisedFlagsThatAreAlive) {
  const auto before = detail::g_raised_flags.load();
  {
    StopFlag a, b, c;
    a.request();
    b.request();
    b.request();
    EXPECT_EQ(detail::g_raised_flags.load(), before + 2);
  }
  EXPECT_EQ(detail::g_raised_flags.load(), before);
}

TEST(StopFlag, CancelledIsNeitherAnAbortNorARuntimeError) {
  // The GPU routes turn orvek::Abort (a std::runtime_error) into error values; a stop must pass.
  const Cancelled c;
  EXPECT_EQ(dynamic_cast<const std::runtime_error*>(static_cast<const std::exception*>(&c)), nullptr);
  EXPECT_STREQ(c.what(), "operation cancelled");
}

}  // namespace
}  // namespace orvek
