/*
 * Implements I2cBus on an open /dev/i2c-N descriptor. Each transfer builds one or two I2cMsg
 * entries on the stack and submits them together in a single I2C_RDWR ioctl, so write_read's write
 * and read form one combined transaction. Lengths are checked against the 16-bit message length
 * before any buffer is allocated or the kernel is called. OS errors are turned into I2C-kind
 * RgbError values carrying errno's text.
 */
#include "rgb/i2c_dev.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <limits>
#include <string>

#include "lib/io_error.hpp"

namespace mrvn::rgb {
namespace {

// All count messages go in one request. A negative return fails the whole call, and no partial
// data is handed back.
RgbResult<void> i2c_rdwr_ioctl(int fd, I2cMsg* msgs, std::uint32_t count) {
  I2cRdwrIoctlData data{msgs, count};
  if (::ioctl(fd, kI2cRdwr, &data) < 0) {
    return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: " + IoError::from_errno(errno).to_string()));
  }
  return {};
}

// The message length field is 16 bits, so 65535 bytes is the largest transfer. 65536 fails here
// instead of being truncated by the cast.
RgbResult<std::uint16_t> message_length(std::size_t n) {
  if (n > std::numeric_limits<std::uint16_t>::max()) {
    return std::unexpected(RgbError::i2c("I2C_RDWR ioctl failed: message too long"));
  }
  return static_cast<std::uint16_t>(n);
}

}  // namespace

RgbResult<void> I2cDevNode::write(std::uint8_t address, std::span<const std::uint8_t> bytes) {
  auto len = message_length(bytes.size());
  if (!len) return std::unexpected(std::move(len.error()));
  // The kernel copies the buffer in; it does not write to it.
  I2cMsg msg{address, 0, *len, const_cast<std::uint8_t*>(bytes.data())};
  return i2c_rdwr_ioctl(fd_.get(), &msg, 1);
}

RgbResult<std::vector<std::uint8_t>> I2cDevNode::read(std::uint8_t address, std::size_t n) {
  auto len = message_length(n);
  if (!len) return std::unexpected(std::move(len.error()));
  // The buffer is sized and zero-filled before the ioctl, which fills it in place; on success all
  // n bytes are returned.
  std::vector<std::uint8_t> buf(n, 0);
  I2cMsg msg{address, kI2cMsgRead, *len, buf.data()};
  if (auto ok = i2c_rdwr_ioctl(fd_.get(), &msg, 1); !ok) return std::unexpected(std::move(ok.error()));
  return buf;
}

RgbResult<std::vector<std::uint8_t>> I2cDevNode::write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                                           std::size_t n) {
  auto out_len = message_length(bytes.size());
  if (!out_len) return std::unexpected(std::move(out_len.error()));
  auto in_len = message_length(n);
  if (!in_len) return std::unexpected(std::move(in_len.error()));
  // Both lengths are checked before allocating, so an oversized read fails without sending the
  // write.
  std::vector<std::uint8_t> buf(n, 0);
  I2cMsg msgs[2] = {{address, 0, *out_len, const_cast<std::uint8_t*>(bytes.data())},
                    {address, kI2cMsgRead, *in_len, buf.data()}};
  if (auto ok = i2c_rdwr_ioctl(fd_.get(), msgs, 2); !ok) return std::unexpected(std::move(ok.error()));
  return buf;
}

RgbResult<I2cBusPtr> open_i2c_dev_node(std::uint32_t bus, const std::filesystem::path& dev_root) {
  const auto path = dev_root / ("i2c-" + std::to_string(bus));
  // No O_CREAT, so a missing node fails with the OS error instead of creating a file.
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) {
    return std::unexpected(RgbError::i2c("open " + path.string() + ": " + IoError::last_os_error().to_string()));
  }
  return std::make_unique<I2cDevNode>(std::move(fd));
}

}  // namespace mrvn::rgb
