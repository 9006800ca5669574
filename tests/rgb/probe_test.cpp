/*
 * Tests probe_rgb_controllers, which tries candidates on a fake bus, identifies the first chip
 * that answers its kind-specific check, and returns either a controller or the unused bus.
 * Register devices answer reads from a map, scripted devices return queued replies in order, and
 * the ENE fake models its name and config registers. The fake logs each transfer as text such as
 * "w 67: 00 81 00".
 */
#include <gtest/gtest.h>

#include "rgb/probe.hpp"
#include "support/rgb/fake_i2c.hpp"

namespace mrvn::rgb {
namespace {

using testing::FakeI2c;
using K = RgbControllerKind;

// Field order is validated, matched_by, kind, address; candidates start unvalidated.
RgbCandidate cand(K kind, std::uint8_t address, RgbMatchedBy by = RgbMatchedBy::VendorCatalog) {
  return {false, by, kind, address};
}

// Probes the fake network's bus with a delay callback that does nothing, so waits cost no time;
// subsys defaults to present.
ProbeOutcome probe(const std::shared_ptr<FakeI2c>& net, std::vector<RgbCandidate> candidates, bool subsys = true) {
  return probe_rgb_controllers(net->bus(), candidates, subsys, [](rt::Duration) {});
}

// The bytes at 0x1C02 and 0x1C03 are the config registers the ENE probe reads along with the name.
std::shared_ptr<testing::EneDevice> ene_device(FakeI2c& net, std::string_view name, std::uint8_t cfg2,
                                               std::uint8_t cfg3) {
  auto d = net.add<testing::EneDevice>(0, 0x67);
  d->set_name(name);
  d->regs[0x1C02] = cfg2;
  d->regs[0x1C03] = cfg3;
  return d;
}

// The two named devices share cfg2 3 and cfg3 7 yet get 3 and 7 zones, so the name decides their
// layout. For other names the count follows cfg2 clamped to 1..64: 0 gives 1, and 200 gives 64.
TEST(ProbeRgbControllers, EneLayoutFollowsTheDeviceName) {
  struct Case {
    std::string_view name;
    std::uint8_t cfg2, cfg3;
    std::uint32_t zones;
    std::string_view first_block;  // where the first direct colour block goes
  };
  const Case cases[] = {
      {"ROG STRIX ARION", 3, 7, 3, "w 67: 00 81 00"},
      {"AUMA0-E6K5-0107", 3, 7, 7, "w 67: 00 81 00"},
      {"OTHER", 0, 9, 1, "w 67: 00 80 00"},
      {"OTHER", 200, 9, 64, "w 67: 00 80 00"},
      {"OTHER", 64, 9, 64, "w 67: 00 80 00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.cfg2));
    auto net = std::make_shared<FakeI2c>();
    ene_device(*net, c.name, c.cfg2, c.cfg3);
    auto out = probe(net, {cand(K::EneGpu, 0x67)});
    ASSERT_TRUE(out.controller);
    EXPECT_EQ(out.identified_by, RgbIdentifiedBy::Signature);
    EXPECT_EQ(out.controller->zones(), c.zones);
    net->clear_log();
    ASSERT_TRUE(out.controller->set_static_color(Rgb{1, 2, 3}));
    // After clearing the log, the fifth transfer writes the first colour block, at 0x81 for the
    // named layouts and 0x80 otherwise.
    EXPECT_EQ(net->log().at(4), c.first_block);
  }
}

// A failing name read at 0x1005 rejects only that candidate; the probe moves on, and matched_by
// comes from the candidate that answered.
TEST(ProbeRgbControllers, EneNameReadFailureTriesTheNextCandidate) {
  auto net = std::make_shared<FakeI2c>();
  auto d = ene_device(*net, "X", 1, 1);
  d->failing_reads.insert(0x1005);
  auto galax = net->add<testing::RegisterDevice>(0, 0x51);
  galax->regs[0x00] = 0x80;
  auto out = probe(net, {cand(K::EneGpu, 0x67), cand(K::GalaxV2, 0x51, RgbMatchedBy::PciSlotFallback)});
  ASSERT_TRUE(out.controller);
  EXPECT_EQ(out.controller->chip(), "Galax/KFA2 v2");
  EXPECT_EQ(out.matched_by, RgbMatchedBy::PciSlotFallback);
}

// Both devices would answer, but the first listed wins; PNY is accepted on presence alone, which
// identified_by records.
TEST(ProbeRgbControllers, CandidatesAreTriedInListOrder) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::RegisterDevice>(0, 0x49);
  auto galax = net->add<testing::RegisterDevice>(0, 0x51);
  galax->regs[0x00] = 0x80;
  auto out = probe(net, {cand(K::PnyGpu, 0x49), cand(K::GalaxV2, 0x51)});
  ASSERT_TRUE(out.controller);
  EXPECT_EQ(out.controller->chip(), "PNY/Palit Turing-Ada");
  EXPECT_EQ(out.identified_by, RgbIdentifiedBy::VendorPresence);
}

// regs builds a device answering fixed register values; replies builds one returning scripted
// answers in order.
TEST(ProbeRgbControllers, Identifications) {
  struct Case {
    std::string_view name;
    RgbCandidate candidate;
    std::function<void(FakeI2c&)> setup;
    std::string_view chip;  // "" when not recognised
  };
  auto regs = [](std::uint8_t address, std::map<std::uint8_t, std::uint8_t> values) {
    return [=](FakeI2c& net) { net.add<testing::RegisterDevice>(0, address)->regs = values; };
  };
  auto replies = [](std::uint8_t address, std::vector<testing::Bytes> answers) {
    return [=](FakeI2c& net) {
      auto d = net.add<testing::ScriptedDevice>(0, address);
      for (const auto& a : answers) d->replies.push_back(a);
    };
  };
  // Among others: Aura needs 0x15 and 0x89 at 0x20/0x21, EVGA v3 a six-byte reply, Blackwell three
  // bytes, and Fusion v1 away from 0x48 a second reply of 0x12.
  const Case cases[] = {
      {"aura magic", cand(K::AuraGpuDirect, 0x29), regs(0x29, {{0x20, 0x15}, {0x21, 0x89}}), "ENE/ITE (Aura direct)"},
      {"aura wrong magic", cand(K::AuraGpuDirect, 0x29), regs(0x29, {{0x20, 0x15}, {0x21, 0x88}}), ""},
      {"galax v1", cand(K::GalaxV1, 0x23), regs(0x23, {{0x00, 0x27}}), "Galax/KFA2 v1"},
      {"galax v1 wrong id", cand(K::GalaxV1, 0x23), regs(0x23, {{0x00, 0x80}}), ""},
      {"gp102", cand(K::EvgaGp102, 0x20), regs(0x20, {{0x04, 0x1F}}), "EVGA GP102"},
      {"msi presence", cand(K::MsiGpuV2, 0x68), regs(0x68, {}), "MSI-ITE9 (v2)"},
      {"nothing there", cand(K::MsiGpu, 0x68), [](FakeI2c&) {}, ""},
      {"evga v3 six bytes", cand(K::EvgaGpuV3, 0x2d), replies(0x2d, {{1, 2, 3, 4, 5, 6}}), "EVGA Ampere"},
      {"evga v3 short", cand(K::EvgaGpuV3, 0x2d), replies(0x2d, {{1, 2, 3}}), ""},
      {"fusion v1 at 0x48 needs no read", cand(K::GigabyteFusionGpu, 0x48), replies(0x48, {}), "Gigabyte Fusion v1"},
      {"fusion v1 elsewhere", cand(K::GigabyteFusionGpu, 0x47), replies(0x47, {{0xAB}, {0x12}}), "Gigabyte Fusion v1"},
      {"fusion v1 bad version", cand(K::GigabyteFusionGpu, 0x47), replies(0x47, {{0xAB}, {0x13}}), ""},
      {"fusion 2", cand(K::GigabyteFusion2Gpu, 0x50), replies(0x50, {{0xAB, 0, 0, 0}}), "Gigabyte Fusion 2"},
      {"blackwell", cand(K::GigabyteFusion2Blackwell, 0x75), replies(0x75, {{1, 1, 1}}),
       "Gigabyte Fusion 2 Blackwell"},
      {"blackwell short", cand(K::GigabyteFusion2Blackwell, 0x75), replies(0x75, {{1, 1}}), ""},
      {"colorful", cand(K::Colorful, 0x61), replies(0x61, {{0xAA, 0xEF, 0x81, 0}}), "Colorful iGame"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto net = std::make_shared<FakeI2c>();
    c.setup(*net);
    auto out = probe(net, {c.candidate});
    // A rejected probe still hands the bus back.
    if (c.chip.empty()) {
      EXPECT_FALSE(out.controller);
      EXPECT_TRUE(out.bus);
    } else {
      ASSERT_TRUE(out.controller);
      EXPECT_EQ(out.controller->chip(), c.chip);
    }
  }
}

TEST(ProbeRgbControllers, FusionAt0x48IsAcceptedWithoutReading) {
  auto net = std::make_shared<FakeI2c>();
  net->add<testing::ScriptedDevice>(0, 0x48);
  auto out = probe(net, {cand(K::GigabyteFusionGpu, 0x48)});
  ASSERT_TRUE(out.controller);
  // At 0x48 the probe issues only writes, one 0xab then three 0x00, and no read.
  EXPECT_EQ(net->log(), (std::vector<std::string>{"w 48: ab", "w 48: 00", "w 48: 00", "w 48: 00"}));
}

// The bus that goes in comes back as the same object, not a reopened one.
TEST(ProbeRgbControllers, HandsTheSameBusBackWhenNothingAnswers) {
  auto net = std::make_shared<FakeI2c>();
  auto bus = net->bus();
  I2cBus* raw = bus.get();
  auto out = probe_rgb_controllers(std::move(bus), std::vector<RgbCandidate>{cand(K::EneGpu, 0x67)}, true,
                                   [](rt::Duration) {});
  EXPECT_FALSE(out.controller);
  EXPECT_EQ(out.bus.get(), raw);
}

// EpicX reports 4 zones when the subsystem flag is set and 3 otherwise.
TEST(ProbeRgbControllers, EpicXZonesFollowTheSubsystemDevice) {
  for (const bool present : {false, true}) {
    auto net = std::make_shared<FakeI2c>();
    net->add<testing::RegisterDevice>(0, 0x60);
    auto out = probe(net, {cand(K::PnyArgbEpicX, 0x60)}, present);
    ASSERT_TRUE(out.controller);
    EXPECT_EQ(out.controller->zones(), present ? 4U : 3U);
  }
}

}  // namespace
}  // namespace mrvn::rgb
