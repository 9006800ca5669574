/*
 * Turns a command payload into an LedEffectRequest by checking its fields one after another and
 * returning the first bad-payload error. Only a non-empty string "effect" is required; the other
 * fields are optional, but a present, malformed value fails the whole request.
 */
#include "modules/led/request.hpp"

#include "rgb/color.hpp"

namespace mrvn::led {
namespace {

using module::ModuleError;

// Yields null both for an absent key and for a payload that is not an object, so a non-object
// payload behaves as one with no fields and fails only on "effect".
const json::Value* member(const json::Value& payload, std::string_view key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// A JSON integer written without fraction or exponent, 0..100.
std::optional<std::uint8_t> percentage(const json::Value& v) {
  // Values such as 150, -1 or 50.5 fall through both branches and give nullopt; only whole numbers
  // 0..100 are accepted.
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= 100) return static_cast<std::uint8_t>(n);
  } else if (v.is_number_integer()) {
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && n <= 100) return static_cast<std::uint8_t>(n);
  }
  return std::nullopt;
}

}  // namespace

std::expected<LedEffectRequest, ModuleError> parse_led_effect(const json::Value& payload) {
  LedEffectRequest r;
  const auto* effect = member(payload, "effect");
  if (effect == nullptr || !effect->is_string() || effect->get_ref<const std::string&>().empty()) {
    return std::unexpected(ModuleError::bad_payload("missing or invalid effect"));
  }
  r.effect = effect->get<std::string>();
  // A "colors" value that is not an array is ignored, not rejected, but inside an array the first
  // non-string or unparsable element ends the parse with its error.
  if (const auto* colors = member(payload, "colors"); colors != nullptr && colors->is_array()) {
    for (const auto& c : *colors) {
      if (!c.is_string()) return std::unexpected(ModuleError::bad_payload("effect colors must be hex strings"));
      auto rgb = rgb::parse_hex_rgb(c.get_ref<const std::string&>());
      if (!rgb) return std::unexpected(ModuleError::bad_payload(rgb.error().to_string()));
      r.colors.push_back(*rgb);
    }
  }
  // A non-string "direction" is ignored; a string must match "left" or "right" exactly, in lower
  // case.
  if (const auto* dir = member(payload, "direction"); dir != nullptr && dir->is_string()) {
    const auto& text = dir->get_ref<const std::string&>();
    if (text == "left") {
      r.direction = LedDirection::Left;
    } else if (text == "right") {
      r.direction = LedDirection::Right;
    } else {
      return std::unexpected(
          ModuleError::bad_payload("direction must be \"left\" or \"right\", got " + rgb::quote_text(text)));
    }
  }
  // A key present with a JSON null or any non-integer value reaches percentage and fails, unlike
  // an absent key, which leaves the request's default untouched.
  for (const std::string_view key : {"speed", "brightness"}) {
    const auto* v = member(payload, key);
    if (v == nullptr) continue;
    auto value = percentage(*v);
    if (!value) return std::unexpected(ModuleError::bad_payload(std::string(key) + " must be an integer from 0 to 100"));
    (key == "speed" ? r.speed : r.brightness) = *value;
  }
  return r;
}

}  // namespace mrvn::led
