// Filter directives of the logger: "level", "target" or "target=level",
// separated by commas. The most specific (longest) matching target wins;
// a bare level applies to every target.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/log.hpp"

namespace mrvn::log {

class Filter {
 public:
  /// Parses a filter variable's value: nullopt (unset) gives "info"; an
  /// empty text gives a filter that lets nothing through; any directive
  /// that does not parse makes the whole filter fall back to "info".
  static Filter parse(std::optional<std::string_view> spec);
  /// Parses strictly; nullopt when any directive is malformed.
  static std::optional<Filter> try_parse(std::string_view spec);

  bool enabled(Level level, std::string_view target) const;

 private:
  struct Directive {
    std::string target;  // empty: every target
    int max_level = 0;   // 0 = off
  };
  std::vector<Directive> directives_;
};

/// Test seam: sends every written line to `sink` instead of standard error
/// and replaces the filter and format. Passing an empty sink restores
/// standard error.
void set_output_for_test(const std::string& filter_spec, bool json,
                         std::function<void(std::string_view)> sink);

}  // namespace mrvn::log
