// A handover record as the old generation (this process) creates it, for
// the handover tests.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <string>
#include <utility>

#include "handover/handover_record.hpp"
#include "handover/process_identity.hpp"

namespace mrvn::test {

inline handover::HandoverRecord old_generation_record(handover::HandoverState state, std::string digest, std::uint16_t old_gateway_port) {
  handover::HandoverRecord r;
  r.generation = "gen-1";
  r.token = "tok-1";
  r.expected_artifact_sha256 = std::move(digest);
  r.old_pid = static_cast<std::uint32_t>(::getpid());
  r.old_start_ticks = *handover::read_process_start_ticks(r.old_pid);
  r.gateway_port = 8302;
  r.old_gateway_port = old_gateway_port;
  r.created_at_ms = 1000;
  r.expires_at_ms = 601000;
  r.state = state;
  return r;
}

}  // namespace mrvn::test
