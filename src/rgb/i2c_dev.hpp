// `I2cBus` over a Linux /dev/i2c-N node: one I2C_RDWR request per transfer.
#pragma once

#include <cstdint>
#include <filesystem>

#include "lib/unique_fd.hpp"
#include "rgb/i2c_bus.hpp"

namespace mrvn::rgb {

/// One message of an I2C_RDWR request, laid out as the kernel's i2c-dev
/// interface defines `struct i2c_msg`.
struct I2cMsg {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  std::uint8_t* buf;
};

/// The argument of I2C_RDWR (`struct i2c_rdwr_ioctl_data`).
struct I2cRdwrIoctlData {
  I2cMsg* msgs;
  std::uint32_t nmsgs;
};

inline constexpr unsigned long kI2cRdwr = 0x0707;
inline constexpr std::uint16_t kI2cMsgRead = 0x0001;

/// Owns the descriptor of an open /dev/i2c-N; closes it when dropped.
class I2cDevNode final : public I2cBus {
 public:
  explicit I2cDevNode(UniqueFd fd) : fd_(std::move(fd)) {}

  RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override;
  RgbResult<std::vector<std::uint8_t>> read(std::uint8_t address, std::size_t n) override;
  RgbResult<std::vector<std::uint8_t>> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                  std::size_t n) override;

 private:
  UniqueFd fd_;
};

/// Opens "{dev_root}/i2c-{bus}" read-write, close-on-exec, never creating
/// it. Error (I2C kind): "open {path}: {os error text} (os error N)".
[[nodiscard]] RgbResult<I2cBusPtr> open_i2c_dev_node(std::uint32_t bus,
                                                      const std::filesystem::path& dev_root = "/dev");

}  // namespace mrvn::rgb
