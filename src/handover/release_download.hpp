// Downloading a release artifact into an unnamed temporary file.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "lib/io_error.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::handover {

/// Bounds a whole download: connection, answer and body.
inline constexpr std::chrono::milliseconds kReleaseDownloadTimeout{600'000};

/// A downloaded body: a temporary file without a name (it goes away with
/// the descriptor), open for reading and writing at offset 0 or beyond.
struct ArtifactFile {
  UniqueFd fd;
  std::uint64_t size = 0;
};

/// GET `url` (redirects followed, no headers of its own, proxies from the
/// usual variables) into a temporary file made in `dir`. At most `cap` body
/// bytes are ever taken: a body that announces more is refused before any
/// of it is read, and the piece that would cross the cap is refused before
/// it is written. Errors:
///   "cannot build http client: {}"
///   "cannot create a temporary file in {dir}: {}"
///   "download {url}: {}"                 (transport, time limit, bad URL)
///   "download {url}: HTTP {status}"      (status outside 200..299)
///   "download {url}: body announces {n} bytes, cap is {cap}"
///   "download {url}: body exceeds the {cap}-byte cap"
///   "read body {url}: {}"                (body cut short, stalled, broken)
///   "download {url}: cannot write {dir}: {}"
/// Cancelling the awaiting task aborts the transfer.
[[nodiscard]] boost::asio::awaitable<std::expected<ArtifactFile, std::string>> download_artifact(
    std::string url, std::uint64_t cap, std::filesystem::path dir,
    std::chrono::milliseconds timeout = kReleaseDownloadTimeout);

/// The whole content of a (small) downloaded file, such as a signature.
[[nodiscard]] IoResult<std::string> read_artifact_text(const ArtifactFile& file);

}  // namespace mrvn::handover
