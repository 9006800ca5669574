/*
 * Finds RGB controllers on each GPU's I2C adapters and builds the detection report. Adapters are
 * grouped by PCI address; each card's buses are probed in ascending order against its catalogue
 * candidates until one yields a controller. A card with no controller is classified, and the buses
 * it probed are scanned at catalogue addresses to record which ones answer. Scan results are kept
 * per card in a cache that is reused while the code, ids and probed buses stay the same, and the
 * cache is replaced on each run. build_led_detection_report runs this under the session lock and
 * the cache guard, logs each card, and files one error report per board-and-code key, giving the
 * key back when filing fails.
 */
#include "modules/led_report/led_report.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>

#include "json/write.hpp"
#include "lib/error_reports.hpp"
#include "lib/log.hpp"
#include "rgb/i2c_dev.hpp"
#include "rgb/probe.hpp"

namespace mrvn::led_report {
namespace {

constexpr std::string_view kTarget = "gpu_morvane_worker::modules::led_report";

// Formats the id as "0x" and four lower-case hex digits, e.g. 6699 gives "0x1a2b"; seven
// characters plus the terminator fit in the buffer.
std::optional<std::string> id_text(std::optional<std::uint16_t> id) {
  if (!id) return std::nullopt;
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", *id);
  return std::string(buf);
}

// Two lower-case hex digits, e.g. 71 gives "0x47"; five characters plus the terminator fill the
// six-byte buffer.
std::string address_text(std::uint8_t address) {
  char buf[6];
  std::snprintf(buf, sizeof buf, "0x%02x", address);
  return buf;
}

// Rows of these kinds add no address to the silent-card scan; they remain visible to the catalogue
// probing itself.
bool is_scan_excluded(rgb::RgbControllerKind kind) {
  using K = rgb::RgbControllerKind;
  return kind == K::GigabyteFusionGpu || kind == K::GigabyteFusion2Gpu || kind == K::GigabyteFusion2Blackwell ||
         kind == K::Colorful;
}

// The distinct catalogue addresses a silent card is scanned at, ascending.
std::vector<std::uint8_t> scan_addresses() {
  // The set removes duplicates and sorts, so an address shared by several rows is scanned only
  // once per bus.
  std::set<std::uint8_t> out;
  for (const auto& row : rgb::rgb_board_catalog()) {
    if (!is_scan_excluded(row.kind)) out.insert(row.address);
  }
  return {out.begin(), out.end()};
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ", ";
    out += parts[i];
  }
  return out;
}

// An empty string both when there is no debug data and when it cannot be serialised.
std::string led_debug_text(const std::optional<RgbDetectionDebug>& debug) {
  if (!debug) return {};
  auto text = json::write_compact(debug_json(*debug));
  return text ? *text : std::string();
}

void log_card(const RgbCardDetection& card, const std::string& led_debug) {
  using C = RgbDiscoveryCode;
  // A controllable card is logged only when it was matched through the PCI-slot fallback; other
  // controllable cards produce no log line.
  if (card.code == C::Controllable) {
    if (card.matchedBy != rgb::RgbMatchedBy::PciSlotFallback) return;
    log::warn(kTarget,
              "led: RGB controller found on this card's PCI slot but no catalog row names this board — locate "
              "works; please report these ids so a row can be added",
              {{"pci_bdf", card.pciBdf}, {"vendor", card.vendor}, {"chip", card.chip}, {"led_debug", led_debug}});
  } else if (card.code == C::DeviceNodeUnavailable) {
    log::warn(kTarget, "led: this card's i2c adapters cannot be opened",
              {{"pci_bdf", card.pciBdf}, {"detail", card.detail}, {"led_debug", led_debug}});
  } else {
    log::debug(kTarget, "led: no controllable RGB controller on this card",
               {{"pci_bdf", card.pciBdf}, {"code", code_text(card.code)}, {"detail", card.detail},
                {"led_debug", led_debug}});
  }
}

// The error report's message for the card, none when it files nothing.
std::optional<std::string_view> report_message(const RgbCardDetection& card) {
  // Cards without debug never file; debug exists only for failed cards and for fallback-matched
  // controllable cards.
  if (!card.debug) return std::nullopt;
  using C = RgbDiscoveryCode;
  if (card.code == C::Controllable) {
    if (card.matchedBy == rgb::RgbMatchedBy::PciSlotFallback) {
      return "RGB locate works on this card, but no catalog row names this board";
    }
    return std::nullopt;
  }
  // A card whose device nodes could not be opened files nothing, because no bus was scanned.
  if (card.code != C::BoardNotCatalogued && card.code != C::ControllerNoAck) return std::nullopt;
  const auto& d = *card.debug;
  // With no catalogue candidates any answering address counts; with candidates only an address
  // expected for this board counts, so a card with candidates whose devices answer only at other
  // addresses files nothing.
  const bool answered = d.catalogCandidates.empty()
                            ? !d.answeringAddresses.empty()
                            : std::any_of(d.answeringAddresses.begin(), d.answeringAddresses.end(),
                                          [](const AnsweringAddress& a) { return a.expectedHere; });
  if (!answered) return std::nullopt;
  return "a device answered at a catalogued RGB address but no driver could identify it";
}

void file_error_report(RgbDetectionState& state, const RgbCardDetection& card) {
  const auto message = report_message(card);
  if (!message) return;
  // report_message returned a message, so card.debug is known to be set here.
  const auto& d = *card.debug;
  const auto or_unknown = [](const std::optional<std::string>& s) { return s.value_or("?"); };
  const std::string name = "UnsupportedRgbCard(subsys=" + or_unknown(d.subsystemVendor) + ":" +
                           or_unknown(d.subsystemDevice) + " dev=" + or_unknown(d.pciVendor) + ":" +
                           or_unknown(d.pciDevice) + ")";
  // The key pairs the board ids with the code, so the same board files again if its code changes,
  // e.g. from board_not_catalogued to controller_no_ack.
  const std::string key = name + "|" + std::string(code_text(card.code));
  // Claimed before filing, so two concurrent detections cannot both file the same key.
  if (!state.claim_report(key)) return;
  nlohmann::json context = nlohmann::json::object();
  if (!d.answeringAddresses.empty()) {
    std::vector<std::string> parts;
    for (const auto& a : d.answeringAddresses) {
      // Each entry reads bus@address, with a trailing * when the address was expected for this
      // board, e.g. "3@0x47*".
      parts.push_back(std::to_string(a.i2cBus) + "@" + a.address + (a.expectedHere ? "*" : ""));
    }
    context["answering_addresses"] = join(parts);
  }
  if (!d.catalogCandidates.empty()) context["catalog_candidates"] = join(d.catalogCandidates);
  if (!d.unopenableBuses.empty()) {
    std::vector<std::string> parts;
    for (const auto& u : d.unopenableBuses) parts.push_back(std::to_string(u.i2cBus) + ": " + u.error);
    context["unopenable_buses"] = join(parts);
  }
  if (!d.i2cBuses.empty()) {
    std::vector<std::string> parts;
    for (const auto b : d.i2cBuses) parts.push_back(std::to_string(b));
    context["i2c_buses"] = join(parts);
  }
  context["discovery_code"] = std::string(code_text(card.code));
  if (card.matchedBy) context["matched_by"] = std::string(rgb::matched_by_text(*card.matchedBy));
  if (card.identifiedBy) context["identified_by"] = std::string(rgb::identified_by_text(*card.identifiedBy));
  if (card.vendor && card.chip) context["driver"] = *card.vendor + " / " + *card.chip;
  const std::pair<const char*, const std::optional<std::string>*> ids[] = {{"subsystem_vendor", &d.subsystemVendor},
                                                                            {"subsystem_device", &d.subsystemDevice},
                                                                            {"pci_vendor", &d.pciVendor},
                                                                            {"pci_device", &d.pciDevice}};
  for (const auto& [k, v] : ids) {
    if (*v) context[k] = **v;
  }
  // When the report cannot be recorded the claim is released, so a later detection can try again.
  if (!error_reports::record_error_report(error_reports::Tag::HardwareRgb, name, *message, {}, std::move(context))) {
    state.release_report(key);
  }
}

}  // namespace

std::string_view code_text(RgbDiscoveryCode code) {
  switch (code) {
    case RgbDiscoveryCode::Controllable: return "controllable";
    case RgbDiscoveryCode::NoPciBusId: return "no_pci_bus_id";
    case RgbDiscoveryCode::NoI2cAdapter: return "no_i2c_adapter";
    case RgbDiscoveryCode::DeviceNodeUnavailable: return "device_node_unavailable";
    case RgbDiscoveryCode::BoardNotCatalogued: return "board_not_catalogued";
    case RgbDiscoveryCode::ControllerNoAck: return "controller_no_ack";
  }
  // Reached only for a value outside the listed enumerators, which gets an empty text.
  return "";
}

std::string_view code_detail(RgbDiscoveryCode code) {
  switch (code) {
    case RgbDiscoveryCode::Controllable: return "controllable RGB controller detected";
    case RgbDiscoveryCode::NoPciBusId: return "GPU inventory has no usable PCI bus id";
    case RgbDiscoveryCode::NoI2cAdapter: return "no GPU-owned i2c adapter was found in sysfs";
    case RgbDiscoveryCode::DeviceNodeUnavailable:
      return "GPU i2c adapters exist but their device nodes are unavailable";
    case RgbDiscoveryCode::BoardNotCatalogued:
      return "this board has no RGB catalog row, and no self-identifying controller answered on its i2c adapters";
    case RgbDiscoveryCode::ControllerNoAck: return "no RGB controller answered on any i2c adapter of this card";
  }
  return "";
}

// Holds the cache mutex for the guard's whole life. broken_ is set on entry and cleared by the
// destructor only on a normal exit, so if the previous holder left through an exception the cache
// is emptied here.
RgbDetectionState::Guard::Guard(RgbDetectionState& state)
    : state_(&state), lock_(state.mutex_), exceptions_(std::uncaught_exceptions()) {
  if (state_->broken_) state_->entries_.clear();
  state_->broken_ = true;
}

RgbDetectionState::Guard::~Guard() {
  // Left by an exception: the next holder starts from an empty cache.
  if (std::uncaught_exceptions() <= exceptions_) state_->broken_ = false;
}

// True only for the first claim of a key; later claims see insert fail until the key is released.
bool RgbDetectionState::claim_report(const std::string& key) {
  std::lock_guard lock(reported_mutex_);
  return reported_.insert(key).second;
}

void RgbDetectionState::release_report(const std::string& key) {
  std::lock_guard lock(reported_mutex_);
  reported_.erase(key);
}

// Cards are kept in a std::map keyed by PCI address text, so the report lists them in that key
// order.
LedDetectionReport detect_rgb_cards(const rgb::RgbHost& host, ProbeCacheEntries& cache) {
  std::map<std::string, std::vector<std::uint32_t>> cards;
  for (const auto& adapter : rgb::list_gpu_i2c_adapters(host)) cards[adapter.pci_address].push_back(adapter.bus);
  LedDetectionReport report;
  ProbeCacheEntries next;
  const auto addresses = scan_addresses();
  for (auto& [pci, buses] : cards) {
    // Sorting fixes the probing order and gives stable probed_buses lists for the cache
    // comparison.
    std::sort(buses.begin(), buses.end());
    const auto ids = rgb::read_gpu_pci_ids(host, pci);
    const auto cached = cache.find(pci);
    const auto candidates = rgb::probe_rgb_catalog(ids);
    RgbDetectionDebug debug;
    debug.pciVendor = id_text(ids.vendor);
    debug.pciDevice = id_text(ids.device);
    debug.subsystemVendor = id_text(ids.subsystem_vendor);
    debug.subsystemDevice = id_text(ids.subsystem_device);
    debug.i2cBuses = buses;
    std::set<std::uint8_t> expected;
    for (const auto& c : candidates) {
      // Fallback candidates are neither listed nor marked as expected addresses; only catalogue
      // matches are.
      if (c.matched_by == rgb::RgbMatchedBy::PciSlotFallback) continue;
      debug.catalogCandidates.push_back(std::string(rgb::kind_name(c.kind)) + "@" + address_text(c.address));
      expected.insert(c.address);
    }
    RgbCardDetection card;
    card.pciBdf = pci;
    std::vector<std::pair<std::uint32_t, rgb::I2cBusPtr>> probed;
    rgb::ProbeOutcome found;
    std::uint32_t found_bus = 0;
    for (const auto bus : buses) {
      // A bus that cannot be opened is recorded and skipped, and is neither probed nor scanned.
      auto node = host.open(bus);
      if (!node) {
        debug.unopenableBuses.push_back({bus, node.error().to_string()});
        continue;
      }
      // The probe takes the opened bus; a failed outcome hands it back in outcome.bus for the
      // address scan below.
      auto outcome = rgb::probe_rgb_controllers(std::move(*node), candidates, ids.subsystem_device.has_value(),
                                                host.sleep);
      if (outcome.controller) {
        found = std::move(outcome);
        found_bus = bus;
        // The first bus with a controller ends probing; later buses of the card are not touched.
        break;
      }
      probed.emplace_back(bus, std::move(outcome.bus));
    }
    if (found.controller) {
      const auto& c = *found.controller;
      card.code = RgbDiscoveryCode::Controllable;
      card.i2cBus = found_bus;
      card.vendor = std::string(c.vendor());
      card.chip = std::string(c.chip());
      card.restoreCapability = std::string(c.restore_capability());
      const auto effects = c.effects();
      card.effects.assign(effects.begin(), effects.end());
      card.matchedBy = found.matched_by;
      card.identifiedBy = found.identified_by;
      card.validatedHw = found.validated;
      // A controllable card keeps debug only for a fallback match, which is what the log and the
      // error report need.
      if (found.matched_by == rgb::RgbMatchedBy::PciSlotFallback) card.debug = std::move(debug);
      report.controllable.push_back({pci, *card.vendor, *card.chip, *card.restoreCapability, c.zones(), found_bus});
    } else {
      // No bus opened gives DeviceNodeUnavailable, opened buses without catalogue candidates give
      // BoardNotCatalogued, and otherwise ControllerNoAck.
      if (probed.empty()) {
        card.code = RgbDiscoveryCode::DeviceNodeUnavailable;
      } else if (debug.catalogCandidates.empty()) {
        card.code = RgbDiscoveryCode::BoardNotCatalogued;
      } else {
        card.code = RgbDiscoveryCode::ControllerNoAck;
      }
      std::vector<std::uint32_t> probed_buses;
      for (const auto& [bus, node] : probed) probed_buses.push_back(bus);
      // A cache hit reuses the earlier answering list and skips the I2C scan entirely.
      if (cached != cache.end() && cached->second.code == card.code && cached->second.ids == ids &&
          cached->second.probed_buses == probed_buses) {
        debug.answeringAddresses = cached->second.answering;
      } else {
        for (auto& [bus, node] : probed) {
          for (const auto address : addresses) {
            const std::uint8_t zero[1] = {0x00};
            // An address counts as answering when write_read at it succeeds.
            if (node->write_read(address, zero, 1)) {
              debug.answeringAddresses.push_back({bus, address_text(address), expected.contains(address)});
            }
          }
        }
      }
      // Only failed cards enter the new cache, so a card that became controllable, or vanished,
      // loses its cached scan.
      next[pci] = {probed_buses, debug.answeringAddresses, ids, card.code};
      card.debug = std::move(debug);
    }
    card.detail = std::string(code_detail(card.code));
    report.cards.push_back(std::move(card));
  }
  // Replaces the whole cache, so entries of cards not seen in this run are dropped.
  cache = std::move(next);
  return report;
}

LedDetectionReport build_led_detection_report(const rgb::RgbHost& host, RgbDetectionState& state,
                                              std::mutex& session_lock) {
  // The session lock is taken before the cache guard, keeping probing from running alongside LED
  // operations that drive the same hardware.
  std::lock_guard session(session_lock);
  auto guard = state.lock_cache();
  LedDetectionReport report = detect_rgb_cards(host, guard.entries());
  for (const auto& card : report.cards) {
    log_card(card, led_debug_text(card.debug));
    file_error_report(state, card);
  }
  return report;
}

// Absent ids and empty lists are left out, except i2cBuses, which is always written.
json::Value debug_json(const RgbDetectionDebug& d) {
  json::Value o = json::Value::object();
  if (d.pciVendor) o["pciVendor"] = *d.pciVendor;
  if (d.pciDevice) o["pciDevice"] = *d.pciDevice;
  if (d.subsystemVendor) o["subsystemVendor"] = *d.subsystemVendor;
  if (d.subsystemDevice) o["subsystemDevice"] = *d.subsystemDevice;
  o["i2cBuses"] = d.i2cBuses;
  if (!d.unopenableBuses.empty()) {
    json::Value list = json::Value::array();
    for (const auto& u : d.unopenableBuses) list.push_back({{"i2cBus", u.i2cBus}, {"error", u.error}});
    o["unopenableBuses"] = std::move(list);
  }
  if (!d.answeringAddresses.empty()) {
    json::Value list = json::Value::array();
    for (const auto& a : d.answeringAddresses) {
      list.push_back({{"i2cBus", a.i2cBus}, {"address", a.address}, {"expectedHere", a.expectedHere}});
    }
    o["answeringAddresses"] = std::move(list);
  }
  if (!d.catalogCandidates.empty()) o["catalogCandidates"] = d.catalogCandidates;
  return o;
}

json::Value effect_info_json(const rgb::RgbEffectInfo& e) {
  json::Value o = json::Value::object();
  o["id"] = std::string(e.id);
  o["label"] = std::string(e.label);
  o["colorsMin"] = e.colorsMin;
  o["colorsMax"] = e.colorsMax;
  o["speed"] = e.speed;
  o["brightness"] = e.brightness;
  o["direction"] = e.direction;
  return o;
}

// Optional card fields appear only when set; the debug block is included only for cards that kept
// their debug data.
json::Value card_json(const RgbCardDetection& c) {
  json::Value o = json::Value::object();
  o["pciBdf"] = c.pciBdf;
  o["code"] = std::string(code_text(c.code));
  o["detail"] = c.detail;
  if (c.i2cBus) o["i2cBus"] = *c.i2cBus;
  if (c.vendor) o["vendor"] = *c.vendor;
  if (c.chip) o["chip"] = *c.chip;
  if (c.restoreCapability) o["restoreCapability"] = *c.restoreCapability;
  if (!c.effects.empty()) {
    json::Value list = json::Value::array();
    for (const auto& e : c.effects) list.push_back(effect_info_json(e));
    o["effects"] = std::move(list);
  }
  if (c.matchedBy) o["matchedBy"] = std::string(rgb::matched_by_text(*c.matchedBy));
  if (c.identifiedBy) o["identifiedBy"] = std::string(rgb::identified_by_text(*c.identifiedBy));
  if (c.validatedHw) o["validatedHw"] = *c.validatedHw;
  if (c.debug) o["debug"] = debug_json(*c.debug);
  return o;
}

}  // namespace mrvn::led_report
