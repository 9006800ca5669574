// GPUs with Galax V2 controllers on in-memory I2C adapters, a sysfs tree
// and a manifest in a temporary directory, and an LED state over them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "json/parse.hpp"
#include "modules/led/session.hpp"
#include "support/rgb/fake_i2c.hpp"
#include "support/subprocess.hpp"

namespace mrvn::led {

class LedFixture : public ::testing::Test {
 protected:
  LedFixture() {
    std::ofstream(manifest) << R"({"image": "", "dataRoot": "/var/lib/gpu-morvane"})";
  }

  // A status may have started a background detection over this fixture.
  ~LedFixture() override {
    for (int i = 0; i < 500 && led->discovery_running.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  static std::string pci(std::uint32_t index) { return "0000:0" + std::to_string(index + 1) + ":00.0"; }
  static std::uint32_t bus_of(std::uint32_t index) { return 10 + index; }

  gpu::GpuInventoryEntry gpu_entry(std::uint32_t index) const {
    gpu::GpuInventoryEntry e;
    e.index = index;
    e.name = "NVIDIA H100";
    e.vendor = "nvidia";
    e.pci_bus_id = "00000000:0" + std::to_string(index + 1) + ":00.0";
    e.gpu_uuid = "GPU-" + std::to_string(index);
    e.gpu_uuid_kind = "physical";
    return e;
  }

  /// A GPU whose board answers as a Galax V2 (registers start at 1, 2, 3...).
  std::shared_ptr<testing::RegisterDevice> add_gpu(std::uint32_t index, bool with_controller = true) {
    sysfs.add_pci(pci(index), "0x10de", "0x2684", "0x10de", "0x1234");
    sysfs.add_adapter(bus_of(index), pci(index));
    inventory.push_back(gpu_entry(index));
    if (!with_controller) return nullptr;
    auto d = net->add<testing::RegisterDevice>(bus_of(index), 0x51);
    d->regs = {{0x00, 0x80}, {0x02, 1}, {0x03, 2}, {0x04, 3}, {0x21, 4}, {0x22, 4}, {0x27, 0}, {0x2D, 2}, {0x30, 0x16}};
    return d;
  }

  json::Value state_file() const {
    std::ifstream in(dir.path() / "worker-state.json");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto v = json::parse(text);
    return v ? *v : json::Value();
  }

  void write_state(const std::string& text) const { std::ofstream(dir.path() / "worker-state.json") << text; }

  testing::TempDir dir;
  std::filesystem::path manifest = dir.path() / "manifest.json";
  testing::FakeSysfs sysfs{dir.path() / "root"};
  std::shared_ptr<testing::FakeI2c> net = std::make_shared<testing::FakeI2c>();
  /// The process's manifest locks, which the LED state shares.
  manifest::ManifestLocksPtr manifest_locks = std::make_shared<manifest::ManifestLocks>();
  LedSharedStatePtr led = std::make_shared<LedSharedState>(net->host(dir.path() / "root"), manifest_locks);
  std::vector<gpu::GpuInventoryEntry> inventory;
};

}  // namespace mrvn::led
