/*
 * Checks the JSON bodies and the full HTTP response that a HealthState builds as its setters
 * change its state. Enrollment mode picks the mode field, and an ambiguous controller count or a
 * required explicit token adds a detail. A protocol mismatch overrides all of these as degraded
 * until it is cleared with nullopt.
 */
#include "health/health_state.hpp"

#include <gtest/gtest.h>

namespace mrvn::health {
namespace {

class HealthStateTest : public ::testing::Test {
 protected:
  HealthState state_;
};

TEST_F(HealthStateTest, BodiesByState) {
  EXPECT_EQ(state_.body(), R"({"status":"healthy","mode":"worker"})");
  state_.set_enrollment_mode(true);
  EXPECT_EQ(state_.body(), R"({"status":"healthy","mode":"awaiting_enrollment"})");
  state_.set_ambiguous_controller_count(2);
  EXPECT_EQ(state_.body(),
            R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":2})");
  // Setting enrollment mode again does not reset the detail already set.
  state_.set_enrollment_mode(true);  // keeps the count
  EXPECT_NE(state_.body().find("ambiguous_controllers"), std::string::npos);
  // The explicit token detail replaces the ambiguous one and drops controller_count.
  state_.set_explicit_token_required();
  EXPECT_EQ(state_.body(), R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})");
  state_.set_enrollment_mode(false);
  EXPECT_EQ(state_.body(), R"({"status":"healthy","mode":"worker"})");
}

TEST_F(HealthStateTest, ProtocolMismatchWinsOverModeUntilCleared) {
  state_.set_enrollment_mode(true);
  // The quote in the received revision checks escaping: the body carries it as b\"c.
  state_.set_protocol_mismatch(ProtocolMismatch{std::string(64, 'a'), "b\"c"});
  EXPECT_EQ(state_.body(), R"({"status":"degraded","mode":"protocol_mismatch","expected_revision":")" +
                               std::string(64, 'a') + R"(","received_revision":"b\"c"})");
  state_.set_enrollment_mode(false);  // keeps the mismatch
  EXPECT_NE(state_.body().find("degraded"), std::string::npos);
  state_.set_protocol_mismatch(std::nullopt);
  EXPECT_EQ(state_.body(), R"({"status":"healthy","mode":"worker"})");
}

TEST_F(HealthStateTest, ResponseBytes) {
  // Content-Length 36 is the byte length of the worker body.
  EXPECT_EQ(state_.response(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 36\r\nConnection: close\r\n\r\n"
            R"({"status":"healthy","mode":"worker"})");
}

}  // namespace
}  // namespace mrvn::health
