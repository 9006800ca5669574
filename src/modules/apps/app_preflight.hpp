// cmd:app_preflight: whether this node can host a companion app (Docker,
// disk, port, memory, proxy, kernel). Every check ends in a verdict; only
// the payload and the manifest can fail the command.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "docker/docker_client.hpp"
#include "json/value.hpp"
#include "lib/io_error.hpp"
#include "module/worker_module.hpp"
#include "modules/apps/apps_docker.hpp"
#include "modules/apps/apps_payloads.hpp"

namespace mrvn::apps {

struct PreflightCheck {
  std::string id;
  std::string verdict;  // "pass", "fail" or "unknown"
  std::string detail;
  std::string fix;  // empty unless the verdict is "fail"

  json::Value to_json() const;
  friend bool operator==(const PreflightCheck&, const PreflightCheck&) = default;
};

/// Bytes as "{:.1} GiB".
std::string format_gib(std::uint64_t bytes);

/// (major, minor) from the runs of ASCII digits of `text`: none without a
/// first run that fits 32 bits; minor 0 when the second run is missing or
/// does not fit.
std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text);

/// The bytes of the first "MemAvailable:" line of /proc/meminfo text.
std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo);

/// Where the proxy check connects: host and port of `url`, or none when
/// the URL cannot be read.
struct ProxyAddress {
  std::string host;
  std::uint16_t port = 0;
  friend bool operator==(const ProxyAddress&, const ProxyAddress&) = default;
};
std::optional<ProxyAddress> parse_proxy_address(std::string_view url);

// The checks, from what was read; each is one row of the reply.
PreflightCheck disk_check(std::string_view data_root, std::optional<std::uint64_t> available, std::uint64_t needed);
PreflightCheck port_check(std::uint16_t port, const std::optional<IoError>& bind_error);
PreflightCheck memory_check(const IoResult<std::string>& meminfo, std::uint64_t needed);
PreflightCheck kernel_check(const IoResult<std::string>& osrelease, std::string_view from, std::string_view reason);

/// Binds a listener on 0.0.0.0:`port` (address reuse on) and closes it;
/// the bind or listen error.
std::optional<IoError> try_listen(std::uint16_t port);

/// The docker check and the proxy check, which talk to the daemon (the
/// proxy check's limit runs on `clock`).
[[nodiscard]] boost::asio::awaitable<PreflightCheck> docker_check(AppsDocker docker);
[[nodiscard]] boost::asio::awaitable<PreflightCheck> proxy_check(rt::ClockPtr clock, std::string proxy_base_url,
                                                                 AppsDocker docker, std::chrono::milliseconds limit);

/// The whole command, from a decoded payload: {"checks": [...]}.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> run_preflight(PreflightPayload payload, AppsDocker docker,
                                                                         module::ModuleContextPtr ctx);

}  // namespace mrvn::apps
