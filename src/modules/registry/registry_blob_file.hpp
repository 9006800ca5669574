// Blobs read straight from containerd's content store file when the daemon
// shares this machine: the store's root, asked of containerd once per
// socket, and the checked open and reads of one blob's file beneath it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "containerd/containerd_client.hpp"
#include "lib/unique_fd.hpp"

namespace mrvn::registry {

/// How much of a blob file one read takes (and one write sends).
inline constexpr std::size_t kBlobFilePiece = 1048576;

/// The content store root of each containerd socket the front talked to.
class ContentRootCache {
 public:
  /// The root of the content store behind `channel`, introspected on the
  /// socket's first use; none when containerd names none. A failed call is
  /// not kept: the next request asks again.
  [[nodiscard]] boost::asio::awaitable<std::optional<std::string>> root_of(
      const containerd::ContainerdChannel& channel);

 private:
  std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> roots_;
};

/// An open blob file and the buffer its pieces are read into; shared with
/// the read in flight, which may outlive a cancelled request.
struct BlobFile {
  UniqueFd fd;
  std::vector<char> buffer;
  /// The file system the file lies on (device and type).
  std::uint64_t device = 0;
  std::int64_t fs_type = 0;
  /// Whether a read tries the page cache without waiting first; not where
  /// the file system refused such reads.
  bool try_nowait = true;
};

/// Opens `<root>/blobs/sha256/<hex>` of `digest` ("sha256:" and 64
/// hexadecimal digits, else refused before any path is built) beneath
/// `root` without following links; it must be a regular file of exactly
/// `size` bytes. The error says why not.
[[nodiscard]] std::expected<std::shared_ptr<BlobFile>, std::string> open_blob_file(const std::string& root,
                                                                                  std::string_view digest,
                                                                                  std::uint64_t size);

/// Reads `length` (at most kBlobFilePiece) bytes at `offset` into the
/// file's buffer: what the page cache holds at once, the rest on the
/// blocking pool; fewer only at the end of the file. A file system that
/// refuses reads without waiting is remembered (by device and type), and its
/// files' reads go to the pool at once. An errno value on failure.
[[nodiscard]] boost::asio::awaitable<std::expected<std::size_t, int>> read_blob_piece(std::shared_ptr<BlobFile> file,
                                                                                      std::uint64_t offset,
                                                                                      std::size_t length);

/// Called with "no-wait read" for each read tried without waiting and "pool
/// read" for each read handed to the blocking pool.
using BlobReadTestHook = void (*)(std::string_view step);
void set_blob_read_hook_for_test(BlobReadTestHook hook);

}  // namespace mrvn::registry
