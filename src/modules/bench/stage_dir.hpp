// The first directory of a list that can be created: where the benchmark
// program and the prompt corpora land their downloads (the directories
// themselves are lib/bench_dirs.hpp's).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lib/bench_dirs.hpp"

namespace mrvn::bench {

/// Creates the directories of `dirs` in order (with their parents) until
/// one exists: that directory. Error: "cannot create {dir}: {}" of the last
/// one tried, or `none` when `dirs` is empty. On the blocking pool.
[[nodiscard]] boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> make_first_dir(
    std::vector<std::filesystem::path> dirs, std::string none);

}  // namespace mrvn::bench
