#include "gateway/engine_route_table.hpp"

#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace mrvn::gateway {
namespace {

class EngineRouteTableTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_engine_route_table_ForTest(); }
  void TearDown() override { reset_engine_route_table_ForTest(); }
};

TEST_F(EngineRouteTableTest, InsertingAPortReplacesItsEntry) {
  {
    auto table = lock_engine_route_table();
    ASSERT_FALSE(table.poisoned());
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "172.17.0.2"});
    table.routes().insert_or_assign(8002, EngineRoute{"c2", "127.0.0.1"});
    table.routes().insert_or_assign(8001, EngineRoute{"c3", "10.0.5.7"});
  }
  auto table = read_engine_route_table();
  EXPECT_FALSE(table.poisoned());
  EXPECT_EQ(table.routes(),
            (EngineRoutes{{8001, EngineRoute{"c3", "10.0.5.7"}}, {8002, EngineRoute{"c2", "127.0.0.1"}}}));
}

TEST_F(EngineRouteTableTest, AWriterThatThrowsPoisonsTheTable) {
  try {
    auto table = lock_engine_route_table();
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "h"});
    throw std::runtime_error("failed half-way");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(lock_engine_route_table().poisoned());
  EXPECT_TRUE(read_engine_route_table().poisoned());
  // A guard that ends normally does not poison it.
  reset_engine_route_table_ForTest();
  { auto table = lock_engine_route_table(); }
  EXPECT_FALSE(read_engine_route_table().poisoned());
}

TEST_F(EngineRouteTableTest, TheOccupancyFlagFollowsEveryWriter) {
  EXPECT_FALSE(engine_route_table_may_hold_engines());
  {
    auto table = lock_engine_route_table();
    table.routes().insert_or_assign(8001, EngineRoute{"c1", "h"});
    // Published when the writer lets go, not before.
    EXPECT_FALSE(engine_route_table_may_hold_engines());
  }
  EXPECT_TRUE(engine_route_table_may_hold_engines());
  lock_engine_route_table().routes().erase(8001);
  EXPECT_FALSE(engine_route_table_may_hold_engines());
  try {
    auto table = lock_engine_route_table();
    throw std::runtime_error("failed before inserting");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(engine_route_table_may_hold_engines());  // poisoned counts as holding one
}

TEST_F(EngineRouteTableTest, ReadersShareTheLockWritersWait) {
  auto reader = read_engine_route_table();
  auto second_reader = read_engine_route_table();
  bool written = false;
  std::thread writer([&written] {
    auto table = lock_engine_route_table();
    written = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(written);
  { auto done_with_first = std::move(reader); }
  { auto done_with_second = std::move(second_reader); }
  writer.join();
  EXPECT_TRUE(written);
}

}  // namespace
}  // namespace mrvn::gateway
