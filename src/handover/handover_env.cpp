/*
 * Reads a replacement's handover environment and holds a process-wide flag marking the takeover
 * complete. Once the flag is set, active_handover_env reports no handover even though the
 * variables are still present. All four variables must be valid, or none of them is used.
 */
#include "handover/handover_env.hpp"

#include <atomic>

#include "lib/env.hpp"
#include "lib/text.hpp"

namespace mrvn::handover {
namespace {

std::atomic<bool> g_completed{false};

std::optional<std::string> trimmed_nonempty(const char* name) {
  auto v = env::read_env_nonempty(name);
  if (!v) return std::nullopt;
  const auto t = text::trim_unicode(*v);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Parse failures, 0 and values above max all give none. A port of 70000 is above 65535 and is
// rejected, so the narrowing casts below cannot wrap.
std::optional<std::uint64_t> nonzero_number(const char* name, std::uint64_t max) {
  auto v = env::read_env_nonempty(name);
  if (!v) return std::nullopt;
  const auto n = env::parse_decimal_u64(*v);
  if (!n || *n == 0 || *n > max) return std::nullopt;
  return n;
}

}  // namespace

std::optional<HandoverEnv> read_handover_env() {
  auto generation = trimmed_nonempty("MRVN_HANDOVER_GENERATION");
  auto token = trimmed_nonempty("MRVN_HANDOVER_TOKEN");
  auto port = nonzero_number("MRVN_HANDOVER_GATEWAY_PORT", 65535);
  auto pid = nonzero_number("MRVN_HANDOVER_OLD_PID", 0xFFFFFFFFu);
  if (!generation || !token || !port || !pid) return std::nullopt;
  return HandoverEnv{std::move(*generation), std::move(*token), static_cast<std::uint16_t>(*port),
                     static_cast<std::uint32_t>(*pid)};
}

std::optional<HandoverEnv> active_handover_env() {
  if (replacement_handover_completed()) return std::nullopt;
  return read_handover_env();
}

// The flag is never cleared in this code, so the completion holds for the rest of the process.
void set_replacement_handover_completed() { g_completed.store(true); }
bool replacement_handover_completed() { return g_completed.load(); }

std::filesystem::path resolve_runtime_dir() {
  if (auto dir = env::read_env_nonempty("MRVN_RUNTIME_DIR")) return *dir;
  return "/run/gpu-morvane";
}

}  // namespace mrvn::handover
