// Colorful iGame: one checksummed frame per colour; restores by turning off.
#include <array>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

constexpr std::array<RgbEffectInfo, 1> kColorfulEffects{{{"direct", "Direct", 1, 1, false, false, false}}};

class ColorfulIgame final : public OffRestoring {
 public:
  // 0x61 is the tag byte of this controller's snapshot; restore refuses a snapshot with any other
  // first byte, then turns the lights off.
  ColorfulIgame(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x61) {}

  std::string_view vendor() const override { return "colorful"; }
  std::string_view chip() const override { return "Colorful iGame"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const RgbEffectInfo> effects() const override { return kColorfulEffects; }

  RgbResult<void> set_static_color(Rgb c) override {
    // Frame bytes 6 to 8 carry the colour and bytes 9 and 10 hold the checksum.
    std::array<std::uint8_t, 11> f = {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.r, c.g, c.b, 0, 0};
    unsigned sum = 0;
    // The checksum is the 16-bit sum of the first nine bytes, stored low byte first. For black the
    // six header bytes sum to 686 = 0x02AE, so f[9] = 0xAE and f[10] = 0x02.
    for (std::size_t i = 0; i < 9; ++i) sum += f[i];
    f[9] = static_cast<std::uint8_t>(sum & 0xFF);
    f[10] = static_cast<std::uint8_t>((sum >> 8) & 0xFF);
    return send(f);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    // Only "direct" with no parameters is accepted. An empty colour list sends black through
    // color_at, and every other id or form gets the unexpected-form refusal.
    if (e.id == "direct" && e.form() == "none") return set_static_color(color_at(e.colors, 0));
    return std::unexpected(unexpected_effect_form(e));
  }
};

}  // namespace

RgbControllerPtr new_colorful_igame(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<ColorfulIgame>(std::move(bus), address);
}

}  // namespace mrvn::rgb
