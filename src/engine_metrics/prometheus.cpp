/*
 * Reads Prometheus text exposition line by line without copying. Each sample line yields its
 * metric name and first value, and its label set is skipped. max_prometheus_metrics keeps the
 * largest value seen for each requested name across every line and series. metric_value_as_u64
 * then narrows such a maximum to an integer only when the conversion is exact.
 */
#include "engine_metrics/prometheus.hpp"

#include <charconv>
#include <cmath>

#include "lib/text.hpp"

namespace mrvn::engine_metrics {

namespace {

// Above this a double no longer represents every integer, so larger values are refused as counts.
constexpr double kMaxExactInteger = 9007199254740991.0;  // 2^53 - 1

bool is_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

// The position just after the "}" that closes the label set opened at
// `rest[0]`, skipping quoted label values; npos when it is not closed.
std::size_t end_of_labels(std::string_view rest) {
  bool quoted = false;
  // Starts at 1 because rest[0] is the "{". Inside quotes a backslash skips the next character, so
  // an escaped quote does not end the value.
  for (std::size_t i = 1; i < rest.size(); ++i) {
    const char c = rest[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '}') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

std::optional<double> parse_value(std::string_view word) {
  // from_chars reads neither a leading "+" nor Prometheus' "+Inf"; both
  // would be refused below anyway except "+1.5", read here.
  if (word.starts_with('+')) word.remove_prefix(1);
  double value = 0;
  const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  // Trailing characters, range errors and non-finite results all give nothing. For example,
  // "1e400" is out of range, and "NaN" parses but is not finite.
  if (ec != std::errc() || end != word.data() + word.size() || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<PrometheusSample> parse_prometheus_sample_line(std::string_view line) {
  line = text::trim_unicode(line);
  if (line.empty() || line.front() == '#') return std::nullopt;
  std::size_t name_end = 0;
  while (name_end < line.size() && is_name_char(line[name_end])) ++name_end;
  // A line that is all name has no value. Returning here also guarantees that rest is non-empty
  // for the front() check below.
  if (name_end == line.size()) return std::nullopt;
  const std::string_view name = line.substr(0, name_end);
  std::string_view rest = line.substr(name_end);
  if (rest.front() == '{') {
    const std::size_t end = end_of_labels(rest);
    if (end == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(end);
  }
  // Only the first blank-separated word after the name or labels is the value; a following
  // timestamp is ignored.
  std::size_t start = 0;
  while (start < rest.size() && is_blank(rest[start])) ++start;
  std::size_t stop = start;
  while (stop < rest.size() && !is_blank(rest[stop])) ++stop;
  if (start == stop) return std::nullopt;
  const std::optional<double> value = parse_value(rest.substr(start, stop - start));
  if (!value) return std::nullopt;
  return PrometheusSample{name, *value};
}

std::optional<double> max_prometheus_metric(std::string_view text, std::string_view name) {
  // Uses a one-element span over the parameter itself. The returned vector has exactly one entry,
  // so front() is valid.
  return max_prometheus_metrics(text, std::span<const std::string_view>(&name, 1)).front();
}

std::vector<std::optional<double>> max_prometheus_metrics(std::string_view text,
                                                          std::span<const std::string_view> names) {
  std::vector<std::optional<double>> best(names.size());
  while (!text.empty()) {
    const std::size_t newline = text.find('\n');
    const std::string_view line = text.substr(0, newline);
    text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
    const std::optional<PrometheusSample> sample = parse_prometheus_sample_line(line);
    if (!sample) continue;
    for (std::size_t i = 0; i < names.size(); ++i) {
      // Names compare exactly, so "foo" does not match "foo_total". The first matching sample
      // seeds the maximum.
      if (sample->name == names[i] && (!best[i] || sample->value > *best[i])) best[i] = sample->value;
    }
  }
  return best;
}

std::optional<std::uint64_t> metric_value_as_u64(std::optional<double> value) {
  // Example: 3.0 gives 3, while 2.5, -1 and 2^53 each give nothing.
  if (!value || *value < 0 || *value > kMaxExactInteger || std::trunc(*value) != *value) return std::nullopt;
  return static_cast<std::uint64_t>(*value);
}

}  // namespace mrvn::engine_metrics
