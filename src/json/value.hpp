// The JSON value of the worker and the error of the JSON layer.
//
// A `Value` is nlohmann's ordered JSON: objects keep their members in the
// order of insertion (or of the text they were read from), which is what
// every writer of a record with a fixed key order relies on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mrvn::json {

using Value = nlohmann::ordered_json;
using Object = Value::object_t;
using Array = Value::array_t;

/// One step from a value to one of its children.
using PathStep = std::variant<std::string, std::size_t>;

/// Where in a text an error was found, as a path from the root value.
/// Only decoding of text turns it into a line and a column.
struct ErrorSite {
  enum class Point : std::uint8_t {
    None,   // no position (parse errors already carry theirs)
    Value,  // a scalar: after it; an object or array: at its opening bracket
    Key,    // the key of the last path step (its `occurrence`-th time; 0: the last)
    End,    // the closing bracket of the object or array at `path`
  };
  Point point = Point::None;
  std::vector<PathStep> path;
  std::size_t occurrence = 0;
};

/// A JSON error: its text and, for decoding errors, the site it names.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorSite site = {}) : message_(std::move(message)), site_(std::move(site)) {}

  const std::string& message() const { return message_; }
  std::string to_string() const { return message_; }
  const ErrorSite& site() const { return site_; }

 private:
  std::string message_;
  ErrorSite site_;
};

template <class T>
using Result = std::expected<T, Error>;

/// JSON equality: objects are equal when they hold the same keys with equal
/// values, whatever their member order; arrays element by element; numbers
/// by value (2 equals 2.0).
bool equal(const Value& a, const Value& b);

/// An integer in 0..4294967295 (an index, a count); none for any other
/// value, a float of whole value included.
std::optional<std::uint32_t> as_u32(const Value& v);

/// How a found value is named in errors: "null", "boolean `true`",
/// "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
std::string describe_found(const Value& v);

/// A list of accepted texts for an error: "`a`" for one, otherwise
/// "one of `a`, `b`, `c`"; "no fields" when empty.
std::string describe_choices(const std::vector<std::string_view>& choices);

}  // namespace mrvn::json
