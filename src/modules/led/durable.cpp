/*
 * Converts durable LED effects between their stored JSON form, a checked in-memory form and the
 * worker's GPU inventory. deserialize_persisted_led_effect reads a stored object strictly,
 * validate_persisted_led_effect turns it into a DurableLedEffect with a normalised identity, and
 * serialize_persisted_led_effect writes it back. persist_led_effects stores new effects in worker
 * state, replacing entries of the same identity, and the matching functions find which inventory
 * GPU an effect belongs to. Identities compare by GPU UUID when both sides have one, otherwise by
 * PCI address, name and vendor, all trimmed and lower-cased.
 */
#include "modules/led/durable.hpp"

#include <algorithm>

#include "lib/text.hpp"
#include "modules/manifest/worker_state.hpp"
#include "modules/pcie/pci_bdf.hpp"
#include "rgb/color.hpp"

namespace mrvn::led {
namespace {

// Applied to every identity part on both the stored and the inventory side, so " NVIDIA " and
// "nvidia" compare equal.
std::string normalise(std::string_view s) { return text::ascii_lower(text::trim_unicode(s)); }

std::expected<std::optional<std::uint8_t>, std::string> read_level(const json::Value& v, std::string_view key) {
  if (v.is_null()) return std::nullopt;
  // Integers 0..255 are accepted whether held as signed or unsigned; floats such as 50.0,
  // negatives and 256 are refused, and null means unset. The 0..100 range is enforced later by
  // validation.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 255) return static_cast<std::uint8_t>(v.get<std::uint64_t>());
  if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255) {
    return static_cast<std::uint8_t>(v.get<std::int64_t>());
  }
  return std::unexpected("invalid value for `" + std::string(key) + "`: " + json::describe_found(v) + ", expected u8");
}

std::expected<std::optional<rgb::LedDirection>, std::string> read_direction(const json::Value& v) {
  const auto named = [](std::string_view s) -> std::optional<rgb::LedDirection> {
    if (s == "left") return rgb::LedDirection::Left;
    if (s == "right") return rgb::LedDirection::Right;
    return std::nullopt;
  };
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) {
    if (auto d = named(v.get_ref<const std::string&>())) return d;
  } else if (v.is_object() && v.size() == 1 && v.begin().value().is_null()) {
    if (auto d = named(v.begin().key())) return d;
  }
  return std::unexpected("unknown variant " + json::describe_found(v) + ", expected `left` or `right`");
}

}  // namespace

IoResult<LedIdentity> build_led_identity(std::string_view pci_bdf, std::string_view gpu_name, std::string_view vendor,
                                         std::optional<std::string_view> uuid) {
  LedIdentity id{normalise(pci_bdf), normalise(gpu_name), normalise(vendor), std::nullopt};
  if (uuid) {
    auto u = normalise(*uuid);
    // A UUID that is blank after trimming counts as absent, so matching falls back to the PCI
    // address, name and vendor.
    if (!u.empty()) id.gpuUuid = std::move(u);
  }
  // Checked after normalising, so parts made only of whitespace are refused too.
  if (id.pciBdf.empty() || id.gpuName.empty() || id.vendor.empty()) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidInput, "LED identity requires a PCI address, GPU name and vendor"));
  }
  return id;
}

std::expected<PersistedLedEffect, std::string> deserialize_persisted_led_effect(const json::Value& v) {
  if (!v.is_object()) return std::unexpected("invalid type: " + json::describe_found(v) + ", expected a map");
  PersistedLedEffect e;
  // Tracks the four required string fields by slot, in the same order as `names` below.
  bool seen[4] = {false, false, false, false};
  for (const auto& [key, value] : v.items()) {
    std::string* required = nullptr;
    int slot = -1;
    if (key == "pciBdf") required = &e.pciBdf, slot = 0;
    if (key == "gpuName") required = &e.gpuName, slot = 1;
    if (key == "vendor") required = &e.vendor, slot = 2;
    if (key == "effect") required = &e.effect, slot = 3;
    if (required != nullptr) {
      if (!value.is_string()) return std::unexpected("invalid type for `" + key + "`, expected a string");
      *required = value.get<std::string>();
      seen[slot] = true;
    } else if (key == "gpuUuid") {
      if (value.is_string()) {
        e.gpuUuid = value.get<std::string>();
      } else if (!value.is_null()) {
        return std::unexpected("invalid type for `gpuUuid`, expected a string");
      }
    } else if (key == "colors") {
      if (!value.is_array()) return std::unexpected("invalid type for `colors`, expected a sequence");
      for (const auto& c : value) {
        if (!c.is_string()) return std::unexpected("invalid type in `colors`, expected a string");
        e.colors.push_back(c.get<std::string>());
      }
    } else if (key == "speed" || key == "brightness") {
      auto level = read_level(value, key);
      if (!level) return std::unexpected(level.error());
      (key == "speed" ? e.speed : e.brightness) = *level;
    } else if (key == "direction") {
      auto d = read_direction(value);
      if (!d) return std::unexpected(d.error());
      e.direction = *d;
    } else {
      // An unknown key refuses the whole entry rather than being dropped.
      return std::unexpected("unknown field `" + key + "`");
    }
  }
  const char* names[4] = {"pciBdf", "gpuName", "vendor", "effect"};
  for (int i = 0; i < 4; ++i) {
    // Missing fields are reported only after every present key has passed, checked in the order
    // pciBdf, gpuName, vendor, effect.
    if (!seen[i]) return std::unexpected("missing field `" + std::string(names[i]) + "`");
  }
  return e;
}

IoResult<DurableLedEffect> validate_persisted_led_effect(const PersistedLedEffect& entry) {
  auto id = build_led_identity(entry.pciBdf, entry.gpuName, entry.vendor,
                               entry.gpuUuid ? std::optional<std::string_view>(*entry.gpuUuid) : std::nullopt);
  // Identity errors become InvalidData here, because they come from stored data.
  if (!id) return std::unexpected(IoError::custom(IoKind::InvalidData, id.error().to_string()));
  // Locate is refused on load as well as on save, so a hand-edited entry cannot bring it back.
  if (entry.effect == "locate") {
    return std::unexpected(IoError::custom(IoKind::InvalidData, "Locate is transient and cannot be restored"));
  }
  auto colors = rgb::parse_color_list(entry.colors);
  if (!colors) {
    // The parser's own text, without the "invalid color: " of the list form.
    for (const auto& c : entry.colors) {
      if (auto one = rgb::parse_hex_rgb(c); !one) {
        return std::unexpected(IoError::custom(IoKind::InvalidData, one.error().to_string()));
      }
    }
  }
  // read_level allows values up to 255, so stored values above 100 are rejected here; an unset
  // level counts as 0.
  if (entry.speed.value_or(0) > 100 || entry.brightness.value_or(0) > 100) {
    return std::unexpected(
        IoError::custom(IoKind::InvalidData, "LED speed and brightness must be between 0 and 100"));
  }
  return DurableLedEffect{std::move(*id),
                          LedEffectRequest{entry.effect, std::move(*colors), entry.speed, entry.brightness,
                                           entry.direction}};
}

IoResult<std::pair<LedIdentity, json::Value>> serialize_persisted_led_effect(const DurableLedEffect& effect) {
  const auto& i = effect.identity;
  // Rebuilt through build_led_identity, so the saved identity is normalised and checked the same
  // way as on load.
  auto id = build_led_identity(i.pciBdf, i.gpuName, i.vendor,
                               i.gpuUuid ? std::optional<std::string_view>(*i.gpuUuid) : std::nullopt);
  if (!id) return std::unexpected(id.error());
  const auto& r = effect.request;
  if (r.effect == "locate") {
    return std::unexpected(IoError::custom(IoKind::InvalidInput, "Locate is transient and cannot be persisted"));
  }
  json::Value o = json::Value::object();
  // gpuUuid is written only when present; the effect fields come from append_effect_request_json.
  if (id->gpuUuid) o["gpuUuid"] = *id->gpuUuid;
  o["pciBdf"] = id->pciBdf;
  o["gpuName"] = id->gpuName;
  o["vendor"] = id->vendor;
  append_effect_request_json(r, o);
  return std::pair{std::move(*id), std::move(o)};
}

void append_effect_request_json(const LedEffectRequest& r, json::Value& o) {
  o["effect"] = r.effect;
  // Empty colour lists, unset levels and an unset direction are left out, and deserialize reads
  // them back as the same empty or unset values.
  if (!r.colors.empty()) {
    json::Value colors = json::Value::array();
    for (const auto& c : r.colors) colors.push_back(rgb::format_rgb_hex(c));
    o["colors"] = std::move(colors);
  }
  if (r.speed) o["speed"] = *r.speed;
  if (r.brightness) o["brightness"] = *r.brightness;
  if (r.direction) o["direction"] = std::string(rgb::direction_text(*r.direction));
}

bool same_led_identity(const LedIdentity& a, const LedIdentity& b) {
  // UUIDs decide only when both sides have one; e.g. one side with a UUID and one without compares
  // pciBdf, name and vendor.
  if (a.gpuUuid && b.gpuUuid) return *a.gpuUuid == *b.gpuUuid;
  return a.pciBdf == b.pciBdf && a.gpuName == b.gpuName && a.vendor == b.vendor;
}

IoResult<void> persist_led_effects(manifest::ManifestLocks& locks, const std::filesystem::path& manifest_path,
                                   const std::vector<DurableLedEffect>& effects) {
  std::vector<std::pair<LedIdentity, json::Value>> entries;
  // Every effect is serialised before worker state is touched, so one bad effect stops all
  // writing.
  for (const auto& e : effects) {
    auto s = serialize_persisted_led_effect(e);
    if (!s) return std::unexpected(s.error());
    entries.push_back(std::move(*s));
  }
  return manifest::update_worker_state(
      locks, manifest::resolve_worker_state_path(manifest_path), [&entries](manifest::WorkerLocalState& state) {
        for (auto& [identity, object] : entries) {
          bool replaced = false;
          for (auto& stored : state.ledEffects) {
            // Stored entries that no longer read or validate are never matched and are kept as
            // they are.
            auto read = deserialize_persisted_led_effect(stored);
            if (!read) continue;
            auto valid = validate_persisted_led_effect(*read);
            if (!valid || !same_led_identity(valid->identity, identity)) continue;
            // Only the first stored entry with the same identity is replaced. Each new object is
            // stored before the next is processed, so two effects for one GPU in `effects` leave
            // the later one stored.
            stored = object;
            replaced = true;
            break;
          }
          if (!replaced) state.ledEffects.push_back(object);
        }
        return IoResult<void>{};
      });
}

std::optional<std::string> led_gpu_uuid(const gpu::GpuInventoryEntry& gpu) {
  // A MIG instance takes its parent GPU's UUID, so the LED identity names the physical card.
  const auto& source = gpu.gpu_uuid_kind == "mig" ? gpu.parent_gpu_uuid : gpu.gpu_uuid;
  if (!source) return std::nullopt;
  auto u = normalise(*source);
  if (u.empty()) return std::nullopt;
  return u;
}

std::optional<LedIdentity> led_identity_of_gpu(const gpu::GpuInventoryEntry& gpu) {
  if (!gpu.pci_bus_id) return std::nullopt;
  // A bus id that does not parse gives no identity, so such a GPU can match only by UUID.
  auto bdf = pcie::parse_pci_bdf(*gpu.pci_bus_id);
  if (!bdf) return std::nullopt;
  return LedIdentity{std::move(*bdf), normalise(gpu.name), normalise(gpu.vendor), led_gpu_uuid(gpu)};
}

std::expected<std::pair<std::uint32_t, std::string>, std::string> match_persisted_led_effect_gpu(
    const DurableLedEffect& effect, const std::vector<gpu::GpuInventoryEntry>& inventory) {
  const auto& want = effect.identity;
  const gpu::GpuInventoryEntry* found = nullptr;
  for (const auto& g : inventory) {
    // With a saved UUID only UUIDs are compared; the PCI address, name and vendor are used only
    // when no UUID was saved. The first inventory match wins.
    if (want.gpuUuid) {
      if (led_gpu_uuid(g) == want.gpuUuid) found = &g;
    } else if (auto id = led_identity_of_gpu(g)) {
      if (id->pciBdf == want.pciBdf && id->gpuName == want.gpuName && id->vendor == want.vendor) found = &g;
    }
    if (found != nullptr) break;
  }
  if (found == nullptr) {
    const std::string uuid = want.gpuUuid ? "Some(" + rgb::quote_text(*want.gpuUuid) + ")" : "None";
    return std::unexpected("saved GPU identity is not present (uuid=" + uuid + ", pciBdf=" + want.pciBdf + ")");
  }
  // A GPU matched by UUID can still fail here if its bus id is missing or does not parse.
  auto bdf = found->pci_bus_id ? pcie::parse_pci_bdf(*found->pci_bus_id) : std::nullopt;
  if (!bdf) return std::unexpected("GPU " + std::to_string(found->index) + " has no usable PCI bus id");
  return std::pair{found->index, std::move(*bdf)};
}

std::vector<std::uint32_t> next_durable_led_effect_gpu(const std::vector<DurableLedEffect>& effects,
                                                       const std::vector<gpu::GpuInventoryEntry>& inventory) {
  std::vector<std::uint32_t> out;
  for (const auto& e : effects) {
    // Effects whose GPU is not present are dropped; two effects matching one GPU give its index
    // twice.
    if (auto m = match_persisted_led_effect_gpu(e, inventory)) out.push_back(m->first);
  }
  return out;
}

std::vector<gpu::GpuInventoryEntry> select_led_inventory_gpus(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                                              const std::set<std::uint32_t>& excluded,
                                                              const std::optional<std::vector<std::uint32_t>>& allow) {
  std::vector<gpu::GpuInventoryEntry> out;
  for (const auto& g : inventory) {
    if (excluded.contains(g.index)) continue;
    // Exclusion wins over the allow list; no allow list admits every GPU, while an empty one
    // admits none.
    if (allow && std::find(allow->begin(), allow->end(), g.index) == allow->end()) continue;
    out.push_back(g);
  }
  return out;
}

}  // namespace mrvn::led
