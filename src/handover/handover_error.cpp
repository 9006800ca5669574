/*
 * Turns handover errors into text. Timeout errors describe the wait, the generation, the last
 * state and the remediation; the I/O and encoding kinds append their cause to the context text;
 * the other kinds print their text alone.
 */
#include "handover/handover_error.hpp"

#include <cstdlib>
#include <string_view>

namespace mrvn::handover {

// The millisecond remainder is padded to three digits and its trailing zeros are dropped. 250 ms
// gives "250", then "25", then "0.25s"; 5 ms gives "0.005s"; -1500 ms gives "-1.5s"; 300000 ms
// gives "300s".
std::string format_handover_duration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  const long long magnitude = std::llabs(ms);
  std::string out = (ms < 0 ? "-" : "") + std::to_string(magnitude / 1000);
  if (const long long rest = magnitude % 1000; rest != 0) {
    std::string fraction = std::to_string(rest);
    fraction.insert(0, 3 - fraction.size(), '0');
    while (fraction.back() == '0') fraction.pop_back();
    out += "." + fraction;
  }
  return out + "s";
}

std::string HandoverError::to_string() const {
  switch (kind_) {
    case Kind::OperatorAborted: return "worker handover was aborted by the operator";
    case Kind::Timeout: {
      // Only the timeout() factory builds Timeout errors, and it always sets timeout_.
      const HandoverTimeout& t = *timeout_;
      return "timed out after " + format_handover_duration(t.timeout) + " waiting for " + t.operation +
             " in handover generation " + t.generation + " (last state: " +
             std::string(handover_state_text(t.last_state)) + "); " + t.remediation;
    }
    case Kind::RecordIo:
    case Kind::SystemdIo: return text_ + ": " + cause_.to_string();
    case Kind::RecordEncoding: return text_ + ": " + detail_;
    case Kind::State:
    case Kind::Storage:
    case Kind::Systemd: break;
  }
  return text_;
}

}  // namespace mrvn::handover
