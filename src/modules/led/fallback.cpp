/*
 * Runs the manifest's ledBinary with the string arguments from the payload's "args" and turns its
 * result into a JSON reply. The manifest is loaded first, then the arguments are collected, the
 * program name is checked, and every argument is screened by allowed_argument before anything
 * starts. The reply carries the success flag, the exit code, and both output streams repaired to
 * valid UTF-8.
 */
#include "modules/led/fallback.hpp"

#include <string>
#include <vector>

#include "lib/run_program.hpp"
#include "lib/text.hpp"
#include "modules/manifest/manifest_store.hpp"

namespace mrvn::led {
namespace {

using module::ModuleError;

// Accepts 1 to 64 characters drawn only from ASCII letters, digits and "#,-.=_"; for example
// "mode=static" passes and "a b" fails on the space.
bool allowed_argument(std::string_view arg) {
  if (arg.empty() || arg.size() > 64) return false;
  for (const char c : arg) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '#' ||
                    c == ',' || c == '-' || c == '.' || c == '=' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

module::ModuleResult run_led_binary(const std::filesystem::path& manifest_path, const json::Value& payload) {
  auto manifest = manifest::load_manifest(manifest_path);
  if (!manifest) return std::unexpected(ModuleError::failed(manifest.error()));
  std::vector<std::string> args;
  // A missing or non-array "args" leaves the list empty, and non-string elements are skipped
  // without an error.
  if (auto it = payload.find("args"); it != payload.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
  }
  const auto& program = manifest->ledBinary;
  // A name made only of whitespace counts as not configured.
  if (!program || text::trim_unicode(*program).empty()) {
    return std::unexpected(ModuleError::unavailable("no ledBinary configured in the manifest"));
  }
  // Every argument is checked before the program starts, so one bad argument means nothing runs.
  for (const auto& a : args) {
    if (!allowed_argument(a)) {
      return std::unexpected(ModuleError::bad_payload("led argument contains characters that are not allowed"));
    }
  }
  auto ran = run_program(*program, args);
  if (!ran) return std::unexpected(ModuleError::failed("failed to exec led binary: " + ran.error().to_string()));
  json::Value reply = json::Value::object();
  const auto code = ran->exit_code();
  reply["ok"] = ran->succeeded();
  // When the run yields no exit code, "code" is null.
  reply["code"] = code ? json::Value(*code) : json::Value(nullptr);
  reply["stdout"] = text::to_valid_utf8(ran->out);
  reply["stderr"] = text::to_valid_utf8(ran->err);
  return reply;
}

}  // namespace mrvn::led
