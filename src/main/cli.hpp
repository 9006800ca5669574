// The process entry: global flags, verbs, the daemon start sequence and the
// exit status.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace mrvn::cli {

inline constexpr std::uint8_t kExitOk = 0;
inline constexpr std::uint8_t kExitError = 1;
inline constexpr std::uint8_t kExitRolledBack = 70;
inline constexpr std::uint8_t kExitLockHeld = 75;

/// The exit status of the verbs that need no runtime (`--build-info`,
/// `--version`, `-V`), run at once; none for the others.
std::optional<std::uint8_t> run_cli_without_runtime(const std::vector<std::string>& args);

/// Whether the command line starts the daemon (no verb, or `run`).
bool is_daemon_command(const std::vector<std::string>& args);

/// Runs the command line to completion; the process exit status.
boost::asio::awaitable<std::uint8_t> run_cli(std::vector<std::string> args);

}  // namespace mrvn::cli
