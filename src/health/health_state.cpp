/*
 * Keeps the health record in two atomics (mode and ambiguous controller count) and a mutex-guarded
 * optional protocol mismatch, and renders it as a JSON body or a complete HTTP/1.1 200 answer.
 * body() reads the mode first and then the mismatch, each under its own synchronisation, so a
 * setter running meanwhile can change one between the two reads. A recorded mismatch takes
 * priority over every mode.
 */
#include "health/health_state.hpp"

#include <nlohmann/json.hpp>

namespace mrvn::health {

void HealthState::set_enrollment_mode(bool awaiting) {
  if (awaiting) {
    mode_.store(static_cast<std::uint8_t>(HealthMode::AwaitingEnrollment));
    // Entering enrollment drops any stale mismatch, so the body shows the enrollment shape again.
    set_protocol_mismatch(std::nullopt);
  } else {
    mode_.store(static_cast<std::uint8_t>(HealthMode::Worker));
    // The count is reset here, so a later return to awaiting enrollment shows no
    // ambiguous-controllers detail until the count is set again.
    ambiguous_.store(0);
  }
}

void HealthState::set_explicit_token_required() {
  mode_.store(static_cast<std::uint8_t>(HealthMode::ExplicitTokenRequired));
  ambiguous_.store(0);
  set_protocol_mismatch(std::nullopt);
}

// Shows in the body only while the mode is AwaitingEnrollment and no mismatch is recorded.
void HealthState::set_ambiguous_controller_count(std::size_t count) { ambiguous_.store(count); }

// A mutex rather than an atomic, because the optional holds two strings.
void HealthState::set_protocol_mismatch(std::optional<ProtocolMismatch> mismatch) {
  std::lock_guard lock(mutex_);
  mismatch_ = std::move(mismatch);
}

HealthMode HealthState::mode() const { return static_cast<HealthMode>(mode_.load()); }
std::size_t HealthState::ambiguous_controller_count() const { return ambiguous_.load(); }

// Returns a copy taken under the lock, so the caller reads the strings without holding it.
std::optional<ProtocolMismatch> HealthState::protocol_mismatch() const {
  std::lock_guard lock(mutex_);
  return mismatch_;
}

std::string HealthState::body() const {
  const auto current = mode();
  // For example, a worker with mismatch {"a","b"} reports status degraded, mode protocol_mismatch,
  // expected_revision a and received_revision b.
  if (auto mismatch = protocol_mismatch()) {
    nlohmann::ordered_json body;
    body["status"] = "degraded";
    body["mode"] = "protocol_mismatch";
    body["expected_revision"] = mismatch->expected_revision;
    body["received_revision"] = mismatch->received_revision;
    // Compact output with no ASCII escaping; invalid UTF-8 in a revision is replaced instead of
    // making dump throw.
    return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  switch (current) {
    case HealthMode::AwaitingEnrollment: {
      const std::size_t count = ambiguous_controller_count();
      // A count of 0 or 1 is not ambiguous. From 2 up the count is appended as a bare number, so 3
      // ends the body with "controller_count":3}.
      if (count < 2) return R"({"status":"healthy","mode":"awaiting_enrollment"})";
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"ambiguous_controllers","controller_count":)" +
             std::to_string(count) + "}";
    }
    case HealthMode::ExplicitTokenRequired:
      // Reported as mode awaiting_enrollment and told apart only by its detail.
      return R"({"status":"healthy","mode":"awaiting_enrollment","detail":"explicit_token_required"})";
    case HealthMode::Worker:
      break;
  }
  // Reached for Worker and for any stored byte outside the three enumerators.
  return R"({"status":"healthy","mode":"worker"})";
}

std::string HealthState::response() const {
  const std::string text = body();
  // Content-Length counts the body's bytes, e.g. 36 for the worker body. Connection: close says no
  // second request is read on this connection.
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
         "\r\nConnection: close\r\n\r\n" + text;
}

}  // namespace mrvn::health
