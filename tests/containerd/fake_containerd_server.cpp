/*
 * A fake containerd for unit tests, built as a gRPC server on a Unix socket inside the fake's own
 * temporary directory. The Images, Content and Introspection services all share one
 * FakeContainerdState. A test fills or changes that state through state() and reads back what the
 * services record there. Each handler first records the call's namespace header and then answers
 * from the state under its mutex. Some calls can be told to block until the client cancels.
 * Destroying the server shuts it down with a two-second deadline. SilentSocket is a listening
 * socket that never accepts, for tests where a connection must hang.
 */
#include "containerd/fake_containerd_server.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <thread>

#include <grpcpp/grpcpp.h>

#include "containerd/content.grpc.pb.h"
#include "containerd/images.grpc.pb.h"
#include "containerd/introspection.grpc.pb.h"

namespace mrvn::testing {

namespace images_v1 = ::containerd::services::images::v1;
namespace content_v1 = ::containerd::services::content::v1;
namespace introspection_v1 = ::containerd::services::introspection::v1;

namespace {

// Waits until the client cancels the call or its deadline passes.
grpc::Status hold_if_asked(FakeContainerdState& state, grpc::ServerContext& context) {
  {
    // The flag is read under the lock, and the lock is released before waiting, so the test and
    // other calls can still use the state while this call is held. Once cancelled, the call always
    // returns CANCELLED.
    std::lock_guard lock(state.mutex);
    if (!state.hold_calls) return grpc::Status::OK;
  }
  while (!context.IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return grpc::Status::CANCELLED;
}

// A call without the header is recorded as an empty string, so namespaces keeps exactly one entry
// per handled call, in the order calls were handled. The metadata value is a string reference,
// hence the copy through data and size.
void record_namespace(FakeContainerdState& state, const grpc::ServerContext& context) {
  std::string value;
  const auto& metadata = context.client_metadata();
  if (auto it = metadata.find("containerd-namespace"); it != metadata.end()) {
    value.assign(it->second.data(), it->second.size());
  }
  std::lock_guard lock(state.mutex);
  state.namespaces.push_back(std::move(value));
}

class ImagesService final : public images_v1::Images::Service {
 public:
  explicit ImagesService(std::shared_ptr<FakeContainerdState> state) : state_(std::move(state)) {}

  // Get is never held. An unknown name gives NOT_FOUND with the name quoted. A name mapped to
  // nullopt gives an image with a name but no target. A digest becomes the target, with a fixed
  // OCI manifest media type.
  grpc::Status Get(grpc::ServerContext* context, const images_v1::GetImageRequest* request,
                   images_v1::GetImageResponse* response) override {
    record_namespace(*state_, *context);
    std::lock_guard lock(state_->mutex);
    auto it = state_->images.find(request->name());
    if (it == state_->images.end()) {
      return {grpc::StatusCode::NOT_FOUND, "image \"" + request->name() + "\": not found"};
    }
    auto* image = response->mutable_image();
    image->set_name(request->name());
    if (it->second) {
      image->mutable_target()->set_digest(*it->second);
      image->mutable_target()->set_media_type("application/vnd.oci.image.manifest.v1+json");
    }
    return grpc::Status::OK;
  }

  // The steps run in a fixed order: record, then maybe hold, then reject any filter, then apply
  // list_error. A held call therefore never reaches the filter check. Names come out in the map's
  // sorted key order.
  grpc::Status List(grpc::ServerContext* context, const images_v1::ListImagesRequest* request,
                    images_v1::ListImagesResponse* response) override {
    record_namespace(*state_, *context);
    if (auto held = hold_if_asked(*state_, *context); !held.ok()) return held;
    std::lock_guard lock(state_->mutex);
    if (request->filters_size() != 0) return {grpc::StatusCode::INVALID_ARGUMENT, "unexpected filters"};
    if (state_->list_error) return {grpc::StatusCode::FAILED_PRECONDITION, *state_->list_error};
    for (const auto& [name, digest] : state_->images) response->add_images()->set_name(name);
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeContainerdState> state_;
};

class ContentService final : public content_v1::Content::Service {
 public:
  explicit ContentService(std::shared_ptr<FakeContainerdState> state) : state_(std::move(state)) {}

  // A digest mapped to nullopt gets an OK answer with no info set. Otherwise reported_sizes
  // overrides the real length, so 4 bytes of content with a reported size of 10 reports 10.
  grpc::Status Info(grpc::ServerContext* context, const content_v1::InfoRequest* request,
                    content_v1::InfoResponse* response) override {
    record_namespace(*state_, *context);
    if (auto held = hold_if_asked(*state_, *context); !held.ok()) return held;
    std::lock_guard lock(state_->mutex);
    auto it = state_->content.find(request->digest());
    if (it == state_->content.end()) {
      return {grpc::StatusCode::NOT_FOUND, "content digest " + request->digest() + ": not found"};
    }
    if (it->second) {
      response->mutable_info()->set_digest(request->digest());
      const auto reported = state_->reported_sizes.find(request->digest());
      response->mutable_info()->set_size(reported != state_->reported_sizes.end()
                                             ? reported->second
                                             : static_cast<std::int64_t>(it->second->size()));
    }
    return grpc::Status::OK;
  }

  // Only whole-blob reads are accepted. The namespace is recorded even for rejected requests.
  grpc::Status Read(grpc::ServerContext* context, const content_v1::ReadContentRequest* request,
                    grpc::ServerWriter<content_v1::ReadContentResponse>* writer) override {
    record_namespace(*state_, *context);
    if (request->offset() != 0 || request->size() != 0) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "unexpected offset or size"};
    }
    bool hold = false;
    {
      std::lock_guard lock(state_->mutex);
      hold = state_->hold_reads;
    }
    if (hold) {
      // The counters are atomics, updated outside the mutex, so a test can see that a read is
      // waiting and later that it was cancelled.
      ++state_->reads_held;
      while (!context->IsCancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      ++state_->reads_cancelled;
      return grpc::Status::CANCELLED;
    }
    std::string data;
    std::size_t chunk = 1;
    {
      std::lock_guard lock(state_->mutex);
      auto it = state_->content.find(request->digest());
      if (it == state_->content.end() || !it->second) {
        return {grpc::StatusCode::NOT_FOUND, "content digest " + request->digest() + ": not found"};
      }
      // The blob is copied under the lock, and streaming happens after the lock is released, so a
      // slow client never blocks other calls.
      data = *it->second;
      // A chunk size of 0 is raised to 1, so the loop below always advances.
      chunk = std::max<std::size_t>(state_->chunk_size, 1);
    }
    // For example, 10 bytes with chunk 4 are sent as offsets 0, 4 and 8 carrying 4, 4 and 2 bytes.
    // Empty content sends no message and still returns OK. A failed Write ends the call as
    // CANCELLED.
    for (std::size_t at = 0; at < data.size(); at += chunk) {
      content_v1::ReadContentResponse message;
      message.set_offset(static_cast<std::int64_t>(at));
      message.set_data(data.substr(at, chunk));
      if (!writer->Write(message)) return grpc::Status::CANCELLED;
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeContainerdState> state_;
};

class IntrospectionService final : public introspection_v1::Introspection::Service {
 public:
  explicit IntrospectionService(std::shared_ptr<FakeContainerdState> state) : state_(std::move(state)) {}

  grpc::Status Plugins(grpc::ServerContext* context, const introspection_v1::PluginsRequest* request,
                       introspection_v1::PluginsResponse* response) override {
    (void)request;
    record_namespace(*state_, *context);
    // Counted before taking the mutex, since the counter is atomic.
    ++state_->plugin_calls;
    std::lock_guard lock(state_->mutex);
    // A snapshotter plugin with a fixed root is listed on every call. The content plugin is added
    // only when content_root is set.
    auto* snapshotter = response->add_plugins();
    snapshotter->set_type("io.containerd.snapshotter.v1");
    snapshotter->set_id("overlayfs");
    (*snapshotter->mutable_exports())["root"] = "/var/lib/containerd/io.containerd.snapshotter.v1.overlayfs";
    if (state_->content_root) {
      auto* content = response->add_plugins();
      content->set_type("io.containerd.content.v1");
      content->set_id("content");
      (*content->mutable_exports())["root"] = *state_->content_root;
    }
    return grpc::Status::OK;
  }

 private:
  std::shared_ptr<FakeContainerdState> state_;
};

}  // namespace

// Holds the three service objects behind one unique_ptr, so their addresses stay fixed while they
// are registered with the server.
struct FakeContainerdServer::Services {
  explicit Services(const std::shared_ptr<FakeContainerdState>& state)
      : images(state), content(state), introspection(state) {}
  ImagesService images;
  ContentService content;
  IntrospectionService introspection;
};

// Members are built in header order: dir_ first, so socket_path_ can be made from it, then the
// state, then the services that share it. BuildAndStart returns null on failure, for example if
// the socket cannot be bound, and that is turned into an exception.
FakeContainerdServer::FakeContainerdServer()
    : socket_path_(dir_.file("containerd.sock")),
      state_(std::make_shared<FakeContainerdState>()),
      services_(std::make_unique<Services>(state_)) {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("unix:" + socket_path_, grpc::InsecureServerCredentials());
  builder.RegisterService(&services_->images);
  builder.RegisterService(&services_->content);
  builder.RegisterService(&services_->introspection);
  server_ = builder.BuildAndStart();
  if (!server_) throw std::runtime_error("fake containerd did not start on " + socket_path_);
}

FakeContainerdServer::~FakeContainerdServer() {
  // After the deadline gRPC cancels calls still running, which is what ends held handlers. server_
  // is destroyed before services_, because members are destroyed in reverse order, so the services
  // outlive the server.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  server_->Wait();
}

// The kernel completes up to the backlog of connections without any accept(), so clients connect
// and then get no reply. Because the fd_ check comes first, bind is never tried on a failed
// socket.
SilentSocket::SilentSocket() : path_(dir_.file("silent.sock")) {
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path_.c_str(), sizeof(addr.sun_path) - 1);
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || ::listen(fd_, 16) != 0) {
    throw std::runtime_error("cannot listen on " + path_);
  }
}

// Closes only a descriptor that was actually opened.
SilentSocket::~SilentSocket() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace mrvn::testing
