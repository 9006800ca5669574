// Builders of the seventeen controller kinds (the probe calls them once it
// recognised a controller).
#pragma once

#include <cstdint>

#include "rgb/controllers/common.hpp"
#include "rgb/rgb_controller.hpp"

namespace mrvn::rgb {

// ENE and Aura direct (ASUS).
RgbControllerPtr new_ene_gpu(I2cBusPtr bus, std::uint8_t address, std::uint32_t zones, std::uint16_t direct_base,
                             std::uint16_t effect_base);
/// An ENE 16-bit register: selects it, then reads it through 0x81.
[[nodiscard]] RgbResult<std::uint8_t> ene_read_register(I2cBus& bus, std::uint8_t address, std::uint16_t reg);
RgbControllerPtr new_aura_gpu_direct(I2cBusPtr bus, std::uint8_t address);

// MSI, version 1 or 2 (version 2 pauses 20 ms after every write).
RgbControllerPtr new_msi_gpu(I2cBusPtr bus, std::uint8_t address, int version, Sleeper sleep);

// Gigabyte Fusion.
RgbControllerPtr new_gigabyte_fusion_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_gigabyte_fusion2_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_gigabyte_fusion2_blackwell(I2cBusPtr bus, std::uint8_t address);

// EVGA; GP102 always talks to 0x4A.
RgbControllerPtr new_evga_gpu_v1(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_evga_gpu_v2(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_evga_gpu_v3(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_evga_gp102(I2cBusPtr bus);

// PNY and Palit.
RgbControllerPtr new_pny_gpu(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_pny_lovelace(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_pny_argb_epic_x(I2cBusPtr bus, std::uint8_t address, bool fourth_zone);

// Galax/KFA2 and Colorful.
RgbControllerPtr new_galax_v1(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_galax_v2(I2cBusPtr bus, std::uint8_t address);
RgbControllerPtr new_colorful_igame(I2cBusPtr bus, std::uint8_t address);

}  // namespace mrvn::rgb
