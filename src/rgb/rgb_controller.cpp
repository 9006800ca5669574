/*
 * Turns the RGB layer's errors and enum values into the text used in messages and reports; each
 * function maps one value to a fixed string.
 */
#include "rgb/rgb_controller.hpp"

#include <array>

namespace mrvn::rgb {

// Joins the kind's prefix to the stored text; a kind value outside the four named ones falls
// through and yields the bare text.
std::string RgbError::to_string() const {
  switch (kind_) {
    case Kind::NoController: return "no controllable RGB controller for " + text_;
    case Kind::I2c: return "i2c error: " + text_;
    case Kind::InvalidColor: return "invalid color: " + text_;
    case Kind::Unsupported: return "unsupported: " + text_;
  }
  return text_;
}

std::string_view direction_text(LedDirection d) { return d == LedDirection::Left ? "left" : "right"; }

std::string_view CheckedEffect::form() const {
  static constexpr std::array<std::string_view, 8> kForms = {
      "none", "speed", "brightness", "speed+brightness", "direction", "speed+direction", "brightness+direction",
      "speed+brightness+direction"};
  // Bit 0 is speed, bit 1 brightness and bit 2 direction, so speed with direction gives 1|4 = 5,
  // "speed+direction"; the table's order must follow these bits.
  const unsigned i = (speed ? 1U : 0U) | (brightness ? 2U : 0U) | (direction ? 4U : 0U);
  return kForms[i];
}

std::string_view kind_name(RgbControllerKind kind) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "EneGpu",      "AuraGpuDirect", "MsiGpu",       "MsiGpuV2",     "GigabyteFusionGpu", "GigabyteFusion2Gpu",
      "GigabyteFusion2Blackwell",     "EvgaGpuV1",    "EvgaGpuV2",    "EvgaGpuV3",         "EvgaGp102",
      "PnyGpu",      "PnyLovelace",   "PnyArgbEpicX", "GalaxV1",      "GalaxV2",           "Colorful"};
  // Indexes by the enum's number, so the table must keep the enum's order; a value past 16 reads
  // "unknown".
  const auto i = static_cast<std::size_t>(kind);
  return i < kNames.size() ? kNames[i] : std::string_view("unknown");
}

std::string_view matched_by_text(RgbMatchedBy m) {
  switch (m) {
    case RgbMatchedBy::ExactBoard: return "exact_board";
    case RgbMatchedBy::VendorCatalog: return "vendor_catalog";
    case RgbMatchedBy::PciSlotFallback: return "pci_slot_fallback";
  }
  // Reached only for a value outside the three named ones.
  return "";
}

std::string_view identified_by_text(RgbIdentifiedBy i) {
  return i == RgbIdentifiedBy::Signature ? "signature" : "vendor_presence";
}

}  // namespace mrvn::rgb
