// Typed decoding of JSON values into records.
//
//   Result<CacheDisk> decode_json(const json::Node& node, json::Tag<CacheDisk>) {
//     CacheDisk d;
//     json::ObjectReader r("struct CacheDisk");
//     r.required("hostPath", d.hostPath).optional("label", d.label).optional("readOnly", d.readOnly);
//     if (auto ok = r.read(node); !ok) return std::unexpected(ok.error());
//     return d;
//   }
//
// `read<T>` knows bool, std::string, u8/u16/u32/u64, i32/i64, double,
// `Value` (taken as it is), std::optional<T> (null is none), std::vector<T>
// and std::map<std::string, T> (a repeated name: the later value wins).
// Any other type is read by a `decode_json(const Node&, Tag<T>)` found by
// argument-dependent lookup in the type's namespace.
//
// Messages (the texts other areas show):
//   missing field `{key}`
//   unknown field `{key}`, expected {choices}          ("`a`" or "one of `a`, `b`")
//   duplicate field `{key}`
//   invalid type: {found}, expected {what}             (found: "null", "string \"x\"", "map", ...)
//   invalid value: integer `70000`, expected u16
//   unknown variant `{word}`, expected {choices}
//   data did not match any variant of untagged enum {name}
//   invalid length {n}, expected {what}
// Decoding an in-memory value gives the message alone; `decode_text` adds
// " at line L column C" of the place where reading stopped.
#pragma once

#include <boost/container/small_vector.hpp>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "json/parse.hpp"
#include "json/value.hpp"

namespace mrvn::json {

template <class T>
struct Tag {};

/// A value being decoded and the way to it from the root, for error sites.
/// Child nodes refer to their parent: a node must not outlive its parent.
class Node {
 public:
  /// The root of a value held in memory.
  explicit Node(const Value& value) : value_(&value) {}
  /// The root of a parsed document (duplicate keys known).
  explicit Node(const Document& doc) : value_(&doc.root()), duplicates_(&doc.duplicates()) {}

  const Value& value() const { return *value_; }

  Node member(std::string_view key, const Value& v) const {
    Node n(v);
    n.parent_ = this;
    n.duplicates_ = duplicates_;
    n.key_ = key;
    return n;
  }
  Node element(std::size_t index, const Value& v) const {
    Node n(v);
    n.parent_ = this;
    n.duplicates_ = duplicates_;
    n.index_ = index;
    n.is_element_ = true;
    return n;
  }

  /// Whether this object's text gave `key` more than once.
  bool duplicated(std::string_view key) const;

  std::vector<PathStep> path() const;

  /// An error about this value (after a scalar, at an opening bracket).
  Error error(std::string message) const;
  /// An error about the key of member `key` (its `occurrence`-th time in
  /// the text, 0 for the last).
  Error error_at_key(std::string_view key, std::string message, std::size_t occurrence = 0) const;
  /// An error found after the whole object or array was read.
  Error error_at_end(std::string message) const;

  /// "invalid type: {found}, expected {expected}".
  Error invalid_type(std::string_view expected) const;
  /// "invalid value: {found}, expected {expected}".
  Error invalid_value(std::string_view expected) const;

 private:
  const Value* value_;
  const Node* parent_ = nullptr;
  const DuplicateKeys* duplicates_ = nullptr;
  std::string_view key_;
  std::size_t index_ = 0;
  bool is_element_ = false;
};

template <class T>
[[nodiscard]] Result<T> read(const Node& node);

namespace detail {

[[nodiscard]] Result<bool> read_bool(const Node& node);
[[nodiscard]] Result<std::string> read_string(const Node& node);
[[nodiscard]] Result<std::uint64_t> read_unsigned(const Node& node, std::uint64_t max, std::string_view name);
[[nodiscard]] Result<std::int64_t> read_signed(const Node& node, std::int64_t min, std::int64_t max,
                                               std::string_view name);
[[nodiscard]] Result<double> read_double(const Node& node);

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class T>
struct IsStringMap<std::map<std::string, T>> : std::true_type {};

template <class T>
Result<T> narrow_unsigned(const Node& node, std::string_view name) {
  auto r = read_unsigned(node, std::numeric_limits<T>::max(), name);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}

template <class T>
Result<T> narrow_signed(const Node& node, std::string_view name) {
  auto r = read_signed(node, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), name);
  if (!r) return std::unexpected(std::move(r.error()));
  return static_cast<T>(*r);
}

template <class T>
Result<std::vector<T>> read_vector(const Node& node) {
  if (!node.value().is_array()) return std::unexpected(node.invalid_type("a sequence"));
  const auto& array = node.value().get_ref<const Array&>();
  std::vector<T> out;
  out.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    auto item = read<T>(node.element(i, array[i]));
    if (!item) return std::unexpected(std::move(item.error()));
    out.push_back(std::move(*item));
  }
  return out;
}

template <class T>
Result<std::map<std::string, T>> read_map(const Node& node) {
  if (!node.value().is_object()) return std::unexpected(node.invalid_type("a map"));
  std::map<std::string, T> out;
  for (const auto& [key, v] : node.value().get_ref<const Object&>()) {
    auto item = read<T>(node.member(key, v));
    if (!item) return std::unexpected(std::move(item.error()));
    out.insert_or_assign(key, std::move(*item));
  }
  return out;
}

}  // namespace detail

template <class T>
Result<T> read(const Node& node) {
  if constexpr (std::is_same_v<T, bool>) {
    return detail::read_bool(node);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return detail::read_string(node);
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return detail::narrow_unsigned<T>(node, "u8");
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return detail::narrow_unsigned<T>(node, "u16");
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return detail::narrow_unsigned<T>(node, "u32");
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return detail::narrow_unsigned<T>(node, "u64");
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return detail::narrow_signed<T>(node, "i32");
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    return detail::narrow_signed<T>(node, "i64");
  } else if constexpr (std::is_same_v<T, double>) {
    return detail::read_double(node);
  } else if constexpr (std::is_same_v<T, Value>) {
    return node.value();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (node.value().is_null()) return T{};
    auto inner = read<typename T::value_type>(node);
    if (!inner) return std::unexpected(std::move(inner.error()));
    return T{std::move(*inner)};
  } else if constexpr (detail::IsVector<T>::value) {
    return detail::read_vector<typename T::value_type>(node);
  } else if constexpr (detail::IsStringMap<T>::value) {
    return detail::read_map<typename T::mapped_type>(node);
  } else {
    return decode_json(node, Tag<T>{});
  }
}

/// Reads the members of one JSON object into a record. Declare the members
/// in the record's order (that order is the list of an unknown-member
/// error and of missing-member checks), then call `read` once. Keys must
/// outlive the reader (string literals).
///
/// Members are visited in the order of the text; the first failing member
/// ends the read. Then required members are checked in declaration order.
class ObjectReader {
 public:
  /// `expecting` names the record in type errors, e.g. "struct Manifest".
  explicit ObjectReader(std::string_view expecting) : expecting_(expecting) {}

  /// Unknown keys are errors (by default they are skipped with their values).
  ObjectReader& refuse_unknown() {
    refuse_unknown_ = true;
    return *this;
  }
  /// A key given twice: the later value wins (by default it is an error).
  ObjectReader& allow_duplicates() {
    refuse_duplicates_ = false;
    return *this;
  }
  /// Also accepts an array of the members' values in declaration order;
  /// trailing non-required members may be left out.
  ObjectReader& accept_array_form() {
    array_form_ = true;
    return *this;
  }

  /// A member that must be present. Null is read as a `T` (a type error
  /// unless `T` accepts null).
  template <class T>
  ObjectReader& required(std::string_view key, T& out) {
    fields_.push_back(Field{key, {}, true, false, false, &read_into<T>, &out});
    return *this;
  }
  /// A member that may be absent: `out` keeps its value (set the default
  /// first). Null is read as a `T`: none for std::optional, otherwise a
  /// type error.
  template <class T>
  ObjectReader& optional(std::string_view key, T& out) {
    fields_.push_back(Field{key, {}, false, false, false, &read_into<T>, &out});
    return *this;
  }
  /// Another spelling of the member `key` (declared before); giving both is
  /// a duplicate of `key`.
  ObjectReader& alias(std::string_view alias, std::string_view key);
  /// A key that belongs to someone else (a union's tag): never unknown,
  /// never read.
  ObjectReader& skip(std::string_view key);

  [[nodiscard]] Result<void> read(const Node& node);

 private:
  using ReadFn = Result<void> (*)(const Node&, void*);
  struct Field {
    std::string_view key;
    std::string_view alias;
    bool required;
    bool skipped;
    bool seen;
    ReadFn read;
    void* out;
  };

  template <class T>
  static Result<void> read_into(const Node& node, void* out) {
    auto v = json::read<T>(node);
    if (!v) return std::unexpected(std::move(v.error()));
    *static_cast<T*>(out) = std::move(*v);
    return {};
  }

  Field* find(std::string_view key);
  Result<void> read_object(const Node& node);
  Result<void> read_array(const Node& node);
  std::string unknown_field_message(std::string_view key) const;

  std::string_view expecting_;
  bool refuse_unknown_ = false;
  bool refuse_duplicates_ = true;
  bool array_form_ = false;
  boost::container::small_vector<Field, 24> fields_;
};

/// Reads the tag `key` of an internally tagged union held in an object:
/// the index of its word in `choices`. Errors: not an object (invalid type,
/// `expecting`, e.g. "internally tagged enum SharedOrigin"), missing,
/// duplicate, not a string, or a word not among the choices ("unknown
/// variant"). The caller then reads the same node as the chosen record
/// (skipping `key` when that record refuses unknown members).
[[nodiscard]] Result<std::size_t> read_tag(const Node& node, std::string_view key,
                                           std::initializer_list<std::string_view> choices, std::string_view expecting);

/// Reads a string that must be one of `choices`: its index.
[[nodiscard]] Result<std::size_t> read_choice(const Node& node, std::initializer_list<std::string_view> choices);

/// Reads a choice without data of its own, written as its word or as an
/// object whose one member is the word with the value null: its index in
/// `choices`. A word not among them is an "unknown variant" error, or, with
/// `other_allowed`, the index `choices.size()`. An object with another
/// number of members is an invalid value; a member value other than null an
/// invalid type.
[[nodiscard]] Result<std::size_t> read_unit_variant(const Node& node, std::initializer_list<std::string_view> choices,
                                                    bool other_allowed = false);

/// "data did not match any variant of untagged enum {name}", for a value
/// that fits none of the forms of an untagged union.
Error no_variant_matched(const Node& node, std::string_view name);

/// Decodes a value held in memory; errors carry no position.
template <class T>
[[nodiscard]] Result<T> decode(const Value& value) {
  return read<T>(Node(value));
}

/// Parses and decodes text with the strict rules of parse.hpp; members
/// given twice are seen by the records; errors end with their position.
template <class T>
[[nodiscard]] Result<T> decode_text(std::string_view text) {
  auto doc = parse_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  auto out = read<T>(Node(*doc));
  if (!out) return std::unexpected(doc->locate(out.error()));
  return out;
}

}  // namespace mrvn::json
