// ENE 6K5xx (16-bit registers, configurable zones) and Aura direct (four
// byte registers).
#include <array>
#include <string>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

// Each tag becomes the first snapshot byte, so restore can refuse a snapshot taken from the other
// controller kind.
constexpr std::uint8_t kEneTag = 0xE0;
constexpr std::uint8_t kAuraTag = 0xA0;

constexpr std::array<RgbEffectInfo, 10> kEneEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"flashing", "Flashing", 1, 1, true, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true, false, false},
}};

constexpr std::array<RgbEffectInfo, 6> kAuraEffects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
    {"flashing", "Flashing", 1, 1, false, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, false, false},
}};

// Matches an effect id and validated parameter form to the value written to register 0x8021. The
// flags say whether speed and direction come from the effect; when a flag is false, 0 is written
// instead.
struct EneMode {
  std::string_view id;
  std::string_view form;
  std::uint8_t mode;
  bool speed;
  bool direction;
};

// "direct" has no row because apply_effect handles it first. Any id or form not listed here is
// refused.
constexpr std::array<EneMode, 9> kEneModes{{
    {"off", "none", 0, false, false},
    {"static", "none", 1, false, false},
    {"breathing", "speed", 2, true, false},
    {"flashing", "speed", 3, true, false},
    {"spectrum-cycle", "speed", 4, true, false},
    {"rainbow", "speed+direction", 5, true, true},
    {"chase-fade", "speed+direction", 7, true, true},
    {"chase", "speed+direction", 9, true, true},
    {"random-flicker", "speed", 13, true, false},
}};

// direct_mode_ caches whether the chip was last put in direct mode, so repeated direct writes skip
// the switch. It starts false, so the first direct write always switches.
class EneGpu final : public BusController {
 public:
  EneGpu(I2cBusPtr bus, std::uint8_t address, std::uint32_t zones, std::uint16_t direct_base,
         std::uint16_t effect_base)
      : BusController(std::move(bus), address), zones_(zones), direct_base_(direct_base), effect_base_(effect_base) {}

  std::string_view vendor() const override { return "asus-ene"; }
  std::string_view chip() const override { return "ENE-6K5xx"; }
  std::uint32_t zones() const override { return zones_; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kEneEffects; }

  RgbResult<void> set_static_color(Rgb c) override { return write_direct(c); }
  RgbResult<void> turn_off() override { return write_direct(kBlack); }

  // Payload layout is the four mode registers 0x8020 to 0x8023, then three bytes per zone from
  // effect_base_, then three per zone from direct_base_. With two zones that is 4 + 6 + 6 = 16
  // bytes.
  RgbResult<Snapshot> snapshot() override {
    std::vector<std::uint8_t> payload;
    for (std::uint16_t r = 0x8020; r <= 0x8023; ++r) {
      auto v = read_register(r);
      if (!v) return std::unexpected(std::move(v.error()));
      payload.push_back(*v);
    }
    for (const std::uint16_t base : {effect_base_, direct_base_}) {
      for (std::uint32_t k = 0; k < 3 * zones_; ++k) {
        auto v = read_register(static_cast<std::uint16_t>(base + k));
        if (!v) return std::unexpected(std::move(v.error()));
        payload.push_back(*v);
      }
    }
    return make_snapshot(kEneTag, payload);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, kEneTag);
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
    // The payload must cover both colour areas: three zones need at least 4 + 18 = 22 bytes.
    if (p->size() < 4 + 6 * std::size_t{zones_}) {
      return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
    }
    const auto& b = *p;
    // Colour bytes go back in the order they were read, so no channel reordering happens on
    // restore.
    for (std::uint32_t i = 0; i < zones_; ++i) {
      const std::size_t o = 4 + 3 * i;
      RGB_TRY(write_color_block(static_cast<std::uint16_t>(effect_base_ + 3 * i), b[o], b[o + 1], b[o + 2]));
    }
    for (std::uint32_t i = 0; i < zones_; ++i) {
      const std::size_t o = 4 + 3 * zones_ + 3 * i;
      RGB_TRY(write_color_block(static_cast<std::uint16_t>(direct_base_ + 3 * i), b[o], b[o + 1], b[o + 2]));
    }
    // As in apply_effect, the mode byte 0x8020 is written only after speed, direction and effect,
    // and 1 is written to 0x80A0 last.
    RGB_TRY(write_register(0x8021, b[1]));
    RGB_TRY(write_register(0x8022, b[2]));
    RGB_TRY(write_register(0x8023, b[3]));
    RGB_TRY(write_register(0x8020, b[0]));
    RGB_TRY(write_register(0x80A0, 1));
    // The cache follows the restored 0x8020 byte; 1 is the value write_direct uses for direct
    // mode.
    direct_mode_ = b[0] == 1;
    return {};
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    // Direct takes only the first colour and ignores speed and direction.
    if (e.id == "direct" && e.form() == "none") return write_direct(color_at(e.colors, 0));
    const EneMode* mode = nullptr;
    for (const auto& m : kEneModes) {
      // Both id and form must match a row; otherwise mode stays null and the effect is refused.
      if (m.id == e.id && m.form == e.form()) mode = &m;
    }
    if (mode == nullptr) return std::unexpected(unexpected_effect_form(e));
    // Speed is inverted and scaled to 0..4 with rounding. Percent 0 gives (400 + 50) / 100 = 4, 50
    // gives 250 / 100 = 2, and 100 gives 0. An absent speed counts as 0 and so gives 4.
    const std::uint8_t speed = mode->speed ? static_cast<std::uint8_t>(((100 - pct(e.speed)) * 4 + 50) / 100) : 0;
    // Direction is 1 only for Right on a mode that takes direction; Left or no direction writes 0.
    const std::uint8_t dir = mode->direction && e.direction == LedDirection::Right ? 1 : 0;
    // Colourless effects leave the effect colour registers as they were. Otherwise every zone gets
    // the first colour, in red, blue, green byte order as write_direct uses.
    if (!e.colors.empty()) {
      const Rgb c = color_at(e.colors, 0);
      for (std::uint32_t i = 0; i < zones_; ++i) {
        RGB_TRY(write_color_block(static_cast<std::uint16_t>(effect_base_ + 3 * i), c.r, c.b, c.g));
      }
    }
    RGB_TRY(write_register(0x8022, speed));
    RGB_TRY(write_register(0x8023, dir));
    RGB_TRY(write_register(0x8021, mode->mode));
    // Writing 0 to 0x8020 leaves direct mode, which is why the cache is cleared. The next
    // write_direct switches back.
    RGB_TRY(write_register(0x8020, 0));
    RGB_TRY(write_register(0x80A0, 1));
    direct_mode_ = false;
    return {};
  }

 private:
  RgbResult<std::uint8_t> read_register(std::uint16_t r) { return ene_read_register(*bus_, address_, r); }

  // The select write fixes the high byte at 0x80 and sends only the low byte of r. Every caller in
  // this class passes a 0x80xx register.
  RgbResult<void> write_register(std::uint16_t r, std::uint8_t v) {
    RGB_TRY(send({0x00, 0x80, static_cast<std::uint8_t>(r & 0xFF)}));
    return send({0x01, v});
  }

  // Selects the full 16-bit register, then sends 0x03, 0x03 and the three bytes starting there.
  RgbResult<void> write_color_block(std::uint16_t r, std::uint8_t x, std::uint8_t y, std::uint8_t z) {
    RGB_TRY(send({0x00, static_cast<std::uint8_t>(r >> 8), static_cast<std::uint8_t>(r & 0xFF)}));
    return send({0x03, 0x03, x, y, z});
  }

  // If a bus write fails between the switch and the flag update, the flag stays false, so the next
  // call repeats the switch.
  RgbResult<void> write_direct(Rgb c) {
    if (!direct_mode_) {
      RGB_TRY(write_register(0x8020, 1));
      RGB_TRY(write_register(0x80A0, 1));
      direct_mode_ = true;
    }
    for (std::uint32_t i = 0; i < zones_; ++i) {
      RGB_TRY(write_color_block(static_cast<std::uint16_t>(direct_base_ + 3 * i), c.r, c.b, c.g));
    }
    return {};
  }

  // Zone i occupies the three registers from base + 3 * i under both bases.
  std::uint32_t zones_;
  std::uint16_t direct_base_;
  std::uint16_t effect_base_;
  bool direct_mode_ = false;
};

// Uses four byte registers: red, green and blue at 0x04 to 0x06 and the mode at 0x07. There is no
// cached state.
class AuraGpuDirect final : public BusController {
 public:
  AuraGpuDirect(I2cBusPtr bus, std::uint8_t address) : BusController(std::move(bus), address) {}

  std::string_view vendor() const override { return "asus-aura"; }
  std::string_view chip() const override { return "ENE/ITE (Aura direct)"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kAuraEffects; }

  RgbResult<void> set_static_color(Rgb c) override { return write_color_mode(c, 0x01); }
  RgbResult<void> turn_off() override { return set_static_color(kBlack); }

  RgbResult<Snapshot> snapshot() override {
    // The payload is the four bytes in register order, which restore writes back in the same
    // order.
    auto regs = get_all({0x04, 0x05, 0x06, 0x07});
    if (!regs) return std::unexpected(std::move(regs.error()));
    return make_snapshot(kAuraTag, *regs);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, kAuraTag);
    if (!p) return std::unexpected(std::move(p.error()));
    if (p->size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
    const auto& b = *p;
    RGB_TRY(reg(0x04, b[0]));
    RGB_TRY(reg(0x05, b[1]));
    RGB_TRY(reg(0x06, b[2]));
    return reg(0x07, b[3]);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    if (e.form() != "none") return std::unexpected(unexpected_effect_form(e));
    if (e.id == "off") return turn_off();
    // Spectrum cycle writes only the mode register and keeps the colour registers as they were.
    if (e.id == "spectrum-cycle") return reg(0x07, 0x04);
    std::uint8_t mode = 0;
    if (e.id == "direct" || e.id == "static") mode = 1;
    if (e.id == "breathing") mode = 2;
    if (e.id == "flashing") mode = 3;
    if (mode == 0) return std::unexpected(unexpected_effect_form(e));
    return write_color_mode(color_at(e.colors, 0), mode);
  }

 private:
  // The colour is written first and the mode last. A failed colour write returns before the mode
  // changes.
  RgbResult<void> write_color_mode(Rgb c, std::uint8_t mode) {
    RGB_TRY(reg(0x04, c.r));
    RGB_TRY(reg(0x05, c.g));
    RGB_TRY(reg(0x06, c.b));
    return reg(0x07, mode);
  }
};

}  // namespace

// The select write uses the same 0x00 command as the controller's writes. If it fails, no read is
// attempted.
RgbResult<std::uint8_t> ene_read_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  const std::uint8_t select[3] = {0x00, static_cast<std::uint8_t>(reg >> 8), static_cast<std::uint8_t>(reg & 0xFF)};
  RGB_TRY(bus.write(address, select));
  return read_reg8(bus, address, 0x81);
}

// The caller's zone count and bases fix both the register layout and the snapshot length.
RgbControllerPtr new_ene_gpu(I2cBusPtr bus, std::uint8_t address, std::uint32_t zones, std::uint16_t direct_base,
                             std::uint16_t effect_base) {
  return std::make_unique<EneGpu>(std::move(bus), address, zones, direct_base, effect_base);
}

RgbControllerPtr new_aura_gpu_direct(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<AuraGpuDirect>(std::move(bus), address);
}

}  // namespace mrvn::rgb
