/*
 * Tests the LED effect payload parser and checks that random input never crashes it. A table of
 * malformed JSON payloads must each be refused with an exact error text, and a well-formed payload
 * must decode into the typed request. Wrongly typed colours or direction are dropped rather than
 * refused. A seeded fuzz loop then builds random JSON trees and random byte strings. It feeds them
 * to the parser, to the persisted-effect deserializer and validator, and to the rgb text helpers,
 * and it only requires that an accepted payload carries a non-empty effect name.
 */
#include <gtest/gtest.h>

#include <random>

#include "modules/led/durable.hpp"
#include "modules/led/request.hpp"
#include "rgb/color.hpp"
#include "rgb/discover.hpp"

namespace mrvn::led {
namespace {

// The texts fix the order of the checks: a bad effect is reported even when other fields are
// valid. In colours the first failing entry decides, so [5, "#1"] reports a type error while
// ["#1", 5] reports the bad hex "#1".
TEST(ParseLedEffect, Refusals) {
  struct Case {
    std::string_view payload;
    std::string error;
  };
  // Speed and brightness accept only integer JSON numbers from 0 to 100, so 1e2 is refused
  // although it equals 100, and so are 50.5, "50" and null.
  const Case cases[] = {
      {R"({})", "bad payload: missing or invalid effect"},
      {R"({"effect": ""})", "bad payload: missing or invalid effect"},
      {R"({"effect": 5})", "bad payload: missing or invalid effect"},
      {R"({"effect": "", "speed": 500})", "bad payload: missing or invalid effect"},
      {R"({"effect": "x", "colors": ["#ffffff"]})",
       "bad payload: invalid color: expected 6 hex digits without '#', got \"#ffffff\""},
      {R"({"effect": "x", "colors": ["fffff"]})",
       "bad payload: invalid color: expected 6 hex digits without '#', got \"fffff\""},
      {R"({"effect": "x", "colors": [5, "#1"]})", "bad payload: effect colors must be hex strings"},
      {R"({"effect": "x", "colors": ["#1", 5]})",
       "bad payload: invalid color: expected 6 hex digits without '#', got \"#1\""},
      {R"({"effect": "x", "direction": "Left"})", "bad payload: direction must be \"left\" or \"right\", got \"Left\""},
      {R"({"effect": "x", "speed": 101})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect": "x", "speed": -1})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect": "x", "speed": 50.5})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect": "x", "speed": "50"})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect": "x", "speed": null})", "bad payload: speed must be an integer from 0 to 100"},
      {R"({"effect": "x", "brightness": 1e2})", "bad payload: brightness must be an integer from 0 to 100"},
  };
  for (const auto& c : cases) {
    // Tags any failure with its payload so the failing row of the table can be identified.
    SCOPED_TRACE(std::string(c.payload));
    auto r = parse_led_effect(json::Value::parse(c.payload));
    // ASSERT_FALSE returns from the whole test on failure, so error() is never read from a
    // successful result.
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

// Both ends of the ranges (speed 100, brightness 0) are accepted, hex digits may be upper or lower
// case, and colours keep their order.
TEST(ParseLedEffect, Accepted) {
  auto r = parse_led_effect(json::Value::parse(
      R"({"effect": "wave", "colors": ["ff0000", "00FF00"], "direction": "right", "speed": 100, "brightness": 0})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->effect, "wave");
  EXPECT_EQ(r->colors, (std::vector<rgb::Rgb>{{255, 0, 0}, {0, 255, 0}}));
  EXPECT_EQ(r->direction, LedDirection::Right);
  EXPECT_EQ(r->speed, 100);
  EXPECT_EQ(r->brightness, 0);
  // A colours string and a numeric direction are ignored, not refused, unlike a bad speed; an
  // absent speed stays empty.
  auto loose = parse_led_effect(json::Value::parse(R"({"effect": "x", "colors": "ff0000", "direction": 3})"));
  ASSERT_TRUE(loose);
  EXPECT_TRUE(loose->colors.empty());
  EXPECT_FALSE(loose->direction);
  EXPECT_FALSE(loose->speed);
}

}  // namespace
}  // namespace mrvn::led

namespace mrvn::led {
namespace {

// Random payloads, colours, effect names and id texts: refusals, never a
// crash.

json::Value random_value(std::mt19937& rng, int depth) {
  // Kinds 6 and 7 (array, object) are only drawn while depth is 2 or less. A tree started at depth
  // 1 therefore nests at most two containers deep before only scalars remain.
  std::uniform_int_distribution<int> kind(0, depth > 2 ? 5 : 7);
  // The range covers negative and above-100 values for the speed and brightness checks, and it
  // also drives the container sizes.
  std::uniform_int_distribution<int> small(-5, 300);
  // The word list mixes valid and miscased directions, hex colours with and without '#', field
  // names and non-text bytes, for use as both values and object keys.
  static const std::vector<std::string> words = {"",      "left",   "right", "Left", "ff0000", "#ff0000", "locate",
                                                 "effect", "colors", "speed", "0x10de", "\x01\xff", "rainbow", "zz"};
  switch (kind(rng)) {
    case 0: return nullptr;
    case 1: return small(rng);
    // Always non-integral, so it exercises the integer-only checks.
    case 2: return small(rng) + 0.5;
    case 3: return words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)];
    case 4: return small(rng) % 2 == 0;
    // 2^40 does not fit in 32 bits.
    case 5: return static_cast<std::uint64_t>(1) << 40;
    case 6: {
      json::Value a = json::Value::array();
      // C++ keeps the sign of the remainder, so a negative draw such as -3 % 4 = -3 skips the loop
      // and yields an empty array.
      for (int i = small(rng) % 4; i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return a;
    }
    default: {
      json::Value o = json::Value::object();
      // Keys may repeat, and a later assignment then overwrites the earlier value.
      for (int i = small(rng) % 6; i > 0; --i) {
        o[words[std::uniform_int_distribution<std::size_t>(0, words.size() - 1)(rng)]] = random_value(rng, depth + 1);
      }
      return o;
    }
  }
}

TEST(LedInputFuzz, RandomInputsAreRefusedWithoutCrashing) {
  // A fixed seed makes every run draw the same inputs, so a failure can be reproduced.
  std::mt19937 rng(20261212);
  // Besides the request fields, the keys include the identity fields that a persisted entry
  // carries.
  const std::vector<std::string> keys = {"effect", "colors", "direction", "speed", "brightness", "pciBdf", "gpuName",
                                         "vendor", "gpuUuid"};
  for (int round = 0; round < 3000; ++round) {
    json::Value payload = json::Value::object();
    for (const auto& k : keys) {
      // Each key is present with probability one half, giving payloads with any subset of fields.
      if (rng() % 2 == 0) payload[k] = random_value(rng, 1);
    }
    auto parsed = parse_led_effect(payload);
    if (parsed) {
      EXPECT_FALSE(parsed->effect.empty());
    }
    // Validation only runs on entries the deserializer accepted; both results are discarded,
    // because only a crash counts as failure.
    if (auto read = deserialize_persisted_led_effect(payload)) (void)validate_persisted_led_effect(*read);
    (void)deserialize_persisted_led_effect(random_value(rng, 0));
    std::string text;
    // Zero to nine arbitrary bytes, including NUL and bytes that are not valid UTF-8.
    for (int i = rng() % 10; i > 0; --i) text.push_back(static_cast<char>(rng() % 256));
    (void)rgb::parse_hex_rgb(text);
    (void)rgb::quote_text(text);
    (void)rgb::parse_pci_id(text);
  }
}

}  // namespace
}  // namespace mrvn::led
