// Recognising why an engine failed from its output: the recipe's rules
// (regular expressions with a class each) and a built-in out-of-memory rule.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/decode.hpp"

namespace mrvn::failure_classifier {

enum class FailureClass : std::uint8_t {
  Oom,
  EngineArg,
  UnsupportedQuant,
  ModelLoad,
  ImagePull,
  DriverMismatch,
  BootTimeout,
  Preflight,
  RuntimeTimeout,
  NoProgress,
  Unknown,
};

/// The wire names, in declaration order.
inline constexpr std::array<std::string_view, 11> kFailureClassNames = {
    "oom",      "engine_arg",      "unsupported_quant", "model_load", "image_pull", "driver_mismatch",
    "boot_timeout", "preflight", "runtime_timeout",   "no_progress", "unknown"};

std::string_view failure_class_name(FailureClass c);

struct FailurePattern {
  std::string id;
  FailureClass failure_class = FailureClass::Unknown;
  /// A regular expression matched, ignoring case, against the engine output.
  std::string pattern;

  friend bool operator==(const FailurePattern&, const FailurePattern&) = default;
};

json::Result<FailureClass> decode_json(const json::Node& node, json::Tag<FailureClass>);
json::Result<FailurePattern> decode_json(const json::Node& node, json::Tag<FailurePattern>);

inline constexpr std::size_t kMaxFailurePatterns = 32;
inline constexpr std::size_t kMaxFailurePatternBytes = 512;
inline constexpr std::size_t kFailureExcerptChars = 300;

struct FailureMatch {
  /// The trimmed line holding the start of the match, at most 300 characters.
  std::string excerpt;
  /// Absent for the built-in rule.
  std::optional<std::string> pattern_id;
  FailureClass failure_class = FailureClass::Unknown;

  friend bool operator==(const FailureMatch&, const FailureMatch&) = default;
};

/// 1 to 64 bytes: a lowercase ASCII letter or digit, then lowercase letters,
/// digits, "-", "." or "_".
bool is_valid_failure_pattern_id(std::string_view id);

/// Checks a recipe's rules: at most 32, valid and distinct ids, patterns of
/// 1 to 512 bytes that compile. Returns the first problem's text.
[[nodiscard]] std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns);

/// The first of the first 32 usable rules that matches anywhere in `text`
/// wins; then the built-in out-of-memory rule; otherwise none. Unusable
/// rules are skipped silently.
std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns,
                                                    std::string_view text);

/// The line of `text` holding byte `position`, trimmed and cut to 300
/// characters.
std::string failure_excerpt(std::string_view text, std::size_t position);

}  // namespace mrvn::failure_classifier
