/*
 * Runs the app preflight and turns each probe into one PreflightCheck row. run_preflight pings
 * Docker and measures free space under the manifest's dataRoot on the blocking pool. It then tries
 * to listen on the host port, reads /proc/meminfo, and connects to the proxy. It compares the
 * kernel only when the payload gives both a limit and a reason. The parsers and row builders take
 * already-read text or results, and the awaitables and try_listen do the probing. Rows go into the
 * reply in that fixed order as {"checks": [...]}. Beyond a failed payload decode, only a manifest
 * load failure ends the command with an error.
 */
#include "modules/apps/app_preflight.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <limits>
#include <memory>

#include "lib/files.hpp"
#include "lib/text.hpp"
#include "lib/unique_fd.hpp"
#include "modules/cache/reservation.hpp"
#include "modules/manifest/manifest_store.hpp"
#include "runtime/blocking_pool.hpp"
#include "runtime/timeout.hpp"

namespace mrvn::apps {

namespace asio = boost::asio;

namespace {

// When the proxy URL names this host, the bridge network's gateway from Docker is connected to
// instead of resolving the name on the node.
constexpr std::string_view kHostGateway = "host.docker.internal";
// This one limit is used twice: as connect_before's own deadline and as the timeout wrapped around
// it.
constexpr auto kProxyLimit = std::chrono::seconds(3);

PreflightCheck check(std::string_view id, std::string_view verdict, std::string detail, std::string_view fix = {}) {
  return PreflightCheck{std::string(id), std::string(verdict), std::move(detail), std::string(fix)};
}

std::string unavailable_text(const std::string& error) { return module::ModuleError::unavailable(error).to_string(); }

// Connected gives "pass", Unresolved gives "unknown", and Failed gives "fail".
enum class Reach : std::uint8_t { Connected, Unresolved, Failed };

// Connects to host:port, trying each address the resolver gives until
// `deadline`. Blocking: runs on the pool.
Reach connect_before(std::string host, std::uint16_t port, std::chrono::steady_clock::time_point deadline) {
  // With AI_NUMERICSERV the service is read as the decimal port, with no service lookup. The
  // family is left unspecified, so IPv4 and IPv6 addresses are both tried.
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || found == nullptr) return Reach::Unresolved;
  // freeaddrinfo runs on every return below, the early ones included.
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> addresses(found, ::freeaddrinfo);
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // The socket is non-blocking, so connect returns EINPROGRESS and poll bounds the wait. Each
    // socket is closed when fd leaves the loop body.
    UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (!fd) continue;
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) == 0) return Reach::Connected;
    // Any other immediate connect error moves on to the next address.
    if (errno != EINPROGRESS) continue;
    // The time left is recomputed for each address, so all addresses share one deadline. For
    // example, if the first of 3000 ms is refused after 200 ms, the next address gets about 2800
    // ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Reach::Failed;
    pollfd p{fd.get(), POLLOUT, 0};
    int ready = 0;
    do {
      ready = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    // A timeout or a poll error ends the attempt as Failed; later addresses are not tried.
    if (ready <= 0) return Reach::Failed;
    int error = 0;
    socklen_t len = sizeof error;
    // Writability alone does not mean connected; SO_ERROR says whether the connect succeeded. A
    // nonzero error tries the next address.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0) return Reach::Connected;
  }
  return Reach::Failed;
}

std::optional<std::uint64_t> available_bytes(std::string data_root) { return cache::query_available_disk_bytes(data_root); }

// The gateway of the first IPAM entry of the "bridge" network that names
// one; empty when none.
asio::awaitable<std::string> bridge_gateway(docker::DockerClient client) {
  auto bridge = co_await client.inspect_network("bridge");
  if (!bridge) co_return std::string();
  for (const auto& entry : bridge->ipam) {
    if (!entry.gateway.empty()) co_return entry.gateway;
  }
  co_return std::string();
}

}  // namespace

// fix is always written, as an empty string when there is none.
json::Value PreflightCheck::to_json() const {
  json::Value v = json::Value::object();
  v["id"] = id;
  v["verdict"] = verdict;
  v["detail"] = detail;
  v["fix"] = fix;
  return v;
}

std::string format_gib(std::uint64_t bytes) {
  char text[64];
  // Divides by 2^30 and keeps one decimal, so 5368709120 bytes gives "5.0 GiB". Even the largest
  // uint64 needs far fewer than 64 characters.
  std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(bytes) / static_cast<double>(1ULL << 30));
  return text;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> parse_kernel_version(std::string_view text) {
  text = text::trim_unicode(text);
  std::vector<std::string_view> runs;
  std::size_t i = 0;
  // Only the first two digit runs are collected, and everything between them is skipped.
  // "6.8.0-45-generic" gives (6, 8); "v5" gives (5, 0).
  while (i < text.size() && runs.size() < 2) {
    if (text[i] < '0' || text[i] > '9') {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    runs.push_back(text.substr(start, i - start));
  }
  const auto number = [](std::string_view run) -> std::optional<std::uint32_t> {
    std::uint64_t n = 0;
    for (const char c : run) {
      n = n * 10 + static_cast<std::uint64_t>(c - '0');
      // The check runs after every digit, so n never exceeds 2^32−1 before a multiply, and the
      // multiply cannot overflow uint64.
      if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    }
    return static_cast<std::uint32_t>(n);
  };
  if (runs.empty()) return std::nullopt;
  const auto major = number(runs[0]);
  if (!major) return std::nullopt;
  const auto minor = runs.size() > 1 ? number(runs[1]) : std::nullopt;
  return std::pair{*major, minor.value_or(0)};
}

std::optional<std::uint64_t> parse_mem_available(std::string_view meminfo) {
  constexpr std::string_view kKey = "MemAvailable:";
  std::size_t pos = 0;
  while (pos < meminfo.size()) {
    // A last line without a newline ends at the end of the text. pos then passes size and the loop
    // stops.
    const std::size_t end = std::min(meminfo.find('\n', pos), meminfo.size());
    const std::string_view line = meminfo.substr(pos, end - pos);
    pos = end + 1;
    // Only a line starting exactly with the key counts; a line with leading spaces is skipped.
    if (!line.starts_with(kKey)) continue;
    std::string_view value = text::trim_unicode(line.substr(kKey.size()));
    while (value.ends_with(" kB")) value.remove_suffix(3);
    value = text::trim_unicode(value);
    if (value.empty()) return std::nullopt;
    std::uint64_t kib = 0;
    for (const char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      const auto digit = static_cast<std::uint64_t>(c - '0');
      // Overflow is rejected before it happens: kib*10+digit must stay within uint64.
      if (kib > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
      kib = kib * 10 + digit;
    }
    // A KiB count too large to express in bytes saturates to the maximum instead of failing.
    if (kib > std::numeric_limits<std::uint64_t>::max() / 1024) return std::numeric_limits<std::uint64_t>::max();
    return kib * 1024;
  }
  return std::nullopt;
}

std::optional<ProxyAddress> parse_proxy_address(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  if (const auto again = rest.find("://"); again != std::string_view::npos) rest = rest.substr(0, again);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  ProxyAddress out;
  if (const auto colon = authority.find(':'); colon != std::string_view::npos) {
    out.host = std::string(authority.substr(0, colon));
    const std::string_view port = authority.substr(colon + 1);
    // At most five digits are accepted, so n is at most 99999 and cannot overflow before the 65535
    // check.
    if (port.empty() || port.size() > 5) return std::nullopt;
    std::uint32_t n = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + static_cast<std::uint32_t>(c - '0');
    }
    if (n > 65535) return std::nullopt;
    out.port = static_cast<std::uint16_t>(n);
  } else {
    out.host = std::string(authority);
    // Without a port, any URL starting with "https" gets 443 and every other scheme gets 80.
    out.port = url.starts_with("https") ? 443 : 80;
  }
  // A NUL would cut the name the resolver sees.
  if (out.host.empty() || out.host.find('\0') != std::string::npos) return std::nullopt;
  return out;
}

PreflightCheck disk_check(std::string_view data_root, std::optional<std::uint64_t> available, std::uint64_t needed) {
  // A missing root and unreadable free space both give "unknown", never "fail". Free space exactly
  // equal to the need passes.
  if (data_root.empty()) {
    return check("disk", "unknown", "this node's manifest declares no data root, so free space cannot be measured");
  }
  const std::string root(data_root);
  if (!available) return check("disk", "unknown", "free space on " + root + " could not be read");
  if (*available >= needed) {
    return check("disk", "pass", format_gib(*available) + " free on " + root + ", " + format_gib(needed) + " needed");
  }
  return check("disk", "fail",
               "only " + format_gib(*available) + " free on " + root + ", " + format_gib(needed) + " needed",
               "Free disk space on this node, or install on a node with more room.");
}

PreflightCheck port_check(std::uint16_t port, const std::optional<IoError>& bind_error) {
  const std::string number = std::to_string(port);
  if (!bind_error) return check("port", "pass", "port " + number + " is free");
  return check("port", "fail", "port " + number + " is already in use (" + bind_error->to_string() + ")",
               "Stop whatever holds that port on this node, or uninstall the application that took it.");
}

PreflightCheck memory_check(const IoResult<std::string>& meminfo, std::uint64_t needed) {
  // An unreadable file and an unparsable one both give "unknown".
  const auto available = meminfo ? parse_mem_available(*meminfo) : std::nullopt;
  if (!available) return check("memory", "unknown", "available memory could not be read on this node");
  if (*available >= needed) {
    return check("memory", "pass", format_gib(*available) + " available, " + format_gib(needed) + " needed");
  }
  return check("memory", "fail", "only " + format_gib(*available) + " available, " + format_gib(needed) + " needed",
               "Free memory on this node, or install on a node with more.");
}

PreflightCheck kernel_check(const IoResult<std::string>& osrelease, std::string_view from, std::string_view reason) {
  if (!osrelease) return check("kernel", "unknown", "cannot read the kernel version: " + osrelease.error().to_string());
  const std::string release(text::trim_unicode(*osrelease));
  const auto node = parse_kernel_version(release);
  const auto refused = parse_kernel_version(from);
  if (!node || !refused) {
    return check("kernel", "unknown", "cannot compare kernel " + release + " with " + std::string(from));
  }
  const std::string running = std::to_string(node->first) + "." + std::to_string(node->second);
  // Pairs compare major first, then minor, and the patch level is ignored. With a limit of "6.8",
  // a node on 5.15 passes, while nodes on 6.8.0 or 6.8.5 fail.
  if (*node < *refused) {
    return check("kernel", "pass", "Linux " + running + " is below the " + std::string(from) + " this install refuses");
  }
  return check("kernel", "fail", "this node runs Linux " + running + ", and " + std::string(reason),
               "Install this application on a node with an older kernel, or wait for a compatible image upstream.");
}

std::optional<IoError> try_listen(std::uint16_t port) {
  // Only IPv4 is probed. SO_REUSEADDR lets a port still in TIME_WAIT count as free, while a live
  // listener still makes bind fail. The socket is closed on return, so the port is free again
  // straight away.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return IoError::last_os_error();
  const int on = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return IoError::last_os_error();
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return IoError::last_os_error();
  }
  if (::listen(fd.get(), 1) != 0) return IoError::last_os_error();
  return std::nullopt;
}

asio::awaitable<PreflightCheck> docker_check(AppsDocker docker) {
  // A failed connection fails the row without any call to the daemon.
  if (!docker) {
    co_return check("docker", "fail", "no Docker socket on this node: " + unavailable_text(docker.error()),
                    "Install Docker on this node, or pick another one.");
  }
  docker::DockerClient client = *docker;
  auto pong = co_await client.ping();
  if (pong) co_return check("docker", "pass", "the Docker daemon answers");
  co_return check("docker", "fail", "the Docker daemon did not answer: " + pong.error().to_string(),
                  "Start Docker on this node, then try again.");
}

asio::awaitable<PreflightCheck> proxy_check(rt::ClockPtr clock, std::string proxy_base_url, AppsDocker docker,
                                            std::chrono::milliseconds limit) {
  const auto address = parse_proxy_address(proxy_base_url);
  if (!address) co_return check("proxy", "unknown", proxy_base_url + " is not an address this check can parse");
  std::string host = address->host;
  std::string label = host + ":" + std::to_string(address->port);
  if (host == kHostGateway) {
    if (!docker) {
      co_return check("proxy", "unknown",
                      "the host gateway could not be resolved without Docker: " + unavailable_text(docker.error()));
    }
    docker::DockerClient client = *docker;
    const std::string gateway = co_await bridge_gateway(std::move(client));
    if (gateway.empty()) {
      co_return check("proxy", "unknown", "the address " + std::string(kHostGateway) + " resolves to on this node is unknown");
    }
    host = gateway;
    label = std::string(kHostGateway) + " (" + gateway + ":" + std::to_string(address->port) + ")";
  }
  // The steady-clock deadline and the with_timeout limit both start here, and whichever ends first
  // stops the check. A timeout leaves reached empty and yields "fail".
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto connecting = rt::offload(connect_before, host, address->port, deadline);
  auto reached = co_await rt::with_timeout(std::move(clock), limit, std::move(connecting));
  if (reached && *reached == Reach::Connected) co_return check("proxy", "pass", "the proxy answers at " + label);
  if (reached && *reached == Reach::Unresolved) {
    co_return check("proxy", "unknown", label + " could not be resolved from this node");
  }
  co_return check("proxy", "fail", "the application would not reach the proxy at " + label,
                  "Publish the proxy port on an address this node can reach, or the application will start and "
                  "serve nothing.");
}

asio::awaitable<module::ModuleResult> run_preflight(PreflightPayload payload, AppsDocker docker,
                                                    module::ModuleContextPtr ctx) {
  std::vector<PreflightCheck> checks;
  // Both Docker-facing checks get copies of the same connection result.
  AppsDocker for_ping = docker;
  PreflightCheck docker_row = co_await docker_check(std::move(for_ping));
  checks.push_back(std::move(docker_row));

  auto manifest = manifest::load_manifest(ctx->manifest_path);
  if (!manifest) co_return std::unexpected(module::ModuleError::failed(std::move(manifest.error())));
  const std::string data_root(text::trim_unicode(manifest->dataRoot));
  std::optional<std::uint64_t> available;
  // Free space is measured only when dataRoot is set. Otherwise available stays empty and
  // disk_check reports the missing root.
  if (!data_root.empty()) available = co_await rt::offload(available_bytes, data_root);
  checks.push_back(disk_check(data_root, available, payload.minFreeBytes));

  // try_listen and the read of /proc/meminfo run directly in the coroutine, not on the pool.
  checks.push_back(port_check(payload.hostPort, try_listen(payload.hostPort)));
  checks.push_back(memory_check(files::read_file("/proc/meminfo"), payload.minMemoryBytes));

  std::string url = payload.proxyBaseUrl;
  AppsDocker for_proxy = docker;
  const std::chrono::milliseconds limit = kProxyLimit;
  PreflightCheck proxy_row = co_await proxy_check(ctx->clock, std::move(url), std::move(for_proxy), limit);
  checks.push_back(std::move(proxy_row));

  // The kernel row appears only when the payload gives both the limit and the reason; otherwise
  // the reply has no kernel row.
  if (payload.kernelIncompatibleFrom && payload.kernelIncompatibleReason) {
    checks.push_back(kernel_check(files::read_file("/proc/sys/kernel/osrelease"), *payload.kernelIncompatibleFrom,
                                  *payload.kernelIncompatibleReason));
  }
  json::Value list = json::Value::array();
  for (const auto& c : checks) list.push_back(c.to_json());
  json::Value reply = json::Value::object();
  reply["checks"] = std::move(list);
  co_return reply;
}

}  // namespace mrvn::apps
