/*
 * Tests reading of Prometheus text exposition. One line is parsed into a metric name and a value,
 * and a whole text is scanned for the largest value of one exact metric name. An optional value
 * becomes an unsigned integer only when that conversion is exact.
 */
#include "engine_metrics/prometheus.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace mrvn::engine_metrics {
namespace {

TEST(PrometheusLine, Samples) {
  struct Case {
    std::string_view name;
    std::string_view line;
    std::optional<PrometheusSample> expected;
  };
  // Labels and a trailing timestamp are dropped. Inside a quoted label value a backslash escapes
  // the next character, so an escaped quote or brace does not close the labels, but an escaped
  // backslash before the quote does. Comments, blanks, a missing value, NaN and infinities give no
  // sample, while an empty name is still accepted.
  const Case cases[] = {
      {"plain", "vllm:num_requests_running 3", PrometheusSample{"vllm:num_requests_running", 3}},
      {"labels and timestamp", R"(m{model_name="a",x="b"} 0.5 1700000000000)", PrometheusSample{"m", 0.5}},
      {"escaped quote and brace in a label", R"(m{x="a\"}b"} 1)", PrometheusSample{"m", 1}},
      {"backslash before the closing quote", R"(m{x="a\\"} 2)", PrometheusSample{"m", 2}},
      {"surrounding blanks", "  \tm 7e2  \r", PrometheusSample{"m", 700}},
      {"signed", "m -1.5", PrometheusSample{"m", -1.5}},
      {"plus sign", "m +2", PrometheusSample{"m", 2}},
      {"comment", "# TYPE m gauge", std::nullopt},
      {"empty", "   ", std::nullopt},
      {"name only", "vllm:num_requests_running", std::nullopt},
      {"labels without value", R"(m{a="b"})", std::nullopt},
      {"unclosed labels", R"(m{a="b} 1)", std::nullopt},
      {"not a number", "m abc", std::nullopt},
      {"NaN", "m NaN", std::nullopt},
      {"infinity", "m +Inf", std::nullopt},
      {"trailing junk in the value", "m 1x", std::nullopt},
      {"no name", "{a=\"b\"} 1", PrometheusSample{"", 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_prometheus_sample_line(c.line), c.expected);
  }
}

TEST(PrometheusText, LargestValueOfTheExactName) {
  constexpr std::string_view text =
      "# HELP vllm:num_requests_running Running.\n"
      "vllm:num_requests_running{model_name=\"a\"} 3\n"
      "vllm:num_requests_running{model_name=\"b\"} 5\n"
      "vllm:num_requests_running_total 9\n"
      "garbage line\n"
      "vllm:num_requests_waiting -2";
  // Only names equal to the one asked for count, so the _total metric with 9 is ignored and the
  // larger of 3 and 5 wins. Lines that do not parse are skipped.
  EXPECT_EQ(max_prometheus_metric(text, "vllm:num_requests_running"), 5.0);
  EXPECT_EQ(max_prometheus_metric(text, "vllm:num_requests_waiting"), -2.0);
  // A prefix of a present name matches nothing and gives no value, not 0.
  EXPECT_EQ(max_prometheus_metric(text, "vllm:num_requests"), std::nullopt);
  EXPECT_EQ(max_prometheus_metric("", "m"), std::nullopt);
}

TEST(PrometheusValue, AsUnsignedInteger) {
  struct Case {
    std::optional<double> value;
    std::optional<std::uint64_t> expected;
  };
  // Whole numbers from 0 up to 9007199254740991, which is 2^53 − 1, are accepted, and -0.0 becomes
  // 0. Fractions, negatives, 2^53 itself and 1e300 give no value.
  const Case cases[] = {
      {std::nullopt, std::nullopt}, {7.0, 7},         {0.0, 0}, {-0.0, 0}, {2.5, std::nullopt}, {-1.0, std::nullopt},
      {1e300, std::nullopt},        {9007199254740991.0, 9007199254740991ull}, {9007199254740992.0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? std::to_string(*c.value) : "none");
    EXPECT_EQ(metric_value_as_u64(c.value), c.expected);
  }
}

}  // namespace
}  // namespace mrvn::engine_metrics
