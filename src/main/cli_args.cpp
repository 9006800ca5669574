/*
 * Parses and checks command-line text without side effects: flag lookup in both "--name value" and
 * "--name=value" forms, the controller-URL shape check, the install-manifest option grammar, and
 * the refusal line for flags the worker does not have.
 */
#include "main/cli_args.hpp"

#include "lib/text.hpp"

namespace mrvn::cli {

// The first matching argument decides. For example, with {"--token", "--token=x"} the first
// argument equals the name, so "--token=x" is returned as its value.
std::optional<std::string> cli_flag_value(const std::vector<std::string>& args, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == name) {
      if (i + 1 < args.size()) return args[i + 1];
      return std::nullopt;
    }
    if (args[i].starts_with(prefix)) return args[i].substr(prefix.size());
  }
  return std::nullopt;
}

WorkerResult<void> validate_controller_authority(std::string_view url) {
  std::string_view rest = text::trim_unicode(url);
  // At most one listed scheme prefix is stripped. A URL with no listed scheme is checked as
  // written.
  for (std::string_view scheme : {"wss://", "https://", "ws://", "http://"}) {
    if (rest.starts_with(scheme)) {
      rest.remove_prefix(scheme.size());
      break;
    }
  }
  const std::string shown(url);
  if (rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected(WorkerError::config(
        "controller URL " + shown +
        " carries a query/fragment — expected authority only (scheme://host:port; the worker adds "
        "/ws/worker itself)"));
  }
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  const auto path = rest.substr(slash + 1);
  if (path.empty() || path == "ws/worker") return {};
  return std::unexpected(WorkerError::config(
      "controller URL " + shown + " carries a path (/" + std::string(path) +
      ") — expected authority only (scheme://host:port; the worker adds /ws/worker itself)"));
}

WorkerResult<InstallManifestArgs> parse_install_manifest_args(const std::vector<std::string>& args) {
  InstallManifestArgs out;
  std::optional<std::string> from;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A trailing --from with no value clears any earlier one, which then ends in the missing
    // --from error. A repeated --from keeps the last value.
    if (a == "--from") {
      if (i + 1 < args.size()) {
        from = args[++i];
      } else {
        from.reset();
      }
    } else if (a == "--reset") {
      out.reset = true;
    } else if (a == "--own-env") {
      // A repeated --own-env replaces the earlier list, and a trailing --own-env leaves the list
      // empty. Empty items are dropped, so "A,,B," gives {A, B}.
      out.own_env.clear();
      if (i + 1 < args.size()) {
        const std::string& list = args[++i];
        std::size_t start = 0;
        while (start <= list.size()) {
          std::size_t comma = list.find(',', start);
          if (comma == std::string::npos) comma = list.size();
          if (comma > start) out.own_env.push_back(list.substr(start, comma - start));
          start = comma + 1;
        }
      }
    } else {
      return std::unexpected(WorkerError::config(
          "unknown install-manifest option '" + a +
          "' (expected: --from <file> [--own-env K1,K2] [--reset])"));
    }
  }
  if (!from) return std::unexpected(WorkerError::config("install-manifest needs --from <rendered manifest>"));
  out.from = std::move(*from);
  return out;
}

std::optional<std::string> refused_flag_line(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    // Only exact matches are refused. The first refused flag in argument order is the one named.
    if (a == "--insecure" || a == "--no-verify" || a == "--allow-plaintext") {
      return "[worker] refused: " + a +
             " does not exist. The worker↔controller channel is always wss+mTLS with an SPKI-pinned CA — "
             "there is no degraded mode (D11).\n";
    }
  }
  return std::nullopt;
}

}  // namespace mrvn::cli
