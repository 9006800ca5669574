/*
 * Checks that the hand-written I2C_RDWR structures and constants match the kernel headers. It also
 * checks that opening a node, and each transfer, reports failures with the path or ioctl name and
 * the system error text.
 */
#include <gtest/gtest.h>

#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <cstddef>

#include "rgb/i2c_dev.hpp"
#include "support/subprocess.hpp"

namespace mrvn::rgb {
namespace {

// Our declarations keep the kernel's layout of the I2C_RDWR arguments.
static_assert(sizeof(I2cMsg) == sizeof(struct i2c_msg));
static_assert(offsetof(I2cMsg, addr) == offsetof(struct i2c_msg, addr));
static_assert(offsetof(I2cMsg, flags) == offsetof(struct i2c_msg, flags));
static_assert(offsetof(I2cMsg, len) == offsetof(struct i2c_msg, len));
static_assert(offsetof(I2cMsg, buf) == offsetof(struct i2c_msg, buf));
static_assert(sizeof(I2cRdwrIoctlData) == sizeof(struct i2c_rdwr_ioctl_data));
static_assert(offsetof(I2cRdwrIoctlData, msgs) == offsetof(struct i2c_rdwr_ioctl_data, msgs));
static_assert(offsetof(I2cRdwrIoctlData, nmsgs) == offsetof(struct i2c_rdwr_ioctl_data, nmsgs));
// The request code and read flag are passed straight to the ioctl, so they must equal the kernel
// values as well as the layouts.
static_assert(kI2cRdwr == I2C_RDWR);
static_assert(kI2cMsgRead == I2C_M_RD);

// The node path is the directory joined with "i2c-<bus>". An empty temporary directory forces
// ENOENT, which the message shows with its text and number.
TEST(I2cDevNode, OpenErrorNamesThePathAndTheSystemError) {
  testing::TempDir dir;
  auto r = open_i2c_dev_node(7, dir.path());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
  EXPECT_EQ(r.error().to_string(),
            "i2c error: open " + (dir.path() / "i2c-7").string() + ": No such file or directory (os error 2)");
}

// The largest 32-bit bus number is printed in full under /dev; text() is the message without the
// "i2c error: " prefix that to_string() adds.
TEST(I2cDevNode, DefaultPathIsUnderDev) {
  auto r = open_i2c_dev_node(4294967295U);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "open /dev/i2c-4294967295: No such file or directory (os error 2)");
}

// An empty regular file opens but rejects the ioctl with ENOTTY. Write, read and the combined
// write_read each fail with the same single I2C_RDWR error.
TEST(I2cDevNode, EveryTransferIsOneIoctlAndItsFailureIsReported) {
  testing::TempDir dir;
  testing::write_text(dir.file("i2c-1"), "");
  auto node = open_i2c_dev_node(1, dir.path());
  ASSERT_TRUE(node);
  const std::uint8_t bytes[] = {0x00};
  const std::string expected = "i2c error: I2C_RDWR ioctl failed: Inappropriate ioctl for device (os error 25)";
  EXPECT_EQ((*node)->write(0x50, bytes).error().to_string(), expected);
  EXPECT_EQ((*node)->read(0x50, 1).error().to_string(), expected);
  EXPECT_EQ((*node)->write_read(0x50, bytes, 1).error().to_string(), expected);
}

}  // namespace
}  // namespace mrvn::rgb
