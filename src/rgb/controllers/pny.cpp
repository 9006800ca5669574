// PNY and Palit: byte registers (PnyGpu), 8-byte frames (PnyLovelace) and
// addressable LED groups (PnyArgbEpicX). All restore by turning off.
#include <array>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

// Color-cycle takes speed only, and strobe takes one color plus speed and brightness.
constexpr std::array<RgbEffectInfo, 4> kPnyEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, false, false},
    {"strobe", "Strobe", 1, 1, true, true, false},
}};

constexpr std::array<RgbEffectInfo, 6> kLovelaceEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"wave", "Wave", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
}};

constexpr std::array<RgbEffectInfo, 7> kEpicXEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"neon", "Neon", 0, 0, true, true, false},
    {"infinity", "Infinity", 0, 0, true, true, false},
    {"streamer", "Streamer", 0, 0, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
}};

// Rounds factor × value / 100, for example scale(255, 50) = 12800/100 = 128.
std::uint8_t scale(unsigned factor, unsigned value) { return static_cast<std::uint8_t>((factor * value + 50) / 100); }

// Register-based PNY/Palit controller. Effect data is written byte by byte into consecutive
// registers from 0xE0.
class PnyGpu final : public OffRestoring {
 public:
  PnyGpu(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x9E) {}

  std::string_view vendor() const override { return "pny"; }
  std::string_view chip() const override { return "PNY/Palit Turing-Ada"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const RgbEffectInfo> effects() const override { return kPnyEffects; }

  // Static at brightness 0x64, the same as apply_effect at pct 100.
  RgbResult<void> set_static_color(Rgb c) override { return static_color(c, 0x64); }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    const auto form = e.form();
    const Rgb c0 = color_at(e.colors, 0);
    const auto s = static_cast<std::uint8_t>(pct(e.speed));
    const auto b = static_cast<std::uint8_t>(pct(e.brightness));
    if (e.id == "off" && form == "none") {
      // Off clears both the sequence register 0xE0 and the static switch 0x60.
      RGB_TRY(reg(0xE0, 0x00));
      return reg(0x60, 0x00);
    }
    if (e.id == "static" && form == "brightness") return static_color(c0, b);
    // The sequence fills 0xE0..0xE3, with speed as pct at 0xE2.
    if (e.id == "color-cycle" && form == "speed") return sequence({0x01, 0x00, s, 0x1F});
    if (e.id == "strobe" && form == "speed+brightness") {
      // Strobe fills 0xE0..0xE8. Speed is scaled to 0..255 at 0xE2, the color goes at 0xE4..0xE6
      // and brightness at 0xE7.
      return sequence({0x02, 0x00, scale(255, s), 0x00, c0.r, c0.g, c0.b, b, 0x05});
    }
    return std::unexpected(unexpected_effect_form(e));
  }

 private:
  // Clearing 0xE0 stops any sequence before static mode 0x60 = 1 is set. The color lives at 0x6C
  // red, 0x6D green and 0x6E blue, with brightness at 0x6F.
  RgbResult<void> static_color(Rgb c, std::uint8_t brightness) {
    RGB_TRY(reg(0xE0, 0x00));
    RGB_TRY(reg(0x60, 0x01));
    RGB_TRY(reg(0x6C, c.r));
    RGB_TRY(reg(0x6E, c.b));
    RGB_TRY(reg(0x6D, c.g));
    return reg(0x6F, brightness);
  }

  // Writes each byte to the next register. The longest list, nine bytes, ends at 0xE8.
  RgbResult<void> sequence(std::initializer_list<std::uint8_t> data) {
    std::uint8_t r = 0xE0;
    for (const auto v : data) RGB_TRY(reg(r++, v));
    return {};
  }
};

class PnyLovelace final : public OffRestoring {
 public:
  PnyLovelace(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x60) {}

  std::string_view vendor() const override { return "pny"; }
  std::string_view chip() const override { return "PNY Lovelace"; }
  std::uint32_t zones() const override { return 3; }
  std::span<const RgbEffectInfo> effects() const override { return kLovelaceEffects; }

  // Off is a single frame with mode byte 0x00, not one frame per zone.
  RgbResult<void> turn_off() override { return send({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); }

  RgbResult<void> set_static_color(Rgb c) override {
    // One mode-0x06 frame per zone, with 0xFF, the zone index 0..2 in byte 3, and the color in
    // bytes 5..7.
    for (std::uint8_t z = 0; z < 3; ++z) RGB_TRY(send({0x02, 0x06, 0xFF, z, 0x00, c.r, c.g, c.b}));
    return {};
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    const auto form = e.form();
    // Inverts speed so that a faster effect gets a smaller byte: pct 100 → 0 and pct 0 → 100.
    const unsigned u = 100 - pct(e.speed);
    const auto br = scale(255, pct(e.brightness));
    const Rgb c0 = color_at(e.colors, 0);
    if (e.id == "off" && form == "none") return turn_off();
    if (e.id == "static" && form == "none") return set_static_color(c0);
    if (e.id == "color-cycle" && form == "speed+brightness") {
      // The color-cycle rate is scale(178, u), so u = 100 → 178 and u = 50 → 89.
      return send({0x02, 0x03, br, scale(178, u), 0x00, 0x00, 0x00, 0x00});
    }
    // Breathing has no brightness setting, so its brightness byte is fixed at 0xFF.
    if (e.id == "breathing" && form == "speed") return send({0x02, 0x02, 0xFF, scale(25, u), 0x00, c0.r, c0.g, c0.b});
    if (e.id == "wave" && form == "speed+brightness") {
      return send({0x02, 0x04, br, scale(191, u), 0x00, 0x00, 0x00, 0x00});
    }
    if (e.id == "flashing" && form == "speed+brightness") {
      return send({0x02, 0x05, br, scale(77, u), 0x00, c0.r, c0.g, c0.b});
    }
    return std::unexpected(unexpected_effect_form(e));
  }
};

class PnyArgbEpicX final : public OffRestoring {
 public:
  // fourth_zone adds LED group 15 and lengthens group 2 from 17 to 19 LEDs.
  PnyArgbEpicX(I2cBusPtr bus, std::uint8_t address, bool fourth_zone)
      : OffRestoring(std::move(bus), address, 0x5E), fourth_zone_(fourth_zone) {}

  std::string_view vendor() const override { return "pny"; }
  std::string_view chip() const override { return "PNY ARGB Epic-X"; }
  std::uint32_t zones() const override { return fourth_zone_ ? 4 : 3; }
  std::span<const RgbEffectInfo> effects() const override { return kEpicXEffects; }

  RgbResult<void> set_static_color(Rgb c) override {
    // Group 4 has 24 LEDs, group 2 has 17 or 19, and the optional group 15 has one.
    RGB_TRY(group(4, 24, c));
    RGB_TRY(group(2, fourth_zone_ ? 19 : 17, c));
    if (fourth_zone_) RGB_TRY(group(15, 1, c));
    return {};
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    struct Mode {
      std::string_view id;
      std::uint8_t mode;
      unsigned speed_factor;
    };
    static constexpr std::array<Mode, 5> kModes{{{"spectrum-cycle", 3, 15},
                                                {"neon", 4, 95},
                                                {"infinity", 7, 95},
                                                {"streamer", 8, 95},
                                                {"rainbow-wave", 10, 95}}};
    const auto form = e.form();
    // Off is mode 0 with zero speed and brightness on every group.
    if (e.id == "off" && form == "none") return write_mode(0, 0, 0);
    if (e.id == "direct" && form == "none") return set_static_color(color_at(e.colors, 0));
    if (form == "speed+brightness") {
      for (const auto& m : kModes) {
        if (m.id == e.id) {
          // Speed is inverted and then scaled: for neon, pct 0 → scale(95, 100) = 95.
          // Spectrum-cycle tops out at 15.
          return write_mode(m.mode, scale(m.speed_factor, 100 - pct(e.speed)), scale(255, pct(e.brightness)));
        }
      }
    }
    return std::unexpected(unexpected_effect_form(e));
  }

 private:
  RgbResult<void> group(std::uint8_t g, std::uint8_t leds, Rgb c) {
    // Each group starts with a 7-byte frame. Then one 8-byte frame per LED follows, carrying index
    // i in byte 3 and the color in bytes 5..7.
    RGB_TRY(send({g, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    for (std::uint8_t i = 0; i < leds; ++i) RGB_TRY(send({g, 0x09, 0xFF, i, 0x00, c.r, c.g, c.b}));
    return {};
  }

  RgbResult<void> write_mode(std::uint8_t mode, std::uint8_t speed, std::uint8_t brightness) {
    // The same mode frame goes to groups 4 and 2, and to 15 when present, with bytes mode,
    // brightness, speed.
    RGB_TRY(send({4, mode, brightness, speed, 0x00, 0x00, 0x00, 0x00}));
    RGB_TRY(send({2, mode, brightness, speed, 0x00, 0x00, 0x00, 0x00}));
    if (fourth_zone_) RGB_TRY(send({15, mode, brightness, speed, 0x00, 0x00, 0x00, 0x00}));
    return {};
  }

  bool fourth_zone_;
};

}  // namespace

// Factories that return each PNY controller behind RgbControllerPtr.
RgbControllerPtr new_pny_gpu(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<PnyGpu>(std::move(bus), address);
}
RgbControllerPtr new_pny_lovelace(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<PnyLovelace>(std::move(bus), address);
}
RgbControllerPtr new_pny_argb_epic_x(I2cBusPtr bus, std::uint8_t address, bool fourth_zone) {
  return std::make_unique<PnyArgbEpicX>(std::move(bus), address, fourth_zone);
}

}  // namespace mrvn::rgb
