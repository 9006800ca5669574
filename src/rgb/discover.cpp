/*
 * Turns sysfs state into an open RGB controller for one GPU. list_gpu_i2c_adapters walks the I2C
 * device directory and keeps adapters whose resolved path sits under a PCI device with an accepted
 * vendor id. read_gpu_pci_ids reads that device's id files, and probe_rgb_catalog turns the ids
 * into an ordered candidate list from kCatalog. check_gpu_i2c_access opens each matching adapter
 * through RgbHost and hands the bus and the candidates to probe_rgb_controllers. Every sysfs path
 * is built under host.root, so discovery can run against any directory tree. check_effect_request
 * stands apart from the rest and only validates a request against an effect list.
 */
#include "rgb/discover.hpp"

#include <array>
#include <charconv>
#include <system_error>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "rgb/i2c_dev.hpp"
#include "rgb/probe.hpp"

namespace mrvn::rgb {
namespace {

using K = RgbControllerKind;

// Row order is candidate order: probe_rgb_catalog emits matches in this order and probing stops at
// the first controller that answers. An exact row placed ahead of a generic row with the same kind
// and address is therefore the one reported. A subsystem_device of 0 matches any board of the
// subsystem vendor. Every row here has validated false, so no candidate from this table is marked
// validated.
constexpr std::array<RgbCatalogRow, 26> kCatalog{{
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0, 0x1043, 0x889c, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4090 Gaming OC", 0, 0x1043, 0x889a, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0, 0x1043, 0x8934, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0, 0x1043, 0x88bf, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0, 0x1043, 0x8962, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0, 0x1043, 0x89e3, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 5090 Gaming OC", 0, 0x1043, 0x89ee, 0x67, K::EneGpu, false},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0, 0x1043, 0x89de, 0x67, K::EneGpu, false},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0, 0x1043, 0x8a61, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0, 0x1043, 0x87af, 0x67, K::EneGpu, false},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0, 0x1043, 0x8874, 0x67, K::EneGpu, false},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0, 0x1043, 0x896d, 0x67, K::EneGpu, false},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table", 0, 0x1043, 0, 0x67,
     K::EneGpu, false},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 1, 0x1043, 0, 0x29, K::AuraGpuDirect, false},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 1, 0x1043, 0, 0x2a, K::AuraGpuDirect,
     false},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 1, 0x1462, 0, 0x68,
     K::MsiGpu, false},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63", 5, 0x1458, 0x4044, 0x63,
     K::GigabyteFusion2Gpu, false},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 1, 0x1458, 0, 0x75,
     K::GigabyteFusion2Blackwell, false},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 5, 0x1458, 0, 0x50,
     K::GigabyteFusion2Gpu, false},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 1, 0x3842, 0, 0x2d, K::EvgaGpuV3, false},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 1, 0x3842, 0, 0x49, K::EvgaGpuV2, false},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 3, 0x196e, 0, 0x60,
     K::PnyLovelace, false},
    {"PNY / Palit Turing-Ada register controller.", 1, 0x196e, 0, 0x49, K::PnyGpu, false},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 1, 0x10de, 0, 0x51, K::GalaxV2,
     false},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 1, 0x10de, 0, 0x23, K::GalaxV1, false},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 1, 0x7377, 0, 0x61, K::Colorful, false},
}};

// Identification for these kinds writes a handshake to the board. probe_rgb_catalog lists them
// only from an exact board row, never from a vendor-wide row, so these writes reach only boards
// whose subsystem device id matched.
bool is_handshake_kind(K kind) {
  return kind == K::GigabyteFusionGpu || kind == K::GigabyteFusion2Gpu || kind == K::GigabyteFusion2Blackwell ||
         kind == K::Colorful;
}

// Kinds that are also offered as PciSlotFallback candidates on every card, whatever its ids, after
// the catalogue matches. Their probes in probe.cpp check a value read back from the chip.
bool is_fallback_kind(K kind) {
  return kind == K::EneGpu || kind == K::AuraGpuDirect || kind == K::EvgaGp102 || kind == K::GalaxV1 ||
         kind == K::GalaxV2;
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// hhhh:hh:hh.h
bool is_pci_address(std::string_view s) {
  // Exactly 12 characters, colons at index 4 and 7, a dot at 10 and hex digits elsewhere:
  // "0000:01:00.0" passes, while a path component such as "pci0000:00" fails on length.
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 4 || i == 7) {
      if (c != ':') return false;
    } else if (i == 10) {
      if (c != '.') return false;
    } else if (!is_hex(c)) {
      return false;
    }
  }
  return true;
}

// The address is appended as given, without checking its form.
std::filesystem::path pci_device_dir(const RgbHost& host, std::string_view pci_address) {
  return host.root / "sys/bus/pci/devices" / std::string(pci_address);
}

// A missing or unreadable file and malformed text both give nullopt, so each GpuPciIds field is
// optional on its own.
std::optional<std::uint16_t> read_id_file(const std::filesystem::path& path) {
  auto text = files::read_file(path);
  if (!text) return std::nullopt;
  return parse_pci_id(*text);
}

}  // namespace

// When open_bus is set it replaces the device node entirely, and dev_root is not used.
RgbResult<I2cBusPtr> RgbHost::open(std::uint32_t bus) const {
  if (open_bus) return open_bus(bus);
  return open_i2c_dev_node(bus, dev_root);
}

std::span<const RgbCatalogRow> rgb_board_catalog() { return kCatalog; }

// Example: "0x10de" loses its prefix and parses as 0x10de, while "0x", "", "+1f" and "10000" all
// return nullopt. Only hex digits reach from_chars, because the loop below rejects anything else.
std::optional<std::uint16_t> parse_pci_id(std::string_view text) {
  auto t = text::trim_ascii(text);
  if (t.starts_with("0x")) t.remove_prefix(2);
  if (t.empty()) return std::nullopt;
  for (const char c : t) {
    if (!is_hex(c)) return std::nullopt;
  }
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), value, 16);
  // A uint32 overflow shows up as result_out_of_range. Values from 0x10000 up to the uint32 limit
  // parse but are outside the 16-bit id range, so they are rejected here.
  if (ec != std::errc() || end != t.data() + t.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const RgbHost& host) {
  std::vector<GpuI2cAdapter> out;
  std::error_code ec;
  // A missing or unreadable directory yields an empty list, not an error.
  std::filesystem::directory_iterator it(host.root / "sys/bus/i2c/devices", ec);
  if (ec) return out;
  // increment(ec) is the non-throwing step. An error partway through stops the walk and keeps the
  // adapters already collected.
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    // Only "i2c-" followed by decimal digits counts: "i2c-3" gives bus 3, while "i2c-", "i2c-3x"
    // and "i2c-dev" are skipped by the check below.
    if (!text::is_valid_utf8(name) || !name.starts_with("i2c-")) continue;
    const std::string_view digits = std::string_view(name).substr(4);
    std::uint32_t bus = 0;
    const auto [end, parse_ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bus, 10);
    if (digits.empty() || parse_ec != std::errc() || end != digits.data() + digits.size()) continue;
    std::error_code canon_ec;
    // canonical resolves the sysfs link to the adapter's device path, whose components include the
    // PCI devices it sits under. An adapter whose link can't be resolved is skipped.
    const auto canonical = std::filesystem::canonical(it->path(), canon_ec);
    if (canon_ec) continue;
    std::vector<std::string> components;
    for (const auto& part : canonical) components.push_back(part.string());
    std::optional<std::string> pci;
    // Scanning from the end picks the PCI address nearest the adapter. In
    // ".../pci0000:00/0000:00:01.0/0000:01:00.0/i2c-3" that is 0000:01:00.0, the device, not the
    // bridge above it.
    for (auto c = components.rbegin(); c != components.rend(); ++c) {
      if (is_pci_address(*c)) {
        pci = *c;
        break;
      }
    }
    if (!pci) continue;
    const auto vendor = read_pci_vendor_id(host, *pci);
    // Only two PCI vendor ids are kept. A failed vendor read gives nullopt, which equals neither,
    // so that adapter is dropped.
    if (vendor != 0x10de && vendor != 0x1002) continue;
    out.push_back({bus, *pci});
  }
  return out;
}

std::optional<std::uint16_t> read_pci_vendor_id(const RgbHost& host, std::string_view pci_address) {
  return read_id_file(pci_device_dir(host, pci_address) / "vendor");
}

GpuPciIds read_gpu_pci_ids(const RgbHost& host, std::string_view pci_address) {
  const auto base = pci_device_dir(host, pci_address);
  GpuPciIds ids;
  ids.subsystem_vendor = read_id_file(base / "subsystem_vendor");
  ids.subsystem_device = read_id_file(base / "subsystem_device");
  ids.vendor = read_id_file(base / "vendor");
  ids.device = read_id_file(base / "device");
  return ids;
}

std::vector<RgbCandidate> probe_rgb_catalog(const GpuPciIds& ids) {
  std::vector<RgbCandidate> out;
  for (const auto& row : kCatalog) {
    // A row with no subsystem vendor never matches in this pass. An absent ids.subsystem_vendor
    // equals no row, which leaves only the fallback candidates.
    if (row.subsystem_vendor == 0) continue;
    if (ids.subsystem_vendor != row.subsystem_vendor) continue;
    const bool exact = row.subsystem_device != 0;
    if (exact && ids.subsystem_device != row.subsystem_device) continue;
    if (!exact && is_handshake_kind(row.kind)) continue;
    K kind = row.kind;
    // MSI rows choose the version from the GPU ids. A vendor other than 0x10de gives version 1.
    // Otherwise a device id below 0x2600 (say 0x2204) gives MsiGpu, and any other device id (say
    // 0x2684), or a missing one, gives MsiGpuV2.
    if (kind == K::MsiGpu || kind == K::MsiGpuV2) {
      if (ids.vendor && *ids.vendor != 0x10de) {
        kind = K::MsiGpu;
      } else if (ids.device && *ids.device < 0x2600) {
        kind = K::MsiGpu;
      } else {
        kind = K::MsiGpuV2;
      }
    }
    // validated holds only for an exact row that is itself validated; generic rows never report
    // it.
    out.push_back({exact && row.validated, exact ? RgbMatchedBy::ExactBoard : RgbMatchedBy::VendorCatalog, kind,
                   row.address});
  }
  // Fallback kinds from every catalog row are appended unless a candidate with the same kind and
  // address is already listed. Example, ids 0x1043/0x889c: the first pass gives EneGpu@0x67 exact,
  // EneGpu@0x67 vendor, and AuraGpuDirect@0x29 and @0x2a. This pass then adds only GalaxV2@0x51
  // and GalaxV1@0x23.
  for (const auto& row : kCatalog) {
    if (!is_fallback_kind(row.kind)) continue;
    const bool listed = std::any_of(out.begin(), out.end(), [&](const RgbCandidate& c) {
      return c.kind == row.kind && c.address == row.address;
    });
    if (!listed) out.push_back({false, RgbMatchedBy::PciSlotFallback, row.kind, row.address});
  }
  return out;
}

RgbResult<RgbControllerPtr> check_gpu_i2c_access(const RgbHost& host, std::string_view pci_address) {
  bool probed = false;
  bool unopenable = false;
  // A GPU can own several adapters; each one at this address is tried in listing order until a
  // controller answers.
  for (const auto& adapter : list_gpu_i2c_adapters(host)) {
    if (adapter.pci_address != pci_address) continue;
    // A bus that fails to open is only remembered for choosing the error text.
    auto node = host.open(adapter.bus);
    if (!node) {
      unopenable = true;
      continue;
    }
    const auto ids = read_gpu_pci_ids(host, pci_address);
    const auto candidates = probe_rgb_catalog(ids);
    // The node is moved into the probe. On success it lives inside the returned controller;
    // otherwise it comes back in outcome.bus and is released when outcome leaves scope, before the
    // next adapter opens. Without host.sleep, a blocking sleeper on host.clock is used.
    auto outcome = probe_rgb_controllers(std::move(*node), candidates, ids.subsystem_device.has_value(),
                                         host.sleep ? host.sleep : blocking_sleeper(host.clock));
    if (outcome.controller) return std::move(outcome.controller);
    probed = true;
  }
  std::string reason;
  // Reason priority: an adapter probed with no answer outranks an unopenable one, which outranks
  // finding no adapter for this address.
  if (probed) {
    reason = "i2c bus present but no known RGB controller answered";
  } else if (unopenable) {
    reason = "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the worker as root)";
  } else {
    reason = "no GPU i2c bus found in sysfs";
  }
  return std::unexpected(RgbError::no_controller(std::string(pci_address) + ": " + reason));
}

RgbResult<CheckedEffect> check_effect_request(std::span<const RgbEffectInfo> effects, const LedEffectRequest& request) {
  const RgbEffectInfo* entry = nullptr;
  // The first effect with a matching id is used.
  for (const auto& e : effects) {
    if (e.id == request.effect) {
      entry = &e;
      break;
    }
  }
  if (entry == nullptr) return std::unexpected(RgbError::unsupported("unknown RGB effect " + request.effect));
  // The count is capped at 255 before the range check and in the message. With colorsMin 1 and
  // colorsMax 4, an empty list fails with "expects 1..=4 colors, got 0".
  const std::size_t count = std::min<std::size_t>(request.colors.size(), 255);
  const std::string id(entry->id);
  if (count < entry->colorsMin || count > entry->colorsMax) {
    return std::unexpected(RgbError::unsupported("effect " + id + " expects " + std::to_string(entry->colorsMin) +
                                                 "..=" + std::to_string(entry->colorsMax) + " colors, got " +
                                                 std::to_string(count)));
  }
  // Each optional parameter must be given exactly when the effect declares it. The first mismatch,
  // in the order speed, brightness, direction, is reported. An effect with speed and a request
  // without it gives "requires parameter speed"; the reverse gives "does not accept parameter
  // speed".
  const struct {
    bool declared;
    bool given;
    std::string_view name;
  } params[] = {{entry->speed, request.speed.has_value(), "speed"},
                {entry->brightness, request.brightness.has_value(), "brightness"},
                {entry->direction, request.direction.has_value(), "direction"}};
  for (const auto& p : params) {
    if (p.declared == p.given) continue;
    return std::unexpected(RgbError::unsupported("effect " + id + " " +
                                                 (p.declared ? "requires" : "does not accept") + " parameter " +
                                                 std::string(p.name)));
  }
  return CheckedEffect{id, request.colors, request.speed, request.brightness, request.direction};
}

}  // namespace mrvn::rgb
