// What the controller implementations share: the bus and address, byte
// register access, snapshot tags, percentages and the refusal texts.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <source_location>
#include <span>
#include <vector>

#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "rgb/rgb_controller.hpp"

// Returns the error of a failed RgbResult from the enclosing function.
#define RGB_TRY(expr)                                              \
  do {                                                             \
    if (auto rgb_try_result_ = (expr); !rgb_try_result_) {         \
      return std::unexpected(std::move(rgb_try_result_.error()));  \
    }                                                              \
  } while (false)

namespace mrvn::rgb {

/// Blocks the calling thread for a while (MSI version 2 between writes).
using Sleeper = std::function<void(rt::Duration)>;

/// Sleeps on `clock` from a blocking thread; a null clock is refused at the
/// first sleep with a Panic naming `where`.
Sleeper blocking_sleeper(rt::ClockPtr clock, std::source_location where = std::source_location::current());

/// The colour at `i`, else the last one, black for an empty list.
Rgb color_at(const std::vector<Rgb>& colors, std::size_t i);

/// A percentage clamped to 100 (absent: 0).
inline unsigned pct(std::optional<std::uint8_t> v) { return std::min<unsigned>(v.value_or(0), 100U); }

/// The first reply byte of `write_read(address, [reg], 1)`, 0 for none.
[[nodiscard]] RgbResult<std::uint8_t> read_reg8(I2cBus& bus, std::uint8_t address, std::uint8_t reg);

/// The payload after the tag, or the refusal for a foreign or empty one.
[[nodiscard]] RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(const Snapshot& snapshot, std::uint8_t tag);

Snapshot make_snapshot(std::uint8_t tag, std::span<const std::uint8_t> payload);

/// "effect {} has unexpected validated parameter form {}".
RgbError unexpected_effect_form(const CheckedEffect& effect);

/// A controller at one address of its own bus.
class BusController : public RgbController {
 protected:
  BusController(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

  RgbResult<void> send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }
  RgbResult<void> send(std::initializer_list<std::uint8_t> bytes) {
    return bus_->write(address_, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  /// `write(a, [reg, value])`.
  RgbResult<void> reg(std::uint8_t r, std::uint8_t v) { return send({r, v}); }
  RgbResult<std::uint8_t> get(std::uint8_t r) { return read_reg8(*bus_, address_, r); }
  /// Reads byte registers in order.
  RgbResult<std::vector<std::uint8_t>> get_all(std::initializer_list<std::uint8_t> regs);

  I2cBusPtr bus_;
  std::uint8_t address_;
};

// A controller whose snapshot is its tag alone and whose restore turns off.
class OffRestoring : public BusController {
 public:
  std::string_view restore_capability() const override { return "off"; }
  RgbResult<void> turn_off() override { return set_static_color(kBlack); }
  RgbResult<Snapshot> snapshot() override { return make_snapshot(tag_, {}); }
  RgbResult<void> restore(const Snapshot& snapshot) override {
    RGB_TRY(check_snapshot_tag(snapshot, tag_));
    return turn_off();
  }

 protected:
  OffRestoring(I2cBusPtr bus, std::uint8_t address, std::uint8_t tag)
      : BusController(std::move(bus), address), tag_(tag) {}

 private:
  std::uint8_t tag_;
};

}  // namespace mrvn::rgb
