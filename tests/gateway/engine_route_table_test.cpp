/*
 * Checks the route table that maps ports to engine routes. lock() gives a write guard and read()
 * gives shared read guards. A write guard left by an exception marks the table poisoned for every
 * later guard of either kind. may_hold_engines() is recomputed when a write guard is released, and
 * stays true once the table is poisoned.
 */
#include "gateway/engine_route_table.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace mrvn::gateway {
namespace {

class EngineRouteTableTest : public ::testing::Test {
 protected:
  EngineRouteTable routes_;
};

TEST_F(EngineRouteTableTest, InsertingAPortReplacesItsEntry) {
  {
    auto table = routes_.lock();
    ASSERT_FALSE(table.poisoned());
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "172.17.0.2"});
    table.routes().insert_or_assign(8002, EngineRoute{"c2", "127.0.0.1"});
    // Port 8001 is given a second time, so insert_or_assign overwrites c1 with c3 and two entries
    // remain.
    table.routes().insert_or_assign(8001, EngineRoute{"c3", "10.0.5.7"});
  }
  auto table = routes_.read();
  EXPECT_FALSE(table.poisoned());
  EXPECT_EQ(table.routes(),
            (EngineRoutes{{8001, EngineRoute{"c3", "10.0.5.7"}}, {8002, EngineRoute{"c2", "127.0.0.1"}}}));
}

TEST_F(EngineRouteTableTest, AWriterThatThrowsPoisonsTheTable) {
  try {
    auto table = routes_.lock();
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "h"});
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(routes_.lock().poisoned());
  EXPECT_TRUE(routes_.read().poisoned());
  // A guard that ends normally does not poison it.
  EngineRouteTable fresh;
  { auto table = fresh.lock(); }
  EXPECT_FALSE(fresh.read().poisoned());
}

TEST_F(EngineRouteTableTest, TheOccupancyFlagFollowsEveryWriter) {
  EXPECT_FALSE(routes_.may_hold_engines());
  {
    auto table = routes_.lock();
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "h"});
    // Published when the writer lets go, not before.
    EXPECT_FALSE(routes_.may_hold_engines());
  }
  EXPECT_TRUE(routes_.may_hold_engines());
  // The temporary guard is destroyed at the end of this statement, so the flag is republished as
  // false right after the erase empties the map.
  routes_.lock().routes().erase(8001);
  EXPECT_FALSE(routes_.may_hold_engines());
  // The writer inserts nothing, so the true below comes only from the poisoning.
  try {
    auto table = routes_.lock();
    throw std::runtime_error("failed before inserting");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(routes_.may_hold_engines());  // poisoned counts as holding one
}

TEST_F(EngineRouteTableTest, ReadersShareTheLockWritersWait) {
  auto reader = routes_.read();
  auto second_reader = routes_.read();
  bool written = false;
  std::thread writer([this, &written] {
    auto table = routes_.lock();
    written = true;
  });
  // Both readers still hold the shared lock, so the exclusive lock() in the writer thread stays
  // blocked; the sleep gives it time to try and fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written);
  { auto done_with_first = std::move(reader); }
  { auto done_with_second = std::move(second_reader); }
  writer.join();
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace mrvn::gateway
