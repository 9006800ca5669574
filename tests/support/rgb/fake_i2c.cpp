/*
 * Implements the in-memory I2C fake. Each FakeI2cBus forwards write, read and write_read to the
 * shared FakeI2c. There, `transfer` builds a log line, consumes any failure injected for that
 * transfer number, looks up the device at (bus, address) and calls its hook. A missing device, an
 * injected failure, or a hook that answers none all yield the same ENXIO NAK. `open` counts buses,
 * and counted bus objects report their destruction through `closed`. FakeSysfs builds a directory
 * and symlink tree shaped like /sys under a test root.
 */
#include "support/rgb/fake_i2c.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>

#include "lib/io_error.hpp"

namespace mrvn::testing {
namespace {

// Formats bytes as two-digit lowercase hex separated by single spaces, e.g. {0x00, 0x80, 0x20}
// becomes "00 80 20". `buf` holds two digits plus the terminator.
std::string hex_bytes(const Bytes& bytes) {
  std::string out;
  char buf[4];
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    std::snprintf(buf, sizeof buf, "%02x", bytes[i]);
    if (i > 0) out += ' ';
    out += buf;
  }
  return out;
}

// Every NAK carries this same text, phrased as an I2C_RDWR ioctl failing with ENXIO.
rgb::RgbError nak() {
  return rgb::RgbError::i2c("I2C_RDWR ioctl failed: " + IoError::from_errno(ENXIO).to_string());
}

class FakeI2cBus final : public rgb::I2cBus {
 public:
  // `counted_` is true only for buses from `open`, so only those lower `open_count` when
  // destroyed. The shared_ptr keeps the FakeI2c alive as long as any bus exists.
  FakeI2cBus(std::shared_ptr<FakeI2c> net, std::uint32_t bus, bool counted)
      : net_(std::move(net)), bus_(bus), counted_(counted) {}
  ~FakeI2cBus() override {
    if (counted_) net_->closed();
  }

  rgb::RgbResult<void> write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    auto r = net_->transfer(bus_, 'w', address, Bytes(bytes.begin(), bytes.end()), 0);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  rgb::RgbResult<Bytes> read(std::uint8_t address, std::size_t n) override {
    return net_->transfer(bus_, 'r', address, {}, n);
  }
  rgb::RgbResult<Bytes> write_read(std::uint8_t address, std::span<const std::uint8_t> bytes,
                                   std::size_t n) override {
    return net_->transfer(bus_, 'x', address, Bytes(bytes.begin(), bytes.end()), n);
  }

 private:
  std::shared_ptr<FakeI2c> net_;
  std::uint32_t bus_;
  bool counted_;
};

}  // namespace

bool RegisterDevice::on_write(const Bytes& bytes) {
  // An empty write acks without moving the pointer.
  if (bytes.empty()) return true;
  pointer_ = bytes[0];
  // Register indices wrap at 8 bits: writing [0xFE, 1, 2, 3] sets 0xFE=1, 0xFF=2 and 0x00=3.
  for (std::size_t i = 1; i < bytes.size(); ++i) regs[static_cast<std::uint8_t>(bytes[0] + i - 1)] = bytes[i];
  return true;
}

std::optional<Bytes> RegisterDevice::on_read(std::size_t n) {
  Bytes out;
  for (std::size_t i = 0; i < n; ++i) {
    // Reads wrap the same way. The pointer does not advance, so repeated reads return the same
    // bytes.
    auto it = regs.find(static_cast<std::uint8_t>(pointer_ + i));
    out.push_back(it == regs.end() ? 0 : it->second);
  }
  return out;
}

void EneDevice::set_name(std::string_view name) {
  // The name fills 0x1000..0x100F, is zero-padded, and is cut to 16 characters.
  for (std::uint16_t i = 0; i < 16; ++i) regs[0x1000 + i] = i < name.size() ? static_cast<std::uint8_t>(name[i]) : 0;
}

bool EneDevice::on_write(const Bytes& b) {
  // A frame of any other shape is still acked and ignored.
  if (b.size() == 3 && b[0] == 0x00) {
    // [0x00, 0x12, 0x34] selects register 0x1234.
    pointer_ = static_cast<std::uint16_t>(b[1] << 8 | b[2]);
  } else if (b.size() == 2 && b[0] == 0x01) {
    regs[pointer_] = b[1];
  } else if (b.size() == 5 && b[0] == 0x03 && b[1] == 0x03) {
    // A colour block writes the three registers from the pointer upward and leaves the pointer in
    // place.
    for (std::uint16_t i = 0; i < 3; ++i) regs[static_cast<std::uint16_t>(pointer_ + i)] = b[2 + i];
  }
  return true;
}

std::optional<Bytes> EneDevice::on_read(std::size_t n) { return Bytes(n, 0); }

std::optional<Bytes> EneDevice::on_write_read(const Bytes& b, std::size_t n) {
  // The sum wraps at 8 bits: 0xA5 answers n bytes of 0x05, so 0xA0..0xAF answer 0x00..0x0F.
  if (b.size() == 1 && b[0] >= 0xA0 && b[0] <= 0xAF) return Bytes(n, static_cast<std::uint8_t>(b[0] + 0x60));
  if (b.size() == 1 && b[0] == 0x81) {
    // The check uses the pointer as selected at the time of the read.
    if (failing_reads.contains(pointer_)) return std::nullopt;
    auto it = regs.find(pointer_);
    return Bytes(n, it == regs.end() ? 0 : it->second);
  }
  return Bytes(n, 0);
}

std::optional<Bytes> ScriptedDevice::on_read(std::size_t n) {
  if (!replies.empty()) {
    // Queued replies go out as they were queued, whatever `n` is. Only the default reply is
    // resized.
    Bytes r = replies.front();
    replies.pop_front();
    return r;
  }
  if (!default_reply) return std::nullopt;
  Bytes r = *default_reply;
  r.resize(n, 0);
  return r;
}

void FakeI2c::remove(std::uint32_t bus, std::uint8_t address) {
  std::lock_guard lock(mutex_);
  // operator[] creates an empty map for an unknown bus, and erasing an absent address does
  // nothing.
  devices_[bus].erase(address);
}

void FakeI2c::make_unopenable(std::uint32_t bus) {
  std::lock_guard lock(mutex_);
  unopenable_.insert(bus);
}

void FakeI2c::fail_transfer_in(std::size_t k) {
  std::lock_guard lock(mutex_);
  // Failures are keyed by absolute transfer number: with `count_` at 5, k = 0 fails transfer 5.
  // Two calls that reach the same number count as one.
  failing_.insert(count_ + k);
}

std::vector<std::string> FakeI2c::log() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& t : log_) out.push_back(t.text);
  return out;
}

std::vector<I2cTransfer> FakeI2c::transfers() const {
  std::lock_guard lock(mutex_);
  return log_;
}

void FakeI2c::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

int FakeI2c::open_count() const {
  std::lock_guard lock(mutex_);
  return open_;
}

int FakeI2c::opened_total() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

rgb::RgbResult<rgb::I2cBusPtr> FakeI2c::open(std::uint32_t bus) {
  {
    std::lock_guard lock(mutex_);
    // This check comes before the counters, so a refused open changes neither count.
    if (unopenable_.contains(bus)) {
      return std::unexpected(rgb::RgbError::i2c("open /dev/i2c-" + std::to_string(bus) + ": " +
                                                IoError::from_errno(ENOENT).to_string()));
    }
    ++open_;
    ++opened_;
  }
  // shared_from_this requires the FakeI2c to be owned by a shared_ptr.
  return std::make_unique<FakeI2cBus>(shared_from_this(), bus, true);
}

rgb::I2cBusPtr FakeI2c::bus(std::uint32_t bus) { return std::make_unique<FakeI2cBus>(shared_from_this(), bus, false); }

std::shared_ptr<rgb::RgbHost> FakeI2c::host(const std::filesystem::path& root) {
  auto h = std::make_shared<rgb::RgbHost>();
  h->root = root;
  // The weak_ptr keeps the host from holding the fake alive. Once the fake is gone, bus opens fail
  // with an error.
  std::weak_ptr<FakeI2c> self = weak_from_this();
  h->open_bus = [self](std::uint32_t bus) -> rgb::RgbResult<rgb::I2cBusPtr> {
    if (auto net = self.lock()) return net->open(bus);
    return std::unexpected(rgb::RgbError::i2c("the fake I2C adapters are gone"));
  };
  // The no-op sleep keeps tests from waiting out real delays.
  h->sleep = [](rt::Duration) {};
  return h;
}

rgb::RgbResult<Bytes> FakeI2c::transfer(std::uint32_t bus, char kind, std::uint8_t address, const Bytes& out,
                                        std::size_t n) {
  std::shared_ptr<FakeI2cDevice> device;
  I2cTransfer t;
  t.bus = bus;
  char head[16];
  const char* name = kind == 'w' ? "w" : kind == 'r' ? "r" : "wr";
  // The longest head, "wr" plus a space and two hex digits, fits easily in 16 bytes.
  std::snprintf(head, sizeof head, "%s %02x", name, address);
  t.text = head;
  if (kind != 'r') t.text += ": " + hex_bytes(out);
  // This gives texts such as "r 67 4" and "wr 67: 81 / 1".
  if (kind != 'w') t.text += (kind == 'r' ? " " : " / ") + std::to_string(n);
  bool fail = false;
  {
    std::lock_guard lock(mutex_);
    // The injected failure is consumed and the count advanced even when no device answers, so
    // every attempt counts toward `fail_transfer_in`.
    fail = failing_.erase(count_) > 0;
    ++count_;
    auto b = devices_.find(bus);
    if (b != devices_.end()) {
      auto d = b->second.find(address);
      if (d != b->second.end()) device = d->second;
    }
  }
  std::optional<Bytes> reply;
  // A failed or unanswered transfer never reaches the device, so the device state is unchanged.
  bool acked = !fail && device != nullptr;
  if (acked) {
    if (kind == 'w') {
      acked = device->on_write(out);
      reply = Bytes{};
    } else if (kind == 'r') {
      reply = device->on_read(n);
      acked = reply.has_value();
    } else {
      reply = device->on_write_read(out, n);
      acked = reply.has_value();
    }
  }
  t.acked = acked;
  {
    std::lock_guard lock(mutex_);
    // The entry is logged after the hook ran, with its ack result, so NAKs appear in the log too.
    log_.push_back(t);
  }
  if (!acked) return std::unexpected(nak());
  return std::move(*reply);
}

void FakeI2c::closed() {
  std::lock_guard lock(mutex_);
  --open_;
}

FakeSysfs::FakeSysfs(std::filesystem::path root) : root_(std::move(root)) {
  // This creates the adapter and PCI link folders and the single bridge directory that every
  // device is placed under.
  std::filesystem::create_directories(root_ / "sys/bus/i2c/devices");
  std::filesystem::create_directories(root_ / "sys/bus/pci/devices");
  std::filesystem::create_directories(root_ / "sys/devices/pci0000:00/0000:00:01.0");
}

void FakeSysfs::write_id(const std::string& address, const std::string& file, const std::string& text) {
  std::ofstream(root_ / "sys/devices/pci0000:00/0000:00:01.0" / address / file) << text;
}

void FakeSysfs::add_pci(const std::string& address, const std::string& vendor, const std::string& device,
                        const std::string& subsystem_vendor, const std::string& subsystem_device) {
  const auto dir = root_ / "sys/devices/pci0000:00/0000:00:01.0" / address;
  std::filesystem::create_directories(dir);
  const std::pair<const char*, const std::string*> files[] = {
      {"vendor", &vendor}, {"device", &device}, {"subsystem_vendor", &subsystem_vendor},
      {"subsystem_device", &subsystem_device}};
  for (const auto& [name, text] : files) {
    // An empty id leaves its file out; the others are written with a trailing newline.
    if (!text->empty()) write_id(address, name, *text + "\n");
  }
  const auto link = root_ / "sys/bus/pci/devices" / address;
  // The link is made only once, so adding the same address again just rewrites its id files.
  if (!std::filesystem::exists(std::filesystem::symlink_status(link))) {
    // The target is relative: three levels up from sys/bus/pci/devices reaches sys.
    std::filesystem::create_directory_symlink("../../../devices/pci0000:00/0000:00:01.0/" + address, link);
  }
}

void FakeSysfs::add_adapter(std::uint32_t bus, const std::string& pci_address, bool under_bridge) {
  const std::string name = "i2c-" + std::to_string(bus);
  // With `under_bridge` the adapter sits directly in the bridge directory instead of in the
  // device's directory.
  const std::string parent = under_bridge ? "devices/pci0000:00/0000:00:01.0"
                                          : "devices/pci0000:00/0000:00:01.0/" + pci_address;
  std::filesystem::create_directories(root_ / "sys" / parent / name);
  // create_directory_symlink throws when the link already exists, so each bus number can be added
  // only once.
  std::filesystem::create_directory_symlink("../../../" + parent + "/" + name, root_ / "sys/bus/i2c/devices" / name);
}

}  // namespace mrvn::testing
