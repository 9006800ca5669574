// The error of the RGB layer: a kind and a text.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

namespace mrvn::rgb {

class RgbError {
 public:
  enum class Kind : std::uint8_t { NoController, I2c, InvalidColor, Unsupported };

  /// "no controllable RGB controller for {}".
  static RgbError no_controller(std::string text) { return {Kind::NoController, std::move(text)}; }
  /// "i2c error: {}".
  static RgbError i2c(std::string text) { return {Kind::I2c, std::move(text)}; }
  /// "invalid color: {}".
  static RgbError invalid_color(std::string text) { return {Kind::InvalidColor, std::move(text)}; }
  /// "unsupported: {}".
  static RgbError unsupported(std::string text) { return {Kind::Unsupported, std::move(text)}; }

  Kind kind() const { return kind_; }
  /// The text without the kind's prefix.
  const std::string& text() const { return text_; }
  std::string to_string() const;

  friend bool operator==(const RgbError&, const RgbError&) = default;

 private:
  RgbError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

template <class T>
using RgbResult = std::expected<T, RgbError>;

}  // namespace mrvn::rgb
