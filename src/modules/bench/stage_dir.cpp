/*
 * Creates candidate directories in order on the blocking pool and yields the first one that can be
 * made or already exists.
 */
#include "modules/bench/stage_dir.hpp"

#include <system_error>
#include <utility>

#include "lib/io_error.hpp"
#include "runtime/blocking_pool.hpp"

namespace mrvn::bench {

namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> first_creatable_dir(std::vector<fs::path> dirs, std::string none) {
  std::string error = std::move(none);
  for (const fs::path& dir : dirs) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) return dir;
    // Each failure replaces the message, so only the reason for the last directory tried is
    // reported.
    error = "cannot create " + dir.string() + ": " + IoError::from_errno(ec.value()).to_string();
  }
  return std::unexpected(std::move(error));
}

}  // namespace

boost::asio::awaitable<std::expected<fs::path, std::string>> make_first_dir(std::vector<fs::path> dirs,
                                                                             std::string none) {
  // The arguments move into the offloaded call, which owns them while it runs on the pool.
  co_return co_await rt::offload(&first_creatable_dir, std::move(dirs), std::move(none));
}

}  // namespace mrvn::bench
