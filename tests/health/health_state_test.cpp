#include "health/health_state.hpp"

#include <gtest/gtest.h>

namespace mrvn::health {
namespace {

class HealthState : public ::testing::Test {
 protected:
  void SetUp() override { reset_health_for_test(); }
  void TearDown() override { reset_health_for_test(); }
};

TEST_F(HealthState, BodiesByState) {
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"worker"})");
  set_health_enrollment_mode(true);
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"awaiting_enrollment"})");
  set_ambiguous_controller_count(2);
  EXPECT_EQ(health_body(),
            R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})");
  set_health_enrollment_mode(true);  // keeps the count
  EXPECT_NE(health_body().find("ambiguous_controllers"), std::string::npos);
  set_health_explicit_token_required();
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
  set_health_enrollment_mode(false);
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"worker"})");
}

TEST_F(HealthState, ProtocolMismatchWinsOverModeUntilCleared) {
  set_health_enrollment_mode(true);
  set_protocol_mismatch(ProtocolMismatch{std::string(64, 'a'), "b\"c"});
  EXPECT_EQ(health_body(), R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":")" +
                               std::string(64, 'a') + R"(","received_revision":"b\"c"})");
  set_health_enrollment_mode(false);  // keeps the mismatch
  EXPECT_NE(health_body().find("degraded"), std::string::npos);
  set_protocol_mismatch(std::nullopt);
  EXPECT_EQ(health_body(), R"({"status":"healthy","mode":"worker"})");
}

TEST_F(HealthState, ResponseBytes) {
  EXPECT_EQ(health_response(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
            R"({"status":"healthy","mode":"worker"})");
}

}  // namespace
}  // namespace mrvn::health
