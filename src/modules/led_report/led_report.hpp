// The LED detection report: per GPU board with I2C adapters, whether its
// lighting can be driven and, when not, why not, with a debug record of
// everything seen. Unexplained boards are logged and filed once per process
// as "hardware.rgb" error reports.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.hpp"
#include "rgb/discover.hpp"

namespace mrvn::led_report {

enum class RgbDiscoveryCode : std::uint8_t {
  Controllable,
  NoPciBusId,
  NoI2cAdapter,
  DeviceNodeUnavailable,
  BoardNotCatalogued,
  ControllerNoAck,
};

std::string_view code_text(RgbDiscoveryCode code);
std::string_view code_detail(RgbDiscoveryCode code);

struct UnopenableBus {
  std::uint32_t i2cBus = 0;
  std::string error;
};

struct AnsweringAddress {
  std::uint32_t i2cBus = 0;
  std::string address;  // "0x67"
  bool expectedHere = false;
  friend bool operator==(const AnsweringAddress&, const AnsweringAddress&) = default;
};

struct RgbDetectionDebug {
  std::optional<std::string> pciVendor;
  std::optional<std::string> pciDevice;
  std::optional<std::string> subsystemVendor;
  std::optional<std::string> subsystemDevice;
  std::vector<std::uint32_t> i2cBuses;
  std::vector<UnopenableBus> unopenableBuses;
  std::vector<AnsweringAddress> answeringAddresses;
  std::vector<std::string> catalogCandidates;
};

struct RgbCardDetection {
  std::string pciBdf;
  RgbDiscoveryCode code = RgbDiscoveryCode::Controllable;
  std::string detail;
  std::optional<std::uint32_t> i2cBus;
  std::optional<std::string> vendor;
  std::optional<std::string> chip;
  std::optional<std::string> restoreCapability;
  std::vector<rgb::RgbEffectInfo> effects;
  std::optional<rgb::RgbMatchedBy> matchedBy;
  std::optional<rgb::RgbIdentifiedBy> identifiedBy;
  std::optional<bool> validatedHw;
  std::optional<RgbDetectionDebug> debug;
};

struct RgbControllerFacts {
  std::string pciBdf;
  std::string vendor;
  std::string chip;
  std::string restoreCapability;
  std::uint32_t zones = 0;
  std::uint32_t i2cBus = 0;
};

/// Cards in ascending order of their PCI address text.
struct LedDetectionReport {
  std::vector<RgbControllerFacts> controllable;
  std::vector<RgbCardDetection> cards;
};

struct RgbProbeCacheEntry {
  std::vector<std::uint32_t> probed_buses;
  std::vector<AnsweringAddress> answering;
  rgb::GpuPciIds ids;
  RgbDiscoveryCode code = RgbDiscoveryCode::ControllerNoAck;
};

using ProbeCacheEntries = std::map<std::string, RgbProbeCacheEntry>;

/// What detection keeps between reports: the probe cache (entries of cards
/// that ended without a controller) behind its lock, and the boards already
/// filed as error reports.
class RgbDetectionState {
 public:
  /// The cache locked; emptied first when an earlier holder ended
  /// abnormally while holding it.
  class Guard {
   public:
    ~Guard();
    Guard(Guard&&) = delete;
    ProbeCacheEntries& entries() { return state_->entries_; }

   private:
    friend class RgbDetectionState;
    explicit Guard(RgbDetectionState& state);
    RgbDetectionState* state_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  [[nodiscard]] Guard lock_cache() { return Guard(*this); }

  /// Inserts `key`; false when it was there already.
  bool claim_report(const std::string& key);
  void release_report(const std::string& key);

 private:
  std::mutex mutex_;
  bool broken_ = false;
  ProbeCacheEntries entries_;
  std::mutex reported_mutex_;
  std::set<std::string> reported_;
};

/// Walks every GPU adapter once (the I2C work) and replaces the cache
/// contents. Never fails.
LedDetectionReport detect_rgb_cards(const rgb::RgbHost& host, ProbeCacheEntries& cache);

/// `detect_rgb_cards` under `session_lock` (so its transfers never
/// interleave with an LED operation) and then the cache lock; logs the
/// unexplained cards and files their error reports. Blocking.
LedDetectionReport build_led_detection_report(const rgb::RgbHost& host, RgbDetectionState& state,
                                              std::mutex& session_lock);

/// The debug record as JSON, keys in order, empty lists left out.
json::Value debug_json(const RgbDetectionDebug& debug);
/// A card's diagnostics object (without "gpuIndex").
json::Value card_json(const RgbCardDetection& card);
json::Value effect_info_json(const rgb::RgbEffectInfo& e);

}  // namespace mrvn::led_report
