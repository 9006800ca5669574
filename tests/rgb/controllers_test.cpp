// Golden transfer sequences of every controller family, snapshots and
// restores, and the stop at the first failed transfer.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>

#include "rgb/controllers/controllers.hpp"
#include "runtime/clock.hpp"
#include "support/rgb/fake_i2c.hpp"

namespace mrvn::rgb {
namespace {

using testing::FakeI2c;
using Log = std::vector<std::string>;

// kC's three bytes differ, so each byte's position in the log shows where that component went; kD
// serves as a second, distinct colour.
constexpr Rgb kC{0x11, 0x22, 0x33};
constexpr Rgb kD{0x44, 0x55, 0x66};

// Arguments follow the aggregate order of CheckedEffect: id, colours, speed, brightness,
// direction; parameters left as nullopt count as absent in form().
CheckedEffect eff(std::string id, std::vector<Rgb> colors = {}, std::optional<std::uint8_t> speed = std::nullopt,
                  std::optional<std::uint8_t> brightness = std::nullopt,
                  std::optional<LedDirection> direction = std::nullopt) {
  return CheckedEffect{std::move(id), std::move(colors), speed, brightness, direction};
}

std::string repeat(const std::string& item, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += item;
  return out;
}

// "w 75: " + the ten head bytes + 54 zero bytes.
std::string frame64(const std::string& head) { return "w 75: " + head + repeat(" 00", 54); }

using Build = std::function<RgbControllerPtr(I2cBusPtr)>;
using Op = std::function<RgbResult<void>(RgbController&)>;

// One golden case: a controller built on a fake bus with a scripted device at device_address, one
// operation, the whole expected transfer log and the expected error text, where an empty error
// means success is expected.
struct Case {
  std::string_view name;
  std::uint8_t device_address;
  Build build;
  Op op;
  Log expected;
  std::string error = {};
};

Op effect_op(CheckedEffect e) {
  return [e](RgbController& c) { return c.apply_effect(e); };
}
Op static_op(Rgb color) {
  return [color](RgbController& c) { return c.set_static_color(color); };
}
Op off_op() {
  return [](RgbController& c) { return c.turn_off(); };
}

// ENE controllers sit at 0x67 in every case; zone count and the two register bases vary.
Build ene(std::uint32_t zones, std::uint16_t direct, std::uint16_t effect) {
  return [=](I2cBusPtr bus) { return new_ene_gpu(std::move(bus), 0x67, zones, direct, effect); };
}
Build at(RgbControllerPtr (*make)(I2cBusPtr, std::uint8_t), std::uint8_t address) {
  return [=](I2cBusPtr bus) { return make(std::move(bus), address); };
}
// The pause function does nothing, so MSI cases do not wait.
Build msi(int version) {
  return [=](I2cBusPtr bus) { return new_msi_gpu(std::move(bus), 0x68, version, [](rt::Duration) {}); };
}

std::vector<Case> golden_cases() {
  std::vector<Case> cases;
  // Only the first call sends the four writes before the colour, so the controller remembers its
  // mode between calls; kC goes out as 11 33 22.
  cases.push_back({"ene static twice switches to direct once", 0x67, ene(1, 0x8000, 0x8010),
                   [](RgbController& c) -> RgbResult<void> {
                     RGB_TRY(c.set_static_color(kC));
                     return c.set_static_color(kC);
                   },
                   {"w 67: 00 80 20", "w 67: 01 01", "w 67: 00 80 a0", "w 67: 01 01", "w 67: 00 80 00",
                    "w 67: 03 03 11 33 22", "w 67: 00 80 00", "w 67: 03 03 11 33 22"}});
  // Two colour writes precede the mode writes, matching the two zones.
  cases.push_back({"ene chase right at speed 50", 0x67, ene(2, 0x8100, 0x8160),
                   effect_op(eff("chase", {kC}, 50, std::nullopt, LedDirection::Right)),
                   {"w 67: 00 81 60", "w 67: 03 03 11 33 22", "w 67: 00 81 63", "w 67: 03 03 11 33 22",
                    "w 67: 00 80 22", "w 67: 01 02", "w 67: 00 80 23", "w 67: 01 01", "w 67: 00 80 21",
                    "w 67: 01 09", "w 67: 00 80 20", "w 67: 01 00", "w 67: 00 80 a0", "w 67: 01 01"}});
  // Between the two runs only the value after the first "00 80 22" changes, 00 at speed 100 and 04
  // at speed 0, so a higher speed gives a smaller value.
  cases.push_back({"ene breathing at speed 100 and 0", 0x67, ene(1, 0x8000, 0x8010),
                   [](RgbController& c) -> RgbResult<void> {
                     RGB_TRY(c.apply_effect(eff("breathing", {}, 100)));
                     return c.apply_effect(eff("breathing", {}, 0));
                   },
                   {"w 67: 00 80 22", "w 67: 01 00", "w 67: 00 80 23", "w 67: 01 00", "w 67: 00 80 21",
                    "w 67: 01 02", "w 67: 00 80 20", "w 67: 01 00", "w 67: 00 80 a0", "w 67: 01 01",
                    "w 67: 00 80 22", "w 67: 01 04", "w 67: 00 80 23", "w 67: 01 00", "w 67: 00 80 21",
                    "w 67: 01 02", "w 67: 00 80 20", "w 67: 01 00", "w 67: 00 80 a0", "w 67: 01 01"}});
  // speed+brightness is not a form breathing takes here, and the refusal comes before any
  // transfer, so the log is empty.
  cases.push_back({"ene refuses a form it does not take", 0x67, ene(1, 0x8000, 0x8010),
                   effect_op(eff("breathing", {kC}, 50, 50)), {},
                   "unsupported: effect breathing has unexpected validated parameter form speed+brightness"});
  cases.push_back({"aura static", 0x29, at(&new_aura_gpu_direct, 0x29), static_op(kC),
                   {"w 29: 04 11", "w 29: 05 22", "w 29: 06 33", "w 29: 07 01"}});
  cases.push_back({"aura spectrum cycle leaves the colours", 0x29, at(&new_aura_gpu_direct, 0x29),
                   effect_op(eff("spectrum-cycle")), {"w 29: 07 04"}});
  // The same 11 22 33 goes to three register groups.
  cases.push_back({"msi v1 static repeats one colour in all groups", 0x68, msi(1),
                   effect_op(eff("static", {kC}, std::nullopt, 100)),
                   {"w 68: 26 00", "w 68: 30 11", "w 68: 31 22", "w 68: 32 33", "w 68: 27 11", "w 68: 28 22",
                    "w 68: 29 33", "w 68: 2a 11", "w 68: 2b 22", "w 68: 2c 33", "w 68: 36 64", "w 68: 22 13"}});
  cases.push_back({"msi v1 streaming writes no colour", 0x68, msi(1), effect_op(eff("streaming", {}, 24, 100)),
                   {"w 68: 26 00", "w 68: 36 64", "w 68: 38 04", "w 68: 22 06"}});
  // Version 2 writes the colour bytes reversed, as 33 22 11, to three registers.
  cases.push_back({"msi v2 wave left", 0x68, msi(2), effect_op(eff("wave", {kC}, 0, 50, LedDirection::Left)),
                   {"w 68: 2e 00", "w 68: 22 1c", "w 68: 46 03", "w 68: 27 33 22 11", "w 68: 28 33 22 11",
                    "w 68: 29 33 22 11", "w 68: 36 3c", "w 68: 38 04", "w 68: 22 08"}});
  cases.push_back({"msi v2 rainbow wave right, brightness floor", 0x68, msi(2),
                   effect_op(eff("rainbow-wave", {}, 75, 0, LedDirection::Right)),
                   {"w 68: 2e 00", "w 68: 22 1c", "w 68: 46 00", "w 68: 36 14", "w 68: 38 01", "w 68: 22 08"}});
  cases.push_back({"msi v2 has no rhythm", 0x68, msi(2), effect_op(eff("rhythm", {kC}, 50, 50)), {},
                   "unsupported: effect rhythm is not available on MSI GPU"});
  // Each byte of two eight-byte frames is its own single-byte write; the colour frame is kC
  // followed by four zero bytes.
  cases.push_back({"fusion v1 at 0x62 pads every frame", 0x62, at(&new_gigabyte_fusion_gpu, 0x62), static_op(kC),
                   {"w 62: 40", "w 62: 11", "w 62: 22", "w 62: 33", "w 62: 00", "w 62: 00", "w 62: 00", "w 62: 00",
                    "w 62: 88", "w 62: 01", "w 62: 05", "w 62: 63", "w 62: 00", "w 62: 00", "w 62: 00",
                    "w 62: 00"}});
  cases.push_back({"fusion v1 color cycle sends the mode frame only", 0x47, at(&new_gigabyte_fusion_gpu, 0x47),
                   effect_op(eff("color-cycle", {}, 100, 100)), {"w 47: 88", "w 47: 10", "w 47: 09", "w 47: 63"}});
  // Five frame pairs; the second byte from the end of each first frame counts 01 to 05.
  cases.push_back({"fusion 2 static", 0x63, at(&new_gigabyte_fusion2_gpu, 0x63),
                   effect_op(eff("static", {kC}, std::nullopt, 100)),
                   {"w 63: 88 01 03 63 00 01 00 00", "w 63: b0 01 11 22 33 11 22 33", "w 63: 88 01 03 63 00 02 00 00",
                    "w 63: b0 01 11 22 33 11 22 33", "w 63: 88 01 03 63 00 03 00 00", "w 63: b1 01 11 22 33 00 00 00",
                    "w 63: 88 01 03 63 00 04 00 00", "w 63: 40 11 22 33 04 00 00 00", "w 63: 88 01 03 63 00 05 00 00",
                    "w 63: 40 11 22 33 05 00 00 00"}});
  {
    Log off;
    // Six frames, one per z from 0 to 5, the last head byte carrying z; frame64 adds 54 zero bytes
    // after the ten head bytes.
    for (int z = 0; z < 6; ++z) off.push_back(frame64("12 01 00 04 0a 00 00 00 00 0" + std::to_string(z)));
    cases.push_back({"fusion 2 blackwell off", 0x75, at(&new_gigabyte_fusion2_blackwell, 0x75),
                     effect_op(eff("off")), off});
  }
  cases.push_back({"evga v1 off", 0x49, at(&new_evga_gpu_v1, 0x49), off_op(), {"w 49: 0c 00"}});
  cases.push_back({"evga v2 off", 0x49, at(&new_evga_gpu_v2, 0x49), off_op(),
                   {"w 49: 0e e5", "w 49: 0e e9", "w 49: 0e f5", "w 49: 0e f9", "w 49: 6c 00", "w 49: 6d 00",
                    "w 49: 6e 00", "w 49: 6f 00", "w 49: 70 00", "w 49: 71 00", "w 49: 72 00", "w 49: 73 00",
                    "w 49: 60 00", "w 49: 08 01", "w 49: 0e f0", "w 49: 0e e0"}});
  // kC and kD each follow an ff byte, then twenty more ff bytes come before the closing two.
  cases.push_back({"evga v3 color cycle with two colours", 0x2d, at(&new_evga_gpu_v3, 0x2d),
                   effect_op(eff("color-cycle", {kC, kD}, 0, 100)),
                   {"w 2d: b2 04 c6 eb ea 15", "w 2d: e5 04 02 ff ff ff",
                    "w 2d: cd 1e ff 11 22 33 ff 44 55 66" + repeat(" ff", 20) + " 20 4e",
                    "w 2d: c0 09 04 ff ff ff ff ff ff ff 01"}});
  cases.push_back({"evga v3 off sends no mode block", 0x2d, at(&new_evga_gpu_v3, 0x2d), effect_op(eff("off")),
                   {"w 2d: b2 04 c6 eb ea 15", "w 2d: c0 09 00 ff ff ff ff ff ff ff 01"}});
  // new_evga_gp102 takes no address, so the device is placed at the only address it writes.
  cases.push_back({"evga gp102 always writes to 0x4a", 0x4a, [](I2cBusPtr b) { return new_evga_gp102(std::move(b)); },
                   effect_op(eff("direct", {kC})),
                   {"w 4a: 0c 01", "w 4a: 0e e5", "w 4a: 0e e9", "w 4a: 09 11", "w 4a: 0a 22", "w 4a: 0b 33",
                    "w 4a: 0e e0"}});
  // 6c takes 11, 6e takes 33 and 6d takes 22.
  cases.push_back({"pny static writes blue before green", 0x49, at(&new_pny_gpu, 0x49), static_op(kC),
                   {"w 49: e0 00", "w 49: 60 01", "w 49: 6c 11", "w 49: 6e 33", "w 49: 6d 22", "w 49: 6f 64"}});
  // Speed 70 is sent as 46, its plain hex form.
  cases.push_back({"pny color cycle passes the speed unscaled", 0x49, at(&new_pny_gpu, 0x49),
                   effect_op(eff("color-cycle", {}, 70)),
                   {"w 49: e0 01", "w 49: e1 00", "w 49: e2 46", "w 49: e3 1f"}});
  // The byte in the fourth place is 00 at speed 100 and 19 at speed 0; the colour bytes follow
  // unchanged.
  cases.push_back({"pny lovelace breathing at speed 100 and 0", 0x60, at(&new_pny_lovelace, 0x60),
                   [](RgbController& c) -> RgbResult<void> {
                     RGB_TRY(c.apply_effect(eff("breathing", {kC}, 100)));
                     return c.apply_effect(eff("breathing", {kC}, 0));
                   },
                   {"w 60: 02 02 ff 00 00 11 22 33", "w 60: 02 02 ff 19 00 11 22 33"}});
  cases.push_back({"pny epic-x spectrum cycle", 0x60,
                   [](I2cBusPtr b) { return new_pny_argb_epic_x(std::move(b), 0x60, false); },
                   effect_op(eff("spectrum-cycle", {}, 0, 100)),
                   {"w 60: 04 03 ff 0f 00 00 00 00", "w 60: 02 03 ff 0f 00 00 00 00"}});
  cases.push_back({"galax v2 off writes only sync and mode", 0x51, at(&new_galax_v2, 0x51), effect_op(eff("off")),
                   {"w 51: 27 00", "w 51: 30 19"}});
  cases.push_back({"galax v2 static at full speed and brightness", 0x51, at(&new_galax_v2, 0x51),
                   effect_op(eff("static", {kC}, 100, 100)),
                   {"w 51: 02 11", "w 51: 03 22", "w 51: 04 33", "w 51: 21 09", "w 51: 22 09", "w 51: 2d 03",
                    "w 51: 27 00", "w 51: 30 01"}});
  cases.push_back({"galax v1 rainbow sends no colour", 0x23, at(&new_galax_v1, 0x23), effect_op(eff("rainbow")),
                   {"w 23: 05 84", "w 23: 06 02"}});
  // Off and white each take one frame, differing in the colour bytes and the last two.
  cases.push_back({"colorful black and white frames", 0x61, at(&new_colorful_igame, 0x61),
                   [](RgbController& c) -> RgbResult<void> {
                     RGB_TRY(c.turn_off());
                     return c.set_static_color(Rgb{255, 255, 255});
                   },
                   {"w 61: aa ef 12 03 01 ff 00 00 00 ae 02", "w 61: aa ef 12 03 01 ff ff ff ff ab 05"}});
  return cases;
}

// The log is compared even when an error is expected, so refusals must happen before any transfer.
TEST(RgbControllers, GoldenTransferSequences) {
  for (const auto& c : golden_cases()) {
    SCOPED_TRACE(std::string(c.name));
    auto net = std::make_shared<FakeI2c>();
    net->add<testing::ScriptedDevice>(0, c.device_address);
    auto controller = c.build(net->bus());
    auto r = c.op(*controller);
    EXPECT_EQ(net->log(), c.expected);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

TEST(RgbControllers, StopAtTheFirstFailedTransfer) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x29);
  auto aura = new_aura_gpu_direct(net->bus(), 0x29);
  // The armed failure cuts the aura static sequence short: its fourth write, 07 01, never appears,
  // and the error carries the ioctl's ENXIO.
  net->fail_transfer_in(2);
  auto r = aura->set_static_color(kC);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "i2c error: I2C_RDWR ioctl failed: No such device or address (os error 6)");
  EXPECT_EQ(net->log(), (Log{"w 29: 04 11", "w 29: 05 22", "w 29: 06 33"}));

  // An EVGA V2 write failing after the unlock sends no lock.
  net->add<testing::ScriptedDevice>(0, 0x49);
  // A second device on the same fake bus, with the log cleared so only the EVGA writes count.
  auto evga = new_evga_gpu_v2(net->bus(), 0x49);
  net->clear_log();
  net->fail_transfer_in(5);
  ASSERT_FALSE(evga->set_static_color(kC));
  // Six entries are logged and nothing follows the failure.
  EXPECT_EQ(net->log().size(), 6U);
}

TEST(RgbControllers, SnapshotsOfAnotherKindAreRefusedBeforeAnyTransfer) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::RegisterDevice>(0, 0x23);
  auto galax = new_galax_v1(net->bus(), 0x23);
  // The snapshot is read from a galax v1 controller; every other family below must refuse it.
  auto snap = galax->snapshot();
  ASSERT_TRUE(snap);
  net->clear_log();
  const std::vector<RgbControllerPtr> others = [&] {
    std::vector<RgbControllerPtr> v;
    v.push_back(new_aura_gpu_direct(net->bus(), 0x23));
    v.push_back(new_pny_gpu(net->bus(), 0x23));
    v.push_back(new_msi_gpu(net->bus(), 0x23, 1, [](rt::Duration) {}));
    v.push_back(new_colorful_igame(net->bus(), 0x23));
    return v;
  }();
  for (const auto& other : others) {
    SCOPED_TRACE(std::string(other->chip()));
    auto r = other->restore(*snap);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "unsupported: restore called with a snapshot from a different controller");
    // An empty snapshot is refused as well.
    EXPECT_FALSE(other->restore(Snapshot{}));
  }
  // The log was cleared after the snapshot's reads, so it stays empty only if every refusal came
  // before any transfer.
  EXPECT_TRUE(net->log().empty());
}

// Exact restores bring back the registers read before a change.
TEST(RgbControllers, ExactRestoreBringsBackTheRegisters) {
  struct RegCase {
    std::string_view name;
    std::uint8_t address;
    Build build;
    std::map<std::uint8_t, std::uint8_t> regs;
  };
  const RegCase cases[] = {
      {"aura", 0x29, at(&new_aura_gpu_direct, 0x29), {{0x04, 1}, {0x05, 2}, {0x06, 3}, {0x07, 2}}},
      {"evga v1", 0x49, at(&new_evga_gpu_v1, 0x49), {{0x09, 9}, {0x0A, 8}, {0x0B, 7}, {0x0C, 5}}},
      {"galax v1", 0x23, at(&new_galax_v1, 0x23), {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x05, 0x84}, {0x06, 0x40}}},
      {"galax v2", 0x51, at(&new_galax_v2, 0x51),
       {{0x02, 1}, {0x03, 2}, {0x04, 3}, {0x21, 4}, {0x22, 4}, {0x27, 0}, {0x2D, 2}, {0x30, 0x16}}},
      {"msi v1", 0x68, msi(1), {{0x30, 1}, {0x31, 2}, {0x32, 3}, {0x27, 4}, {0x28, 5}, {0x29, 6}, {0x2A, 7},
                                {0x2B, 8}, {0x2C, 9}, {0x22, 0x04}, {0x36, 50}, {0x38, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto net = std::make_shared<FakeI2c>();
    // A RegisterDevice keeps written values in regs, so the final register contents can be
    // compared.
    auto device = net->add<testing::RegisterDevice>(0, c.address);
    device->regs = c.regs;
    auto controller = c.build(net->bus());
    auto snap = controller->snapshot();
    ASSERT_TRUE(snap);
    ASSERT_TRUE(controller->set_static_color(kD));
    ASSERT_TRUE(controller->restore(*snap));
    // Every preset register, including those set_static_color left alone, must hold its original
    // value.
    for (const auto& [reg, value] : c.regs) EXPECT_EQ(device->regs[reg], value) << "register " << int(reg);
  }
}

TEST(RgbControllers, MsiV1RestoreWritesTheModeLast) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x68);
  auto c = new_msi_gpu(net->bus(), 0x68, 1, [](rt::Duration) {});
  // Tracing the log: bytes 1 to 9 go to 30, 31, 32 and 27 to 2c in order, 02 to 38, 40 to 36, and
  // 13 to 22 last.
  const Snapshot snap = {0x33, 0x01, 0x13, 0x40, 0x02, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  ASSERT_TRUE(c->restore(snap));
  EXPECT_EQ(net->log(), (Log{"w 68: 26 00", "w 68: 30 01", "w 68: 31 02", "w 68: 32 03", "w 68: 27 04", "w 68: 28 05",
                             "w 68: 29 06", "w 68: 2a 07", "w 68: 2b 08", "w 68: 2c 09", "w 68: 38 02", "w 68: 36 40",
                             "w 68: 22 13"}));
}

TEST(RgbControllers, MsiV2PausesAfterEveryWriteAndRestoresToBlack) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x68);
  std::vector<rt::Duration> pauses;
  auto c = new_msi_gpu(net->bus(), 0x68, 2, [&](rt::Duration d) { pauses.push_back(d); });
  auto snap = c->snapshot();
  ASSERT_TRUE(snap);
  // The snapshot is produced without a single transfer.
  EXPECT_EQ(*snap, (Snapshot{0x33, 0x00}));
  EXPECT_TRUE(net->log().empty());
  ASSERT_TRUE(c->restore(*snap));
  // Restoring this snapshot writes 00 to 30, 31 and 32, so the colour comes back as black.
  EXPECT_EQ(net->log(), (Log{"w 68: 2e 00", "w 68: 22 1c", "w 68: 30 00", "w 68: 31 00", "w 68: 32 00", "w 68: 36 64",
                             "w 68: 22 13"}));
  // Seven writes and seven pauses of 20 ms each, one after every write.
  EXPECT_EQ(pauses, std::vector<rt::Duration>(7, std::chrono::milliseconds(20)));
}

TEST(RgbControllers, MsiV2PausesOnTheHandedClock) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x68);
  auto clock = std::make_shared<rt::ManualClock>();
  // The blocking sleeper keeps the controller's thread waiting until the manual clock is advanced.
  auto c = new_msi_gpu(net->bus(), 0x68, 2, blocking_sleeper(clock));
  std::atomic<bool> done = false;
  std::jthread restore([&] {
    EXPECT_TRUE(c->restore(Snapshot{0x33, 0x00}));
    done = true;
  });
  for (std::size_t writes = 1; writes <= 7; ++writes) {
    while (clock->sleeper_count() == 0) std::this_thread::yield();
    EXPECT_EQ(net->log().size(), writes) << "wrote on before its clock moved";
    clock->advance(std::chrono::milliseconds(19));
    // After 19 ms the controller is still sleeping, so the pause is a full 20 ms.
    EXPECT_EQ(clock->sleeper_count(), 1u) << "paused less than 20 ms";
    clock->advance(std::chrono::milliseconds(1));
    // The seventh pause is followed by no write, so the loop does not wait for one.
    if (writes < 7) {
      while (net->log().size() == writes) std::this_thread::yield();
    }
  }
  restore.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(net->log().size(), 7u);
}

TEST(RgbControllers, EneSnapshotLengthRules) {
  auto net = std::make_shared<FakeI2c>();
  auto device = net->add<testing::EneDevice>(0, 0x67);
  // Eight zones, direct base 0x8000, effect base 0x8010.
  auto c = new_ene_gpu(net->bus(), 0x67, 8, 0x8000, 0x8010);
  device->regs[0x8020] = 0;
  device->regs[0x8021] = 4;
  device->regs[0x8010] = 0x77;
  auto snap = c->snapshot();
  ASSERT_TRUE(snap);
  // With eight zones the snapshot is 1 + 4 + 48 = 53 bytes.
  EXPECT_EQ(snap->size(), 1U + 4 + 48);
  ASSERT_TRUE(c->set_static_color(kC));
  EXPECT_EQ(device->regs[0x8020], 1);
  // One byte short counts as incomplete and three bytes as too short, while two extra bytes are
  // accepted.
  Snapshot incomplete(snap->begin(), snap->end() - 1);
  auto r = c->restore(incomplete);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported: ENE snapshot is incomplete");
  EXPECT_EQ(c->restore(Snapshot{0xE0, 1, 2}).error().to_string(), "unsupported: ENE snapshot too short");
  Snapshot longer = *snap;
  longer.push_back(9);
  longer.push_back(9);
  ASSERT_TRUE(c->restore(longer));
  // The restore brings back the values set before the snapshot, though set_static_color had
  // changed 0x8020 to 1.
  EXPECT_EQ(device->regs[0x8020], 0);
  EXPECT_EQ(device->regs[0x8021], 4);
  EXPECT_EQ(device->regs[0x8010], 0x77);
  // Restored to effect colours: the next static colour switches to direct again.
  net->clear_log();
  ASSERT_TRUE(c->set_static_color(kC));
  EXPECT_EQ(net->log().front(), "w 67: 00 80 20");
}

TEST(RgbControllers, GalaxV2SnapshotOfTheWrongLengthTurnsOff) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x51);
  auto c = new_galax_v2(net->bus(), 0x51);
  // The restore still succeeds with eight bytes, writing zero colour bytes and three fixed values
  // rather than anything from the snapshot.
  ASSERT_TRUE(c->restore(Snapshot{0x51, 1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(net->log(), (Log{"w 51: 02 00", "w 51: 03 00", "w 51: 04 00", "w 51: 27 00", "w 51: 30 01", "w 51: 2d 64"}));
}

TEST(RgbControllers, EpicXFourthZone) {
  for (const bool flag : {false, true}) {
    auto net = std::make_shared<FakeI2c>();
    net->add<testing::ScriptedDevice>(0, 0x60);
    // The flag adds a fourth zone.
    auto c = new_pny_argb_epic_x(net->bus(), 0x60, flag);
    EXPECT_EQ(c->zones(), flag ? 4U : 3U);
    ASSERT_TRUE(c->set_static_color(kC));
    const auto log = net->log();
    // A 26-character entry in the "w 60: " log form is a seven-byte write; there is one more with
    // the fourth zone.
    const auto starts = std::count_if(log.begin(), log.end(), [](const std::string& s) { return s.size() == 26; });
    EXPECT_EQ(starts, flag ? 3 : 2);
    // The fourth zone makes the log 3 + 24 + 19 + 1 = 47 entries instead of 2 + 24 + 17 = 43.
    EXPECT_EQ(log.size(), flag ? 3U + 24 + 19 + 1 : 2U + 24 + 17);
  }
}

}  // namespace
}  // namespace mrvn::rgb
