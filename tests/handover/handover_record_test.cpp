/*
 * Checks the handover record: its JSON encoding and decoding, the table of allowed state moves,
 * the wire names of states, error texts, reading process start ticks from /proc stat lines, and
 * when a record counts as live. sample_record gives a record with edge values, used for the round
 * trip and as the base that the state and liveness tests change. record_text builds record texts
 * with one member replaced or dropped for the decoder cases.
 */
#include "handover/handover_record.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "handover/handover_error.hpp"
#include "handover/process_identity.hpp"

namespace mrvn::handover {
namespace {

using enum HandoverState;

HandoverRecord sample_record() {
  HandoverRecord r;
  r.generation = "0123456789abcdef0123456789abcdef";
  r.token = std::string(64, 'a');
  r.expected_artifact_sha256 = "sha";
  r.old_pid = 4242;
  // The largest 64-bit value here and the negative createdAtMs check that extremes survive the
  // round trip.
  r.old_start_ticks = 18446744073709551615ull;
  r.gateway_port = 8302;
  r.old_gateway_port = 8301;
  r.active_streams = 3;
  r.systemd_barrier_failures = 1;
  r.created_at_ms = -5;
  r.expires_at_ms = 599995;
  r.state = DrainAuthorized;
  return r;
}

// A full record text with one member's value replaced (or the whole member
// list when `members` is given).
std::string record_text(const std::string& key = "", const std::string& value = "") {
  // Every member the decoder requires, in encoding order, with both replacement fields null.
  std::vector<std::pair<std::string, std::string>> members = {
      {"generation", R"("g")"},      {"token", R"("t")"},         {"expectedArtifactSha256", R"("s")"},
      {"oldPid", "1"},               {"oldStartTicks", "2"},      {"replacementPid", "null"},
      {"replacementStartTicks", "null"}, {"gatewayPort", "8302"}, {"oldGatewayPort", "8301"},
      {"activeStreams", "0"},        {"systemdBarrierFailures", "0"}, {"createdAtMs", "10"},
      {"expiresAtMs", "600010"},     {"state", R"("prepared")"},
  };
  std::string out = "{";
  for (const auto& [k, v] : members) {
    // The value "<absent>" drops the member instead of replacing it; a key not in the list changes
    // nothing, so record_text() gives the full base record.
    if (k == key && value == "<absent>") continue;
    // A comma goes before every member except the first, since out holds only "{" until then.
    if (out.size() > 1) out += ",";
    out += "\"" + k + "\":" + (k == key ? value : v);
  }
  return out + "}";
}

TEST(HandoverRecordFormat, EncodesInOrderAndRoundTrips) {
  HandoverRecord r = sample_record();
  auto text = encode_handover_record(r);
  ASSERT_TRUE(text) << text.error().to_string();
  // Members come out in a fixed order, absent replacement fields as null, and the state in snake
  // case.
  EXPECT_EQ(*text,
            R"({"generation":"0123456789abcdef0123456789abcdef","token":")" + std::string(64, 'a') +
                R"(","expectedArtifactSha256":"sha","oldPid":4242,"oldStartTicks":18446744073709551615,)"
                R"("replacementPid":null,"replacementStartTicks":null,"gatewayPort":8302,"oldGatewayPort":8301,)"
                R"("activeStreams":3,"systemdBarrierFailures":1,"createdAtMs":-5,"expiresAtMs":599995,)"
                R"("state":"drain_authorized"})");
  // Decoding the exact encoded text must give back a record equal to the one encoded.
  auto back = decode_handover_record(*text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);

  // The largest 32-bit pid and set replacement ticks must survive as well.
  r.replacement_pid = 4294967295u;
  r.replacement_start_ticks = 7;
  r.state = Aborted;
  auto again = decode_handover_record(*encode_handover_record(r));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, r);
}

TEST(HandoverRecordFormat, DecodesOptionalAndUnknownMembers) {
  // Dropping replacementPid leaves both replacement fields empty, since replacementStartTicks is
  // already null in the base text; encoding writes null back.
  auto absent = decode_handover_record(record_text("replacementPid", "<absent>"));
  ASSERT_TRUE(absent) << absent.error().to_string();
  EXPECT_FALSE(absent->replacement_pid);
  EXPECT_FALSE(absent->replacement_start_ticks);
  EXPECT_NE(encode_handover_record(*absent)->find(R"("replacementPid":null)"), std::string::npos);

  // An unknown member holding a nested value is skipped; it is placed first by cutting the base
  // text's opening brace.
  auto extra = decode_handover_record(R"({"future":[1,{"x":2}],)" + record_text().substr(1));
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->state, Prepared);
  EXPECT_EQ(extra->expires_at_ms, 600010);
}

TEST(HandoverRecordFormat, RefusesMalformedRecords) {
  struct Case {
    const char* name;
    std::string text;
    std::string message;  // the start of the error
  };
  // The duplicate case puts a second token ahead of the base text's own token.
  const std::vector<Case> cases = {
      {"missing activeStreams", record_text("activeStreams", "<absent>"), "missing field `activeStreams`"},
      {"duplicate key", R"({"token":"x",)" + record_text().substr(1), "duplicate field `token`"},
      {"unknown state", record_text("state", R"("finished")"), "unknown variant `finished`"},
      {"state of another type", record_text("state", "3"), "invalid type"},
      {"string pid", record_text("oldPid", R"("1")"), "invalid type"},
      {"negative pid", record_text("oldPid", "-1"), "invalid value"},
      {"pid above u32", record_text("oldPid", "4294967296"), "invalid value"},
      {"port above u16", record_text("gatewayPort", "65536"), "invalid value"},
      {"ticks above u64", record_text("oldStartTicks", "18446744073709551616"), "invalid"},
      {"fractional count", record_text("activeStreams", "1.5"), "invalid type"},
      {"created above i64", record_text("createdAtMs", "9223372036854775808"), "invalid value"},
      {"null required text", record_text("token", "null"), "invalid type"},
      {"replacement pid of another type", record_text("replacementPid", "true"), "invalid type"},
      {"not an object", "[1,2]", "invalid type"},
      {"not JSON", "{\"generation\":", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode_handover_record(c.text);
    ASSERT_FALSE(r);
    // rfind from position 0 returns 0 only when the message begins with c.message, so an empty
    // expected start accepts any error and the last two cases only check that decoding fails.
    EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
  }
}

TEST(HandoverStateMachine, AllowsExactlyTheTableMoves) {
  // Only DrainAuthorized, Draining, AbortRequested and AbortFinalized may move to themselves, and
  // Complete and Aborted allow no move at all.
  const std::vector<std::pair<HandoverState, std::vector<HandoverState>>> table = {
      {Prepared, {Claimed}},
      {Claimed, {ReplacementReady, Complete}},
      {ReplacementReady, {DrainAuthorized, Complete, AbortRequested}},
      {DrainAuthorized, {DrainAuthorized, Draining, Complete, AbortRequested}},
      {Draining, {Draining, Committing, Complete, AbortRequested}},
      {Committing, {Complete}},
      {Complete, {}},
      {AbortRequested, {AbortRequested, OldResumed}},
      {OldResumed, {AbortFinalized}},
      {AbortFinalized, {AbortFinalized, Aborted}},
      {Aborted, {}},
  };
  for (const auto& [from, allowed] : table) {
    // Each source state is tried against every state up to Aborted, itself included, so any move
    // missing from the table must be refused.
    for (int t = 0; t <= static_cast<int>(Aborted); ++t) {
      const auto to = static_cast<HandoverState>(t);
      SCOPED_TRACE(std::string(handover_state_text(from)) + " -> " + std::string(handover_state_text(to)));
      HandoverRecord r = sample_record();
      r.state = from;
      const HandoverRecord before = r;
      const bool expected = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
      auto moved = transition_handover_state(r, to);
      EXPECT_EQ(moved.has_value(), expected);
      if (moved) {
        EXPECT_EQ(r.state, to);
      } else {
        // A refused move leaves the whole record unchanged and reports a State error that names
        // both states.
        EXPECT_EQ(r, before);
        EXPECT_EQ(moved.error().kind(), HandoverError::Kind::State);
        EXPECT_EQ(moved.error().to_string(), "handover state " + std::string(handover_state_text(from)) +
                                                 " cannot transition to " + std::string(handover_state_text(to)));
      }
    }
  }
}

TEST(HandoverStateMachine, WireTextsParseBack) {
  for (int s = 0; s <= static_cast<int>(Aborted); ++s) {
    const auto state = static_cast<HandoverState>(s);
    // Every state's wire text parses back to the same state.
    EXPECT_EQ(parse_handover_state(handover_state_text(state)), state);
  }
  EXPECT_EQ(handover_state_text(ReplacementReady), "replacement_ready");
  // Parsing is case-sensitive, so the enumerator spelling is refused.
  EXPECT_FALSE(parse_handover_state("Prepared"));
}

TEST(HandoverErrorText, DisplaysEachVariant) {
  HandoverTimeout t{"drain authorization", "gen-1", std::chrono::seconds(300), ReplacementReady, "check it"};
  EXPECT_EQ(HandoverError::timeout(t).to_string(),
            "timed out after 300s waiting for drain authorization in handover generation gen-1 (last state: "
            "replacement_ready); check it");
  t.timeout = std::chrono::milliseconds(250);
  // 250 ms shows as seconds with a fraction (0.25s), while whole seconds show as 300s.
  EXPECT_EQ(HandoverError::timeout(t).to_string().substr(0, 21), "timed out after 0.25s");
  EXPECT_EQ(HandoverError::operator_aborted().to_string(), "worker handover was aborted by the operator");
  EXPECT_EQ(HandoverError::record_encoding("parse handover record", "missing field `state`").to_string(),
            "parse handover record: missing field `state`");
  EXPECT_EQ(HandoverError::record_io("read handover record", IoError::custom(IoKind::Other, "boom")).to_string(),
            "read handover record: boom");
}

TEST(ProcessIdentity, ParsesStatLines) {
  std::string tail;
  // tail holds fields 4 to 21, so the next number is field 22, the start ticks; any later fields
  // are ignored.
  for (int i = 4; i <= 21; ++i) tail += " " + std::to_string(i);
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::uint64_t> ticks;
  };
  // The name case needs the split after the last ") ": the name a) b) (c d contains two, and only
  // cutting at the last leaves S as field 3 and 55 as field 22. Tabs and runs of blanks separate
  // fields alike, and a value above 64 bits, a missing field 22 or a non-digit gives nothing.
  const std::vector<Case> cases = {
      {"plain", "123 (worker) S" + tail + " 987654 23 24\n", 987654},
      {"name with ') ' and blanks", "123 (a) b) (c d) S" + tail + " 55 23\n", 55},
      {"tabs and several blanks", "1 (x)  S\t" + tail + "   77", 77},
      {"start ticks above u64", "1 (x) S" + tail + " 18446744073709551616", std::nullopt},
      {"too few fields", "1 (x) S" + tail, std::nullopt},
      {"no ') '", "1 (x)S" + tail + " 5", std::nullopt},
      {"not a number", "1 (x) S" + tail + " 5x", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_process_start_ticks(c.line), c.ticks);
  }
}

TEST(ProcessIdentity, MatchesOnlyTheSameStart) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto ticks = read_process_start_ticks(pid);
  ASSERT_TRUE(ticks);
  // current_process_identity gives this process's own start ticks.
  EXPECT_EQ(current_process_identity(), *ticks);
  EXPECT_TRUE(process_identity_matches(pid, *ticks));
  // Any other ticks, or another pid with the right ticks, fail to match.
  EXPECT_FALSE(process_identity_matches(pid, *ticks + 1));
  EXPECT_FALSE(process_identity_matches(pid, 0));
  EXPECT_FALSE(process_identity_matches(0xFFFFFFF0u, *ticks));
}

TEST(HandoverLiveness, FollowsStateExpiryAndProcesses) {
  const auto pid = static_cast<std::uint32_t>(::getpid());
  const auto ticks = *read_process_start_ticks(pid);
  const std::int64_t now = 1'000'000;
  struct Case {
    const char* name;
    HandoverState state;
    std::int64_t expires;
    bool old_alive;
    bool replacement_alive;  // none when false and no replacement fields
    bool live;
  };
  // An expired Prepared record is not live though its old process runs; a Claimed one with expiry
  // 0 is live through its replacement; Complete and Aborted are not live even with the old process
  // alive.
  const std::vector<Case> cases = {
      {"prepared, fresh, old alive", Prepared, now + 1, true, false, true},
      {"prepared, expired, old alive", Prepared, now - 1, true, false, false},
      {"claimed, old gone, replacement alive", Claimed, 0, false, true, true},
      {"draining, both gone", Draining, now + 1, false, false, false},
      {"complete, old alive", Complete, now + 1, true, true, false},
      {"aborted, old alive", Aborted, now + 1, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HandoverRecord r = sample_record();
    r.state = c.state;
    r.expires_at_ms = c.expires;
    r.old_pid = pid;
    // Ticks one off make the old process look gone while its pid stays valid.
    r.old_start_ticks = c.old_alive ? ticks : ticks + 1;
    // The replacement, when wanted, is this process too; otherwise its fields stay empty as in
    // sample_record.
    if (c.replacement_alive) {
      r.replacement_pid = pid;
      r.replacement_start_ticks = ticks;
    }
    // now is passed in, so expiry is judged against 1,000,000 ms rather than the real time.
    EXPECT_EQ(handover_record_is_live(r, now), c.live);
  }
}

}  // namespace
}  // namespace mrvn::handover
