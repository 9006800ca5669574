// Where releases are published.
#pragma once

#include <optional>
#include <string>

#include "module/worker_module.hpp"

namespace mrvn::handover {

/// The release endpoint, first match: MRVN_CONTROLLER_RELEASE_URL (set,
/// UTF-8, not empty) without trailing "/"; the release base the controller
/// announced (the process-wide slot, as stored); the first controller URL of
/// `ctx` with wss:// and ws:// made https:// and http://, cut before its
/// first "/ws/", trailing "/" removed and "/api/releases" appended. None
/// when nothing applies.
std::optional<std::string> release_endpoint_url(const module::ModuleContext& ctx);

}  // namespace mrvn::handover
