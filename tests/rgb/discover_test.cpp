/*
 * Tests GPU RGB discovery: building the candidate controller list from PCI ids, parsing PCI id
 * text, listing GPU i2c adapters from a fake sysfs tree, reporting why access failed, and
 * validating effect requests against an effect table. The sysfs tests share one fixture. In it, a
 * temporary directory serves as the sysfs root, and a fake i2c network supplies the host and
 * records how many bus nodes are open.
 */
#include <gtest/gtest.h>

#include "rgb/discover.hpp"
#include "support/rgb/fake_i2c.hpp"
#include "support/subprocess.hpp"

namespace mrvn::rgb {
namespace {

using testing::FakeI2c;
using testing::FakeSysfs;
using K = RgbControllerKind;
using M = RgbMatchedBy;

// Renders each candidate as kind@two-digit-hex-address/match-reason so a whole list compares as
// one string; every entry ends with a space, so each expected string ends with one too.
std::string describe(const std::vector<RgbCandidate>& list) {
  std::string out;
  for (const auto& c : list) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s@0x%02x/%s ", std::string(kind_name(c.kind)).c_str(), c.address,
                  std::string(matched_by_text(c.matched_by)).c_str());
    out += buf;
  }
  return out;
}

TEST(ProbeRgbCatalog, CandidatesPerBoard) {
  struct Case {
    std::string_view name;
    GpuPciIds ids;
    std::string expected;
  };
  // The five pci_slot_fallback entries in the order the catalog appends them after any board or
  // vendor matches.
  const std::string fallback5 =
      "EneGpu@0x67/pci_slot_fallback AuraGpuDirect@0x29/pci_slot_fallback AuraGpuDirect@0x2a/pci_slot_fallback "
      "GalaxV2@0x51/pci_slot_fallback GalaxV1@0x23/pci_slot_fallback ";
  // The expected strings show the rules. An exact_board entry comes first and may repeat a
  // vendor_catalog address, as EneGpu@0x67 does. A kind already listed by the vendor catalog is
  // left out of the fallback tail. The MSI variant turns on the GPU ids: MsiGpuV2 for device
  // 0x2684 or an unknown device, and MsiGpu for 0x2204 or another GPU vendor. With no subsystem
  // vendor only the fallback remains; with no subsystem device exact_board is dropped but
  // vendor_catalog stays.
  const Case cases[] = {
      {"asus strix 4090", {0x1043, 0x889c, 0x10de, 0x2684},
       "EneGpu@0x67/exact_board EneGpu@0x67/vendor_catalog AuraGpuDirect@0x29/vendor_catalog "
       "AuraGpuDirect@0x2a/vendor_catalog GalaxV2@0x51/pci_slot_fallback GalaxV1@0x23/pci_slot_fallback "},
      {"nvidia reference", {0x10de, 0x1234, 0x10de, 0x2684},
       "GalaxV2@0x51/vendor_catalog GalaxV1@0x23/vendor_catalog EneGpu@0x67/pci_slot_fallback "
       "AuraGpuDirect@0x29/pci_slot_fallback AuraGpuDirect@0x2a/pci_slot_fallback "},
      {"msi ada", {0x1462, 1, 0x10de, 0x2684}, "MsiGpuV2@0x68/vendor_catalog " + fallback5},
      {"msi ampere", {0x1462, 1, 0x10de, 0x2204}, "MsiGpu@0x68/vendor_catalog " + fallback5},
      {"msi unknown device", {0x1462, 1, 0x10de, std::nullopt}, "MsiGpuV2@0x68/vendor_catalog " + fallback5},
      {"msi on amd", {0x1462, 1, 0x1002, 0x7000}, "MsiGpu@0x68/vendor_catalog " + fallback5},
      {"gigabyte other board", {0x1458, 0x1111, 0x10de, 0x2204}, fallback5},
      {"gigabyte vision", {0x1458, 0x4044, 0x10de, 0x2204}, "GigabyteFusion2Gpu@0x63/exact_board " + fallback5},
      {"colorful", {0x7377, 0x1, 0x10de, 0x2204}, fallback5},
      {"no subsystem vendor", {std::nullopt, 0x889c, 0x10de, 0x2204}, fallback5},
      {"asus without subsystem device", {0x1043, std::nullopt, 0x10de, 0x2204},
       "EneGpu@0x67/vendor_catalog AuraGpuDirect@0x29/vendor_catalog AuraGpuDirect@0x2a/vendor_catalog "
       "GalaxV2@0x51/pci_slot_fallback GalaxV1@0x23/pci_slot_fallback "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    const auto list = probe_rgb_catalog(c.ids);
    EXPECT_EQ(describe(list), c.expected);
    // The catalog only proposes candidates; none is marked validated until a probe has answered.
    for (const auto& cand : list) EXPECT_FALSE(cand.validated);
  }
}

// Accepted: a lowercase 0x prefix or none, surrounding whitespace including a newline, and hex
// digits in either case. Rejected: an uppercase 0X, a bare prefix, empty input, five digits, a
// doubled prefix, a sign, and an embedded NUL.
TEST(ParsePciId, Forms) {
  EXPECT_EQ(parse_pci_id("0x10de\n"), 0x10de);
  EXPECT_EQ(parse_pci_id("  10DE "), 0x10de);
  EXPECT_EQ(parse_pci_id("0X10de"), std::nullopt);
  EXPECT_EQ(parse_pci_id("0x"), std::nullopt);
  EXPECT_EQ(parse_pci_id(""), std::nullopt);
  EXPECT_EQ(parse_pci_id("0x12345"), std::nullopt);
  EXPECT_EQ(parse_pci_id("0x0x10"), std::nullopt);
  EXPECT_EQ(parse_pci_id("-1"), std::nullopt);
  // The explicit length 7 keeps the NUL and the bytes after it inside the string, so the parser
  // sees all of them.
  EXPECT_EQ(parse_pci_id(std::string("0x10\0de", 7)), std::nullopt);
}

// Members initialise in declaration order, so dir exists before sysfs and host use its path; host
// comes from net so the fake network backs every bus the code opens.
class DiscoveryTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  FakeSysfs sysfs{dir.path()};
  std::shared_ptr<FakeI2c> net = std::make_shared<FakeI2c>();
  std::shared_ptr<RgbHost> host = net->host(dir.path());
};

// Only adapters whose nearest PCI device is a GPU are kept. Bus 5 sits under a bridge, and bus 6
// belongs to a device not treated as a GPU, so both are dropped.
TEST_F(DiscoveryTest, AdaptersBelongToTheirNearestPciDeviceWhenItIsAGpu) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x1043", "0x889c");
  sysfs.add_pci("0000:02:00.0", "0x8086", "0x1234", "0x8086", "0x0001");
  sysfs.add_pci("0000:03:00.0", "0x1002", "0x7000", "0x1002", "0x0001");
  sysfs.add_adapter(3, "0000:01:00.0");
  sysfs.add_adapter(5, "0000:01:00.0", /*under_bridge=*/true);
  sysfs.add_adapter(6, "0000:02:00.0");
  sysfs.add_adapter(7, "0000:03:00.0");
  // An i2c entry with no bus number that points at the PCI root instead of a device must be
  // skipped, not reported.
  std::filesystem::create_directory_symlink("../../../devices/pci0000:00", dir.path() / "sys/bus/i2c/devices/i2c-x");
  auto adapters = list_gpu_i2c_adapters(*host);
  // The listing order is not asserted, so results are sorted by bus before comparing.
  std::sort(adapters.begin(), adapters.end(), [](auto& a, auto& b) { return a.bus < b.bus; });
  EXPECT_EQ(adapters, (std::vector<GpuI2cAdapter>{{3, "0000:01:00.0"}, {7, "0000:03:00.0"}}));
  // add_pci takes vendor, device, subsystem vendor, subsystem device, while GpuPciIds lists the
  // subsystem pair first.
  const auto ids = read_gpu_pci_ids(*host, "0000:01:00.0");
  EXPECT_EQ(ids, (GpuPciIds{0x1043, 0x889c, 0x10de, 0x2684}));
}

// A root with no sysfs tree yields an empty list rather than an error.
TEST_F(DiscoveryTest, MissingSysfsGivesNoAdapters) {
  RgbHost empty;
  empty.root = dir.path() / "nothing";
  EXPECT_TRUE(list_gpu_i2c_adapters(empty).empty());
}

// An address with an eight-digit domain does not match the sysfs name, so the lookup is textual.
// "Not openable" is reported only once no bus can be opened; while bus 4 opens, the error is that
// nothing answered.
TEST_F(DiscoveryTest, CheckGpuAccessReasons) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x10de", "0x1234");
  sysfs.add_adapter(3, "0000:01:00.0");
  sysfs.add_adapter(4, "0000:01:00.0");
  net->make_unopenable(3);
  const std::string prefix = "no controllable RGB controller for ";

  auto r = check_gpu_i2c_access(*host, "00000000:01:00.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), prefix + "00000000:01:00.0: no GPU i2c bus found in sysfs");

  r = check_gpu_i2c_access(*host, "0000:01:00.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), prefix + "0000:01:00.0: i2c bus present but no known RGB controller answered");
  // Every bus opened while probing has been closed again by the time the error returns.
  EXPECT_EQ(net->open_count(), 0);

  net->make_unopenable(4);
  r = check_gpu_i2c_access(*host, "0000:01:00.0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            prefix + "0000:01:00.0: i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel "
                     "module, run the worker as root)");
}

// A device at 0x51 whose register 0 reads 0x80 identifies as Galax v2. The returned controller
// holds its bus node open, so the open count drops to 0 only when it leaves scope.
TEST_F(DiscoveryTest, CheckGpuAccessOpensTheAnsweringController) {
  sysfs.add_pci("0000:01:00.0", "0x10de", "0x2684", "0x10de", "0x1234");
  sysfs.add_adapter(4, "0000:01:00.0");
  net->add<testing::RegisterDevice>(4, 0x51)->regs[0x00] = 0x80;
  {
    auto r = check_gpu_i2c_access(*host, "0000:01:00.0");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ((*r)->chip(), "Galax/KFA2 v2");
    EXPECT_EQ(net->open_count(), 1);
  }
  EXPECT_EQ(net->open_count(), 0);
}

// Each table entry gives an id, a display name, a colour-count range, and flags in the order
// speed, brightness, direction.
TEST(CheckEffectRequest, Refusals) {
  const RgbEffectInfo effects[] = {{"static", "Static", 1, 1, false, true, false},
                                   {"wave", "Wave", 0, 0, true, true, true}};
  struct Case {
    std::string_view name;
    LedEffectRequest request;
    std::string error;
  };
  // Lookup is by id and case-sensitive, so "Static" fails. The colour count in the message is
  // capped at 255, so 300 shows as 255. Speed is checked before direction: the third case breaks
  // both rules but reports speed.
  const Case cases[] = {
      {"unknown", {"Static", {}, {}, 50, {}}, "unsupported: unknown RGB effect Static"},
      {"too many colours", {"static", std::vector<Rgb>(300), {}, 50, {}},
       "unsupported: effect static expects 1..=1 colors, got 255"},
      {"speed not accepted", {"static", {Rgb{}}, 10, {}, LedDirection::Left},
       "unsupported: effect static does not accept parameter speed"},
      {"brightness required", {"static", {Rgb{}}, {}, {}, {}},
       "unsupported: effect static requires parameter brightness"},
      {"direction required", {"wave", {}, 1, 2, {}}, "unsupported: effect wave requires parameter direction"},
      {"ok", {"wave", {}, 1, 2, LedDirection::Right}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    auto r = check_effect_request(effects, c.request);
    if (c.error.empty()) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->id, "wave");
      // form() joins the accepted parameters with '+' in flag order.
      EXPECT_EQ(r->form(), "speed+brightness+direction");
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
}

}  // namespace
}  // namespace mrvn::rgb
