/*
 * Chooses the release endpoint URL: a non-empty environment value first, then the announced
 * controller release base, and last a URL derived from the first configured controller URL by
 * switching its scheme to HTTP(S) and appending /api/releases.
 */
#include "handover/release_endpoint.hpp"

#include <string_view>

#include "lib/build_info.hpp"
#include "lib/env.hpp"

namespace mrvn::handover {

namespace {

std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that itself contains `from` is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

}  // namespace

std::optional<std::string> release_endpoint_url(const module::ModuleContext& ctx) {
  if (const auto configured = env::read_env_nonempty("MRVN_CONTROLLER_RELEASE_URL")) {
    // Only slashes is no endpoint, as the announced base never is one.
    if (const std::string_view url = without_trailing_slashes(*configured); !url.empty()) return std::string(url);
  }
  if (auto announced = get_controller_release_base().get()) return announced;
  const auto& urls = ctx.config.controller_urls;
  // No controller URL, or an empty first one, gives no endpoint.
  if (urls.empty() || urls.front().empty()) return std::nullopt;
  const std::string url = replace_all(replace_all(urls.front(), "wss://", "https://"), "ws://", "http://");
  std::string_view base = url;
  // Only the first "/ws/" counts; a URL without it keeps its whole path, minus trailing slashes.
  if (const std::size_t ws = base.find("/ws/"); ws != std::string_view::npos) base = base.substr(0, ws);
  return std::string(without_trailing_slashes(base)) + "/api/releases";
}

}  // namespace mrvn::handover
