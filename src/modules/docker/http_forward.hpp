// "cmd:http_forward": one HTTP request through the worker, held with every
// redirect to the target policy (http and https; never link-local; the
// loopback addresses and localhost; other hosts only when listed), its
// answer's body capped at 8 MiB.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/docker/docker_module.hpp"
#include "modules/docker/docker_payloads.hpp"
#include "runtime/clock_ptr.hpp"

namespace mrvn::docker {

inline constexpr std::size_t kHttpForwardBodyCap = 8 * 1024 * 1024;
inline constexpr std::size_t kHttpForwardMaxRedirects = 5;
inline constexpr std::chrono::seconds kHttpForwardTimeout{300};

/// None when the target is allowed, otherwise the refusal text.
std::optional<std::string> check_http_forward_url(const std::string& url,
                                                  const std::vector<AllowedForwardHost>& allowed);

/// Gives up once `kHttpForwardTimeout` of `clock` has passed.
[[nodiscard]] boost::asio::awaitable<module::ModuleResult> http_forward(HttpForwardPayload payload,
                                                                        std::vector<AllowedForwardHost> allowed,
                                                                        rt::ClockPtr clock);

}  // namespace mrvn::docker
