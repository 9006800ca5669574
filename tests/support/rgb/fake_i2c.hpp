// In-memory I2C adapters for the RGB tests: devices per (bus, address) that
// emulate a controller's register file or frame protocol, a log of every
// transfer, injectable failures (a NAK at the k-th transfer, unopenable
// buses) and a count of open buses. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "rgb/discover.hpp"
#include "rgb/i2c_bus.hpp"

namespace mrvn::testing {

using Bytes = std::vector<std::uint8_t>;

/// One device at one address. Each hook returns none for a NAK.
class FakeI2cDevice {
 public:
  virtual ~FakeI2cDevice() = default;
  virtual bool on_write(const Bytes& bytes) = 0;
  virtual std::optional<Bytes> on_read(std::size_t n) = 0;
  virtual std::optional<Bytes> on_write_read(const Bytes& bytes, std::size_t n) {
    if (!on_write(bytes)) return std::nullopt;
    return on_read(n);
  }
};

/// 8-bit registers: [r] selects, [r, v...] writes from r upward; reads
/// return registers from the selected one upward (0 when never written).
class RegisterDevice : public FakeI2cDevice {
 public:
  std::map<std::uint8_t, std::uint8_t> regs;
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t n) override;

 private:
  std::uint8_t pointer_ = 0;
};

/// ENE 6K5xx: 16-bit registers selected by [0x00, hi, lo], written by
/// [0x01, v] and colour blocks [0x03, 0x03, x, y, z], read by
/// write_read([0x81], 1); the signature registers 0xA0..0xAF answer r + 0x60.
class EneDevice : public FakeI2cDevice {
 public:
  std::map<std::uint16_t, std::uint8_t> regs;
  /// Register reads that NAK (the probe's name read failing).
  std::set<std::uint16_t> failing_reads;
  void set_name(std::string_view name);
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t n) override;
  std::optional<Bytes> on_write_read(const Bytes& bytes, std::size_t n) override;

 private:
  std::uint16_t pointer_ = 0;
};

/// Acks every write; reads answer the queued replies in turn, then
/// `default_reply` (cut or zero-padded to n), or NAK when it is unset.
class ScriptedDevice : public FakeI2cDevice {
 public:
  std::deque<Bytes> replies;
  std::optional<Bytes> default_reply = Bytes{};
  bool on_write(const Bytes&) override { return true; }
  std::optional<Bytes> on_read(std::size_t n) override;
};

struct I2cTransfer {
  std::uint32_t bus = 0;
  std::string text;  // "w 67: 00 80 20", "r 67 4", "wr 67: 81 1"
  bool acked = true;
};

class FakeI2c : public std::enable_shared_from_this<FakeI2c> {
 public:
  /// Adds a device (replacing one at that address) and returns it.
  template <class D>
  std::shared_ptr<D> add(std::uint32_t bus, std::uint8_t address, std::shared_ptr<D> device = nullptr) {
    if (!device) device = std::make_shared<D>();
    std::lock_guard lock(mutex_);
    devices_[bus][address] = device;
    return device;
  }
  void remove(std::uint32_t bus, std::uint8_t address);
  /// A bus whose open fails with the text of a missing device node.
  void make_unopenable(std::uint32_t bus);
  /// The k-th transfer from now (0: the next one) fails.
  void fail_transfer_in(std::size_t k);

  /// The transfers so far (all buses), as text.
  std::vector<std::string> log() const;
  std::vector<I2cTransfer> transfers() const;
  void clear_log();
  /// Buses open right now / opened so far.
  int open_count() const;
  int opened_total() const;

  rgb::RgbResult<rgb::I2cBusPtr> open(std::uint32_t bus);
  /// A bus object over `bus` without counting an open (controller tests).
  rgb::I2cBusPtr bus(std::uint32_t bus = 0);

  /// An RgbHost over this fake with the given sysfs root and no sleeps.
  std::shared_ptr<rgb::RgbHost> host(const std::filesystem::path& root);

  // Used by the bus objects.
  rgb::RgbResult<Bytes> transfer(std::uint32_t bus, char kind, std::uint8_t address, const Bytes& out, std::size_t n);
  void closed();

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, std::map<std::uint8_t, std::shared_ptr<FakeI2cDevice>>> devices_;
  std::set<std::uint32_t> unopenable_;
  std::set<std::size_t> failing_;
  std::size_t count_ = 0;
  std::vector<I2cTransfer> log_;
  int open_ = 0;
  int opened_ = 0;
};

/// A sysfs tree under a temporary root: PCI devices with their id files and
/// i2c-N adapters linked below a device (or a bridge).
class FakeSysfs {
 public:
  explicit FakeSysfs(std::filesystem::path root);
  /// A PCI device under bridge 0000:00:01.0 with its ids ("" leaves a file
  /// out).
  void add_pci(const std::string& address, const std::string& vendor, const std::string& device,
               const std::string& subsystem_vendor, const std::string& subsystem_device);
  /// i2c-{bus} below the device `pci_address` (or below the bridge when
  /// `under_bridge`).
  void add_adapter(std::uint32_t bus, const std::string& pci_address, bool under_bridge = false);
  void write_id(const std::string& address, const std::string& file, const std::string& text);
  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
};

}  // namespace mrvn::testing
