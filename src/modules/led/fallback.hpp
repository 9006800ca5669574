// The operator's LED program named by the manifest's `ledBinary`, run when
// a `cmd:host_led` payload carries "args" and no "intent".
#pragma once

#include <filesystem>

#include "json/value.hpp"
#include "module/worker_module.hpp"

namespace mrvn::led {

/// Validates the arguments, starts the program directly (no shell) with an
/// empty standard input, waits for it and answers {"ok", "code", "stdout",
/// "stderr"}. Blocking: run it on the blocking pool.
module::ModuleResult run_led_binary(const std::filesystem::path& manifest_path, const json::Value& payload);

}  // namespace mrvn::led
