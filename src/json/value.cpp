/*
 * Implements the JSON helpers declared for Value: an equality that ignores member order and
 * compares integers and floats by value, the narrowing of a number to a 32-bit unsigned integer,
 * and the texts that error messages use to name a found value or a list of accepted choices. equal
 * recurses through arrays and passes objects to equal_objects. For small objects equal_objects
 * searches member by member; for larger ones it first indexes the second object's keys.
 * describe_found uses the writer's format_double, so a float reads the same in an error as in
 * written output.
 */
#include "json/value.hpp"

#include <string_view>
#include <unordered_map>

#include "json/write.hpp"

namespace mrvn::json {
namespace {

// Objects up to this size are compared by searching member by member.
constexpr std::size_t kLinearSearchLimit = 16;

// The sizes are compared first, so with unique keys, finding every key of a in b with an equal
// value proves both hold the same members. Example: {a:1,b:2} and {b:2,a:1} are equal.
bool equal_objects(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Up to the limit each key is looked up with b.find on the insertion-ordered map; past it, one
  // index built from b serves every lookup.
  if (a.size() <= kLinearSearchLimit) {
    for (const auto& [key, v] : a) {
      auto it = b.find(key);
      if (it == b.end() || !equal(v, it->second)) return false;
    }
    return true;
  }
  // Keys are unique within an object: one hash lookup per member.
  std::unordered_map<std::string_view, const Value*> members;
  members.reserve(b.size());
  // The string_view keys point into b's own key strings, which stay alive and unchanged for the
  // whole comparison.
  for (const auto& [key, v] : b) members.emplace(key, &v);
  for (const auto& [key, v] : a) {
    auto it = members.find(key);
    if (it == members.end() || !equal(v, *it->second)) return false;
  }
  return true;
}

}  // namespace

// Only integer kinds can pass, so a float such as 3.0 reaches nullopt. Example: signed -1 fails
// the sign test, and unsigned 4294967296 exceeds kMax.
std::optional<std::uint32_t> as_u32(const Value& v) {
  constexpr std::uint64_t kMax = 0xFFFF'FFFF;
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n <= kMax) return static_cast<std::uint32_t>(n);
  } else if (v.is_number_integer()) {
    // The sign is tested before the cast to unsigned, so a negative value cannot wrap into range.
    const auto n = v.get<std::int64_t>();
    if (n >= 0 && static_cast<std::uint64_t>(n) <= kMax) return static_cast<std::uint32_t>(n);
  }
  return std::nullopt;
}

bool equal(const Value& a, const Value& b) {
  if (a.is_number() && b.is_number()) {
    // One float on either side makes both compare as doubles, so 2 equals 2.0; two integers skip
    // that conversion and keep full 64-bit precision.
    if (a.is_number_float() || b.is_number_float()) return a.get<double>() == b.get<double>();
    return a == b;  // nlohmann compares signed and unsigned integers by value
  }
  // Past the number case, differing types are unequal, so the object and array branches below only
  // read the same kind from b.
  if (a.type() != b.type()) return false;
  if (a.is_object()) return equal_objects(a.get_ref<const Object&>(), b.get_ref<const Object&>());
  if (a.is_array()) {
    const auto& x = a.get_ref<const Array&>();
    const auto& y = b.get_ref<const Array&>();
    if (x.size() != y.size()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
      if (!equal(x[i], y[i])) return false;
    }
    return true;
  }
  // The remaining kinds (null, boolean, string, binary) use the library's own equality.
  return a == b;
}

std::string describe_found(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Value::value_t::number_integer:
      return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_unsigned:
      return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_float:
      return "floating point `" + format_double(v.get<double>()) + "`";
    case Value::value_t::string: {
      std::string out = "string \"";
      for (char c : v.get_ref<const std::string&>()) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (c == '\n') {
          out += "\\n";
        } else if (c == '\r') {
          out += "\\r";
        } else if (c == '\t') {
          out += "\\t";
        } else if (u < 0x20 || u == 0x7F) {
          static constexpr char kHex[] = "0123456789abcdef";
          out += "\\u{";
          if (u >= 0x10) out += kHex[u >> 4];
          out += kHex[u & 0x0F];
          out += '}';
        } else {
          // Bytes from 0x80 up are copied as they are, so multibyte UTF-8 text stays readable.
          out += c;
        }
      }
      out += '"';
      return out;
    }
    case Value::value_t::array:
      return "sequence";
    case Value::value_t::object:
      return "map";
    case Value::value_t::binary:
      return "byte array";
    case Value::value_t::discarded:
      return "discarded value";
  }
  // Reached only when type() returns a value outside the listed enumerators.
  return "value";
}

// One choice is backquoted on its own; several are backquoted and joined by ", " after "one of ",
// e.g. a and b give "one of `a`, `b`".
std::string describe_choices(const std::vector<std::string_view>& choices) {
  std::string out;
  if (choices.size() == 1) {
    out += '`';
    out += choices.front();
    out += '`';
    return out;
  }
  out = "one of ";
  bool first = true;
  for (auto c : choices) {
    if (!first) out += ", ";
    first = false;
    out += '`';
    out += c;
    out += '`';
  }
  return out;
}

}  // namespace mrvn::json
