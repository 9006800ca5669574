// The data gateway's port in each generation: the two generations of a
// handover alternate between MRVN_DATA_PORT and MRVN_HANDOVER_DATA_PORT.
#pragma once

#include <cstdint>

namespace mrvn::handover {

/// MRVN_DATA_PORT when it holds a port other than 0, else 8300.
std::uint16_t read_data_port();

/// The port this generation's gateway takes: the one its old generation
/// handed it when this process is a handover replacement, else
/// `read_data_port()`.
std::uint16_t resolve_data_gateway_port();

}  // namespace mrvn::handover
