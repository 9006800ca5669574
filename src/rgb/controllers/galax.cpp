// Galax/KFA2 v1 and v2: byte registers read back, exact restore.
#include <array>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

// Columns are id, label, minimum and maximum color count, then speed, brightness and direction
// flags. Every flag is false here, so GalaxV1::apply_effect accepts only the form "none".
constexpr std::array<RgbEffectInfo, 4> kV1Effects{{
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"cycle-breathing", "Cycle Breathing", 0, 0, false, false, false},
}};

// Static, breathing and rainbow set the speed and brightness flags, which matches the
// "speed+brightness" rows in GalaxV2::apply_effect. Off and external-sync take no levels and use
// the form "none".
constexpr std::array<RgbEffectInfo, 5> kV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, true, true, false},
    {"breathing", "Breathing", 1, 1, true, true, false},
    {"rainbow", "Rainbow", 0, 0, true, true, false},
    {"external-sync", "External Sync", 0, 0, false, false, false},
}};

// V1 keeps its whole state in registers 0x02–0x06: red, green, blue, a parameter byte and a mode
// byte. Snapshot reads those registers and restore writes them back.
class GalaxV1 final : public BusController {
 public:
  GalaxV1(I2cBusPtr bus, std::uint8_t address) : BusController(std::move(bus), address) {}

  std::string_view vendor() const override { return "galax"; }
  std::string_view chip() const override { return "Galax/KFA2 v1"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kV1Effects; }

  // Writes the same parameter 0x00 and mode 0x01 as the "static" row of apply_effect, so both
  // paths leave the chip in an identical state.
  RgbResult<void> set_static_color(Rgb c) override { return write_all(c, 0x00, 0x01); }
  // V1 has no separate off mode, so off is static black.
  RgbResult<void> turn_off() override { return set_static_color(kBlack); }

  RgbResult<Snapshot> snapshot() override {
    // Reads the five registers that write_all sets, in the same order. The payload is therefore
    // [r, g, b, param, mode].
    auto regs = get_all({0x02, 0x03, 0x04, 0x05, 0x06});
    if (!regs) return std::unexpected(std::move(regs.error()));
    // Tag 0x23 marks V1 snapshots. Restore passes it to check_snapshot_tag before it uses the
    // payload.
    return make_snapshot(0x23, *regs);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, 0x23);
    if (!p) return std::unexpected(std::move(p.error()));
    // A payload of zero to four bytes cannot fill every register, so restore falls back to off.
    // From a longer payload only the first five bytes are used.
    if (p->size() <= 4) return turn_off();
    // Replays through write_all, so the mode register 0x06 is written last, just as in the
    // original sequence.
    return write_all({(*p)[0], (*p)[1], (*p)[2]}, (*p)[3], (*p)[4]);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    struct Mode {
      std::string_view id;
      std::uint8_t param;
      std::uint8_t mode;
    };
    // Each row holds the parameter byte for 0x05 and the mode byte for 0x06. For example, rainbow
    // writes 0x84 and then 0x02.
    static constexpr std::array<Mode, 4> kModes{
        {{"static", 0x00, 0x01}, {"breathing", 0x04, 0x00}, {"rainbow", 0x84, 0x02}, {"cycle-breathing", 0x84, 0x40}}};
    const Mode* mode = nullptr;
    for (const auto& m : kModes) {
      if (m.id == e.id) mode = &m;
    }
    // Any form other than "none" is rejected, since the V1 effect table declares no speed or
    // brightness.
    if (mode == nullptr || e.form() != "none") return std::unexpected(unexpected_effect_form(e));
    // Effects without a color, such as rainbow and cycle-breathing, leave the stored color
    // registers as they were.
    if (e.colors.size() == 1) {
      RGB_TRY(reg(0x02, e.colors[0].r));
      RGB_TRY(reg(0x03, e.colors[0].g));
      RGB_TRY(reg(0x04, e.colors[0].b));
    }
    RGB_TRY(reg(0x05, mode->param));
    return reg(0x06, mode->mode);
  }

 private:
  // Color first, then the parameter, then the mode byte last.
  RgbResult<void> write_all(Rgb c, std::uint8_t param, std::uint8_t mode) {
    RGB_TRY(reg(0x02, c.r));
    RGB_TRY(reg(0x03, c.g));
    RGB_TRY(reg(0x04, c.b));
    RGB_TRY(reg(0x05, param));
    return reg(0x06, mode);
  }
};

class GalaxV2 final : public BusController {
 public:
  GalaxV2(I2cBusPtr bus, std::uint8_t address) : BusController(std::move(bus), address) {}

  std::string_view vendor() const override { return "galax"; }
  std::string_view chip() const override { return "Galax/KFA2 v2"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kV2Effects; }

  // 0x27 is the register apply_effect uses for sync, so writing 0 clears external sync. 0x30 =
  // 0x01 is the static mode byte. 0x2D, which apply_effect fills from brightness, gets 0x64.
  RgbResult<void> set_static_color(Rgb c) override {
    RGB_TRY(reg(0x02, c.r));
    RGB_TRY(reg(0x03, c.g));
    RGB_TRY(reg(0x04, c.b));
    RGB_TRY(reg(0x27, 0x00));
    RGB_TRY(reg(0x30, 0x01));
    return reg(0x2D, 0x64);
  }
  RgbResult<void> turn_off() override { return set_static_color(kBlack); }

  RgbResult<Snapshot> snapshot() override {
    // Covers every register apply_effect can write: color, both speed registers 0x21/0x22, sync
    // 0x27, brightness 0x2D and mode 0x30.
    auto regs = get_all({0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30});
    if (!regs) return std::unexpected(std::move(regs.error()));
    return make_snapshot(0x51, *regs);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, 0x51);
    if (!p) return std::unexpected(std::move(p.error()));
    // Only a payload of exactly eight bytes matches the register list. Any other length turns the
    // lighting off.
    if (p->size() != 8) return turn_off();
    constexpr std::array<std::uint8_t, 8> kRegs = {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};
    // Writes back in snapshot order, so mode 0x30 comes last, after its color, levels and sync.
    for (std::size_t i = 0; i < kRegs.size(); ++i) RGB_TRY(reg(kRegs[i], (*p)[i]));
    return {};
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    struct Mode {
      std::string_view id;
      std::string_view form;
      std::uint8_t mode;
      bool levels;
      std::uint8_t sync;
    };
    // Off uses its own mode byte 0x19. External-sync reuses the static mode 0x01 and differs only
    // by sync = 1.
    static constexpr std::array<Mode, 5> kModes{{{"off", "none", 0x19, false, 0},
                                                {"static", "speed+brightness", 0x01, true, 0},
                                                {"breathing", "speed+brightness", 0x02, true, 0},
                                                {"rainbow", "speed+brightness", 0x16, true, 0},
                                                {"external-sync", "none", 0x01, false, 1}}};
    const Mode* mode = nullptr;
    for (const auto& m : kModes) {
      // Matches on both id and form, so a right id with a wrong form, such as static with "none",
      // finds no row.
      if (m.id == e.id && m.form == e.form()) mode = &m;
    }
    if (mode == nullptr) return std::unexpected(unexpected_effect_form(e));
    if (e.colors.size() == 1) {
      RGB_TRY(reg(0x02, e.colors[0].r));
      RGB_TRY(reg(0x03, e.colors[0].g));
      RGB_TRY(reg(0x04, e.colors[0].b));
    }
    if (mode->levels) {
      // Maps speed to 0..9 with rounding, for example pct 50 → (450+50)/100 = 5 and pct 100 → 9.
      // The same value goes to both speed registers.
      const auto s = static_cast<std::uint8_t>((9 * pct(e.speed) + 50) / 100);
      RGB_TRY(reg(0x21, s));
      RGB_TRY(reg(0x22, s));
      // Maps brightness to 1..3: pct 0 → 150/100 = 1, pct 50 → 250/100 = 2, pct 100 → 350/100 = 3.
      RGB_TRY(reg(0x2D, static_cast<std::uint8_t>((2 * pct(e.brightness) + 150) / 100)));
    }
    // Sync is written for every mode, so choosing any mode other than external-sync resets it to
    // 0. The mode byte follows last.
    RGB_TRY(reg(0x27, mode->sync));
    return reg(0x30, mode->mode);
  }
};

}  // namespace

// Factories that hide the concrete controller types behind RgbControllerPtr.
RgbControllerPtr new_galax_v1(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GalaxV1>(std::move(bus), address);
}
RgbControllerPtr new_galax_v2(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GalaxV2>(std::move(bus), address);
}
}  // namespace mrvn::rgb
