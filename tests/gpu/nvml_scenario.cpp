/*
 * Builds JSON scenarios of GPUs, writes them into a per-test temporary directory, and opens an
 * NvmlGpuBackend after pointing MRVN_FAKE_NVML_SCENARIO at the written file. SetUp creates the
 * directory that use_scenario, open and recorded all work in, so those calls must run after it,
 * and TearDown removes the directory with everything written there. Each written scenario gets a
 * record_file naming dir_/calls, which is the file recorded reads back line by line.
 */
#include "gpu/nvml_scenario.hpp"

#include <cstdlib>
#include <fstream>

namespace mrvn::gpu::testing {

Json full_gpu(unsigned int index) {
  const std::string n = std::to_string(index);
  char bus_id[32];
  // The bus number grows with the index in hex: index 0 gives "00000000:17:00.0" and index 9 gives
  // "00000000:20:00.0".
  std::snprintf(bus_id, sizeof bus_id, "00000000:%02X:00.0", 0x17 + index);
  return Json{
      {"name", "NVIDIA H100 80GB HBM3"},
      {"uuid", "GPU-" + n},
      {"bus_id", bus_id},
      {"serial", "165000000" + n},
      {"memory", {{"total", 85'899'345'920ull}, {"used", 1'048'576ull * 1000 + 12345}, {"free", 84'850'769'920ull}}},
      {"utilization", {{"gpu", 42}, {"memory", 17}}},
      {"temperature", 51},
      {"power_usage_mw", 123'456},
      {"enforced_limit_mw", 650'000},
      {"management_limit_mw", 690'000},
      {"limit_constraints_mw", {200'000, 699'950}},
      {"clocks", {{"graphics", 1755}, {"sm", 1980}, {"memory", 2619}}},
      {"max_clocks", {{"graphics", 1980}, {"sm", 1980}, {"memory", 2619}}},
      {"compute_capability", {9, 0}},
      {"throttle_reasons", 0},
      {"ecc", {{"corrected", 7}, {"uncorrected", 1}}},
      {"retired_pages", {{"single_bit", 3}, {"double_bit", 0}}},
      {"retired_pages_pending", 0},
      {"pcie_replay", 5},
      {"pcie", {{"gen", 4}, {"gen_max", 5}, {"width", 8}, {"width_max", 16}}},
      {"fan_speed", 30},
  };
}

void NvmlScenarioTest::SetUp() {
  std::string pattern = (std::filesystem::temp_directory_path() / "mrvn-nvml-XXXXXX").string();
  // mkdtemp rewrites the XXXXXX in place, so dir_ takes the changed string; if it fails, the
  // assertion returns early and dir_ stays empty.
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  dir_ = pattern;
}

void NvmlScenarioTest::TearDown() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of TearDown.
  std::filesystem::remove_all(dir_, ignored);
}

void NvmlScenarioTest::use_scenario(Json scenario) {
  scenario["record_file"] = (dir_ / "calls").string();
  const auto path = dir_ / "scenario.json";
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the variable is set; the 1 passed to setenv overwrites any earlier value.
  std::ofstream(path) << scenario.dump();
  ::setenv("MRVN_FAKE_NVML_SCENARIO", path.c_str(), 1);
}

std::shared_ptr<NvmlGpuBackend> NvmlScenarioTest::open(Json scenario, const std::string& library) {
  use_scenario(std::move(scenario));
  return NvmlGpuBackend::open(library);
}

Json NvmlScenarioTest::gpus(unsigned int count) {
  Json list = Json::array();
  for (unsigned int i = 0; i < count; ++i) list.push_back(full_gpu(i));
  // A count of 0 gives an empty gpus array next to the driver version.
  return Json{{"driver_version", "550.54.15"}, {"gpus", list}};
}

std::vector<std::string> NvmlScenarioTest::recorded() const {
  std::vector<std::string> lines;
  std::ifstream in(dir_ / "calls");
  // A missing calls file leaves the stream failed, so the loop adds nothing and the result is
  // empty.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace mrvn::gpu::testing
