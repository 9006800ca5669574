// The byte transport to the RGB controllers on a GPU board's I2C adapter.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "rgb/rgb_error.hpp"

namespace mrvn::rgb {

/// Transfers to 7-bit I2C addresses. One transfer per call; no retries.
/// Used by one thread at a time.
class I2cBus {
 public:
  virtual ~I2cBus() = default;

  /// One write message carrying `bytes`.
  [[nodiscard]] virtual RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  /// One read message of `n` bytes; the whole (zero-filled) buffer on success.
  [[nodiscard]] virtual RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) = 0;
  /// A write of `bytes` followed by a read of `n` bytes (repeated start).
  [[nodiscard]] virtual RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address,
                                                                        std::span<const std::uint8_t> bytes,
                                                                        std::size_t n) = 0;
};

using I2cBusPtr = std::unique_ptr<I2cBus>;

}  // namespace mrvn::rgb
