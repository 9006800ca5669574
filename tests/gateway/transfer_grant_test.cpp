/*
 * Tests verify_transfer_grant, which takes a token made of a base64url payload, a dot and a
 * base64url HMAC-SHA256 signature. It checks the token against a key, the serving node's id and
 * the current time, and returns the decoded grant or nothing. The helpers build tokens the same
 * way: b64 encodes raw bytes without padding, sign appends the MAC of the already encoded payload
 * text, and grant_json gives a complete payload with a chosen expiry. The last two tests cover the
 * strict base64url decoder and constant_time_eq.
 */
#include "gateway/transfer_grant.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/hmac.hpp"
#include "tls/spki_pin.hpp"

namespace mrvn::gateway {
namespace {

constexpr std::string_view kKey = "model-transfer-secret";
// The time passed as now to every verification; grant_json's default expiry is 60'000 units after
// it.
constexpr std::uint64_t kNow = 1'700'000'000'000;

std::string b64(std::string_view bytes) {
  return tls::base64url_no_pad(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

// The MAC covers the base64url text of the payload, not the JSON bytes; the "mac over json bytes"
// case shows that a MAC over the raw JSON is refused.
std::string sign(std::string_view payload_part, std::string_view key = kKey) {
  return std::string(payload_part) + "." + b64(hmac_sha256(key, payload_part));
}

std::string grant_json(std::uint64_t expires = kNow + 60'000) {
  return R"({"sourceNodeId":"node-a","destNodeId":"node-b","kind":"models","hfRepo":"org/m","revision":"abc",)"
         R"("expiresAt":)" +
         std::to_string(expires) + "}";
}

TEST(TransferGrant, ValidGrantDecodes) {
  const auto grant = verify_transfer_grant(sign(b64(grant_json())), kKey, "node-a", kNow);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->sourceNodeId, "node-a");
  EXPECT_EQ(grant->destNodeId, "node-b");
  EXPECT_EQ(grant->kind, "models");
  EXPECT_EQ(grant->hfRepo, "org/m");
  EXPECT_EQ(grant->revision, "abc");
  EXPECT_EQ(grant->expiresAt, kNow + 60'000);
}

TEST(TransferGrant, ExpiryIsExclusive) {
  // A grant whose expiresAt equals now has already expired; one unit later it is accepted.
  EXPECT_FALSE(verify_transfer_grant(sign(b64(grant_json(kNow))), kKey, "node-a", kNow));
  EXPECT_TRUE(verify_transfer_grant(sign(b64(grant_json(kNow + 1))), kKey, "node-a", kNow));
}

TEST(TransferGrant, RefusedForms) {
  const std::string payload = b64(grant_json());
  const std::string good = sign(payload);
  const std::string mac = b64(hmac_sha256(kKey, payload));
  std::string tampered = good;
  // Changes one character of the payload part so the MAC no longer matches; choosing between 'A'
  // and 'B' makes sure the character really changes.
  tampered[3] = tampered[3] == 'A' ? 'B' : 'A';
  // The 32 raw MAC bytes, cut or extended below to build signatures one byte short and one byte
  // long.
  const std::string raw_mac = hmac_sha256(kKey, payload);
  struct Case {
    std::string name;
    std::string token;
    // The serving node's id; it defaults to the grant's source, so only the two source cases set
    // it.
    std::string node = "node-a";
  };
  // Each case changes one thing in an otherwise valid token: its shape, padding, alphabet, MAC key
  // or length, the source match (case-sensitive), or the JSON (blank destination, a repeated key,
  // a string expiry, a missing kind, trailing text).
  const std::vector<Case> cases = {
      {"no dot", payload + mac},
      {"three parts", good + ".x"},
      {"padded payload", sign(payload + "=")},
      {"padded signature", good + "="},
      {"tampered payload", tampered},
      {"wrong key", sign(payload, "other")},
      {"mac over json bytes", payload + "." + b64(hmac_sha256(kKey, grant_json()))},
      {"31-byte signature", payload + "." + b64(raw_mac.substr(0, 31))},
      {"33-byte signature", payload + "." + b64(raw_mac + "x")},
      {"standard alphabet", payload + "." + mac + "+"},
      {"other source case", good, "Node-A"},
      {"other source", good, "node-c"},
      {"blank destination", sign(b64(R"({"sourceNodeId":"node-a","destNodeId":"  ","kind":"models","expiresAt":)" +
                                     std::to_string(kNow + 1000) + "}"))},
      {"duplicate kind", sign(b64(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","kind":"registry",)"
                                  R"("expiresAt":)" +
                                  std::to_string(kNow + 1000) + "}"))},
      {"expiry as string", sign(b64(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","expiresAt":")" +
                                    std::to_string(kNow + 1000) + "\"}"))},
      {"missing kind", sign(b64(R"({"sourceNodeId":"node-a","destNodeId":"b","expiresAt":)" +
                                std::to_string(kNow + 1000) + "}"))},
      {"trailing text", sign(b64(grant_json() + " x"))},
      {"not json", sign(b64("nope"))},
      {"empty", ""},
      {"dot only", "."},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_transfer_grant(c.token, kKey, c.node, kNow)) << c.name;
  }
}

// Whitespace around the JSON, unknown members and kind "registry" are accepted; destNodeId keeps
// its spaces, and an absent or null hfRepo or revision decodes as empty.
TEST(TransferGrant, AcceptedVariations) {
  const auto extra = verify_transfer_grant(
      sign(b64(R"( {"sourceNodeId":"node-a","destNodeId":" b ","kind":"registry","extra":[1],"expiresAt":)" +
               std::to_string(kNow + 1000) + "}\n")),
      kKey, "node-a", kNow);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->destNodeId, " b ");
  EXPECT_FALSE(extra->hfRepo);
  EXPECT_FALSE(extra->revision);
  const auto nulls = verify_transfer_grant(
      sign(b64(R"({"sourceNodeId":"node-a","destNodeId":"b","kind":"models","hfRepo":null,"revision":null,)"
               R"("expiresAt":)" +
               std::to_string(kNow + 1000) + "}")),
      kKey, "node-a", kNow);
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->hfRepo);
}

// Decoding refuses padding, a single leftover character, the standard alphabet's '+' and '/', and
// a last character whose unused bits are not zero; '-' and '_' are digits 62 and 63, so "-_8"
// gives 0xfb 0xff.
TEST(Base64Url, StrictDecoding) {
  EXPECT_EQ(tls::decode_base64url_no_pad("YQ"), std::vector<std::uint8_t>{'a'});
  EXPECT_EQ(tls::decode_base64url_no_pad("YWI"), (std::vector<std::uint8_t>{'a', 'b'}));
  EXPECT_FALSE(tls::decode_base64url_no_pad("YR"));   // bits beyond the byte
  EXPECT_FALSE(tls::decode_base64url_no_pad("YQ=="));
  EXPECT_FALSE(tls::decode_base64url_no_pad("Y"));
  EXPECT_FALSE(tls::decode_base64url_no_pad("a+b/"));
  EXPECT_EQ(tls::decode_base64url_no_pad("-_8"), (std::vector<std::uint8_t>{0xfb, 0xff}));
}

// Strings of different lengths compare unequal, and two empty strings compare equal.
TEST(ConstantTimeEq, ComparesWholeStrings) {
  EXPECT_TRUE(constant_time_eq("abc", "abc"));
  EXPECT_FALSE(constant_time_eq("abc", "abd"));
  EXPECT_FALSE(constant_time_eq("abc", "ab"));
  EXPECT_TRUE(constant_time_eq("", ""));
}

}  // namespace
}  // namespace mrvn::gateway
