// The states of the handover record and their wire texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace mrvn::handover {

enum class HandoverState : std::uint8_t {
  Prepared,
  Claimed,
  ReplacementReady,
  DrainAuthorized,
  Draining,
  Committing,
  Complete,
  AbortRequested,
  OldResumed,
  AbortFinalized,
  Aborted,
};

/// The wire text, which is also the display text ("replacement_ready").
std::string_view handover_state_text(HandoverState state);

/// The state of a wire text; none for any other text.
std::optional<HandoverState> parse_handover_state(std::string_view text);

}  // namespace mrvn::handover
