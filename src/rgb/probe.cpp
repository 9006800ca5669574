/*
 * Finds which candidate controller answers on one I2C bus. probe_rgb_controllers walks the
 * candidates in order and calls identify, which runs a kind-specific check at the candidate's
 * address. The first candidate that passes gets the bus moved into a new controller, and the
 * outcome records how it was matched and identified. If none passes, the bus is handed back in the
 * outcome. The helper wrappers collapse every bus error to nullopt or false, so a failed transfer
 * simply means "no answer".
 */
#include "rgb/probe.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/text.hpp"
#include "rgb/controllers/controllers.hpp"

namespace mrvn::rgb {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Bus errors become nullopt here and false in write, so inside identify any failed transfer
// rejects the candidate.
std::optional<Bytes> write_read(I2cBus& bus, std::uint8_t a, std::initializer_list<std::uint8_t> out, std::size_t n) {
  auto r = bus.write_read(a, std::span<const std::uint8_t>(out.begin(), out.size()), n);
  if (!r) return std::nullopt;
  return std::move(*r);
}

bool write(I2cBus& bus, std::uint8_t a, std::span<const std::uint8_t> out) { return bus.write(a, out).has_value(); }
bool write(I2cBus& bus, std::uint8_t a, std::initializer_list<std::uint8_t> out) {
  return write(bus, a, std::span<const std::uint8_t>(out.begin(), out.size()));
}

std::optional<Bytes> read(I2cBus& bus, std::uint8_t a, std::size_t n) {
  auto r = bus.read(a, n);
  if (!r) return std::nullopt;
  return std::move(*r);
}

// The first byte of `reply` equals one of `values`.
bool first_is(const std::optional<Bytes>& reply, std::initializer_list<std::uint8_t> values) {
  // An absent or empty reply never matches.
  if (!reply || reply->empty()) return false;
  for (const auto v : values) {
    if (reply->front() == v) return true;
  }
  return false;
}

// The reply may be longer than prefix; only its first prefix.size() bytes are compared.
bool starts_with(const std::optional<Bytes>& reply, std::initializer_list<std::uint8_t> prefix) {
  if (!reply || reply->size() < prefix.size()) return false;
  return std::equal(prefix.begin(), prefix.end(), reply->begin());
}

struct EneLayout {
  std::uint32_t zones;
  std::uint16_t direct_base;
  std::uint16_t effect_base;
};

// Names that select the relocated register bases. The first list also takes its zone count from
// config byte 3 instead of byte 2.
constexpr std::array<std::string_view, 7> kEneConfig3Names = {"AUMA0-E6K5-0107", "AUMA0-E6K5-1110",
                                                              "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
                                                              "AUMA0-E6K5-0008", "AUMA0-E6K5-1113",
                                                              "AUMA0-E6K5-1114"};
constexpr std::array<std::string_view, 5> kEneConfig2Names = {"AUDA0-E6K5-0101", "AUMA0-E6K5-0106",
                                                              "AUMA0-E6K5-0105", "AUMA0-E6K5-0104",
                                                              "ROG STRIX ARION"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

std::optional<EneLayout> identify_ene(I2cBus& bus, std::uint8_t a) {
  // First gate: each register r from 0xA0 to 0xAF must read back as r + 0x60 truncated to a byte,
  // so 0xA0 gives 0x00 and 0xAF gives 0x0F. One wrong byte or failed read rejects the address
  // before any ENE register access.
  for (unsigned r = 0xA0; r <= 0xAF; ++r) {
    if (!first_is(write_read(bus, a, {static_cast<std::uint8_t>(r)}, 1), {static_cast<std::uint8_t>((r + 0x60) & 0xFF)})) {
      return std::nullopt;
    }
  }
  // Next, 16 name bytes and 64 config bytes are read one register at a time; any failed read
  // aborts identification.
  Bytes raw_name;
  for (std::uint16_t r = 0x1000; r <= 0x100F; ++r) {
    auto v = ene_read_register(bus, a, r);
    if (!v) return std::nullopt;
    raw_name.push_back(*v);
  }
  Bytes config;
  for (std::uint16_t r = 0x1C00; r <= 0x1C3F; ++r) {
    auto v = ene_read_register(bus, a, r);
    if (!v) return std::nullopt;
    config.push_back(*v);
  }
  // The name stops at the first NUL. A name that isn't valid UTF-8 becomes empty, matches neither
  // list and keeps the default layout.
  const auto end = std::find(raw_name.begin(), raw_name.end(), std::uint8_t{0});
  std::string name(raw_name.begin(), end);
  if (!text::is_valid_utf8(name)) name.clear();
  EneLayout layout{0, 0x8000, 0x8010};
  std::uint8_t zone_byte = config[2];
  if (listed(kEneConfig3Names, name)) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
    zone_byte = config[3];
  } else if (listed(kEneConfig2Names, name)) {
    layout.direct_base = 0x8100;
    layout.effect_base = 0x8160;
  }
  // A zone byte of 0 means one zone, and larger values are capped at 64: 3 gives 3, 200 gives 64.
  layout.zones = zone_byte == 0 ? 1 : std::min<std::uint32_t>(zone_byte, 64);
  return layout;
}

// Identifies `c` on `bus` and builds its controller from `owned` when it
// answers as its kind should.
RgbControllerPtr identify(I2cBusPtr& owned, const RgbCandidate& c, bool subsystem_device_present,
                          const Sleeper& sleep) {
  // owned is moved from only on a return that builds a controller. Every nullptr path leaves it
  // intact, so the next candidate can still use the same bus.
  I2cBus& bus = *owned;
  const std::uint8_t a = c.address;
  using K = RgbControllerKind;
  switch (c.kind) {
    case K::EneGpu: {
      auto layout = identify_ene(bus, a);
      if (!layout) return nullptr;
      return new_ene_gpu(std::move(owned), a, layout->zones, layout->direct_base, layout->effect_base);
    }
    case K::AuraGpuDirect: {
      auto high = write_read(bus, a, {0x20}, 1);
      if (!high) return nullptr;
      auto low = write_read(bus, a, {0x21}, 1);
      if (!low || low->empty()) return nullptr;
      // The magic is register 0x20 as the high byte and 0x21 as the low byte: high 0x15 and low
      // 0x89 give 0x1589. An empty high reply counts as 0; an empty low reply rejects.
      const unsigned magic = (high->empty() ? 0U : high->front()) * 256U + low->front();
      if (magic != 0x1589) return nullptr;
      return new_aura_gpu_direct(std::move(owned), a);
    }
    case K::MsiGpu:
    case K::MsiGpuV2:
      // Any successful read of register 0x22 is accepted; the byte itself is not checked.
      if (!write_read(bus, a, {0x22}, 1)) return nullptr;
      return new_msi_gpu(std::move(owned), a, c.kind == K::MsiGpu ? 1 : 2, sleep);
    case K::GigabyteFusionGpu: {
      if (!write(bus, a, {0xAB})) return nullptr;
      // The three padding writes ignore their result. At address 0x48 the readback is skipped, so
      // the handshake write alone identifies the chip.
      for (int i = 0; i < 3; ++i) (void)write(bus, a, {0x00});
      if (a != 0x48) {
        if (!first_is(read(bus, a, 1), {0xAB})) return nullptr;
        if (!first_is(read(bus, a, 1), {0x10, 0x11, 0x12, 0x14})) return nullptr;
      }
      return new_gigabyte_fusion_gpu(std::move(owned), a);
    }
    case K::GigabyteFusion2Gpu:
      if (!write(bus, a, {0xAB, 0, 0, 0, 0, 0, 0, 0})) return nullptr;
      if (!first_is(read(bus, a, 4), {0xAB})) return nullptr;
      return new_gigabyte_fusion2_gpu(std::move(owned), a);
    case K::GigabyteFusion2Blackwell: {
      // A 64-byte packet of 0x10, 0x01 followed by zeros.
      std::array<std::uint8_t, 64> hello{};
      hello[0] = 0x10;
      hello[1] = 0x01;
      if (!write(bus, a, hello)) return nullptr;
      if (!starts_with(read(bus, a, 4), {0x01, 0x01, 0x01})) return nullptr;
      return new_gigabyte_fusion2_blackwell(std::move(owned), a);
    }
    case K::EvgaGpuV1:
    case K::EvgaGpuV2:
    case K::PnyGpu:
    case K::PnyLovelace:
    case K::PnyArgbEpicX:
      // For these kinds any reply to register 0x00 counts, and the kind alone picks the
      // constructor, with PnyArgbEpicX as the remaining case.
      if (!write_read(bus, a, {0x00}, 1)) return nullptr;
      if (c.kind == K::EvgaGpuV1) return new_evga_gpu_v1(std::move(owned), a);
      if (c.kind == K::EvgaGpuV2) return new_evga_gpu_v2(std::move(owned), a);
      if (c.kind == K::PnyGpu) return new_pny_gpu(std::move(owned), a);
      if (c.kind == K::PnyLovelace) return new_pny_lovelace(std::move(owned), a);
      return new_pny_argb_epic_x(std::move(owned), a, subsystem_device_present);
    case K::EvgaGpuV3: {
      auto reply = write_read(bus, a, {0xB1}, 6);
      // Only a full 6-byte reply counts.
      if (!reply || reply->size() != 6) return nullptr;
      return new_evga_gpu_v3(std::move(owned), a);
    }
    case K::EvgaGp102:
      if (!first_is(write_read(bus, a, {0x04}, 1), {0x91, 0x1F})) return nullptr;
      return new_evga_gp102(std::move(owned));
    case K::GalaxV1:
      if (!first_is(write_read(bus, a, {0x00}, 1), {0x30, 0x27})) return nullptr;
      return new_galax_v1(std::move(owned), a);
    case K::GalaxV2:
      if (!first_is(write_read(bus, a, {0x00}, 1), {0x80})) return nullptr;
      return new_galax_v2(std::move(owned), a);
    case K::Colorful:
      if (!write(bus, a, {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02})) return nullptr;
      if (!starts_with(read(bus, a, 4), {0xAA, 0xEF, 0x81})) return nullptr;
      return new_colorful_igame(std::move(owned), a);
  }
  // Reached only for a kind the switch doesn't list.
  return nullptr;
}

RgbIdentifiedBy identified_by(RgbControllerKind kind) {
  using K = RgbControllerKind;
  // Only the listed kinds report VendorPresence; any other kind falls to Signature.
  switch (kind) {
    case K::MsiGpu:
    case K::MsiGpuV2:
    case K::EvgaGpuV1:
    case K::EvgaGpuV2:
    case K::EvgaGpuV3:
    case K::PnyGpu:
    case K::PnyLovelace:
    case K::PnyArgbEpicX: return RgbIdentifiedBy::VendorPresence;
    default: return RgbIdentifiedBy::Signature;
  }
}

}  // namespace

ProbeOutcome probe_rgb_controllers(I2cBusPtr bus, std::span<const RgbCandidate> candidates,
                                   bool subsystem_device_present, Sleeper sleep) {
  ProbeOutcome out;
  // Candidates are tried strictly in order, and the first controller built wins and takes the bus.
  for (const auto& c : candidates) {
    if (auto controller = identify(bus, c, subsystem_device_present, sleep)) {
      out.controller = std::move(controller);
      out.matched_by = c.matched_by;
      out.identified_by = identified_by(c.kind);
      out.validated = c.validated;
      return out;
    }
  }
  // No candidate answered: the caller gets the bus back, and controller stays empty.
  out.bus = std::move(bus);
  return out;
}

}  // namespace mrvn::rgb
