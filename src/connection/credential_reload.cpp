/*
 * Each accessor lazily creates one Notify that is never destroyed, shared by every caller.
 */
#include "connection/credential_reload.hpp"

namespace mrvn::connection {

rt::Notify& data_gateway_reload_signal() {
  static auto* signal = new rt::Notify;
  return *signal;
}

rt::Notify& model_transfer_reload_signal() {
  static auto* signal = new rt::Notify;
  return *signal;
}

}  // namespace mrvn::connection
