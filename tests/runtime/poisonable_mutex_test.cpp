/*
 * Tests PoisonableMutex, a value guarded by a lock that becomes poisoned when an exception leaves
 * a locked section. While it is unpoisoned, lock, try_lock and with_lock succeed. Once poisoned
 * they return errors, but lock_ignoring_poison still gives access to whatever state was left.
 */
#include "runtime/poisonable_mutex.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace mrvn::rt {
namespace {

using Registry = std::map<std::string, int>;

TEST(PoisonableMutex, WithLockGivesTheResultAndLocksAreReleased) {
  PoisonableMutex<Registry> registry;
  // with_lock returns the callback's result. For a void callback, as on the next call, it gives an
  // engaged empty result.
  auto inserted = registry.with_lock([](Registry& r) { return r.emplace("a", 1).second; });
  EXPECT_EQ(inserted, true);
  auto none = registry.with_lock([](Registry& r) { r["b"] = 2; });
  EXPECT_TRUE(none.has_value());
  {
    auto guard = registry.lock();
    ASSERT_TRUE(guard.has_value());
    // The guard is dereferenced twice: once out of the expected, and once to reach the map.
    EXPECT_EQ((*guard)->size(), 2u);
  }
  EXPECT_FALSE(registry.is_poisoned());
  EXPECT_TRUE(registry.try_lock().has_value());
}

TEST(PoisonableMutex, AnExceptionInWithLockPoisonsAndPropagates) {
  PoisonableMutex<Registry> registry;
  EXPECT_THROW((void)registry.with_lock([](Registry& r) {
                 r["half"] = 1;
                 throw std::runtime_error("midway");
               }),
               std::runtime_error);
  EXPECT_TRUE(registry.is_poisoned());

  // Once poisoned, every lock fails with Poisoned, and with_lock refuses without calling its
  // callback.
  EXPECT_EQ(registry.lock().error(), Poisoned{});
  EXPECT_EQ(registry.lock().error().to_string(), "lock poisoned");
  EXPECT_EQ(registry.try_lock().error(), TryLockError::Poisoned);
  bool ran = false;
  auto refused = registry.with_lock([&ran](Registry&) { ran = true; });
  EXPECT_FALSE(refused.has_value());
  EXPECT_FALSE(ran);

  // Tables that use the data anyway still can, and see the partial update.
  auto guard = registry.lock_ignoring_poison();
  EXPECT_EQ(guard->count("half"), 1u);
}

TEST(PoisonableMutex, AGuardUnwoundByAnExceptionPoisonsButACaughtOneInsideDoesNot) {
  PoisonableMutex<int> value(0);
  try {
    auto guard = value.lock();
    try {
      throw std::runtime_error("handled inside");
    } catch (const std::runtime_error&) {
    }
    **guard = 1;
  } catch (...) {
  }
  // The exception caught inside the guarded scope never unwinds the guard, so the lock stays
  // unpoisoned.
  EXPECT_FALSE(value.is_poisoned());

  try {
    auto guard = value.lock();
    **guard = 2;
    throw std::runtime_error("escapes");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(value.is_poisoned());
  EXPECT_EQ(*value.lock_ignoring_poison(), 2);
}

TEST(PoisonableMutex, TryLockNeverBlocks) {
  PoisonableMutex<int> value(0);
  auto held = value.lock();
  ASSERT_TRUE(held.has_value());
  // The check runs on a second thread because this thread already holds the lock. try_lock must
  // return WouldBlock at once instead of waiting.
  std::thread other([&value] { EXPECT_EQ(value.try_lock().error(), TryLockError::WouldBlock); });
  other.join();
}

}  // namespace
}  // namespace mrvn::rt
