/*
 * Classifies engine failure output by trying a recipe's regex rules in order, then a built-in
 * out-of-memory rule, and returns the trimmed line where the first match starts.
 * validate_failure_patterns applies the same id, length and compile checks that
 * classify_engine_failure uses to skip rules silently. Every rule of a recipe that passes
 * validation is therefore tried. Each recipe rule is compiled anew on every call; only the
 * built-in regex is kept.
 */
#include "failure_classifier/failure_classifier.hpp"

#include <re2/re2.h>

#include <memory>
#include <set>

#include "lib/text.hpp"

namespace mrvn::failure_classifier {

namespace {

// Matches "oom", "out of memory" or "out of gpu memory" as whole words in any case; the \b anchors
// stop "room" from matching.
constexpr std::string_view kBuiltinOom = R"((?i)\b(?:oom|out of (?:gpu )?memory)\b)";

RE2::Options rule_options() {
  // Case is ignored, so recipe rules need no (?i). Error logging is off because invalid patterns
  // are either reported as text or skipped.
  RE2::Options options;
  options.set_case_sensitive(false);
  options.set_log_errors(false);
  return options;
}

const RE2& builtin_oom_regex() {
  // As a function-local static, this regex is compiled once, with initialisation made thread-safe
  // by the language. Its case-insensitivity comes from the (?i) in the pattern.
  static const RE2 regex{kBuiltinOom, [] {
                           RE2::Options o;
                           o.set_log_errors(false);
                           return o;
                         }()};
  return regex;
}

bool usable_length(std::string_view pattern) {
  return !pattern.empty() && pattern.size() <= kMaxFailurePatternBytes;
}

// Byte offset of the leftmost match, if any.
std::optional<std::size_t> find_match(const RE2& regex, std::string_view text) {
  re2::StringPiece whole(text.data(), text.size());
  re2::StringPiece match;
  // One submatch is requested: group 0, the whole match. Its data pointer lies inside text, so
  // subtracting text's start gives the byte offset.
  if (!regex.Match(whole, 0, whole.size(), RE2::UNANCHORED, &match, 1)) return std::nullopt;
  return static_cast<std::size_t>(match.data() - text.data());
}

}  // namespace

std::string_view failure_class_name(FailureClass c) {
  return kFailureClassNames[static_cast<std::size_t>(c)];
}

json::Result<FailureClass> decode_json(const json::Node& node, json::Tag<FailureClass>) {
  // The list order must follow FailureClass's declaration order, because the index is cast
  // straight to the enum.
  auto index = json::read_unit_variant(node, {"oom", "engine_arg", "unsupported_quant", "model_load", "image_pull",
                                              "driver_mismatch", "boot_timeout", "preflight", "runtime_timeout",
                                              "no_progress", "unknown"});
  if (!index) return std::unexpected(std::move(index.error()));
  return static_cast<FailureClass>(*index);
}

json::Result<FailurePattern> decode_json(const json::Node& node, json::Tag<FailurePattern>) {
  FailurePattern p;
  json::ObjectReader r("struct FailurePattern");
  r.required("id", p.id).required("failure_class", p.failure_class).required("pattern", p.pattern);
  if (auto ok = r.read(node); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

bool is_valid_failure_pattern_id(std::string_view id) {
  // For example, "a.b-1" is valid, while "-ab" and "Ab" fail at the first character.
  if (id.empty() || id.size() > 64) return false;
  const auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(id.front())) return false;
  for (char c : id.substr(1)) {
    if (!lower_or_digit(c) && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

std::optional<std::string> validate_failure_patterns(const std::vector<FailurePattern>& patterns) {
  if (patterns.size() > kMaxFailurePatterns) {
    return "failurePatterns exceeds " + std::to_string(kMaxFailurePatterns) + " entries";
  }
  // The set holds views into the rules' ids, which stay alive for this loop.
  std::set<std::string_view> seen;
  for (std::size_t i = 0; i < patterns.size(); ++i) {
    const auto& p = patterns[i];
    const std::string at = "failurePatterns[" + std::to_string(i) + "]";
    if (!is_valid_failure_pattern_id(p.id)) return at + " has an invalid id";
    // insert reports false for an id already seen, so the second occurrence is the one named.
    if (!seen.insert(p.id).second) return at + " duplicates id " + p.id;
    if (!usable_length(p.pattern)) return at + " has an invalid length";
    const RE2 regex(p.pattern, rule_options());
    if (!regex.ok()) return at + " is invalid: " + regex.error();
  }
  return std::nullopt;
}

std::optional<FailureMatch> classify_engine_failure(const std::vector<FailurePattern>& patterns,
                                                    std::string_view text) {
  // Rules beyond the 32nd are never tried.
  const std::size_t count = std::min(patterns.size(), kMaxFailurePatterns);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& p = patterns[i];
    if (!is_valid_failure_pattern_id(p.id) || !usable_length(p.pattern)) continue;
    const RE2 regex(p.pattern, rule_options());
    if (!regex.ok()) continue;
    if (auto at = find_match(regex, text)) {
      return FailureMatch{failure_excerpt(text, *at), p.id, p.failure_class};
    }
  }
  // Consulted only when no recipe rule matched, so a recipe rule that matches an OOM line wins
  // with its own id and class.
  if (auto at = find_match(builtin_oom_regex(), text)) {
    return FailureMatch{failure_excerpt(text, *at), std::nullopt, FailureClass::Oom};
  }
  return std::nullopt;
}

std::string failure_excerpt(std::string_view text, std::size_t position) {
  // A position past the end is clamped, so it selects the last line.
  position = std::min(position, text.size());
  // Example: for "ab\ncd" at position 3, rfind from 2 finds the newline at 2, so start is 3, end
  // is 5 and the line is "cd". At position 2 (the newline itself), the result is "ab", the line
  // that the newline ends.
  const std::size_t before = position == 0 ? std::string_view::npos : text.rfind('\n', position - 1);
  const std::size_t start = before == std::string_view::npos ? 0 : before + 1;
  std::size_t end = text.find('\n', position);
  if (end == std::string_view::npos) end = text.size();
  const std::string_view line = text::trim_unicode(text.substr(start, end - start));
  return std::string(text::truncate_chars(line, kFailureExcerptChars));
}

}  // namespace mrvn::failure_classifier
