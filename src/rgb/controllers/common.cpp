/*
 * Helpers the controllers share: a sleeper bound to a clock, colour picking from effect lists,
 * one-byte register reads, and snapshots built as a tag byte followed by a controller's payload.
 * check_snapshot_tag strips the tag again before restore reads the payload. BusController::get_all
 * reads several registers in turn and stops at the first bus error.
 */
#include "rgb/controllers/common.hpp"

#include <string>

#include "runtime/sleep_blocking.hpp"

namespace mrvn::rgb {

Sleeper blocking_sleeper(rt::ClockPtr clock, std::source_location where) {
  // The clock is moved into the closure and `where` is captured, so a later sleep reports where
  // the sleeper was made rather than where it runs.
  return [clock = std::move(clock), where](rt::Duration d) { rt::sleep_blocking(clock, d, where); };
}

Rgb color_at(const std::vector<Rgb>& colors, std::size_t i) {
  if (colors.empty()) return kBlack;
  // An index past the end repeats the last colour: with two colours, i = 5 gives colors[1].
  return i < colors.size() ? colors[i] : colors.back();
}

RgbResult<std::uint8_t> read_reg8(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
  const std::uint8_t out[1] = {reg};
  auto reply = bus.write_read(address, out, 1);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // An empty reply reads as 0, not as an error.
  return reply->empty() ? std::uint8_t{0} : reply->front();
}

RgbResult<std::span<const std::uint8_t>> check_snapshot_tag(const Snapshot& snapshot, std::uint8_t tag) {
  // An empty snapshot is refused here as well, so callers may index the payload only after this
  // check. The returned span views the caller's snapshot and is valid only while that lives.
  if (snapshot.empty() || snapshot.front() != tag) {
    return std::unexpected(RgbError::unsupported("restore called with a snapshot from a different controller"));
  }
  return std::span<const std::uint8_t>(snapshot).subspan(1);
}

Snapshot make_snapshot(std::uint8_t tag, std::span<const std::uint8_t> payload) {
  Snapshot s;
  s.reserve(payload.size() + 1);
  s.push_back(tag);
  s.insert(s.end(), payload.begin(), payload.end());
  return s;
}

RgbError unexpected_effect_form(const CheckedEffect& effect) {
  return RgbError::unsupported("effect " + effect.id + " has unexpected validated parameter form " +
                               std::string(effect.form()));
}

RgbResult<std::vector<std::uint8_t>> BusController::get_all(std::initializer_list<std::uint8_t> regs) {
  std::vector<std::uint8_t> out;
  out.reserve(regs.size());
  for (const auto r : regs) {
    auto v = get(r);
    // Bytes read before a failure are discarded, and the bus error is returned unchanged.
    if (!v) return std::unexpected(std::move(v.error()));
    out.push_back(*v);
  }
  return out;
}

}  // namespace mrvn::rgb
