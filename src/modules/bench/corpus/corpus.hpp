// Prompt corpora: JSON-lines files that the benchmark program replays,
// found by their SHA-256 under a corpus root or fetched from the release
// endpoint and put in place by rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "module/worker_module.hpp"
#include "modules/bench/stage_dir.hpp"
#include "modules/bench/wire/payloads.hpp"

namespace mrvn::bench {

inline constexpr std::uint64_t kDefaultCorpusCap = 67'108'864;

/// Lowercase hexadecimal SHA-256.
std::string sha256_hex(std::string_view bytes);

/// The directory holding "{profile}.jsonl" with exactly the SHA-256 that
/// `spec` names: a staged copy under the first root that has one, else the
/// download "{endpoint}/corpus/{profile}.jsonl" (at most `spec`'s size,
/// else 64 MiB), checked and moved into the first root that takes it. The
/// error is the failure's text.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_prompt_corpus(
    module::ModuleContextPtr ctx, std::string profile, CorpusSpec spec);

/// The same over `roots`, with a download time limit.
boost::asio::awaitable<std::expected<std::filesystem::path, std::string>> stage_prompt_corpus_in(
    module::ModuleContextPtr ctx, std::string profile, CorpusSpec spec, std::vector<std::filesystem::path> roots,
    std::chrono::milliseconds download_timeout);

}  // namespace mrvn::bench
