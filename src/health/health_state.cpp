#include "health/health_state.hpp"

#include <atomic>
#include <mutex>
#include <nlohmann/json.hpp>

namespace mrvn::health {
namespace {

std::atomic<std::uint8_t> g_mode{0};
std::atomic<std::size_t> g_ambiguous{0};

struct MismatchSlot {
  std::mutex mutex;
  std::optional<ProtocolMismatch> value;
};

MismatchSlot& mismatch_slot() {
  static MismatchSlot* slot = new MismatchSlot;
  return *slot;
}

}  // namespace

void set_health_enrollment_mode(bool awaiting) {
  if (awaiting) {
    g_mode.store(static_cast<std::uint8_t>(HealthMode::AwaitingEnrollment));
    set_protocol_mismatch(std::nullopt);
  } else {
    g_mode.store(static_cast<std::uint8_t>(HealthMode::Worker));
    g_ambiguous.store(0);
  }
}

void set_health_explicit_token_required() {
  g_mode.store(static_cast<std::uint8_t>(HealthMode::ExplicitTokenRequired));
  g_ambiguous.store(0);
  set_protocol_mismatch(std::nullopt);
}

void set_ambiguous_controller_count(std::size_t count) { g_ambiguous.store(count); }

void set_protocol_mismatch(std::optional<ProtocolMismatch> mismatch) {
  auto& slot = mismatch_slot();
  std::lock_guard lock(slot.mutex);
  slot.value = std::move(mismatch);
}

HealthMode health_mode() { return static_cast<HealthMode>(g_mode.load()); }
std::size_t ambiguous_controller_count() { return g_ambiguous.load(); }

std::optional<ProtocolMismatch> protocol_mismatch() {
  auto& slot = mismatch_slot();
  std::lock_guard lock(slot.mutex);
  return slot.value;
}

std::string health_body() {
  const auto mode = health_mode();
  if (auto mismatch = protocol_mismatch()) {
    nlohmann::ordered_json body;
    body["status"] = "degraded";
    body["mode"] = "protocol_mismatch";
    body["expected_revision"] = mismatch->expected_revision;
    body["received_revision"] = mismatch->received_revision;
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  switch (mode) {
    case HealthMode::AwaitingEnrollment: {
      const std::size_t count = ambiguous_controller_count();
      if (count < 2) return R"({"status":"healthy","mode":"awaiting_enrollment"})";
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":)" +
             std::to_string(count) + "}";
    }
    case HealthMode::ExplicitTokenRequired:
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
    case HealthMode::Worker:
      break;
  }
  return R"({"status":"healthy","mode":"worker"})";
}

std::string health_response() {
  const std::string body = health_body();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

void reset_health_for_test() {
  g_mode.store(0);
  g_ambiguous.store(0);
  set_protocol_mismatch(std::nullopt);
}

}  // namespace mrvn::health
