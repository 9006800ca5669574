/*
 * Tests build_led_detection_report against a fake sysfs tree and FakeI2c. The cases cover card
 * order by PCI address, the choice of I2C bus, and the outcome code for unopenable buses,
 * uncatalogued boards, unrelated answers and fallback matches. They also check which outcomes
 * carry debug data or file a global error report, that the scan result is cached between calls,
 * and that detection waits for the session mutex. The fixture resets the global error report queue
 * in its constructor and destructor so that reports never carry over between tests.
 */
#include <gtest/gtest.h>

#include "lib/error_reports.hpp"
#include "modules/led_report/led_report.hpp"
#include "support/rgb/fake_i2c.hpp"
#include "support/subprocess.hpp"

namespace mrvn::led_report {
namespace {

using testing::FakeI2c;

class LedReportTest : public ::testing::Test {
 protected:
  LedReportTest() { error_reports::reset_for_test(); }
  ~LedReportTest() override { error_reports::reset_for_test(); }

  // Every call in a test shares the same detection state, which is what lets a test see the cached
  // scan.
  LedDetectionReport report() { return build_led_detection_report(*host, state, session); }

  std::vector<error_reports::ErrorReport> drained() {
    auto d = error_reports::try_drain();
    // An empty drain yields an empty vector, so tests can check emptiness directly.
    return d ? d->reports : std::vector<error_reports::ErrorReport>{};
  }

  // Transfers of the scan: one-byte write of 0x00 with a one-byte read.
  int scan_like_transfers() const {
    int n = 0;
    // Counts log lines ending in ": 00 / 1", the fake's record of such a transfer.
    for (const auto& line : net->log()) n += line.ends_with(": 00 / 1") ? 1 : 0;
    return n;
  }

  testing::TempDir dir;
  testing::FakeSysfs sysfs{dir.path()};
  std::shared_ptr<FakeI2c> net = std::make_shared<FakeI2c>();
  std::shared_ptr<rgb::RgbHost> host = net->host(dir.path());
  RgbDetectionState state;
  std::mutex session;
};

// Adds an ENE device at 0x67. Register 0x1C03 is set to 2, which the report returns as two zones.
std::shared_ptr<testing::EneDevice> add_ene(FakeI2c& net, std::uint32_t bus) {
  auto d = net.add<testing::EneDevice>(bus, 0x67);
  d->set_name("AUMA0-E6K5-0107");
  d->regs[0x1C03] = 2;
  return d;
}

// Card 41:00.0 is added first, yet 01:00.0 is listed first. Its bus is 2, and an exact catalogue
// match carries no debug, files no report and leaves no handle open.
TEST_F(LedReportTest, CardsInAddressOrderAndCatalogueMatchesCarryNoDebug) {
  sysfs.add_pci("0000:41:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_adapter(1, "0000:41:00.0");
  sysfs.add_adapter(2, "0000:01:00.0");
  add_ene(*net, 1);
  add_ene(*net, 2);
  const auto r = report();
  ASSERT_EQ(r.cards.size(), 2U);
  ASSERT_EQ(r.controllable.size(), 2U);
  EXPECT_EQ(r.cards[0].pciBdf, "0000:01:00.0");
  EXPECT_EQ(r.controllable[0].pciBdf, "0000:01:00.0");
  EXPECT_EQ(r.controllable[0].zones, 2U);
  EXPECT_EQ(r.controllable[0].i2cBus, 2U);
  const auto& card = r.cards[0];
  EXPECT_EQ(code_text(card.code), "controllable");
  EXPECT_EQ(card.matchedBy, rgb::RgbMatchedBy::ExactBoard);
  EXPECT_FALSE(card.debug);
  const auto j = card_json(card);
  EXPECT_EQ(j["vendor"], "asus-ene");
  EXPECT_EQ(j["effects"].size(), 10U);
  EXPECT_FALSE(j.contains("debug"));
  EXPECT_EQ(net->open_count(), 0);
  EXPECT_TRUE(drained().empty());
}

// Bus 5 is registered before bus 3, yet bus 3 is chosen and only one bus is ever opened, so buses
// are tried in ascending order and the scan stops at the first that answers.
TEST_F(LedReportTest, StopsAtTheFirstAnsweringBus) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_adapter(5, "0000:01:00.0");
  sysfs.add_adapter(3, "0000:01:00.0");
  add_ene(*net, 3);
  add_ene(*net, 5);
  const auto r = report();
  EXPECT_EQ(r.cards.at(0).i2cBus, 3U);
  EXPECT_EQ(net->opened_total(), 1);
}

// An unopenable bus gives device_node_unavailable with no transfers and no report. The debug data
// lists the bus, its open error and the catalogue candidates.
TEST_F(LedReportTest, UnopenableBusesMakeTheDeviceNodesUnavailable) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_adapter(3, "0000:01:00.0");
  net->make_unopenable(3);
  const auto r = report();
  const auto& card = r.cards.at(0);
  EXPECT_EQ(code_text(card.code), "device_node_unavailable");
  EXPECT_EQ(card.detail, "GPU i2c adapters exist but their device nodes are unavailable");
  ASSERT_TRUE(card.debug);
  ASSERT_EQ(card.debug->unopenableBuses.size(), 1U);
  EXPECT_EQ(card.debug->unopenableBuses[0].error, "i2c error: open /dev/i2c-3: No such file or directory (os error 2)");
  EXPECT_TRUE(net->log().empty());
  EXPECT_TRUE(drained().empty());
  EXPECT_EQ(debug_json(*card.debug).dump(),
            R"j({"pciVendor":"0x10de","pciDevice":"0x2684","subsystemVendor":"0x1043","subsystemDevice":"0x889c",)j"
            R"j("i2cBuses":[3],"unopenableBuses":[{"i2cBus":3,"error":"i2c error: open /dev/i2c-3: No such file or )j"
            R"j(directory (os error 2)"}],"catalogCandidates":["EneGpu@0x67","EneGpu@0x67","AuraGpuDirect@0x29",)j"
            R"j("AuraGpuDirect@0x2a"]})j");
}

// An uncatalogued board answering at 0x67 files one HardwareRgb report. Its name uses "?" for the
// empty subsystem device.
TEST_F(LedReportTest, UncataloguedBoardAnsweringIsReportedOnceAndTheScanIsCached) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1234", "");
  sysfs.add_adapter(3, "0000:01:00.0");
  net->add<testing::ScriptedDevice>(3, 0x67);
  auto r = report();
  const auto& card = r.cards.at(0);
  EXPECT_EQ(code_text(card.code), "board_not_catalogued");
  ASSERT_TRUE(card.debug);
  EXPECT_EQ(card.debug->answeringAddresses, (std::vector<AnsweringAddress>{{3, "0x67", false}}));
  const int first_scan = scan_like_transfers();
  auto reports = drained();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].tag, error_reports::Tag::HardwareRgb);
  EXPECT_EQ(reports[0].name, "UnsupportedRgbCard(subsys=0x1234:? dev=0x10de:0x2684)");
  EXPECT_EQ(reports[0].message, "a device answered at a catalogued RGB address but no driver could identify it");
  EXPECT_EQ(*reports[0].context,
            nlohmann::json::parse(R"j({"answering_addresses":"3@0x67","i2c_buses":"3",)j"
                                  R"j("discovery_code":"board_not_catalogued","subsystem_vendor":"0x1234",)j"
                                  R"j("pci_vendor":"0x10de","pci_device":"0x2684"})j"));

  net->clear_log();
  r = report();
  EXPECT_EQ(r.cards.at(0).debug->answeringAddresses.size(), 1U);
  // The second report reuses the cached scan and makes exactly nine fewer scan transfers than the
  // first, without filing a second report.
  EXPECT_EQ(scan_like_transfers(), first_scan - 9);
  EXPECT_TRUE(drained().empty());

  // A device that starts answering does not change the cached list while
  // the outcome and buses stay the same.
  net->add<testing::ScriptedDevice>(3, 0x29);
  r = report();
  EXPECT_EQ(r.cards.at(0).debug->answeringAddresses.size(), 1U);
}

// A catalogued board answering only at an address outside the catalogue gives controller_no_ack
// and files nothing.
TEST_F(LedReportTest, CataloguedBoardWithAnUnrelatedAnswerFilesNothing) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1462", "0x0001");
  sysfs.add_adapter(3, "0000:01:00.0");
  net->add<testing::ScriptedDevice>(3, 0x49);
  const auto r = report();
  const auto& card = r.cards.at(0);
  EXPECT_EQ(code_text(card.code), "controller_no_ack");
  EXPECT_EQ(card.debug->answeringAddresses, (std::vector<AnsweringAddress>{{3, "0x49", false}}));
  EXPECT_TRUE(drained().empty());
}

// An uncatalogued board whose controller is identified by signature is controllable through the
// PCI slot fallback. It keeps its debug data and files one report naming the driver.
TEST_F(LedReportTest, FallbackControllerKeepsItsDebugAndIsReported) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1234", "0x0002");
  sysfs.add_adapter(3, "0000:01:00.0");
  net->add<testing::RegisterDevice>(3, 0x51)->regs[0x00] = 0x80;
  const auto r = report();
  const auto& card = r.cards.at(0);
  EXPECT_EQ(code_text(card.code), "controllable");
  EXPECT_EQ(card.matchedBy, rgb::RgbMatchedBy::PciSlotFallback);
  EXPECT_TRUE(card.debug);
  auto reports = drained();
  ASSERT_EQ(reports.size(), 1U);
  EXPECT_EQ(reports[0].message, "RGB locate works on this card, but no catalog row names this board");
  const auto& ctx = *reports[0].context;
  EXPECT_EQ(ctx["matched_by"], "pci_slot_fallback");
  EXPECT_EQ(ctx["identified_by"], "signature");
  EXPECT_EQ(ctx["driver"], "galax / Galax/KFA2 v2");
  EXPECT_EQ(ctx["discovery_code"], "controllable");
}

TEST_F(LedReportTest, DetectionWaitsForTheSessionLock) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_adapter(3, "0000:01:00.0");
  add_ene(*net, 3);
  // The test holds the session mutex, so the report thread must block before any I2C transfer; the
  // empty log after 50 ms shows it did not start scanning.
  std::unique_lock held(session);
  std::atomic<bool> done{false};
  std::thread t([&] {
    (void)report();
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(done.load());
  EXPECT_TRUE(net->log().empty());
  // Releasing the lock lets the report finish; join waits for it before done is checked.
  held.unlock();
  t.join();
  EXPECT_TRUE(done.load());
}

}  // namespace
}  // namespace mrvn::led_report
