// One RGB controller on one I2C bus, its kinds and the value types every
// controller shares.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "rgb/i2c_bus.hpp"
#include "rgb/rgb_error.hpp"

namespace mrvn::rgb {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  friend bool operator==(const Rgb&, const Rgb&) = default;
};

inline constexpr Rgb kBlack{};

/// One effect a controller offers.
struct RgbEffectInfo {
  std::string_view id;
  std::string_view label;
  std::uint8_t colorsMin = 0;
  std::uint8_t colorsMax = 0;
  bool speed = false;
  bool brightness = false;
  bool direction = false;
};

enum class LedDirection : std::uint8_t { Left, Right };

std::string_view direction_text(LedDirection d);

/// An effect as asked for: the id, colours and the optional parameters
/// (speed and brightness 0..100).
struct LedEffectRequest {
  std::string effect;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;
  friend bool operator==(const LedEffectRequest&, const LedEffectRequest&) = default;
};

/// A request that passed the effect check against one controller: the
/// colour count and the parameters suit the effect.
struct CheckedEffect {
  std::string id;
  std::vector<Rgb> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<LedDirection> direction;

  /// "none", "speed", "brightness", "speed+brightness", ... by the
  /// parameters present.
  std::string_view form() const;
};

/// Tag byte followed by the controller's payload.
using Snapshot = std::vector<std::uint8_t>;

enum class RgbControllerKind : std::uint8_t {
  EneGpu = 0,
  AuraGpuDirect = 1,
  MsiGpu = 2,
  MsiGpuV2 = 3,
  GigabyteFusionGpu = 4,
  GigabyteFusion2Gpu = 5,
  GigabyteFusion2Blackwell = 6,
  EvgaGpuV1 = 7,
  EvgaGpuV2 = 8,
  EvgaGpuV3 = 9,
  EvgaGp102 = 10,
  PnyGpu = 11,
  PnyLovelace = 12,
  PnyArgbEpicX = 13,
  GalaxV1 = 14,
  GalaxV2 = 15,
  Colorful = 16,
};

std::string_view kind_name(RgbControllerKind kind);

enum class RgbMatchedBy : std::uint8_t { ExactBoard, VendorCatalog, PciSlotFallback };
std::string_view matched_by_text(RgbMatchedBy m);

enum class RgbIdentifiedBy : std::uint8_t { VendorPresence, Signature };
std::string_view identified_by_text(RgbIdentifiedBy i);

struct RgbCandidate {
  bool validated = false;
  RgbMatchedBy matched_by = RgbMatchedBy::VendorCatalog;
  RgbControllerKind kind = RgbControllerKind::EneGpu;
  std::uint8_t address = 0;
  friend bool operator==(const RgbCandidate&, const RgbCandidate&) = default;
};

/// The uniform interface of one controller. It owns its bus; dropping it
/// closes the device. Every operation stops at the first failed transfer
/// and returns its error. Used by one thread at a time.
class RgbController {
 public:
  virtual ~RgbController() = default;

  virtual std::string_view vendor() const = 0;
  virtual std::string_view chip() const = 0;
  virtual std::uint32_t zones() const = 0;
  /// "exact" or "off".
  virtual std::string_view restore_capability() const = 0;
  /// Lights every zone in one steady colour.
  [[nodiscard]] virtual RgbResult<void> set_static_color(Rgb c) = 0;
  [[nodiscard]] virtual RgbResult<Snapshot> snapshot() = 0;
  [[nodiscard]] virtual RgbResult<void> restore(const Snapshot& snapshot) = 0;
  [[nodiscard]] virtual RgbResult<void> turn_off() = 0;
  virtual std::span<const RgbEffectInfo> effects() const = 0;
  [[nodiscard]] virtual RgbResult<void> apply_effect(const CheckedEffect& effect) = 0;
};

using RgbControllerPtr = std::unique_ptr<RgbController>;

}  // namespace mrvn::rgb
