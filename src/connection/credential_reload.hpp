// Process-wide one-permit signals that make the data gateway and the model
// transfer listener re-read their credential files.
#pragma once

#include "runtime/notify.hpp"

namespace mrvn::connection {

rt::Notify& data_gateway_reload_signal();
rt::Notify& model_transfer_reload_signal();

}  // namespace mrvn::connection
