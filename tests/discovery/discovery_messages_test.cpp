/*
 * Checks the wire format of discovery datagrams in both directions. encode_discovery_query must
 * produce compact JSON with its keys in a fixed order and a current millisecond timestamp.
 * parse_discovery_announce must accept only a well-formed announce for the cluster the caller asks
 * about. Each announce case is derived from one good datagram, kGood, through the helper `with`,
 * which replaces or removes a single key, so every rejected case differs from an accepted one in
 * one respect only. The enrollment mode words are checked on their own, in both directions.
 */
#include "discovery/discovery_messages.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

namespace mrvn::discovery {
namespace {

// Parses with ordered_json so that items() walks the keys in the order they appear in the text. A
// plain nlohmann::json stores keys sorted and would hide a wrong key order.
std::vector<std::string> keys_of(const std::string& text) {
  std::vector<std::string> keys;
  const auto doc = nlohmann::ordered_json::parse(text);
  for (const auto& [k, v] : doc.items()) keys.push_back(k);
  return keys;
}

TEST(DiscoveryQuery, KeysInOrderAndCompact) {
  // Taken before encoding, so the encoder's ts must lie in [now, now + 60000), which means at or
  // after this moment and within one minute of it.
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  auto plain = encode_discovery_query("default");
  ASSERT_TRUE(plain);
  EXPECT_EQ(keys_of(*plain), (std::vector<std::string>{"v", "kind", "cluster", "ts"}));
  // rfind(prefix, 0) returns 0 only when the text starts with the prefix. This also pins the
  // compact output (no spaces), version 2 and the query kind.
  EXPECT_EQ(plain->rfind(R"({"v":2,"kind":"zidevezide.query","cluster":"default","ts":)", 0), 0u) << *plain;
  const auto ts = nlohmann::json::parse(*plain)["ts"].get<std::int64_t>();
  EXPECT_GE(ts, now);
  EXPECT_LT(ts, now + 60'000);

  // With a second argument the query gains directed_to, placed between cluster and ts.
  auto directed = encode_discovery_query("lab", "ctl.lan");
  ASSERT_TRUE(directed);
  EXPECT_EQ(keys_of(*directed), (std::vector<std::string>{"v", "kind", "cluster", "directed_to", "ts"}));
  EXPECT_EQ(nlohmann::json::parse(*directed)["directed_to"], "ctl.lan");

  // A lone 0xff byte is not valid UTF-8 and cannot be written as a JSON string, so encoding must
  // give an empty result instead of a datagram.
  EXPECT_FALSE(encode_discovery_query("\xff"));
}

// A complete announce for cluster default that is accepted as it stands. The expected controller
// in AcceptedAnswer is built from host, spki_pin, enrollment_expires_at, mtls_port and
// enrollment_mode only, so the manager fields here must be tolerated without being read.
constexpr std::string_view kGood =
    R"({"v":2,"kind":"zidevezide.announce","cluster":"default","host":"10.0.0.5","mtls_port":8443,)"
    R"("spki_pin":"PIN","enrollment_mode":"approval","enrollment_expires_at":"2030-01-01T00:00:00Z",)"
    R"("managerVersion":"x","managerBuildInfo":null,"ts":1})";

// Returns kGood with `key` set to the parsed JSON `raw_value`, or with `key` removed when
// raw_value is empty. With ordered_json an existing key keeps its place and a new key is appended
// at the end. For example, with("v", "3") gives the same datagram with "v":3.
std::string with(std::string_view key, std::string_view raw_value) {
  auto doc = nlohmann::ordered_json::parse(kGood);
  if (raw_value.empty()) {
    doc.erase(std::string(key));
  } else {
    doc[std::string(key)] = nlohmann::ordered_json::parse(raw_value);
  }
  // dump() with no indent gives compact JSON again.
  return doc.dump();
}

TEST(DiscoveryAnnounce, AcceptedAnswer) {
  // The second argument is the cluster the caller expects, and the announce's cluster must equal
  // it.
  auto c = parse_discovery_announce(kGood, "default");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (DiscoveredController{"10.0.0.5", "PIN", "2030-01-01T00:00:00Z", 8443, EnrollmentMode::Approval}));
  // A missing key and a null value both leave enrollment_expires_at empty, so the field is
  // optional.
  auto no_expiry = parse_discovery_announce(with("enrollment_expires_at", ""), "default");
  ASSERT_TRUE(no_expiry);
  EXPECT_FALSE(no_expiry->enrollment_expires_at);
  auto null_expiry = parse_discovery_announce(with("enrollment_expires_at", "null"), "default");
  ASSERT_TRUE(null_expiry);
  EXPECT_FALSE(null_expiry->enrollment_expires_at);
  // Whitespace around the object is accepted, unlike the trailing bytes in RejectedAnswers.
  EXPECT_TRUE(parse_discovery_announce(" \n" + std::string(kGood) + "\n ", "default"));
  // Unknown keys are ignored, even when they hold nested values.
  EXPECT_TRUE(parse_discovery_announce(with("extra", R"({"a":[1]})"), "default"));
  EXPECT_EQ(parse_discovery_announce(with("enrollment_mode", R"("automatic")"), "default")->enrollment_mode,
            EnrollmentMode::Automatic);
}

// Each case must make the parse fail. cluster defaults to default, so most cases change only the
// datagram.
TEST(DiscoveryAnnounce, RejectedAnswers) {
  struct Case {
    std::string name;
    std::string datagram;
    std::string cluster = "default";
  };
  std::string duplicated(kGood);
  // Inserting right after the opening brace puts a second host key before the original one. The
  // parser must refuse the duplicate rather than pick either value.
  duplicated.insert(1, R"("host":"other",)");
  // Cluster matching is exact: case and surrounding blanks count. A port must be a JSON integer
  // from 1 to 65535. "cut short" keeps only the first 60 characters, which ends in the middle of
  // the object.
  const std::vector<Case> cases = {
      {"version 3", with("v", "3")},
      {"negative version", with("v", "-2")},
      {"query kind", with("kind", R"("zidevezide.query")")},
      {"other cluster", std::string(kGood), "lab"},
      {"cluster differs in case", std::string(kGood), "Default"},
      {"cluster with blanks", std::string(kGood), " default"},
      {"port 0", with("mtls_port", "0")},
      {"negative port", with("mtls_port", "-1")},
      {"port too large", with("mtls_port", "70000")},
      {"port as text", with("mtls_port", R"("8443")")},
      {"empty host", with("host", R"("")")},
      {"empty pin", with("spki_pin", R"("")")},
      {"unknown mode", with("enrollment_mode", R"("open")")},
      {"mode in other case", with("enrollment_mode", R"("Approval")")},
      {"pin missing", with("spki_pin", "")},
      {"mode missing", with("enrollment_mode", "")},
      {"key given twice", duplicated},
      {"trailing bytes", std::string(kGood) + "x"},
      {"two objects", std::string(kGood) + std::string(kGood)},
      {"an array", "[1]"},
      {"cut short", std::string(kGood.substr(0, 60))},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(parse_discovery_announce(c.datagram, c.cluster));
  }
}

// Modes parse only from the exact lowercase words, and to_string gives the same word back.
TEST(EnrollmentModeText, ExactWords) {
  EXPECT_EQ(parse_enrollment_mode("disabled"), EnrollmentMode::Disabled);
  EXPECT_EQ(parse_enrollment_mode("approval"), EnrollmentMode::Approval);
  EXPECT_EQ(parse_enrollment_mode("automatic"), EnrollmentMode::Automatic);
  EXPECT_FALSE(parse_enrollment_mode("AUTOMATIC"));
  EXPECT_EQ(to_string(EnrollmentMode::Approval), "approval");
}

}  // namespace
}  // namespace mrvn::discovery
