#include "modules/pcie/aer.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "gpu/nvml_scenario.hpp"
#include "json/write.hpp"
#include "modules/pcie/pci_bdf.hpp"

namespace mrvn::pcie {
namespace {

namespace fs = std::filesystem;
using gpu::testing::Json;

void write(const fs::path& file, std::string_view text) {
  // Binary mode writes "\r\n" and "\xff" exactly as given.
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// value() throws if writing fails, which fails the test instead of comparing an empty string.
std::string compact(const json::Value& v) { return json::write_compact(v).value(); }

TEST(ParsePciBdf, SysfsForm) {
  struct Case {
    const char* input;
    std::optional<std::string> expected;
  };
  // An eight-digit domain is cut to four, hex is lowercased, whitespace trimmed and a short or
  // empty domain padded to 0000; a missing domain, path text or a non-hex digit gives no address.
  const Case cases[] = {
      {"00000000:17:00.0", "0000:17:00.0"},
      {"  0000:3B:00.0 \n", "0000:3b:00.0"},
      {"1:65:00.1", "0001:65:00.1"},
      {":17:00.0", "0000:17:00.0"},
      {"0000:17:00.0:1", "0000:17:00.0:1"},
      {"17:00.0", std::nullopt},
      {"", std::nullopt},
      {"0000:17:00.0/..", std::nullopt},
      {"0000:1g:00.0", std::nullopt},
      {"0000:17:00 0", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(parse_pci_bdf(c.input), c.expected);
  }
}

class AerTree : public gpu::testing::NvmlScenarioTest {
 protected:
  fs::path devices() const { return dir_ / "sys/bus/pci/devices"; }

  // A device entry as sysfs has it: a link to the device's directory.
  fs::path add_device(const std::string& address) {
    // The entry under devices is a link, not the directory, so the reading code has to follow
    // symlinks as it would in sysfs.
    const auto real = dir_ / "sys/devices/pci0000:00" / address;
    fs::create_directories(real);
    fs::create_directories(devices());
    fs::create_directory_symlink(real, devices() / address);
    return real;
  }
};

TEST_F(AerTree, CounterFiles) {
  struct Case {
    const char* name;
    std::optional<std::string> text;  // none: no file
    std::string expected;
  };
  // Zero counts are left out of details; malformed lines are skipped and padded ones trimmed; a
  // repeated name adds every value to the total (1+2+7=10) but shows its last; the kernel's TOTAL_
  // lines appear in details yet are not summed (1+2+4=7); the total stays at the largest 64-bit
  // value instead of wrapping; non-UTF-8 or missing files are unavailable.
  const Case cases[] = {
      {"zeros left out of details", "RxErr 0\nBadTLP 2\nTimeout 2\n",
       R"({"available":true,"total":4,"details":{"BadTLP":2,"Timeout":2}})"},
      {"malformed lines add nothing", "Lonely\nBadDLLP x\nRollover 3 extra\n\n  Spaced\t5  \r\n",
       R"({"available":true,"total":8,"details":{"Rollover":3,"Spaced":5}})"},
      {"a repeated name keeps its place and its last value", "A 1\nB 2\nA 7\n",
       R"({"available":true,"total":10,"details":{"A":7,"B":2}})"},
      {"the kernel's totals are not counted again",
       "RxErr 1\nBadTLP 2\nTOTAL_ERR_COR 3\nUndefined 4\nTOTAL_ERR_NONFATAL 4\nTOTAL_ERR_FATAL 0\n",
       R"({"available":true,"total":7,"details":{"RxErr":1,"BadTLP":2,"TOTAL_ERR_COR":3,"Undefined":4,)"
       R"("TOTAL_ERR_NONFATAL":4}})"},
      {"empty", "", R"({"available":true,"total":0,"details":{}})"},
      {"total saturates", "A 18446744073709551615\nB 1\n",
       R"({"available":true,"total":18446744073709551615,"details":{"A":18446744073709551615,"B":1}})"},
      {"not UTF-8", "A\xff 1\n", R"({"available":false})"},
      {"missing", std::nullopt, R"({"available":false})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = dir_ / "counters";
    // Removed first, so the missing case does not read the previous case's file.
    fs::remove(file);
    if (c.text) write(file, *c.text);
    EXPECT_EQ(compact(read_aer_counter_file(file)), c.expected);
  }
}

TEST_F(AerTree, ReportPerGpu) {
  auto scenario = gpus(5);
  scenario["gpus"][1]["bus_id"] = "00000000:18:00.0";       // not in sysfs
  scenario["gpus"][2]["bus_id"] = "17:00.0";                // does not parse
  scenario["gpus"][3]["bus_id"] = "0000:17:00.0:11:2";      // too long
  scenario["gpus"][4]["errors"] = {{"nvmlDeviceGetPciInfo_v3", 3}};  // no bus id
  const auto backend = open(scenario);
  const auto gpu0 = add_device("0000:17:00.0");
  write(gpu0 / "aer_dev_correctable", "RxErr 0\nBadTLP 3\nTOTAL_ERR_COR 3\n");
  write(gpu0 / "aer_dev_nonfatal", "Undefined 0\n");
  // A directory where the file should be makes that counter unavailable while its siblings still
  // report.
  fs::create_directories(gpu0 / "aer_dev_fatal");  // unreadable as a file

  const auto report = pcie_aer_report(*backend, devices());
  // A GPU without a parsable bus id reports only index and available false; one whose id parses
  // but is rejected keeps its bdf with exists false and an error.
  EXPECT_EQ(compact(report),
            R"({"available":true,"gpus":[)"
            R"({"bdf":"0000:17:00.0","exists":true,)"
            R"("correctable":{"available":true,"total":3,"details":{"BadTLP":3,"TOTAL_ERR_COR":3}},)"
            R"("nonfatal":{"available":true,"total":0,"details":{}},"fatal":{"available":false},)"
            R"("index":0,"available":true},)"
            R"({"bdf":"0000:18:00.0","exists":false,"index":1,"available":true},)"
            R"({"index":2,"available":false},)"
            R"({"bdf":"0000:17:00.0:11:2","exists":false,"error":"invalid PCI address","index":3,"available":true},)"
            R"({"index":4,"available":false}]})");

  // Sums over the GPUs that exist in sysfs.
  EXPECT_EQ(sum_pcie_aer_counters(*backend, {}, devices()), (AerTotals{3u, 0u, std::nullopt}));
  const std::vector<std::uint32_t> only_missing{1, 2};
  // When no selected GPU exists in sysfs, there are no totals at all.
  EXPECT_EQ(sum_pcie_aer_counters(*backend, only_missing, devices()), std::nullopt);
  const std::vector<std::uint32_t> first{0};
  EXPECT_EQ(sum_pcie_aer_counters(*backend, first, devices()), (AerTotals{3u, 0u, std::nullopt}));
}

TEST_F(AerTree, SumsAddUpAndCap) {
  auto scenario = gpus(3);
  const auto backend = open(scenario);
  for (const char* address : {"0000:17:00.0", "0000:18:00.0", "0000:19:00.0"}) {
    const auto dir = add_device(address);
    write(dir / "aer_dev_correctable", "A 4294967290\n");
    write(dir / "aer_dev_nonfatal", "B 1\n");
    write(dir / "aer_dev_fatal", "C 0\n");
  }
  // Three times 4294967290 stops at 4294967295, the 32-bit maximum, while nonfatal adds to 3 and
  // fatal is a present 0.
  EXPECT_EQ(sum_pcie_aer_counters(*backend, {}, devices()), (AerTotals{4294967295u, 3u, 0u}));
  const std::vector<std::uint32_t> two{2, 0};
  // Selecting GPUs 2 and 0 in any order sums just those two: nonfatal is 2, correctable is still
  // capped.
  EXPECT_EQ(sum_pcie_aer_counters(*backend, two, devices()), (AerTotals{4294967295u, 2u, 0u}));
}

TEST_F(AerTree, WithoutDevicesOrInventory) {
  const auto backend = open(gpus(2));
  // With no device directory each GPU is listed with exists false, and the sums are absent.
  EXPECT_EQ(compact(pcie_aer_report(*backend, dir_ / "empty")),
            R"({"available":true,"gpus":[{"bdf":"0000:17:00.0","exists":false,"index":0,"available":true},)"
            R"({"bdf":"0000:18:00.0","exists":false,"index":1,"available":true}]})");
  EXPECT_EQ(sum_pcie_aer_counters(*backend, {}, dir_ / "empty"), std::nullopt);

  const auto none = gpu::new_unavailable_gpu_backend("NVML init failed: x");
  // An unavailable backend still gives an available report, with an empty GPU list.
  EXPECT_EQ(compact(pcie_aer_report(*none, devices())), R"({"available":true,"gpus":[]})");
}

}  // namespace
}  // namespace mrvn::pcie
