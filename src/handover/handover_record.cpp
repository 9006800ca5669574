/*
 * Maps each handover state to its wire text by its position, reads and writes the handover record
 * as JSON, and checks every state change against a table of allowed targets. The state texts, the
 * transition table and the enum share one order, so a state's underlying value indexes both
 * arrays, and reordering any one of them breaks parsing, encoding and transitions together. A
 * state change goes through transition_handover_state, which leaves the record untouched when the
 * move is refused. Liveness combines the terminal states, the expiry of a prepared record and the
 * pid-plus-start-ticks check of the process identity code.
 */
#include "handover/handover_record.hpp"

#include <array>

#include "handover/process_identity.hpp"
#include "json/decode.hpp"
#include "json/object_writer.hpp"
#include "json/write.hpp"

namespace mrvn::handover {

namespace {

// Position i holds the text of the state whose underlying value is i; parsing and decoding map a
// text back by its position, so this order must match the enum exactly.
constexpr std::array<std::string_view, 11> kStateTexts = {
    "prepared", "claimed",  "replacement_ready", "drain_authorized", "draining", "committing",
    "complete", "abort_requested", "old_resumed", "abort_finalized", "aborted",
};

// One bit per state in a 16-bit mask; with eleven states the highest bit is 1 << 10 = 1024.
constexpr std::uint16_t bit(HandoverState s) { return static_cast<std::uint16_t>(1u << static_cast<unsigned>(s)); }

template <class... S>
constexpr std::uint16_t bits(S... s) {
  // Folds the bits of all the given states with |; bits(Claimed, Complete) is 2 | 64 = 66, and
  // with no arguments the result is 0.
  return static_cast<std::uint16_t>((0u | ... | bit(s)));
}

// Allowed targets of each state, indexed by the state.
constexpr std::array<std::uint16_t, 11> kTransitions = [] {
  using enum HandoverState;
  // Value-initialised, so a state without a line below allows no target at all.
  std::array<std::uint16_t, 11> t{};
  t[static_cast<unsigned>(Prepared)] = bits(Claimed);
  t[static_cast<unsigned>(Claimed)] = bits(ReplacementReady, Complete);
  t[static_cast<unsigned>(ReplacementReady)] = bits(DrainAuthorized, Complete, AbortRequested);
  // A state listed among its own targets may be written again without changing, as here and for
  // Draining, AbortRequested and AbortFinalized; Complete is reachable from Claimed through
  // Committing, but not from Prepared.
  t[static_cast<unsigned>(DrainAuthorized)] = bits(DrainAuthorized, Draining, Complete, AbortRequested);
  t[static_cast<unsigned>(Draining)] = bits(Draining, Committing, Complete, AbortRequested);
  t[static_cast<unsigned>(Committing)] = bits(Complete);
  // Complete and Aborted are terminal: no target, not even themselves.
  t[static_cast<unsigned>(Complete)] = 0;
  // Once an abort is requested the only way on is through OldResumed and AbortFinalized to
  // Aborted; no abort state leads to Complete.
  t[static_cast<unsigned>(AbortRequested)] = bits(AbortRequested, OldResumed);
  t[static_cast<unsigned>(OldResumed)] = bits(AbortFinalized);
  t[static_cast<unsigned>(AbortFinalized)] = bits(AbortFinalized, Aborted);
  t[static_cast<unsigned>(Aborted)] = 0;
  return t;
}();

}  // namespace

// Precondition: the state is one of the eleven enumerators, since its value indexes the array
// directly.
std::string_view handover_state_text(HandoverState state) { return kStateTexts[static_cast<unsigned>(state)]; }

std::optional<HandoverState> parse_handover_state(std::string_view text) {
  for (std::size_t i = 0; i < kStateTexts.size(); ++i) {
    // Exact, case-sensitive comparison; the matching position is the state's underlying value.
    if (kStateTexts[i] == text) return static_cast<HandoverState>(i);
  }
  return std::nullopt;
}

json::Result<HandoverState> decode_json(const json::Node& node, json::Tag<HandoverState>) {
  // The choices are listed in array order, so the index read_choice returns is the enum's
  // underlying value.
  auto index = json::read_choice(node, {kStateTexts[0], kStateTexts[1], kStateTexts[2], kStateTexts[3],
                                        kStateTexts[4], kStateTexts[5], kStateTexts[6], kStateTexts[7],
                                        kStateTexts[8], kStateTexts[9], kStateTexts[10]});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<HandoverState>(*index);
}

json::Result<HandoverRecord> decode_json(const json::Node& node, json::Tag<HandoverRecord>) {
  HandoverRecord r;
  json::ObjectReader reader("struct HandoverRecord");
  // The state member is read through the HandoverState overload above, so an unknown state text
  // fails the whole record.
  reader.required("generation", r.generation)
      .required("token", r.token)
      .required("expectedArtifactSha256", r.expected_artifact_sha256)
      .required("oldPid", r.old_pid)
      .required("oldStartTicks", r.old_start_ticks)
      .optional("replacementPid", r.replacement_pid)
      .optional("replacementStartTicks", r.replacement_start_ticks)
      .required("gatewayPort", r.gateway_port)
      .required("oldGatewayPort", r.old_gateway_port)
      .required("activeStreams", r.active_streams)
      .required("systemdBarrierFailures", r.systemd_barrier_failures)
      .required("createdAtMs", r.created_at_ms)
      .required("expiresAtMs", r.expires_at_ms)
      .required("state", r.state);
  if (auto ok = reader.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return r;
}

json::Result<std::string> encode_handover_record(const HandoverRecord& r) {
  // Absent replacement members are written as null, which the decoder reads back as none, so a
  // record round-trips to an equal value; the state goes out as its text.
  const json::Value value = json::ObjectWriter()
                                .required("generation", r.generation)
                                .required("token", r.token)
                                .required("expectedArtifactSha256", r.expected_artifact_sha256)
                                .required("oldPid", r.old_pid)
                                .required("oldStartTicks", r.old_start_ticks)
                                .nullable("replacementPid", r.replacement_pid)
                                .nullable("replacementStartTicks", r.replacement_start_ticks)
                                .required("gatewayPort", r.gateway_port)
                                .required("oldGatewayPort", r.old_gateway_port)
                                .required("activeStreams", r.active_streams)
                                .required("systemdBarrierFailures", r.systemd_barrier_failures)
                                .required("createdAtMs", r.created_at_ms)
                                .required("expiresAtMs", r.expires_at_ms)
                                .required("state", std::string(handover_state_text(r.state)))
                                .take();
  return json::write_compact(value);
}

json::Result<HandoverRecord> decode_handover_record(std::string_view bytes) {
  return json::decode_text<HandoverRecord>(bytes);
}

bool handover_transition_allowed(HandoverState from, HandoverState to) {
  // Tests the target's bit in the source state's row; Committing to Complete checks row mask 64
  // against bit 64 and is allowed, while Committing to Draining checks bit 16 and is refused.
  return (kTransitions[static_cast<unsigned>(from)] & bit(to)) != 0;
}

std::expected<void, HandoverError> transition_handover_state(HandoverRecord& record, HandoverState target) {
  if (!handover_transition_allowed(record.state, target)) {
    return std::unexpected(HandoverError::state("handover state " + std::string(handover_state_text(record.state)) +
                                                " cannot transition to " +
                                                std::string(handover_state_text(target))));
  }
  // Assigned only after the check, so a refused move leaves the record as it was.
  record.state = target;
  return {};
}

bool handover_record_is_live(const HandoverRecord& record, std::int64_t now_ms) {
  if (record.state == HandoverState::Complete || record.state == HandoverState::Aborted) return false;
  // Only a Prepared record expires, and the comparison is strict: at exactly its expiry time it
  // still counts; other states ignore expires_at_ms.
  if (record.state == HandoverState::Prepared && record.expires_at_ms < now_ms) return false;
  // The old process being alive is enough; the replacement is checked only when both its pid and
  // its start ticks are present.
  if (process_identity_matches(record.old_pid, record.old_start_ticks)) return true;
  if (record.replacement_pid && record.replacement_start_ticks) {
    return process_identity_matches(*record.replacement_pid, *record.replacement_start_ticks);
  }
  return false;
}

}  // namespace mrvn::handover
