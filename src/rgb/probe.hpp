// Recognising which RGB controller answers on one bus, and building it.
#pragma once

#include <span>

#include "rgb/controllers/common.hpp"
#include "rgb/rgb_controller.hpp"

namespace mrvn::rgb {

/// A controller (which now owns the bus) with how it was found, or none
/// with the bus handed back still open.
struct ProbeOutcome {
  RgbControllerPtr controller;
  I2cBusPtr bus;
  RgbMatchedBy matched_by = RgbMatchedBy::VendorCatalog;
  RgbIdentifiedBy identified_by = RgbIdentifiedBy::VendorPresence;
  bool validated = false;
};

/// Tries the candidates in order with each kind's identification exchange;
/// the first recognised builds its controller. Never fails: a failed
/// transfer only means that candidate is not recognised. `sleep` is what
/// an MSI version 2 controller pauses with.
ProbeOutcome probe_rgb_controllers(I2cBusPtr bus, std::span<const RgbCandidate> candidates,
                                   bool subsystem_device_present, Sleeper sleep);

}  // namespace mrvn::rgb
