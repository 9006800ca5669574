// EVGA Pascal (V1), Turing (V2), Ampere (V3, block frames) and GP102.
#include <array>
#include <optional>

#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

constexpr std::array<RgbEffectInfo, 4> kV1Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"rainbow", "Rainbow", 0, 0, false, false, false},
    {"breathing", "Breathing", 1, 1, false, false, false},
}};

constexpr std::array<RgbEffectInfo, 5> kV2Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"flashing", "Flashing", 1, 2, true, true, false},
}};

constexpr std::array<RgbEffectInfo, 9> kV3Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"static", "Static", 1, 1, false, true, false},
    {"breathing", "Breathing", 1, 2, true, true, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true, false},
    {"color-cycle", "Color Cycle", 2, 7, true, true, false},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, false},
    {"wave", "Wave", 1, 1, true, true, false},
    {"star", "Star", 0, 0, true, true, false},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
}};

constexpr std::array<RgbEffectInfo, 2> kGp102Effects{{
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
}};

// Pascal uses four byte registers: colour at 0x09 to 0x0B and mode at 0x0C.
class EvgaGpuV1 final : public BusController {
 public:
  EvgaGpuV1(I2cBusPtr bus, std::uint8_t address) : BusController(std::move(bus), address) {}

  std::string_view vendor() const override { return "evga"; }
  std::string_view chip() const override { return "EVGA Pascal"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kV1Effects; }

  RgbResult<void> set_static_color(Rgb c) override { return color_mode(c, 0x01); }
  // Off writes only mode 0, so the colour registers keep their values.
  RgbResult<void> turn_off() override { return reg(0x0C, 0x00); }

  RgbResult<Snapshot> snapshot() override {
    auto regs = get_all({0x09, 0x0A, 0x0B, 0x0C});
    if (!regs) return std::unexpected(std::move(regs.error()));
    // The payload is the four registers in order, so restore can replay them through color_mode.
    return make_snapshot(0xE1, *regs);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, 0xE1);
    if (!p) return std::unexpected(std::move(p.error()));
    // A short payload after a matching tag is not refused; restore falls back to turning off.
    if (p->size() < 4) return turn_off();
    // Saved bytes map back to red, green, blue and mode, so the saved mode is written last, as in
    // color_mode.
    return color_mode({(*p)[0], (*p)[1], (*p)[2]}, (*p)[3]);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    if (e.form() != "none") return std::unexpected(unexpected_effect_form(e));
    if (e.id == "off") return turn_off();
    if (e.id == "static") return set_static_color(color_at(e.colors, 0));
    // Rainbow writes only mode 2 and leaves the colour registers as they were.
    if (e.id == "rainbow") return reg(0x0C, 0x02);
    if (e.id == "breathing") return color_mode(color_at(e.colors, 0), 0x05);
    return std::unexpected(unexpected_effect_form(e));
  }

 private:
  RgbResult<void> color_mode(Rgb c, std::uint8_t mode) {
    RGB_TRY(reg(0x09, c.r));
    RGB_TRY(reg(0x0A, c.g));
    RGB_TRY(reg(0x0B, c.b));
    return reg(0x0C, mode);
  }
};

// Turing brackets every write sequence with unlock, four key bytes to 0x0E, and lock. Snapshots
// hold 0x19 and 0x60 to 0x75.
class EvgaGpuV2 final : public BusController {
 public:
  EvgaGpuV2(I2cBusPtr bus, std::uint8_t address) : BusController(std::move(bus), address) {}

  std::string_view vendor() const override { return "evga"; }
  std::string_view chip() const override { return "EVGA Turing"; }
  std::uint32_t zones() const override { return 1; }
  std::string_view restore_capability() const override { return "exact"; }
  std::span<const RgbEffectInfo> effects() const override { return kV2Effects; }

  // 0x6F and 0x73 are the bytes write_mode fills with brightness; here both get 0x64 (100), with
  // black as the second colour and mode 1.
  RgbResult<void> set_static_color(Rgb c) override {
    RGB_TRY(unlock());
    RGB_TRY(reg(0x6C, c.r));
    RGB_TRY(reg(0x6D, c.g));
    RGB_TRY(reg(0x6E, c.b));
    RGB_TRY(reg(0x6F, 0x64));
    RGB_TRY(reg(0x70, 0x00));
    RGB_TRY(reg(0x71, 0x00));
    RGB_TRY(reg(0x72, 0x00));
    RGB_TRY(reg(0x73, 0x64));
    RGB_TRY(reg(0x60, 0x01));
    return lock();
  }

  // Off writes mode 0 with both colours black and brightness 0. With no timing, the timing
  // registers are left untouched.
  RgbResult<void> turn_off() override { return write_mode(0, kBlack, kBlack, 0, std::nullopt, false); }

  // The payload is 23 bytes: 0x19, then the 22 registers 0x60 to 0x75.
  RgbResult<Snapshot> snapshot() override {
    std::vector<std::uint8_t> payload;
    auto first = get(0x19);
    if (!first) return std::unexpected(std::move(first.error()));
    payload.push_back(*first);
    for (std::uint8_t r = 0x60; r <= 0x75; ++r) {
      auto v = get(r);
      if (!v) return std::unexpected(std::move(v.error()));
      payload.push_back(*v);
    }
    return make_snapshot(0xE2, payload);
  }

  RgbResult<void> restore(const Snapshot& snapshot) override {
    auto p = check_snapshot_tag(snapshot, 0xE2);
    if (!p) return std::unexpected(std::move(p.error()));
    // A payload of any other length falls back to turning off instead of a refusal.
    if (p->size() != 23) return turn_off();
    const auto& b = *p;
    RGB_TRY(unlock());
    RGB_TRY(reg(0x19, b[0]));
    // b[1] to b[20] go to 0x60 to 0x73, and b[21] and b[22] to 0x74 and 0x75. Together this
    // replays 0x60 to 0x75 in the order read.
    for (std::uint8_t i = 0; i < 20; ++i) RGB_TRY(reg(static_cast<std::uint8_t>(0x60 + i), b[1 + i]));
    RGB_TRY(reg(0x74, b[21]));
    RGB_TRY(reg(0x75, b[22]));
    return lock();
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    const auto form = e.form();
    // Brightness is a percentage of 0 to 100, written unscaled; an absent value is 0.
    const auto b = static_cast<std::uint8_t>(pct(e.brightness));
    const unsigned s = pct(e.speed);
    const Rgb c0 = color_at(e.colors, 0);
    const Rgb c1 = color_at(e.colors, 1);
    if (e.id == "off" && form == "none") return turn_off();
    if (e.id == "static" && form == "brightness") return write_mode(0x01, c0, kBlack, b, std::nullopt, false);
    if (e.id == "spectrum-cycle" && form == "brightness") {
      return write_mode(0x0F, kBlack, kBlack, b, std::nullopt, false);
    }
    if (e.id == "breathing" && form == "speed+brightness") {
      // Timing runs linearly from 125 at speed 0 to 25 at speed 100, rounded. Speed 50 gives (6250
      // + 1250 + 50) / 100 = 75.
      return write_mode(0x22, c0, c1, b, static_cast<std::uint16_t>(((100 - s) * 125 + 25 * s + 50) / 100), false);
    }
    if (e.id == "flashing" && form == "speed+brightness") {
      // Flashing runs from 250 to 50 and zeroes the second timing, so 0x62 to 0x65 get 0. Speed 0
      // gives 250.
      return write_mode(0x33, c0, c1, b, static_cast<std::uint16_t>(((100 - s) * 250 + 50 * s + 50) / 100), true);
    }
    return std::unexpected(unexpected_effect_form(e));
  }

 private:
  RgbResult<void> unlock() {
    // Each key is a separate write to 0x0E; the first failure stops the rest and is returned.
    for (const std::uint8_t key : {0xE5, 0xE9, 0xF5, 0xF9}) RGB_TRY(reg(0x0E, key));
    return {};
  }

  // Writes 0x01 to 0x08, then 0xF0 and 0xE0 to 0x0E, in that order.
  RgbResult<void> lock() {
    RGB_TRY(reg(0x08, 0x01));
    RGB_TRY(reg(0x0E, 0xF0));
    return reg(0x0E, 0xE0);
  }

  RgbResult<void> write_mode(std::uint8_t mode, Rgb first, Rgb second, std::uint8_t brightness,
                             std::optional<std::uint16_t> timing, bool second_timing_zero) {
    RGB_TRY(unlock());
    RGB_TRY(reg(0x6C, first.r));
    RGB_TRY(reg(0x6D, first.g));
    RGB_TRY(reg(0x6E, first.b));
    RGB_TRY(reg(0x6F, brightness));
    RGB_TRY(reg(0x70, second.r));
    RGB_TRY(reg(0x71, second.g));
    RGB_TRY(reg(0x72, second.b));
    RGB_TRY(reg(0x73, brightness));
    if (timing) {
      // Timing is scaled by 10 before splitting. The largest value, 250, becomes 2500 = 0x09C4, so
      // the low byte is 0xC4 and the high byte 0x09.
      const auto t = static_cast<std::uint16_t>(10 * *timing);
      // t2 goes to 0x62 to 0x65, and t goes to 0x66 to 0x69 and 0x74 to 0x75, each low byte first.
      const std::uint16_t t2 = second_timing_zero ? 0 : t;
      const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
      const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
      RGB_TRY(reg(0x74, lo(t)));
      RGB_TRY(reg(0x75, hi(t)));
      RGB_TRY(reg(0x64, lo(t2)));
      RGB_TRY(reg(0x65, hi(t2)));
      RGB_TRY(reg(0x68, lo(t)));
      RGB_TRY(reg(0x69, hi(t)));
      RGB_TRY(reg(0x62, lo(t2)));
      RGB_TRY(reg(0x63, hi(t2)));
      RGB_TRY(reg(0x66, lo(t)));
      RGB_TRY(reg(0x67, hi(t)));
    }
    // The mode register is written after all colour, brightness and timing bytes, just before
    // lock.
    RGB_TRY(reg(0x60, mode));
    return lock();
  }
};

// Ampere writes whole frames instead of byte registers. Each change is an unlock frame, optional
// header and data blocks, then a commit frame carrying the mode. The snapshot is only tag 0xE3, so
// restore turns off.
class EvgaGpuV3 final : public OffRestoring {
 public:
  EvgaGpuV3(I2cBusPtr bus, std::uint8_t address) : OffRestoring(std::move(bus), address, 0xE3) {}

  std::string_view vendor() const override { return "evga"; }
  std::string_view chip() const override { return "EVGA Ampere"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const RgbEffectInfo> effects() const override { return kV3Effects; }

  // The static block command is 0xC1, the mode 1 block, with length 4, brightness 0xFF and the
  // colour, followed by commit 1.
  RgbResult<void> set_static_color(Rgb c) override {
    RGB_TRY(unlock());
    RGB_TRY(send({0xC1, 0x04, 0xFF, c.r, c.g, c.b}));
    return commit(0x01);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    const auto form = e.form();
    // Off sends the unlock frame and commits mode 0 without any data block.
    if (e.id == "off" && form == "none") {
      RGB_TRY(unlock());
      return commit(0);
    }
    struct Mode {
      std::string_view id;
      std::string_view form;
      std::uint8_t mode;
    };
    static constexpr std::array<Mode, 8> kModes{{{"static", "brightness", 1},
                                                {"breathing", "speed+brightness", 2},
                                                {"spectrum-cycle", "speed+brightness", 3},
                                                {"color-cycle", "speed+brightness", 4},
                                                {"rainbow-wave", "speed+brightness", 5},
                                                {"wave", "speed+brightness", 6},
                                                {"star", "speed+brightness", 7},
                                                {"color-stack", "speed+brightness+direction", 8}}};
    const Mode* mode = nullptr;
    for (const auto& m : kModes) {
      if (m.id == e.id && m.form == form) mode = &m;
    }
    if (mode == nullptr) return std::unexpected(unexpected_effect_form(e));
    const unsigned s = pct(e.speed);
    // Brightness percent is scaled to 0..255 and rounded: 50 gives (12750 + 50) / 100 = 128.
    const auto br = static_cast<std::uint8_t>((255 * pct(e.brightness) + 50) / 100);
    // timing(slow, fast) interpolates from slow at speed 0 to fast at speed 100, rounded. At speed
    // 50, t = (1000000 + 50000 + 50) / 100 = 10500, which fits 16 bits because the largest is
    // 20000.
    const auto timing = [s](unsigned slow, unsigned fast) {
      return static_cast<std::uint16_t>(((100 - s) * slow + fast * s + 50) / 100);
    };
    // t serves breathing, spectrum cycle, rainbow wave and both list modes; tw serves wave and ts
    // serves star.
    const std::uint16_t t = timing(20000, 1000);
    const std::uint16_t tw = timing(355, 10);
    const std::uint16_t ts = timing(10000, 500);
    const auto lo = [](std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); };
    const auto hi = [](std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); };
    const Rgb c0 = color_at(e.colors, 0);
    const Rgb c1 = color_at(e.colors, 1);

    RGB_TRY(unlock());
    // Colour cycle (4) and colour stack (8) first send a header frame with the colour count capped
    // at 255. Colour stack then sends a direction frame, with 1 for Left and 0 otherwise.
    const bool list = mode->mode == 4 || mode->mode == 8;
    if (list) {
      const auto count = static_cast<std::uint8_t>(std::min<std::size_t>(e.colors.size(), 255));
      RGB_TRY(send({static_cast<std::uint8_t>(mode->mode == 4 ? 0xE5 : 0xE6), 0x04, count, 0xFF, 0xFF, 0xFF}));
      if (mode->mode == 8) {
        RGB_TRY(send({0xEB, 0x04, static_cast<std::uint8_t>(e.direction == LedDirection::Left ? 1 : 0), 0xFF,
                      0xFF, 0xFF}));
      }
    }
    std::vector<std::uint8_t> data;
    // Every data layout starts with brightness, followed by colours, timing low byte first, or
    // both.
    switch (mode->mode) {
      case 1: data = {br, c0.r, c0.g, c0.b}; break;
      case 2: data = {br, c0.r, c0.g, c0.b, c1.r, c1.g, c1.b, lo(t), hi(t)}; break;
      case 3:
      case 5: data = {br, lo(t), hi(t)}; break;
      case 6: data = {br, c0.r, c0.g, c0.b, lo(tw), hi(tw)}; break;
      case 7: data = {br, lo(ts), hi(ts)}; break;
      // List modes fill 30 bytes with 0xFF, then store up to seven colours as brightness, red,
      // green, blue groups at 4 * i. The bound 4 * i + 3 < 28 stops at i = 6, so colours past the
      // seventh are not written. Bytes 28 and 29 take t.
      default: {
        data.assign(30, 0xFF);
        for (std::size_t i = 0; i < e.colors.size() && 4 * i + 3 < 28; ++i) {
          data[4 * i] = br;
          data[4 * i + 1] = e.colors[i].r;
          data[4 * i + 2] = e.colors[i].g;
          data[4 * i + 3] = e.colors[i].b;
        }
        data[28] = lo(t);
        data[29] = hi(t);
      }
    }
    std::array<std::uint8_t, 32> block{};
    // The block command is 0xC1 plus 4 per mode step: mode 1 gives 0xC1, 2 gives 0xC5 and 8 gives
    // 0xDD.
    block[0] = static_cast<std::uint8_t>(0xC1 + 4 * (mode->mode - 1));
    block[1] = static_cast<std::uint8_t>(data.size());
    std::copy(data.begin(), data.end(), block.begin() + 2);
    // Only the command, length and data bytes are sent. The longest data, 30 bytes, fills the
    // 32-byte block exactly.
    RGB_TRY(send(std::span<const std::uint8_t>(block.data(), 2 + data.size())));
    return commit(mode->mode);
  }

 private:
  RgbResult<void> unlock() { return send({0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15}); }
  RgbResult<void> commit(std::uint8_t mode) {
    // The commit frame carries the mode in its third byte; off commits 0.
    return send({0xC0, 0x09, mode, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  }
};

// GP102 takes no address and always talks to 0x4A, with snapshot tag 0xE4.
class EvgaGp102 final : public OffRestoring {
 public:
  explicit EvgaGp102(I2cBusPtr bus) : OffRestoring(std::move(bus), 0x4A, 0xE4) {}

  std::string_view vendor() const override { return "evga"; }
  std::string_view chip() const override { return "EVGA GP102"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const RgbEffectInfo> effects() const override { return kGp102Effects; }

  // Writes 1 to 0x0C and the key bytes 0xE5 then 0xE9 to 0x0E before the colour, and 0xE0 to 0x0E
  // after it.
  RgbResult<void> set_static_color(Rgb c) override {
    RGB_TRY(reg(0x0C, 0x01));
    RGB_TRY(reg(0x0E, 0xE5));
    RGB_TRY(reg(0x0E, 0xE9));
    RGB_TRY(reg(0x09, c.r));
    RGB_TRY(reg(0x0A, c.g));
    RGB_TRY(reg(0x0B, c.b));
    return reg(0x0E, 0xE0);
  }

  RgbResult<void> apply_effect(const CheckedEffect& e) override {
    // Off goes through OffRestoring::turn_off, which sends black through set_static_color.
    if (e.form() == "none" && e.id == "off") return turn_off();
    if (e.form() == "none" && e.id == "direct") return set_static_color(color_at(e.colors, 0));
    return std::unexpected(unexpected_effect_form(e));
  }
};

}  // namespace

// Each builder moves the bus into the new controller and returns it as an owning pointer.
RgbControllerPtr new_evga_gpu_v1(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<EvgaGpuV1>(std::move(bus), address);
}
RgbControllerPtr new_evga_gpu_v2(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<EvgaGpuV2>(std::move(bus), address);
}
RgbControllerPtr new_evga_gpu_v3(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<EvgaGpuV3>(std::move(bus), address);
}
RgbControllerPtr new_evga_gp102(I2cBusPtr bus) { return std::make_unique<EvgaGp102>(std::move(bus)); }

}  // namespace mrvn::rgb
