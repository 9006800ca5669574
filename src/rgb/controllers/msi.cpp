// MSI boards: version 1 (readback, exact restore) and version 2 (ITE9, a
// 20 ms pause after every write, restores by turning off).
#include <array>
#include <chrono>
#include <string>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

// Tag shared by both versions. Payload byte 0 tells a v1 readback (0x01) from the v2 placeholder
// (0x00).
constexpr std::uint8_t kTag = 0x33;

// Every entry built with this helper sets the brightness flag. Direction defaults to off, so only
// wave-type rows pass true.
constexpr RgbEffectInfo effect(std::string_view id, std::string_view label, std::uint8_t min, std::uint8_t max,
                               bool speed, bool direction = false) {
  return {id, label, min, max, speed, true, direction};
}

// The v1 list includes rhythm, stack, twisting and laminating, which v2 does not offer.
constexpr std::array<RgbEffectInfo, 20> kV1Effects{{
    {"off", "Off", 0, 0, false, false, false},
    effect("static", "Static", 1, 3, false),
    effect("rainbow", "Rainbow", 0, 0, true),
    effect("raindrop", "Raindrop", 1, 3, true),
    effect("magic", "Magic", 0, 0, true),
    effect("patrolling", "Patrolling", 1, 3, true),
    effect("streaming", "Streaming", 0, 0, true),
    effect("lightning", "Lightning", 0, 0, true),
    effect("wave", "Wave", 1, 3, true),
    effect("meteor", "Meteor", 1, 3, true),
    effect("stack", "Stack", 1, 3, true),
    effect("rhythm", "Rhythm", 1, 3, true),
    effect("flowing", "Flowing", 1, 3, true),
    effect("whirling", "Whirling", 1, 3, true),
    effect("twisting", "Twisting", 1, 3, true),
    effect("laminating", "Laminating", 1, 3, true),
    effect("fade-in", "Fade In", 1, 3, true),
    effect("breathing", "Breathing", 1, 3, true),
    effect("flashing", "Flashing", 1, 3, true),
    effect("double-flashing", "Double Flashing", 1, 3, true),
}};

// Only rainbow-wave and wave take a direction, and fade-in and breathing allow at most two colors.
constexpr std::array<RgbEffectInfo, 16> kV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    effect("static", "Static", 1, 1, false),
    effect("rainbow-wave", "Rainbow Wave", 0, 0, true, true),
    effect("magic", "Magic", 0, 0, true),
    effect("color-cycle", "Color Cycle", 1, 3, true),
    effect("patrolling", "Patrolling", 1, 3, true),
    effect("streaming", "Streaming", 0, 0, true),
    effect("lightning", "Lightning", 0, 0, true),
    effect("wave", "Wave", 1, 3, true, true),
    effect("meteor", "Meteor", 1, 3, true),
    effect("flowing", "Flowing", 1, 3, true),
    effect("whirling", "Whirling", 1, 3, true),
    effect("fade-in", "Fade In", 1, 2, true),
    effect("breathing", "Breathing", 1, 2, true),
    effect("flashing", "Flashing", 1, 3, true),
    effect("double-flashing", "Double Flashing", 1, 3, true),
}};

// Mode holds the byte written last to register 0x22. The colors field decides whether the color
// registers are written in apply_effect's generic branches.
struct MsiMode {
  std::string_view id;
  std::uint8_t mode;
  bool colors;
};

// One table serves both versions. Rainbow and rainbow-wave share 0x08, and magic and color-cycle
// share 0x07.
constexpr std::array<MsiMode, 21> kModes{{
    {"static", 0x13, true},     {"rainbow", 0x08, false},    {"rainbow-wave", 0x08, false},
    {"wave", 0x1F, true},       {"raindrop", 0x1A, true},    {"magic", 0x07, false},
    {"color-cycle", 0x07, true}, {"patrolling", 0x05, true}, {"streaming", 0x06, false},
    {"lightning", 0x15, false}, {"meteor", 0x16, true},      {"stack", 0x0D, true},
    {"rhythm", 0x0B, true},     {"flowing", 0x09, true},     {"whirling", 0x0F, true},
    {"twisting", 0x11, true},   {"laminating", 0x1D, true},  {"fade-in", 0x14, true},
    {"breathing", 0x04, true},  {"flashing", 0x02, true},    {"double-flashing", 0x03, true},
}};

class MsiGpu final : public BusController {
 public:
  // Version 1 selects the v1 registers and exact restore. Sleep is called only when version is 2.
  MsiGpu(I2cBusPtr bus, std::uint8_t address, int version, Sleeper sleep)
      : BusController(std::move(bus), address), version_(version), sleep_(std::move(sleep)) {}

  std::string_view vendor() const override { return "msi"; }
  std::string_view chip() const override { return version_ == 1 ? "MSI-GPU (v1)" : "MSI-ITE9 (v2)"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return version_ == 1 ? "exact" : "off"; }
  std::span<const RgbEffectInfo> effects() const override {
    return version_ == 1 ? std::span<const RgbEffectInfo>(kV1Effects) : std::span<const RgbEffectInfo>(kV2Effects);
  }

  RgbResult<void> set_static_color(Rgb c) override {
    // The control register is zeroed first. On v2, 0x1C goes to 0x22 before the color, and 0x22
    // then ends at 0x13, the static mode byte from kModes.
    RGB_TRY(msi_write(control(), 0x00));
    if (version_ == 2) RGB_TRY(msi_write(0x22, 0x1C));
    RGB_TRY(msi_write(0x30, c.r));
    RGB_TRY(msi_write(0x31, c.g));
    RGB_TRY(msi_write(0x32, c.b));
    // 0x36 is the register apply_effect fills from brightness, and 100 is its top value.
    RGB_TRY(msi_write(0x36, 100));
    return msi_write(0x22, 0x13);
  }

  RgbResult<void> turn_off() override { return set_static_color(kBlack); }

  RgbResult<Snapshot> snapshot() override {
    if (version_ == 2) {
      // V2 reads nothing back. The one-byte placeholder makes restore turn the lighting off.
      const std::uint8_t payload[1] = {0x00};
      return make_snapshot(kTag, payload);
    }
    auto c = get_all({0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C, 0x22, 0x36, 0x38});
    if (!c) return std::unexpected(std::move(c.error()));
    const auto& v = *c;
    // Reorders the reads into [0x01, mode 0x22, 0x36, 0x38, nine color registers]. Restore indexes
    // the payload by this layout.
    const std::uint8_t payload[13] = {0x01, v[9], v[10], v[11], v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]};
    return make_snapshot(kTag, payload);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, kTag);
    if (!p) return std::unexpected(std::move(p.error()));
    const auto& b = *p;
    // A real readback is at least 13 bytes and starts with 0x01. Anything else, including the v2
    // placeholder, turns off.
    if (b.size() <= 12 || b[0] != 0x01) return turn_off();
    // Restore writes through reg rather than msi_write, so it makes no pauses.
    RGB_TRY(reg(control(), 0x00));
    constexpr std::array<std::uint8_t, 9> kColorRegs = {0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A, 0x2B, 0x2C};
    // Payload bytes 4..12 go back to 0x30–0x32 and 0x27–0x2C in the order they were read.
    for (std::size_t i = 0; i < kColorRegs.size(); ++i) RGB_TRY(reg(kColorRegs[i], b[4 + i]));
    // Speed code, brightness, and then the mode byte last, as in apply_effect.
    RGB_TRY(reg(0x38, b[3]));
    RGB_TRY(reg(0x36, b[2]));
    return reg(0x22, b[1]);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    const auto form = e.form();
    // Off zeroes the control register and sets mode 0x01. No brightness or speed is written.
    if (e.id == "off" && form == "none") {
      RGB_TRY(msi_write(control(), 0x00));
      return msi_write(0x22, 0x01);
    }
    // Every non-off effect must carry brightness, with or without speed and direction.
    if (form != "brightness" && form != "speed+brightness" && form != "speed+brightness+direction") {
      return std::unexpected(unexpected_effect_form(e));
    }
    const MsiMode* mode = nullptr;
    for (const auto& m : kModes) {
      if (m.id == e.id) mode = &m;
    }
    // Rhythm has a mode byte but is refused on v2, because it is absent from the v2 effect table.
    if (mode == nullptr || (version_ == 2 && e.id == "rhythm")) {
      return std::unexpected(RgbError::unsupported("effect " + e.id + " is not available on MSI GPU"));
    }
    std::uint8_t m = mode->mode;
    // On v2, wave uses mode 0x08 and takes its direction from register 0x46.
    if (e.id == "wave" && version_ == 2) m = 0x08;
    const unsigned b = pct(e.brightness);
    // Left gives 2, anything else 0. Wave adds 1, giving 3 or 1, while rainbow-wave uses the value
    // as is.
    const std::uint8_t f = e.direction == LedDirection::Left ? 2 : 0;
    unsigned floor = 0;
    RGB_TRY(msi_write(control(), 0x00));
    if (version_ == 2) {
      RGB_TRY(msi_write(0x22, 0x1C));
      if (e.id == "rainbow-wave") RGB_TRY(msi_write(0x46, f));
      if (e.id == "wave") RGB_TRY(msi_write(0x46, static_cast<std::uint8_t>(f + 1)));
      if (e.id == "color-cycle") RGB_TRY(msi_write(0x46, 0x01));
      if (e.id == "magic") RGB_TRY(msi_write(0x46, 0x00));
      if (e.id == "color-cycle" || e.id == "wave") {
        // Multi-color v2 effects write 4-byte slot frames ordered blue, green, red.
        RGB_TRY(msi_write_slot(0x27, color_at(e.colors, 0)));
        RGB_TRY(msi_write_slot(0x28, color_at(e.colors, 1)));
        RGB_TRY(msi_write_slot(0x29, color_at(e.colors, 2)));
      } else if (e.id == "breathing" || e.id == "fade-in") {
        RGB_TRY(msi_write_slot(0x27, color_at(e.colors, 0)));
        RGB_TRY(msi_write_slot(0x28, color_at(e.colors, 1)));
      } else if (mode->colors) {
        RGB_TRY(write_rgb(0x30, color_at(e.colors, 0)));
      }
      // V2 lifts the low end of brightness: b = 0 → 2050/100 = 20, b = 50 → 6050/100 = 60, b = 100
      // → 100. On v1 the floor is 0, so b passes through.
      floor = 20;
    } else if (mode->colors) {
      RGB_TRY(write_rgb(0x30, color_at(e.colors, 0)));
      RGB_TRY(write_rgb(0x27, color_at(e.colors, 1)));
      RGB_TRY(write_rgb(0x2A, color_at(e.colors, 2)));
    }
    RGB_TRY(msi_write(0x36, static_cast<std::uint8_t>((100 * b + floor * (100 - b) + 50) / 100)));
    if (e.speed) {
      constexpr std::array<std::uint8_t, 3> kCodes = {0x04, 0x02, 0x01};
      // Picks one of three speed codes: pct 0..24 → index 0 (0x04), 25..74 → 1 (0x02), 75..100 → 2
      // (0x01). Without a speed, 0x38 is left untouched.
      RGB_TRY(msi_write(0x38, kCodes[(2 * pct(e.speed) + 50) / 100]));
    }
    // The mode byte is written last, after colors and levels.
    return msi_write(0x22, m);
  }

 private:
  // The register zeroed before every mode change: 0x26 on v1, 0x2E otherwise.
  std::uint8_t control() const { return version_ == 1 ? 0x26 : 0x2E; }

  void pause() {
    if (version_ == 2) sleep_(std::chrono::milliseconds(20));
  }

  // Every write goes through here, so v2 waits 20 ms after each byte.
  RgbResult<void> msi_write(std::uint8_t r, std::uint8_t v) {
    RGB_TRY(reg(r, v));
    pause();
    return {};
  }

  RgbResult<void> msi_write_slot(std::uint8_t r, Rgb c) {
    RGB_TRY(send({r, c.b, c.g, c.r}));
    pause();
    return {};
  }

  // Three consecutive byte registers r, g, b.
  RgbResult<void> write_rgb(std::uint8_t first, Rgb c) {
    RGB_TRY(msi_write(first, c.r));
    RGB_TRY(msi_write(static_cast<std::uint8_t>(first + 1), c.g));
    return msi_write(static_cast<std::uint8_t>(first + 2), c.b);
  }

  // Compared with 1 for names, registers and restore, and with 2 for pauses.
  int version_;
  Sleeper sleep_;
};

}  // namespace

RgbControllerPtr new_msi_gpu(I2cBusPtr bus, std::uint8_t address, int version, Sleeper sleep) {
  return std::make_unique<MsiGpu>(std::move(bus), address, version, std::move(sleep));
}

}  // namespace mrvn::rgb
