// Reading the Prometheus text exposition that inference engines serve on
// their /metrics endpoint. Lines are read in place; labels are skipped.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace mrvn::engine_metrics {

/// One sample line: the metric name (a view into the line) and its value.
struct PrometheusSample {
  std::string_view name;
  double value = 0;

  friend bool operator==(const PrometheusSample&, const PrometheusSample&) = default;
};

/// A sample line "name[{labels}] value [timestamp]", trimmed; nothing for an
/// empty line, a comment ("#..."), a name without a value, an unterminated
/// label set, or a value that is not a finite number.
std::optional<PrometheusSample> parse_prometheus_sample_line(std::string_view line);

/// The largest value among the samples named exactly `name` (labels play
/// no part); nothing when there is none.
std::optional<double> max_prometheus_metric(std::string_view text, std::string_view name);

/// `max_prometheus_metric` of each of `names`, in order, from one pass over
/// the text.
std::vector<std::optional<double>> max_prometheus_metrics(std::string_view text,
                                                          std::span<const std::string_view> names);

/// The value as an integer when it is at least 0, whole and at most
/// 2^53 - 1; otherwise nothing.
std::optional<std::uint64_t> metric_value_as_u64(std::optional<double> value);

}  // namespace mrvn::engine_metrics
