// A stand-in containerd for unit tests: a gRPC server on a Unix socket in a
// temporary directory serving Images/Get, Images/List, Content/Info,
// Content/Read and Introspection/Plugins from tables the test fills,
// recording the namespace header of every call. Reads can be held open until the client cancels them.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/subprocess.hpp"

namespace grpc {
class Server;
}  // namespace grpc

namespace mrvn::testing {

struct FakeContainerdState {
  std::mutex mutex;
  /// Image name → target digest (none: a record without a target).
  std::map<std::string, std::optional<std::string>> images;
  /// Digest → content (none: an Info answer without info).
  std::map<std::string, std::optional<std::string>> content;
  /// Digest → the size Info reports in place of the content's own.
  std::map<std::string, std::int64_t> reported_sizes;
  /// Images/List fails with this message (code FAILED_PRECONDITION).
  std::optional<std::string> list_error;
  /// Images/List and Content/Info answer only when the client gives up.
  bool hold_calls = false;
  /// Content/Read sends this many bytes per message.
  std::size_t chunk_size = 4;
  /// Content/Read sends nothing and waits until the client cancels.
  bool hold_reads = false;
  /// Introspection/Plugins lists a content plugin exporting this root
  /// (none: no content plugin, only a snapshotter).
  std::optional<std::string> content_root;
  /// The "containerd-namespace" header of every call, in order.
  std::vector<std::string> namespaces;
  std::atomic<int> reads_held{0};
  std::atomic<int> reads_cancelled{0};
  std::atomic<int> plugin_calls{0};
};

class FakeContainerdServer {
 public:
  FakeContainerdServer();
  ~FakeContainerdServer();
  FakeContainerdServer(const FakeContainerdServer&) = delete;
  FakeContainerdServer& operator=(const FakeContainerdServer&) = delete;

  const std::string& socket_path() const { return socket_path_; }
  FakeContainerdState& state() { return *state_; }

 private:
  struct Services;
  TempDir dir_;
  std::string socket_path_;
  std::shared_ptr<FakeContainerdState> state_;
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
};

/// A Unix socket that accepts connections (the kernel queues them) and
/// never reads or answers.
class SilentSocket {
 public:
  SilentSocket();
  ~SilentSocket();
  SilentSocket(const SilentSocket&) = delete;
  SilentSocket& operator=(const SilentSocket&) = delete;

  const std::string& path() const { return path_; }

 private:
  TempDir dir_;
  std::string path_;
  int fd_ = -1;
};

}  // namespace mrvn::testing
