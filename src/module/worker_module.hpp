// The contract between the controller session and its command modules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "config/worker_config.hpp"
#include "json/value.hpp"
#include "lib/required.hpp"
#include "module/ws_message.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"
#include "runtime/clock_ptr.hpp"
#include "runtime/notify.hpp"
#include "runtime/task.hpp"

namespace mrvn::module {

using OutboundSender = rt::Sender<WsMessage>;

/// The capability detail of a module whose commands are not part of this
/// build.
inline constexpr std::string_view kNotInThisBuild = "not available in this build";

/// Whether a module can serve commands on this node right now.
struct ModuleCapability {
  std::string_view name;
  bool available = false;
  std::string detail;
};

/// The error of a module's `handle`; its display form is the `error` of the
/// command response.
class ModuleError {
 public:
  enum class Kind : std::uint8_t { Unavailable, BadPayload, Failed, Coded };

  static ModuleError unavailable(std::string text) { return {Kind::Unavailable, std::move(text), 0}; }
  static ModuleError bad_payload(std::string text) { return {Kind::BadPayload, std::move(text), 0}; }
  static ModuleError failed(std::string text) { return {Kind::Failed, std::move(text), 0}; }
  /// A failure with a machine code the caller may read (not sent).
  static ModuleError coded(std::string text, std::uint8_t code) { return {Kind::Coded, std::move(text), code}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::uint8_t code() const { return code_; }
  std::string to_string() const;

 private:
  ModuleError(Kind kind, std::string text, std::uint8_t code) : kind_(kind), text_(std::move(text)), code_(code) {}
  Kind kind_;
  std::string text_;
  std::uint8_t code_;
};

using ModuleResult = std::expected<json::Value, ModuleError>;

/// What one session lends its modules; shared by the session, its modules
/// and their tasks. Process-wide objects (the GPU backend among them) reach
/// a module through its constructor instead.
struct ModuleContext {
  std::string node_id;
  config::WorkerConfig config;
  std::filesystem::path manifest_path;
  std::filesystem::path runtime_dir;
  rt::TimePoint session_started{};
  OutboundSender outbound;
  /// Notifying it ends the session with `Disconnected`.
  std::shared_ptr<rt::Notify> reconnect;
  /// Where the session's tasks run (modules spawn their tasks here).
  boost::asio::any_io_executor executor;
  /// The clock of the session's waits and periods (the caller's; no
  /// default).
  Required<rt::Clock> clock;
};

using ModuleContextPtr = std::shared_ptr<const ModuleContext>;

/// A copy of `ctx` referring to the same channel and reconnect signal.
ModuleContextPtr share_module_context(const ModuleContext& ctx);

class WorkerModule {
 public:
  virtual ~WorkerModule() = default;

  virtual std::string_view name() const = 0;
  /// The command types this module owns.
  virtual std::span<const std::string_view> commands() const = 0;
  /// Carries out one command. Runs in the command's own task; `ctx` stays
  /// alive until the operation completes.
  virtual boost::asio::awaitable<ModuleResult> handle(std::string command_type, json::Value payload,
                                                      ModuleContextPtr ctx) = 0;
  /// Starts the module's background tasks for one session.
  virtual std::vector<rt::TaskHandle<void>> start(ModuleContextPtr ctx) {
    (void)ctx;
    return {};
  }
  /// Cheap; never waits on the network.
  virtual ModuleCapability capability(const ModuleContext& ctx) const = 0;
  /// Awaited when the session ends by itself.
  virtual boost::asio::awaitable<void> on_shutdown() { co_return; }
  virtual std::optional<json::Value> status(const ModuleContext& ctx) const {
    (void)ctx;
    return std::nullopt;
  }
};

using WorkerModulePtr = std::shared_ptr<WorkerModule>;
/// The session's modules in registration order.
using ModuleRegistry = std::vector<WorkerModulePtr>;
using ModuleRegistryPtr = std::shared_ptr<const ModuleRegistry>;

}  // namespace mrvn::module
