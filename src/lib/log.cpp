/*
 * Filters the worker's log events and writes each one as a single line, either JSON or plain text.
 * One Logger holds the filter, the format and an optional sink, and is published through an atomic
 * pointer. init_logging builds it once from MRVN_LOG and MRVN_LOG_FORMAT, and set_output_for_test
 * replaces it. Each event loads the pointer, drops what the filter rejects, builds the whole line
 * and writes it under a global mutex. Until a logger is installed, every event is dropped.
 */
#include "lib/log.hpp"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <vector>
#include <nlohmann/json.hpp>

#include "lib/log_filter.hpp"
#include "lib/text.hpp"

namespace mrvn::log {
namespace {

struct Logger {
  Filter filter;
  bool json = false;
  bool color = false;
  std::function<void(std::string_view)> sink;  // empty: standard error
};

// Loggers are stored here with release and read with acquire, so an event always sees a fully
// built Logger.
std::atomic<Logger*> g_logger{nullptr};
std::mutex g_write_mutex;

// Case-insensitive. It gives 0 for off up to 5 for trace, which is the scale of a Directive's
// max_level.
std::optional<int> parse_level(std::string_view word) {
  const std::string w = text::ascii_lower(word);
  if (w == "off") return 0;
  if (w == "error") return 1;
  if (w == "warn") return 2;
  if (w == "info") return 3;
  if (w == "debug") return 4;
  if (w == "trace") return 5;
  return std::nullopt;
}

// Only ASCII letters, digits, '_', ':', '-' and '.' are allowed, so "mrvn::net" passes and "a b"
// fails.
bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "INFO";
}

std::string_view level_color(Level l) {
  switch (l) {
    case Level::Error: return "\x1b[31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[35m";
  }
  return "";
}

// The fraction is now minus now truncated to seconds, printed as exactly six microsecond digits in
// UTC, for example T12:00:00.000042Z.
std::string timestamp_now() {
  const auto now = std::chrono::system_clock::now();
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%06ldZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<long>(micros));
  return buf;
}

nlohmann::ordered_json to_json(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::ordered_json {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return nullptr;
        } else {
          return x;
        }
      },
      v.storage());
}

std::string to_text(const Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "None";
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, std::string>) {
          // An empty string, or one holding a space, tab, CR, LF, quote, '=' or backslash, is
          // written as a quoted JSON string so the field stays one key=value token. Invalid UTF-8
          // is replaced rather than thrown.
          const bool plain = !x.empty() && x.find_first_of(" \t\r\n\"=\\") == std::string::npos;
          if (plain) return x;
          return nlohmann::json(x).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        } else if constexpr (std::is_same_v<X, double>) {
          return nlohmann::json(x).dump();
        } else {
          return std::to_string(x);
        }
      },
      v.storage());
}

// Writes may be partial, so the loop advances past what was written. EINTR is retried; any other
// failure, or a zero-byte write, silently drops the rest of the line.
void write_line(const Logger& logger, const std::string& line) {
  std::lock_guard lock(g_write_mutex);
  if (logger.sink) {
    logger.sink(line);
    return;
  }
  std::string_view rest = line;
  while (!rest.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A MRVN_LOG that is not valid UTF-8 is treated as absent, so the filter becomes info. Color is
// used only for text output to a terminal.
Logger* make_logger_from_env() {
  auto* logger = new Logger;
  const char* spec = std::getenv("MRVN_LOG");
  std::optional<std::string_view> spec_text;
  if (spec != nullptr && text::is_valid_utf8(spec)) spec_text = spec;
  logger->filter = Filter::parse(spec_text);
  const char* format = std::getenv("MRVN_LOG_FORMAT");
  logger->json = format != nullptr && text::ascii_lower(text::trim_ascii(format)) == "json";
  logger->color = !logger->json && ::isatty(STDERR_FILENO) == 1;
  return logger;
}

}  // namespace

// Splits the spec on commas. Each trimmed piece is target=level, a bare level (empty target,
// matching everything) or a bare target (max level 5). Empty pieces are skipped, and one bad piece
// rejects the whole spec. For example, "warn,mrvn::net=debug" gives {"",2} and {"mrvn::net",4}.
std::optional<Filter> Filter::try_parse(std::string_view spec) {
  Filter f;
  std::size_t start = 0;
  while (start <= spec.size()) {
    std::size_t comma = spec.find(',', start);
    if (comma == std::string_view::npos) comma = spec.size();
    const std::string_view piece = text::trim_ascii(spec.substr(start, comma - start));
    start = comma + 1;
    if (piece.empty()) continue;
    Directive d;
    if (const auto eq = piece.find('='); eq != std::string_view::npos) {
      const auto target = piece.substr(0, eq);
      const auto level = parse_level(piece.substr(eq + 1));
      if (!valid_target(target) || !level) return std::nullopt;
      d.target = std::string(target);
      d.max_level = *level;
    } else if (const auto level = parse_level(piece)) {
      d.max_level = *level;
    } else if (valid_target(piece)) {
      d.target = std::string(piece);
      d.max_level = 5;
    } else {
      return std::nullopt;
    }
    f.directives_.push_back(std::move(d));
  }
  return f;
}

// An absent or rejected spec falls back to "info" as a whole; the valid pieces of a bad spec are
// not kept.
Filter Filter::parse(std::optional<std::string_view> spec) {
  if (spec) {
    if (auto f = try_parse(*spec)) return *f;
  }
  return *try_parse("info");
}

// The directive with the longest target that is a plain string prefix of `target` decides; with no
// match, the event is off. With the spec above, an event under "mrvn::net::tcp" is judged by the
// mrvn::net directive, and one under "mrvn::db" by the empty-target one.
bool Filter::enabled(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (!target.starts_with(d.target)) continue;
    // Using >= lets a later directive of equal length override an earlier one, so "info,debug"
    // ends at debug.
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  return best != nullptr && static_cast<int>(level) <= best->max_level;
}

void set_output_for_test(const std::string& filter_spec, bool json,
                         std::function<void(std::string_view)> sink) {
  auto* logger = new Logger;
  logger->filter = Filter::parse(filter_spec);
  logger->json = json;
  logger->sink = std::move(sink);
  // Loggers are never freed: events may be in flight on other threads. The
  // replaced ones stay listed, so they remain reachable rather than leaked.
  static std::mutex retired_mutex;
  static auto* retired = new std::vector<Logger*>;
  Logger* previous = g_logger.exchange(logger, std::memory_order_acq_rel);
  if (previous != nullptr) {
    std::lock_guard lock(retired_mutex);
    retired->push_back(previous);
  }
}

bool enabled(Level level, std::string_view target) {
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  return logger != nullptr && logger->filter.enabled(level, target);
}

void event(Level level, std::string_view target, std::string_view message, Fields fields) {
  // Loaded once, so an event formatted during a replacement uses a single logger throughout.
  const Logger* logger = g_logger.load(std::memory_order_acquire);
  if (logger == nullptr || !logger->filter.enabled(level, target)) return;
  std::string line;
  if (logger->json) {
    nlohmann::ordered_json obj;
    obj["timestamp"] = timestamp_now();
    obj["level"] = level_name(level);
    nlohmann::ordered_json f;
    f["message"] = message;
    // ordered_json keeps insertion order, with message first. A field named message, or a repeated
    // name, overwrites the earlier value in its place.
    for (const auto& field : fields) f[std::string(field.name)] = to_json(field.value);
    obj["fields"] = std::move(f);
    obj["target"] = target;
    line = obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    line = timestamp_now();
    line += ' ';
    const auto name = level_name(level);
    // Pads the four-letter names (INFO, WARN) so the target column lines up with the five-letter
    // ones.
    if (name.size() < 5) line += ' ';
    if (logger->color) {
      line += level_color(level);
      line += name;
      line += "\x1b[0m";
    } else {
      line += name;
    }
    line += ' ';
    line += target;
    line += ": ";
    line += message;
    for (const auto& field : fields) {
      line += ' ';
      line += field.name;
      line += '=';
      line += to_text(field.value);
    }
  }
  line += '\n';
  write_line(*logger, line);
}

void init_logging() {
  // Returns early when a logger already exists, so a test's logger is not replaced.
  if (g_logger.load(std::memory_order_acquire) != nullptr) return;
  Logger* fresh = make_logger_from_env();
  Logger* expected = nullptr;
  // If another thread installed a logger first, the one built here was never published and is
  // deleted.
  if (!g_logger.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) delete fresh;
}

}  // namespace mrvn::log
