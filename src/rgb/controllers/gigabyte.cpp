// Gigabyte Fusion v1 (one-byte writes), Fusion 2 (8-byte frames) and Fusion 2
// Blackwell (64-byte frames). None reads back; restore turns the lighting off.
#include <array>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

// Static takes brightness only. The two cycles take no colors.
constexpr std::array<RgbEffectInfo, 6> kFusion1Effects{{
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
}};

constexpr std::array<RgbEffectInfo, 9> kFusion2Effects{{
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"gradient", "Gradient", 1, 1, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"color-shift", "Color Shift", 2, 8, true, true, false},
    {"tricolor", "Tricolor", 3, 3, true, true, false},
}};

constexpr std::array<RgbEffectInfo, 7> kBlackwellEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, true, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"flashing", "Flashing", 1, 1, true, true, false},
    {"double-flashing", "Double Flashing", 1, 1, true, true, false},
    {"color-cycle", "Color Cycle", 0, 0, true, true, false},
}};

// Fusion v1 splits every four-byte frame into one-byte writes through fusion1_send. Snapshot and
// restore come from OffRestoring.
class GigabyteFusionGpu final : public OffRestoring {
 public:
  GigabyteFusionGpu(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x71) {}

  std::string_view vendor() const override { return "gigabyte-fusion"; }
  std::string_view chip() const override { return "Gigabyte Fusion v1"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const RgbEffectInfo> effects() const override { return kFusion1Effects; }

  RgbResult<void> set_static_color(Rgb c) override {
    // A color frame 0x40, then a mode frame 0x88 with mode 0x01, speed 0x05 and brightness 0x63.
    // These equal what apply_effect sends for static at brightness 100: s = 50 → 5 and 100 → 99.
    RGB_TRY(fusion1_send({0x40, c.r, c.g, c.b}));
    return fusion1_send({0x88, 0x01, 0x05, 0x63});
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    // Zero is never a valid mode, so it marks "no match" for the check below.
    std::uint8_t mode = 0;
    unsigned s = pct(e.speed);
    if (e.id == "static" && e.form() == "brightness") {
      mode = 0x01;
      // Static ignores speed. Fixing it at 50 gives the speed byte (450+50)/100 = 5.
      s = 50;
    } else if (e.form() == "speed+brightness") {
      if (e.id == "breathing") mode = 0x02;
      if (e.id == "flashing") mode = 0x04;
      if (e.id == "double-flashing") mode = 0x08;
      if (e.id == "color-cycle") mode = 0x10;
      if (e.id == "spectrum-cycle") mode = 0x11;
    }
    // Reached for an unknown id, for static with a form other than "brightness", or for a cycle
    // effect with any other form.
    if (mode == 0) return std::unexpected(unexpected_effect_form(e));
    // The color frame is sent only when one color is given, so cycle effects keep the last color.
    if (e.colors.size() == 1) {
      const Rgb c = e.colors[0];
      RGB_TRY(fusion1_send({0x40, c.r, c.g, c.b}));
    }
    // Speed maps to 0..9 and brightness to 0..99, both rounded. For example, brightness pct 100 →
    // (9900+50)/100 = 99.
    return fusion1_send({0x88, mode, static_cast<std::uint8_t>((9 * s + 50) / 100),
                         static_cast<std::uint8_t>((99 * pct(e.brightness) + 50) / 100)});
  }

 private:
  RgbResult<void> fusion1_send(std::array<std::uint8_t, 4> frame) {
    for (const auto byte : frame) RGB_TRY(send({byte}));
    // At address 0x62 each frame is followed by four zero bytes.
    if (address_ == 0x62) {
      for (int i = 0; i < 4; ++i) RGB_TRY(send({0x00}));
    }
    return {};
  }
};

// Fusion 2 drives five zones with 8-byte frames. Each zone gets a mode frame carrying its number
// z+1 in byte 5, then color frames.
class GigabyteFusion2Gpu final : public OffRestoring {
 public:
  GigabyteFusion2Gpu(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x72) {}

  std::string_view vendor() const override { return "gigabyte-fusion"; }
  std::string_view chip() const override { return "Gigabyte Fusion 2"; }
  std::uint32_t zones() const override { return 5; }
  std::span<const RgbEffectInfo> effects() const override { return kFusion2Effects; }

  RgbResult<void> set_static_color(Rgb c) override {
    // The static mode frame uses mode 1, speed 0x02 and brightness 0x63 for each zone, followed by
    // that zone's color frame.
    for (std::uint8_t z = 0; z < 5; ++z) {
      RGB_TRY(send({0x88, 0x01, 0x02, 0x63, 0x00, static_cast<std::uint8_t>(z + 1), 0x00, 0x00}));
      RGB_TRY(zone_color(z, 0x01, c));
    }
    return {};
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    struct Mode {
      std::string_view id;
      std::uint8_t mode;
    };
    // Numbers missing from this table, such as 9 and 10, are never sent. Static (1) is handled
    // apart because it needs the "brightness" form.
    static constexpr std::array<Mode, 8> kEffectModes{{{"breathing", 2},
                                                       {"color-cycle", 3},
                                                       {"flashing", 4},
                                                       {"gradient", 5},
                                                       {"color-shift", 6},
                                                       {"wave", 7},
                                                       {"double-flashing", 8},
                                                       {"tricolor", 11}}};
    std::uint8_t mode = 0;
    unsigned s = pct(e.speed);
    if (e.id == "static" && e.form() == "brightness") {
      mode = 1;
      s = 50;
    } else if (e.form() == "speed+brightness") {
      for (const auto& m : kEffectModes) {
        if (m.id == e.id) mode = m.mode;
      }
    }
    if (mode == 0) return std::unexpected(unexpected_effect_form(e));
    // Speed maps to 0..5: pct 50 → (250+50)/100 = 3. Static's fixed 50 therefore also gives 3.
    const auto speed = static_cast<std::uint8_t>((5 * s + 50) / 100);
    const auto bright = static_cast<std::uint8_t>((99 * pct(e.brightness) + 50) / 100);
    // Color-shift and tricolor send colors in pairs, and byte 4 carries the color count, capped at
    // 255. Gradient puts 8 there. All other effects send 0.
    const bool pairs = e.id == "color-shift" || e.id == "tricolor";
    std::uint8_t extra = 0;
    if (e.id == "gradient") extra = 8;
    if (pairs) extra = static_cast<std::uint8_t>(std::min<std::size_t>(e.colors.size(), 255));
    for (std::uint8_t z = 0; z < 5; ++z) {
      RGB_TRY(send({0x88, mode, speed, bright, extra, static_cast<std::uint8_t>(z + 1), 0x00, 0x00}));
      // Color-cycle has no colors, so each zone gets only its mode frame.
      if (e.id == "color-cycle") continue;
      if (pairs) {
        // Four pair frames per zone carry colors 0..7. The command is 0xB0 + 4z + k, so zone 1,
        // pair 3 uses 0xB7.
        for (std::size_t k = 0; k < 4; ++k) {
          const Rgb a = color_at(e.colors, 2 * k);
          const Rgb b = color_at(e.colors, 2 * k + 1);
          RGB_TRY(send({static_cast<std::uint8_t>(0xB0 + 4 * z + k), mode, a.r, a.g, a.b, b.r, b.g, b.b}));
        }
        continue;
      }
      RGB_TRY(zone_color(z, mode, color_at(e.colors, 0)));
    }
    return {};
  }

 private:
  // Zones 0 and 1 use command 0xB0 with the color twice. Zone 2 uses 0xB1 with the color once.
  // Zones 3 and 4 use a 0x40 frame with the zone number z+1 in byte 4.
  RgbResult<void> zone_color(std::uint8_t z, std::uint8_t mode, Rgb c) {
    if (z <= 1) return send({0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b});
    if (z == 2) return send({0xB1, mode, c.r, c.g, c.b, 0x00, 0x00, 0x00});
    return send({0x40, c.r, c.g, c.b, static_cast<std::uint8_t>(z + 1), 0x00, 0x00, 0x00});
  }
};

// Blackwell sends one 64-byte frame per zone for each command, with six zones numbered 0..5.
class GigabyteFusion2Blackwell final : public OffRestoring {
 public:
  GigabyteFusion2Blackwell(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0x75) {}

  std::string_view vendor() const override { return "gigabyte-fusion"; }
  std::string_view chip() const override { return "Gigabyte Fusion 2 Blackwell"; }
  std::uint32_t zones() const override { return 6; }
  std::span<const RgbEffectInfo> effects() const override { return kBlackwellEffects; }

  // Uses the direct command 0x16 with mode 0. Brightness 0x0A equals what apply_effect computes
  // for pct 100: (900+150)/100 = 10.
  RgbResult<void> set_static_color(Rgb c) override { return frames(0x16, 0x00, 0x03, 0x0A, c); }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    struct Mode {
      std::string_view id;
      std::string_view form;
      std::uint8_t command;
      std::uint8_t mode;
    };
    // Off and static share command 0x12 and differ in mode (0 vs 1). Direct uses 0x16, like
    // set_static_color.
    static constexpr std::array<Mode, 7> kModes{{{"off", "none", 0x12, 0},
                                                {"direct", "brightness", 0x16, 0},
                                                {"static", "brightness", 0x12, 1},
                                                {"breathing", "speed+brightness", 0x12, 2},
                                                {"flashing", "speed+brightness", 0x12, 3},
                                                {"double-flashing", "speed+brightness", 0x12, 4},
                                                {"color-cycle", "speed+brightness", 0x12, 5}}};
    const Mode* mode = nullptr;
    for (const auto& m : kModes) {
      if (m.id == e.id && m.form == e.form()) mode = &m;
    }
    if (mode == nullptr) return std::unexpected(unexpected_effect_form(e));
    // Without a speed, 50 is used, giving (250+150)/100 = 4. The range is 1 (pct 0) to 6 (pct
    // 100).
    const unsigned s = e.speed ? pct(e.speed) : 50;
    // Off forces brightness 100, giving byte 10. Otherwise pct 0..100 maps to 1..10.
    const unsigned b = e.id == "off" ? 100 : pct(e.brightness);
    // The first color is passed even for effects that take none, such as off and color-cycle.
    return frames(mode->command, mode->mode, static_cast<std::uint8_t>((5 * s + 150) / 100),
                  static_cast<std::uint8_t>((9 * b + 150) / 100), color_at(e.colors, 0));
  }

 private:
  RgbResult<void> frames(std::uint8_t command, std::uint8_t mode, std::uint8_t speed, std::uint8_t bright, Rgb c) {
    for (std::uint8_t z = 0; z < 6; ++z) {
      // Zero-filled frame. Only the first ten bytes are set, and byte 9 holds the zero-based zone
      // index.
      std::array<std::uint8_t, 64> f{};
      const std::array<std::uint8_t, 10> head = {command, 0x01, mode, speed, bright, c.r, c.g, c.b, 0x00, z};
      std::copy(head.begin(), head.end(), f.begin());
      RGB_TRY(send(f));
    }
    return {};
  }
};

}  // namespace

RgbControllerPtr new_gigabyte_fusion_gpu(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GigabyteFusionGpu>(std::move(bus), address);
}
RgbControllerPtr new_gigabyte_fusion2_gpu(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GigabyteFusion2Gpu>(std::move(bus), address);
}
RgbControllerPtr new_gigabyte_fusion2_blackwell(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GigabyteFusion2Blackwell>(std::move(bus), address);
}

}  // namespace mrvn::rgb
