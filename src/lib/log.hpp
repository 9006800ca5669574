// Structured logging: events with a level, a target, a message and named
// fields, written to standard error as text or JSON lines.
//
//   log::info(kTarget, "health endpoint listening", {{"bind", bind}, {"port", port}});
//
// Targets are "gpu_morvane_worker" followed by "::" and the module path.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mrvn::log {

enum class Level : std::uint8_t { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

inline constexpr std::string_view kRootTarget = "gpu_morvane_worker";

/// A field value: null, boolean, integer, floating point or text.
class Value {
 public:
  using Storage = std::variant<std::monostate, bool, std::int64_t, std::uint64_t, double, std::string>;

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::signed_integral I>
    requires(!std::same_as<I, bool>)
  Value(I i) : v_(static_cast<std::int64_t>(i)) {}
  template <std::unsigned_integral U>
    requires(!std::same_as<U, bool>)
  Value(U u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(double d) : v_(d) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  /// Anything with a display form (errors).
  template <class E>
    requires requires(const E& e) {
      { e.to_string() } -> std::convertible_to<std::string>;
    }
  Value(const E& e) : v_(e.to_string()) {}
  /// Optional values: absent is null.
  template <class T>
  Value(const std::optional<T>& o) {
    if (o) *this = Value(*o);
  }

  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

struct Field {
  std::string_view name;
  Value value;
};

using Fields = std::initializer_list<Field>;

/// Whether an event of this level and target passes the installed filter.
bool enabled(Level level, std::string_view target);

/// Writes one event when the filter lets it through.
void event(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void error(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Error, target, message, fields);
}
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Warn, target, message, fields);
}
inline void info(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Info, target, message, fields);
}
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Debug, target, message, fields);
}
inline void trace(std::string_view target, std::string_view message, Fields fields = {}) {
  event(Level::Trace, target, message, fields);
}

/// Sets up the process-wide logger from MRVN_LOG (filter directives,
/// default "info") and MRVN_LOG_FORMAT ("json" for JSON lines). A second
/// call changes nothing. Until it runs, nothing is written.
void init_logging();

}  // namespace mrvn::log
