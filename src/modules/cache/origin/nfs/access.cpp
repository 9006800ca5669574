/*
 * Gives synchronous callers NFS origin access by driving the coroutine-based NFS client on a
 * private io_context. run_here restarts the context, spawns one operation, runs until that work
 * ends, then returns the result or rethrows the exception. ClientAccess opens each session on a
 * fresh single-threaded context and wraps it in BlockingSession, which keeps that context for all
 * later calls. Once the connection is gone, through close or otherwise, each call returns a
 * "session closed" error.
 */
#include "modules/cache/origin/nfs/access.hpp"

#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "modules/cache/origin/nfs/calls.hpp"
#include "modules/cache/origin/nfs/listing.hpp"

namespace mrvn::cache::origin::nfs {

namespace {

namespace asio = boost::asio;

template <class T>
T run_here(asio::io_context& context, asio::awaitable<T> op) {
  std::optional<T> out;
  std::exception_ptr error;
  // restart is needed because a context whose run has returned is stopped, and running it again
  // would do nothing.
  context.restart();
  asio::co_spawn(context, std::move(op), [&](std::exception_ptr e, T value) {
    if (e) {
      error = e;
    } else {
      out.emplace(std::move(value));
    }
  });
  // Blocks this thread until the spawned operation, and any work it queued on the context, is
  // done.
  context.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// co_spawn default-constructs the result it hands over; a session has no
// default.
asio::awaitable<std::optional<std::expected<NfsOriginSession, std::string>>> open_boxed(
    manifest::SharedOrigin::Nfs origin, rt::ClockPtr clock) {
  // Boxing the result in an optional gives co_spawn a default-constructible value to hand over.
  co_return co_await open_nfs_origin(std::move(origin), std::move(clock));
}

class BlockingSession final : public cache::NfsOriginSession {
 public:
  BlockingSession(std::unique_ptr<asio::io_context> context, nfs::NfsOriginSession session)
      : context_(std::move(context)), session_(std::move(session)) {}
  // Resetting the connection drops it without the close call that close() makes.
  ~BlockingSession() override {
    // Dropped without close: the connection goes without UMNT.
    session_.connection.reset();
  }

  std::expected<void, std::string> readdirplus_root() override {
    if (!session_.connection) return std::unexpected(std::string("nfs origin: session closed"));
    // The first page of the root is read and then discarded; only whether the call succeeds
    // matters.
    auto page = run_here(*context_, call_nfs_readdirplus(session_, session_.root_handle, 0, std::string(8, '\0')));
    if (!page) return std::unexpected(page.error());
    return {};
  }

  std::expected<void, std::string> upload_file(std::string_view name, std::string_view bytes) override {
    if (!session_.connection) return std::unexpected(std::string("nfs origin: session closed"));
    return run_here(*context_,
                    upload_nfs_file(session_, session_.root_handle, std::string(name), std::string(bytes)));
  }

  std::expected<void, std::string> remove(std::string_view name) override {
    if (!session_.connection) return std::unexpected(std::string("nfs origin: session closed"));
    return run_here(*context_, call_nfs_remove(session_, session_.root_handle, std::string(name)));
  }

  std::expected<OriginFsStat, std::string> fsstat() override {
    if (!session_.connection) return std::unexpected(std::string("nfs origin: session closed"));
    auto reply = run_here(*context_, call_nfs_fsstat(session_, session_.root_handle, "fsstat"));
    if (!reply) return std::unexpected(reply.error());
    return OriginFsStat{reply->total_bytes, reply->available_bytes};
  }

  void close() override {
    if (!session_.connection) return;
    // The session is moved out and its connection reset before closing. This leaves the object
    // closed even if the close throws, and keeps the destructor from touching the connection
    // again.
    nfs::NfsOriginSession session = std::move(session_);
    session_.connection.reset();
    run_here(*context_, wrap_close(std::move(session)));
  }

 private:
  // Returns a bool only because run_here needs a non-void result type.
  static asio::awaitable<bool> wrap_close(nfs::NfsOriginSession session) {
    co_await close_nfs_origin(std::move(session));
    co_return true;
  }

  std::unique_ptr<asio::io_context> context_;
  nfs::NfsOriginSession session_;
};

class ClientAccess final : public NfsOriginAccess {
 public:
  explicit ClientAccess(rt::ClockPtr clock) : clock_(std::move(clock)) {}

  std::expected<std::unique_ptr<cache::NfsOriginSession>, std::string> open(
      const manifest::SharedOrigin::Nfs& origin) override {
    auto context = std::make_unique<asio::io_context>(1);
    auto opened = run_here(*context, open_boxed(origin, clock_));
    // run_here returns only after storing a value, so the optional is always engaged here.
    auto& session = *opened;
    if (!session) return std::unexpected(session.error());
    // The context moves into the session, so every later call on it runs on the same context.
    return std::make_unique<BlockingSession>(std::move(context), std::move(*session));
  }

  std::expected<std::vector<OriginInventoryEntry>, std::string> collect_inventory(
      const manifest::SharedOrigin::Nfs& origin, std::size_t limit) override {
    // Inventory gets a throwaway context that lasts only for this call.
    asio::io_context context(1);
    return run_here(context, list_nfs_origin_inventory(origin, clock_, limit));
  }

 private:
  rt::ClockPtr clock_;
};

}  // namespace

std::shared_ptr<NfsOriginAccess> make_nfs_origin_access(rt::ClockPtr clock) {
  return std::make_shared<ClientAccess>(std::move(clock));
}

}  // namespace mrvn::cache::origin::nfs
